// Fuzz target for the msgpack value decoder, the path every value Terraform
// sends takes first. The first input byte picks the expected type; the rest
// is decoded. Whatever decodes must survive a re-encode unchanged, and
// nothing may crash, hang or exhaust memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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
                    {"rule", Type::List(Type::Object({{"port", Type::Number()}, {"ids", Type::Set(Type::Number())}}))}}),
      Type::Set(Type::String()),
      Type::List(Type::Number()),
      Type::Map(Type::Dynamic()),
  };
  return types[b % (sizeof types / sizeof types[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Type& type = pick(data[0]);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    Value v = DecodeMsgpack(bytes, type);
    Value again = DecodeMsgpack(EncodeMsgpack(v, type), type);
    if (again != v) {
      std::fprintf(stderr, "round trip changed the value: %s -> %s\n", DebugString(v).c_str(), DebugString(again).c_str());
      std::abort();
    }
  } catch (const DecodeError&) {
  }
  try {
    DecodeJson(bytes, type);
  } catch (const DecodeError&) {
  }
  return 0;
}
