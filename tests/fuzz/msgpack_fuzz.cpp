// Fuzz target for the value codecs, the path every value Terraform sends
// takes first. The first input byte picks the expected type; the rest is
// decoded as msgpack, as JSON and as type notation. Whatever decodes must
// re-encode in both codecs, and the encoding of what was decoded must be a
// fixed point; without dynamic parts the value itself survives unchanged.
// JSON that becomes a value must be JSON to the JSON library as well.
// Nothing may crash, hang, exhaust memory or trip UBSan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tfplugin/codec.h"

using namespace tfplugin;

namespace {

const Type& pick(uint8_t b) {
  static const Type types[] = {
      Type::Dynamic(),
      Type::Object({{"name", Type::String()},
                    {"n", Type::Number()},
                    {"on", Type::Bool()},
                    {"tags", Type::Set(Type::String())},
                    {"m", Type::Map(Type::String())},
                    {"d", Type::Dynamic()},
                    {"rule", Type::List(Type::Object(
                                 {{"port", Type::Number()}, {"ids", Type::Set(Type::Number())}}))}}),
      Type::Set(Type::String()),
      Type::List(Type::Number()),
      Type::Map(Type::Dynamic()),
      Type::List(Type::List(Type::Map(Type::Number()))),
  };
  return types[b % (sizeof types / sizeof types[0])];
}

bool hasDynamic(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::Dynamic:
      return true;
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Map:
      return hasDynamic(t.element());
    case Type::Kind::Object:
      for (const auto& [k, at] : t.attributes())
        if (hasDynamic(at)) return true;
      return false;
    default:
      return false;
  }
}

[[noreturn]] void fault(const char* what, const Value& v, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n%s\n", what, DebugString(v).substr(0, 2000).c_str(),
               detail.substr(0, 2000).c_str());
  std::abort();
}

// Our own encoding must decode; decoded and encoded again it must not move.
void reencode(const Value& v, const Type& type) {
  (void)DebugString(v);
  const std::string packed = EncodeMsgpack(v, type);
  Value again;
  try {
    again = DecodeMsgpack(packed, type);
  } catch (const DecodeError& e) {
    fault("own msgpack refused", v, e.what());
  }
  if (!hasDynamic(type) && again != v) fault("msgpack round trip changed the value", v, DebugString(again));
  if (EncodeMsgpack(again, type) != packed)
    fault("msgpack encoding is no fixed point", v, DebugString(again));

  std::string text;
  try {
    text = EncodeJson(v, type);
  } catch (const DecodeError&) {
    return;  // unknown values have no JSON form
  }
  Value fromText;
  try {
    fromText = DecodeJson(text, type);
  } catch (const DecodeError& e) {
    fault("own JSON refused", v, std::string(e.what()) + "\n" + text);
  }
  if (!hasDynamic(type) && fromText != v) fault("JSON round trip changed the value", v, text);
  if (EncodeJson(fromText, type) != text) fault("JSON encoding is no fixed point", v, text);
}

// What the plug-in's JSON reader takes, the JSON library's own parser takes
// too: no text that is not JSON becomes a value, whether extra keys are
// dropped or refused.
void onlyJsonIsTaken(std::string_view text, const Type& type, bool ignoreExtra) {
  Value v;
  try {
    v = DecodeJson(text, type, ignoreExtra);
  } catch (const DecodeError&) {
    return;
  }
  if (!nlohmann::json::accept(text)) fault("JSON reader took text the library refuses", v, std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Type& type = pick(data[0]);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    reencode(DecodeMsgpack(bytes, type), type);
  } catch (const DecodeError&) {
  }
  try {
    reencode(DecodeJson(bytes, type), type);
  } catch (const DecodeError&) {
  }
  onlyJsonIsTaken(bytes, type, data[0] & 0x80);
  try {
    Type t = ParseTypeJson(bytes);
    if (!(ParseTypeJson(t.toJson()) == t)) std::abort();
  } catch (const DecodeError&) {
  }
  return 0;
}
