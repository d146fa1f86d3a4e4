/*
 * Converts Value trees to and from msgpack and JSON under the lead of a Type, and parses type
 * descriptions from JSON. Encoding walks value and type together; where the type is dynamic,
 * InferType supplies a concrete one, which is written beside the value. Decoding checks the input
 * against the type at every level and bounds the depth, since dynamic parts bring their own types.
 * JSON is first read event by event by ValueReader; when that stops, the same text is decoded
 * again through a DOM, which settles the result or the error. Failures collect the path to the bad
 * value while they unwind, and the public decoders turn them into DecodeError.
 */
#include "tfplugin/codec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "common/json_events.h"
#include "common/text_limits.h"

namespace tfplugin {

namespace {

// Values nest no deeper than this; it bounds the decoders' recursion, also
// for "dynamic" values, whose type comes from the input itself. A type may
// nest as deep, so that the type of any value decoded (what a dynamic value
// is encoded with) parses again.
constexpr int kMaxValueDepth = 66;
constexpr int kMaxTypeDepth = kMaxValueDepth;
// JSON nesting bounds, checked while parsing, before anything walks or prints
// the text: a type takes at most two levels (["object", {...}]) per type
// level; a value's JSON nests as deep as the value, plus one level and the
// type text for a dynamic part.
constexpr int kMaxTypeJsonDepth = 2 * (kMaxTypeDepth + 1);
// Worked out: a type's text may nest 2 * (66 + 1) = 134 levels, a value's JSON 66 + 134 + 4 = 204.
constexpr int kMaxValueJsonDepth = kMaxValueDepth + kMaxTypeJsonDepth + 4;
// msgpack adds a [type, value] pair around each dynamic part.
constexpr int kMaxMsgpackDepth = kMaxValueDepth + 4;

using json = nlohmann::json;
using zcommon::QuotedPrefix;

// A failure inside a value, with the steps to it (innermost first) gathered
// on the way out; the public functions turn it into a DecodeError that names
// the attribute path.
struct Failure {
  std::string message;
  std::vector<std::string> steps;
};

// Failure is no std::exception, so a general catch clause does not stop it: an entry point whose
// decoder can throw one has to catch it by name.
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message), {}}; }

// Runs f for one item of a container and adds the item's key or index to whatever it throws. A
// plain DecodeError from the item becomes a Failure with this first step; a Failure from deeper
// down gets one more. It is caught by non-const reference and rethrown with a bare throw, so the
// step lands in the exception that travels on.
template <class F>
auto atStep(std::string_view step, F&& f) {
  try {
    return f();
  } catch (Failure& e) {
    e.steps.emplace_back(step);
    throw;
  } catch (const DecodeError& e) {
    throw Failure{e.what(), {std::string(step)}};
  }
}

// Steps were gathered innermost first, so they are joined backwards: {"2", "tags"} becomes
// "tags.2: " before the message. With no steps the failure concerns the top value, and the message
// stands alone.
DecodeError withPath(const Failure& f) {
  if (f.steps.empty()) return DecodeError(f.message);
  std::string path;
  for (auto it = f.steps.rbegin(); it != f.steps.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return DecodeError(zcommon::TextPrefix(path, 256) + ": " + f.message);
}

// Every string taken from msgpack, map keys included, passes here, because msgpack itself does not
// enforce UTF-8 and EncodeJson relies on decoded strings having it. The result is a copy, so it
// does not depend on the input buffer.
std::string stringText(const char* p, size_t n) {
  std::string_view s(p, n);
  if (!zcommon::IsUtf8(s)) fail("a string must be UTF-8");
  return std::string(s);
}

std::string parseFailure(const char* what, const std::exception& e) {
  return std::string(what) + ": " + zcommon::TextPrefix(e.what(), 160);
}

// Depth starts at 0 and grows by one per type constructor, so "string" inside 66 nested lists is
// still accepted and one list more is refused.
Type typeFromJson(const json& j, int depth) {
  if (depth > kMaxTypeDepth) throw DecodeError("type nests too deeply");
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "string") return Type::String();
    if (s == "number") return Type::Number();
    if (s == "bool") return Type::Bool();
    if (s == "dynamic") return Type::Dynamic();
    throw DecodeError("unknown type " + QuotedPrefix(s));
  }
  // A composite type is a pair of exactly two items, such as ["list","string"] or
  // ["object",{"a":"bool"}]. A longer array or an unknown first word falls through to the error at
  // the end.
  if (j.is_array() && j.size() == 2 && j[0].is_string()) {
    const auto& k = j[0].get_ref<const std::string&>();
    if (k == "list") return Type::List(typeFromJson(j[1], depth + 1));
    if (k == "set") return Type::Set(typeFromJson(j[1], depth + 1));
    if (k == "map") return Type::Map(typeFromJson(j[1], depth + 1));
    if (k == "object" && j[1].is_object()) {
      std::map<std::string, Type> attrs;
      for (auto it = j[1].begin(); it != j[1].end(); ++it)
        attrs.emplace(it.key(), typeFromJson(it.value(), depth + 1));
      return Type::Object(std::move(attrs));
    }
  }
  // The replace handler keeps dump from throwing its own exception on bytes that are not UTF-8
  // while the message is being built.
  throw DecodeError("unsupported type " +
                    QuotedPrefix(j.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// A decimal number as Terraform writes it: sign, digits, fraction, exponent.
bool isDecimalText(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "-" and
  // "." fail. An exponent needs digits of its own: "1e5" passes, "1e" does not.
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    size_t e = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++e;
    if (e == 0) return false;
  }
  return i == n;
}

// True only if the whole text is an integer that fits int64. from_chars takes no leading plus sign
// and reports overflow, so "+5", "1.0" and "9223372036854775808" all give false and the caller
// tries another form.
bool integerText(const std::string& s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A fractional text that a double holds exactly (its shortest form is the text).
bool exactDouble(const std::string& s, double* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Parsing alone is not enough, since it rounds; printing the double back shows whether the text
  // survives. "1.5" comes back the same, but "1.50" comes back as "1.5" and is refused, so the
  // caller sends the text instead. The shortest form fits easily in 64 bytes, so the result of
  // to_chars needs no check.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(*out)) return false;
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, *out);
  return std::string_view(buf, w.ptr - buf) == s;
}

// ---- msgpack ----

class Packer : public msgpack::packer<msgpack::sbuffer> {
 public:
  // The buffer is kept here as well because packFloat64 writes to it directly, past the base
  // packer. Both append to the same buffer, so the bytes stay in call order; the buffer must
  // outlive the packer.
  explicit Packer(msgpack::sbuffer* buf) : packer(buf), buf_(buf) {}

  // Always float64. The library's pack_double turns a whole double into an
  // integer first, converting values such as 2^64 that no integer type
  // holds (undefined behaviour).
  void packFloat64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char out[9];
    out[0] = static_cast<char>(0xcb);
    // msgpack wants the eight bytes most significant first, and shifting gives that order on any
    // host: 1.5 has the bits 3FF8000000000000 and goes out as CB 3F F8 and six zero bytes.
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    buf_->write(out, sizeof out);
  }

 private:
  msgpack::sbuffer* buf_;
};

void packValue(Packer& pk, const Value& v, const Type& t);

// Writes the [type, value] pair that unpackDynamic reads, the type as JSON in a binary item. Null
// and unknown values do not get here: packValue has written them without a pair, and unpackValue
// accepts them that way before it looks at the type.
void packDynamic(Packer& pk, const Value& v) {
  Type t = InferType(v);
  std::string tj = t.toJson();
  pk.pack_array(2);
  pk.pack_bin(static_cast<uint32_t>(tj.size()));
  pk.pack_bin_body(tj.data(), static_cast<uint32_t>(tj.size()));
  packValue(pk, v, t);
}

// Null and unknown are handled before the type is looked at, so they are valid for any type. After
// that the type decides the wire form and the value has to fit it. An error thrown here carries no
// attribute path, as the encoders do not use atStep.
void packValue(Packer& pk, const Value& v, const Type& t) {
  if (v.isNull()) {
    pk.pack_nil();
    return;
  }
  // An unknown value is an extension of type 0 with a single zero byte as its body. The length 1
  // in the header must match the one byte written after it, or the reader would lose its place in
  // the stream.
  if (v.isUnknown()) {
    static const char zero = 0;
    pk.pack_ext(1, 0);
    pk.pack_ext_body(&zero, 1);
    return;
  }
  switch (t.kind()) {
    case Type::Kind::Dynamic:
      packDynamic(pk, v);
      return;
    case Type::Kind::String: {
      // Numbers and bools are converted for a string attribute: true becomes "true" and a number
      // its decimal text. No other type converts; a string for a number or bool attribute is an
      // error.
      if (v.kind() != Value::Kind::String && v.kind() != Value::Kind::Number && v.kind() != Value::Kind::Bool)
        throw DecodeError("a string is required");
      const std::string s = v.kind() == Value::Kind::Bool ? (v.asBool() ? "true" : "false") : v.asString();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      return;
    }
    case Type::Kind::Number: {
      if (v.kind() != Value::Kind::Number) throw DecodeError("a number is required");
      const std::string& s = v.asString();
      int64_t n;
      double d;
      // Picks the first form that loses nothing: "42" goes as an integer, "0.5" as a float64.
      // 18446744073709551615 overflows int64 and a double would round it, so it goes as a string,
      // which unpackValue accepts for numbers.
      if (integerText(s, &n))
        pk.pack_int64(n);
      else if (exactDouble(s, &d))
        pk.packFloat64(d);
      else {
        pk.pack_str(static_cast<uint32_t>(s.size()));
        pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      }
      return;
    }
    case Type::Kind::Bool:
      if (v.kind() != Value::Kind::Bool) throw DecodeError("a bool is required");
      if (v.asBool())
        pk.pack_true();
      else
        pk.pack_false();
      return;
    case Type::Kind::List:
    case Type::Kind::Set: {
      if (v.kind() != Value::Kind::List && v.kind() != Value::Kind::Set)
        throw DecodeError("a list is required");
      const auto& e = v.elements();
      pk.pack_array(static_cast<uint32_t>(e.size()));
      for (const auto& x : e) packValue(pk, x, t.element());
      return;
    }
    case Type::Kind::Map: {
      if (v.kind() != Value::Kind::Map && v.kind() != Value::Kind::Object)
        throw DecodeError("a map is required");
      const auto& m = v.entries();
      pk.pack_map(static_cast<uint32_t>(m.size()));
      for (const auto& [k, x] : m) {
        pk.pack_str(static_cast<uint32_t>(k.size()));
        pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
        packValue(pk, x, t.element());
      }
      return;
    }
    case Type::Kind::Object: {
      if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Map)
        throw DecodeError("an object is required");
      const auto& attrs = t.attributes();
      const auto& m = v.entries();
      pk.pack_map(static_cast<uint32_t>(attrs.size()));
      // The type's attributes drive the loop, not the value's entries, so the count in the map
      // header is right by construction. With attributes a and b and a value holding a and c, the
      // output is a with its value and b as nil; c is not written.
      for (const auto& [k, at] : attrs) {
        pk.pack_str(static_cast<uint32_t>(k.size()));
        pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
        auto it = m.find(k);
        packValue(pk, it == m.end() ? Value() : it->second, at);
      }
      return;
    }
  }
}

std::string strOf(const msgpack::object& o) { return stringText(o.via.str.ptr, o.via.str.size); }

Value unpackValue(const msgpack::object& o, const Type& t, int depth);

// The pair costs one level of depth. Without that, a dynamic value whose stated type is again
// "dynamic" could repeat itself without the limit ever counting it.
Value unpackDynamic(const msgpack::object& o, int depth) {
  if (o.type != msgpack::type::ARRAY || o.via.array.size != 2)
    throw DecodeError("dynamic value must be a [type, value] pair");
  const auto& to = o.via.array.ptr[0];
  std::string_view tj;
  if (to.type == msgpack::type::BIN)
    tj = std::string_view(to.via.bin.ptr, to.via.bin.size);
  else if (to.type == msgpack::type::STR)
    tj = std::string_view(to.via.str.ptr, to.via.str.size);
  else
    throw DecodeError("dynamic value type must be JSON bytes");
  Type t = ParseTypeJson(tj);
  return unpackValue(o.via.array.ptr[1], t, depth + 1);
}

Value unpackValue(const msgpack::object& o, const Type& t, int depth) {
  if (depth > kMaxValueDepth) throw DecodeError("value nests too deeply");
  if (o.type == msgpack::type::NIL) return Value();
  // Any extension is an unknown value; refinements are optional and ignored.
  if (o.type == msgpack::type::EXT) return Value::Unknown();
  switch (t.kind()) {
    case Type::Kind::Dynamic:
      return unpackDynamic(o, depth);
    case Type::Kind::String:
      if (o.type != msgpack::type::STR) throw DecodeError("a string is required");
      return Value::String(strOf(o));
    case Type::Kind::Number:
      switch (o.type) {
        case msgpack::type::POSITIVE_INTEGER:
          // Integers up to 2^63 - 1 become int64; larger ones keep their decimal digits as text,
          // since the cast would turn them negative.
          if (o.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Value::Number(static_cast<int64_t>(o.via.u64));
          return Value::NumberText(std::to_string(o.via.u64));
        case msgpack::type::NEGATIVE_INTEGER:
          return Value::Number(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
          // The unpacker stores a float32 widened in the same f64 member, so one branch serves
          // both widths. NaN and infinities are refused because they have no decimal form.
          if (!std::isfinite(o.via.f64)) throw DecodeError("a number must be finite");
          return Value::Number(o.via.f64);
        case msgpack::type::STR: {
          std::string s = strOf(o);
          // Text is the form for numbers that neither an integer nor a double carries. It is
          // checked for its shape only and not parsed to a double, which would drop digits; "inf",
          // "nan" and "0x10" fail the check.
          if (!isDecimalText(s)) throw DecodeError(QuotedPrefix(s) + " is not a number");
          return Value::NumberText(std::move(s));
        }
        default:
          throw DecodeError("a number is required");
      }
    case Type::Kind::Bool:
      if (o.type != msgpack::type::BOOLEAN) throw DecodeError("a bool is required");
      return Value::Bool(o.via.boolean);
    case Type::Kind::List:
    case Type::Kind::Set: {
      if (o.type != msgpack::type::ARRAY) throw DecodeError("a list is required");
      std::vector<Value> e;
      e.reserve(o.via.array.size);
      // The index is the step in the error path, so a bad third item of "ports" is reported under
      // "ports.2".
      for (uint32_t i = 0; i < o.via.array.size; ++i)
        e.push_back(atStep(std::to_string(i),
                           [&] { return unpackValue(o.via.array.ptr[i], t.element(), depth + 1); }));
      return t.kind() == Type::Kind::Set ? Value::Set(std::move(e)) : Value::List(std::move(e));
    }
    case Type::Kind::Map:
    case Type::Kind::Object: {
      if (o.type != msgpack::type::MAP) throw DecodeError("a map is required");
      std::map<std::string, Value> m;
      const bool object = t.kind() == Type::Kind::Object;
      const auto& attrs = t.attributes();
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) throw DecodeError("map keys must be strings");
        std::string k = strOf(kv.key);
        const Type* et = &t.element();
        if (object) {
          auto it = attrs.find(k);
          if (it == attrs.end()) throw DecodeError("unsupported attribute " + QuotedPrefix(k));
          et = &it->second;
        }
        Value x = atStep(k, [&] { return unpackValue(kv.val, *et, depth + 1); });
        // Keys come in order as a rule: the end is the usual place.
        m.insert_or_assign(m.end(), std::move(k), std::move(x));
      }
      if (object) {
        // Every key was checked against the type: as many means all.
        if (m.size() != attrs.size())
          for (const auto& [k, at] : attrs) m.try_emplace(k);
        return Value::Object(std::move(m));
      }
      return Value::Map(std::move(m));
    }
  }
  throw DecodeError("unsupported type");
}

// ---- JSON ----

json jsonValue(const Value& v, const Type& t);

// JSON numbers here are 64-bit integers or doubles; a number neither holds
// exactly (a long decimal, 2^64 written out) goes as its decimal text, which
// the decoder, like Terraform's, reads as a number.
json jsonNumber(const Value& v) {
  const std::string& s = v.asString();
  int64_t n;
  if (integerText(s, &n)) return n;
  // Unlike the msgpack side, this one has an unsigned step: 18446744073709551615 is written as a
  // JSON number here.
  uint64_t u;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return u;
  double d;
  if (exactDouble(s, &d)) return d;
  return s;
}

json jsonValue(const Value& v, const Type& t) {
  if (v.isNull()) return nullptr;
  if (v.isUnknown()) throw DecodeError("unknown values cannot be written as JSON");
  switch (t.kind()) {
    case Type::Kind::Dynamic: {
      // The inferred type is parsed back into JSON so that it is nested as structure, not as a
      // quoted string; fromJson hands j["type"] straight to typeFromJson. A null dynamic value has
      // already been written as plain null, which fromJson also accepts.
      Type it = InferType(v);
      return json{{"type", json::parse(it.toJson())}, {"value", jsonValue(v, it)}};
    }
    case Type::Kind::String:
      if (v.kind() == Value::Kind::Bool) return v.asBool() ? "true" : "false";
      return v.asString();
    case Type::Kind::Number:
      if (v.kind() != Value::Kind::Number) throw DecodeError("a number is required");
      return jsonNumber(v);
    case Type::Kind::Bool:
      if (v.kind() != Value::Kind::Bool) throw DecodeError("a bool is required");
      return v.asBool();
    case Type::Kind::List:
    case Type::Kind::Set: {
      json a = json::array();
      for (const auto& e : v.elements()) a.push_back(jsonValue(e, t.element()));
      return a;
    }
    case Type::Kind::Map: {
      json o = json::object();
      for (const auto& [k, e] : v.entries()) o[k] = jsonValue(e, t.element());
      return o;
    }
    case Type::Kind::Object: {
      json o = json::object();
      const auto& m = v.entries();
      for (const auto& [k, at] : t.attributes()) {
        auto it = m.find(k);
        o[k] = it == m.end() ? json(nullptr) : jsonValue(it->second, at);
      }
      return o;
    }
  }
  return nullptr;
}

// Mirrors unpackValue for a parsed DOM. Null fits any type, and ignoreExtra is passed down
// unchanged, also into dynamic parts, so it applies at every level.
Value fromJson(const json& j, const Type& t, bool ignoreExtra, int depth) {
  if (depth > kMaxValueDepth) throw DecodeError("value nests too deeply");
  if (j.is_null()) return Value();
  switch (t.kind()) {
    case Type::Kind::Dynamic: {
      if (!j.is_object() || !j.contains("type") || !j.contains("value"))
        throw DecodeError("dynamic value must be an object with \"type\" and \"value\"");
      Type dt = typeFromJson(j["type"], 0);
      return fromJson(j["value"], dt, ignoreExtra, depth + 1);
    }
    case Type::Kind::String:
      if (!j.is_string()) throw DecodeError("a string is required");
      return Value::String(j.get<std::string>());
    case Type::Kind::Number:
      // The unsigned test has to come first: the library also answers true to is_number_integer
      // for unsigned numbers, and reading 2^63 as int64 would change its value.
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return Value::Number(static_cast<int64_t>(u));
        return Value::NumberText(std::to_string(u));
      }
      if (j.is_number_integer()) return Value::Number(j.get<int64_t>());
      if (j.is_number_float()) return Value::Number(j.get<double>());
      if (j.is_string() && isDecimalText(j.get_ref<const std::string&>()))
        return Value::NumberText(j.get<std::string>());
      throw DecodeError("a number is required");
    case Type::Kind::Bool:
      if (!j.is_boolean()) throw DecodeError("a bool is required");
      return Value::Bool(j.get<bool>());
    case Type::Kind::List:
    case Type::Kind::Set: {
      if (!j.is_array()) throw DecodeError("a list is required");
      std::vector<Value> e;
      e.reserve(j.size());
      for (const auto& x : j)
        e.push_back(atStep(std::to_string(e.size()),
                           [&] { return fromJson(x, t.element(), ignoreExtra, depth + 1); }));
      return t.kind() == Type::Kind::Set ? Value::Set(std::move(e)) : Value::List(std::move(e));
    }
    case Type::Kind::Map: {
      if (!j.is_object()) throw DecodeError("a map is required");
      // The DOM holds each key once and iterates in key order, so inserting with the end as hint
      // is cheap.
      std::map<std::string, Value> m;
      for (auto it = j.begin(); it != j.end(); ++it)
        m.emplace_hint(m.end(), it.key(), atStep(it.key(), [&] {
                         return fromJson(it.value(), t.element(), ignoreExtra, depth + 1);
                       }));
      return Value::Map(std::move(m));
    }
    case Type::Kind::Object: {
      if (!j.is_object()) throw DecodeError("an object is required");
      std::map<std::string, Value> m;
      const auto& attrs = t.attributes();
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto at = attrs.find(it.key());
        if (at == attrs.end()) {
          if (ignoreExtra) continue;
          throw DecodeError("unsupported attribute " + QuotedPrefix(it.key()));
        }
        m.emplace_hint(m.end(), it.key(), atStep(it.key(), [&] {
                         return fromJson(it.value(), at->second, ignoreExtra, depth + 1);
                       }));
      }
      // Each key in m was found in attrs, so equal sizes mean nothing is missing. Otherwise
      // try_emplace adds the absent attributes as null and leaves those present alone.
      if (m.size() != attrs.size())
        for (const auto& [k, at] : attrs) m.try_emplace(k);
      return Value::Object(std::move(m));
    }
  }
  throw DecodeError("unsupported type");
}

// Reads JSON text straight into a Value of the expected type, from
// RapidJSON's events, without the DOM that fromJson walks. It stops (and the
// text then goes through ParseJsonBounded and fromJson, with their results
// and messages) wherever that path might answer otherwise: any value that
// does not fit its type, a dynamic part, a number the library would read
// otherwise, text that is not UTF-8, nesting past either bound.
class ValueReader : public zcommon::NumbersAsText {
 public:
  ValueReader(const Type& type, bool ignoreExtra) : root_(type), ignoreExtra_(ignoreExtra) {}

  // Meaningful only after the whole text was read with success; until then result_ is still the
  // default value.
  Value take() { return std::move(result_); }

  bool Null() {
    // In each value handler skipped() must run before expected(). It uses up the mark an unknown
    // key left, and in that case the frame's next type is stale or null and must not be read.
    if (skipped()) return true;
    if (!expected()) return false;
    return deliver(Value());
  }
  bool Bool(bool b) {
    if (skipped()) return true;
    const Type* t = expected();
    if (!t || t->kind() != Type::Kind::Bool) return false;
    return deliver(Value::Bool(b));
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // The number is read even when it will be dropped, because the DOM path parses dropped values
    // too. One that cannot be read here makes the reader stop, so that path decides.
    auto number = zcommon::ReadJsonNumber(std::string_view(s, n));
    if (!number) return false;
    if (skipped()) return true;
    const Type* t = expected();
    if (!t || t->kind() != Type::Kind::Number) return false;
    switch (number->kind) {
      case json::value_t::number_unsigned:
        if (number->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return deliver(Value::Number(static_cast<int64_t>(number->u)));
        return deliver(Value::NumberText(std::to_string(number->u)));
      case json::value_t::number_integer:
        return deliver(Value::Number(number->i));
      default:
        return deliver(Value::Number(number->d));
    }
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view text(s, n);
    if (!zcommon::IsUtf8(text)) return false;
    if (skipped()) return true;
    const Type* t = expected();
    if (!t) return false;
    if (t->kind() == Type::Kind::String) return deliver(Value::String(std::string(text)));
    if (t->kind() == Type::Kind::Number && isDecimalText(text))
      return deliver(Value::NumberText(std::string(text)));
    return false;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    if (!zcommon::IsUtf8(key)) return false;
    // Tests the counter and does not call skipped(), which is meant for values. With the counter
    // at zero the key belongs to the top frame, and open() has made sure that frame is a map or an
    // object.
    if (skipped_ > 0) return true;
    Frame& f = frames_.back();
    if (f.type->kind() == Type::Kind::Map) {
      f.key.assign(key);
      f.next = &f.type->element();
      return true;
    }
    const auto& attrs = f.type->attributes();
    f.key.assign(key);
    auto at = attrs.find(f.key);
    if (at != attrs.end()) {
      f.next = &at->second;
      return true;
    }
    if (!ignoreExtra_) return false;
    f.skipNext = true;  // a key of an older schema: its value is dropped
    return true;
  }
  bool StartObject() { return open(Type::Kind::Map, Type::Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Type::Kind::List, Type::Kind::Set); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // One open container being filled. For {"a":[1,2]} the object's frame keeps key "a" while the
  // array has a frame of its own on top; when the array closes, its list is delivered to the
  // object under that key. Lists set next once when opened, maps and objects at each key.
  struct Frame {
    explicit Frame(const Type* t) : type(t) {}
    const Type* type;
    std::vector<Value> elements;           // list, set
    std::map<std::string, Value> entries;  // map, object
    std::string key;
    const Type* next = nullptr;  // the type of the value that comes next
    bool skipNext = false;
  };

  // Whether the value that comes now is dropped (inside the value of an
  // unknown key, or that value itself): only its text is checked.
  bool skipped() {
    if (skipped_ > 0) return true;
    if (frames_.empty() || !frames_.back().skipNext) return false;
    // The mark covers one value. If that value is a container, open() counts it in skipped_, and
    // the first test then drops everything up to its end.
    frames_.back().skipNext = false;
    return true;
  }

  // The type of the value that comes now; null where fromJson might not
  // take it (too deep, dynamic).
  const Type* expected() const {
    // The number of open frames equals the depth fromJson would have here: 0 for the top value, 1
    // for an item of a top-level list. Both paths therefore stop at the same level.
    if (static_cast<int>(frames_.size()) > kMaxValueDepth) return nullptr;
    const Type* t = frames_.empty() ? &root_ : frames_.back().next;
    // In the text, "value" may come before "type", so a reader that never goes back cannot decode
    // a dynamic part; the DOM path takes over.
    if (t->kind() == Type::Kind::Dynamic) return nullptr;
    return t;
  }

  // Puts a finished value where it belongs: in the result when no container is open, otherwise in
  // the innermost one. The key may be moved out, as the next Key event assigns it anew.
  bool deliver(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.type->kind() == Type::Kind::List || f.type->kind() == Type::Kind::Set) {
      f.elements.push_back(std::move(v));
    } else {
      // A key given twice keeps its last value, as in the DOM.
      f.entries.insert_or_assign(f.entries.end(), std::move(f.key), std::move(v));
    }
    return true;
  }

  bool open(Type::Kind a, Type::Kind b) {
    // A dropped container gets no frame, only a count, which close() takes back. Its nesting is
    // held by no type, so the JSON depth is checked for it as well, counting the container just
    // opened.
    if (skipped()) {
      ++skipped_;
      return jsonDepth() <= kMaxValueJsonDepth;
    }
    const Type* t = expected();
    if (!t || (t->kind() != a && t->kind() != b)) return false;
    frames_.push_back(Frame{t});
    if (t->kind() == Type::Kind::List || t->kind() == Type::Kind::Set) frames_.back().next = &t->element();
    return jsonDepth() <= kMaxValueJsonDepth;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    // The frame is moved out and popped before deliver() runs, so that the finished container goes
    // to its parent and not into itself.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    switch (f.type->kind()) {
      case Type::Kind::List:
        return deliver(Value::List(std::move(f.elements)));
      case Type::Kind::Set:
        return deliver(Value::Set(std::move(f.elements)));
      case Type::Kind::Map:
        return deliver(Value::Map(std::move(f.entries)));
      default: {
        const auto& attrs = f.type->attributes();
        if (f.entries.size() != attrs.size())
          for (const auto& [k, at] : attrs) f.entries.try_emplace(k);
        return deliver(Value::Object(std::move(f.entries)));
      }
    }
  }

  int jsonDepth() const { return static_cast<int>(frames_.size()) + skipped_; }

  // Held by reference, and the frames point at types inside it, so the type must outlive the
  // reader and stay unchanged while it runs.
  const Type& root_;
  bool ignoreExtra_;
  std::vector<Frame> frames_;
  int skipped_ = 0;  // containers open inside a dropped value
  Value result_;
};

// An empty result says only that this path gave up, not that the text is wrong; a dynamic part in
// valid JSON is enough for it.
std::optional<Value> decodeJsonFast(std::string_view text, const Type& type, bool ignoreExtra) {
  ValueReader reader(type, ignoreExtra);
  if (!zcommon::ReadJsonEvents(text, reader, true)) return std::nullopt;
  return reader.take();
}

}  // namespace

std::string EncodeMsgpack(const Value& value, const Type& type) {
  msgpack::sbuffer buf;
  Packer pk(&buf);
  packValue(pk, value, type);
  return std::string(buf.data(), buf.size());
}

Value DecodeMsgpack(std::string_view bytes, const Type& type) {
  // No container can hold more items than the input has bytes; the limits
  // keep a forged length from reserving memory the input cannot fill.
  const size_t n = bytes.size();
  // A forged array header that claims four billion items in a ten-byte input is refused before
  // space is set aside. A map entry takes at least two bytes, hence half the size, here 10 / 2 + 1
  // = 6 entries.
  msgpack::unpack_limit limit(n, n / 2 + 1, n, n, n, kMaxMsgpackDepth);
  try {
    size_t off = 0;
    // Strings and binaries point into the input instead of being copied
    // into the unpacker's zone: they are copied once, into the values.
    auto reference = [](msgpack::type::object_type, std::size_t, void*) { return true; };
    // The unpacked object points into bytes, which must stay valid until unpackValue has copied
    // the strings out; the values returned hold no such pointers.
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size(), off, reference, nullptr, limit);
    // This overload stops after the first complete object and leaves its end in off, so anything
    // left over has to be detected here.
    if (off != bytes.size()) throw DecodeError("trailing bytes after the value");
    return unpackValue(oh.get(), type, 0);
  } catch (const Failure& f) {
    throw withPath(f);
  } catch (const DecodeError&) {
    // Passed on as it is: this clause stands before the general one so that a type mismatch is not
    // reported as malformed msgpack.
    throw;
  } catch (const std::exception& e) {
    throw DecodeError(parseFailure("malformed msgpack", e));
  }
}

std::string EncodeJson(const Value& value, const Type& type) {
  json j = jsonValue(value, type);
  try {
    return j.dump();
  } catch (const json::type_error&) {
    // Only a string that is not UTF-8 fails here; decoded values never hold one.
    throw DecodeError("a string must be UTF-8");
  }
}

// Text the fast path declines is read a second time from the start. Whatever the fast path accepts
// must equal the DOM path's answer, so a change to fromJson's rules needs the same change in
// ValueReader.
Value DecodeJson(std::string_view text, const Type& type, bool ignoreExtraAttributes) {
  if (auto v = decodeJsonFast(text, type, ignoreExtraAttributes)) return std::move(*v);
  return DecodeJsonThroughDom(text, type, ignoreExtraAttributes);
}

Value DecodeJsonThroughDom(std::string_view text, const Type& type, bool ignoreExtraAttributes) {
  json j;
  try {
    j = zcommon::ParseJsonBounded(text, kMaxValueJsonDepth);
  } catch (const std::exception& e) {
    throw DecodeError(parseFailure("malformed JSON", e));
  }
  // Only Failure needs turning here. A DecodeError that arrives directly concerns the top value
  // and leaves without a path, while a wrong attribute gives, for example, "port: a number is
  // required".
  try {
    return fromJson(j, type, ignoreExtraAttributes, 0);
  } catch (const Failure& f) {
    throw withPath(f);
  }
}

// Also reached from unpackDynamic with text taken from the value itself, so the nesting bound
// applies before typeFromJson recurses.
Type ParseTypeJson(std::string_view text) {
  json j;
  try {
    j = zcommon::ParseJsonBounded(text, kMaxTypeJsonDepth);
  } catch (const std::exception& e) {
    throw DecodeError(parseFailure("malformed type", e));
  }
  return typeFromJson(j, 0);
}

// Output for people, not for decoding: an unknown inside a list prints as [1,(unknown)], and sets
// are told from lists by their prefix. Strings are quoted and escaped as JSON, so the text "1"
// differs from the number 1, and bad UTF-8 is replaced, not thrown on.
std::string DebugString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Unknown:
      return "(unknown)";
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Kind::Number:
      return v.asString();
    case Value::Kind::String:
      return json(v.asString()).dump(-1, ' ', false, json::error_handler_t::replace);
    case Value::Kind::List:
    case Value::Kind::Set: {
      std::string out = v.kind() == Value::Kind::Set ? "set[" : "[";
      bool first = true;
      for (const auto& e : v.elements()) {
        if (!first) out += ",";
        first = false;
        out += DebugString(e);
      }
      return out + "]";
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.entries()) {
        if (!first) out += ",";
        first = false;
        out += json(k).dump(-1, ' ', false, json::error_handler_t::replace) + ":" + DebugString(e);
      }
      return out + "}";
    }
  }
  return "";
}

// Null and unknown tell nothing about their type and give dynamic. The first element or entry of a
// list, set or map stands for all the others: [null,"a"] becomes a list of dynamic, and packValue
// then writes nil followed by a pair for "a". Objects are inferred attribute by attribute.
Type InferType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Unknown:
      return Type::Dynamic();
    case Value::Kind::Bool:
      return Type::Bool();
    case Value::Kind::Number:
      return Type::Number();
    case Value::Kind::String:
      return Type::String();
    case Value::Kind::List:
      return Type::List(v.elements().empty() ? Type::Dynamic() : InferType(v.elements().front()));
    case Value::Kind::Set:
      return Type::Set(v.elements().empty() ? Type::Dynamic() : InferType(v.elements().front()));
    case Value::Kind::Map:
      return Type::Map(v.entries().empty() ? Type::Dynamic() : InferType(v.entries().begin()->second));
    case Value::Kind::Object: {
      std::map<std::string, Type> attrs;
      for (const auto& [k, e] : v.entries()) attrs.emplace(k, InferType(e));
      return Type::Object(std::move(attrs));
    }
  }
  return Type::Dynamic();
}

}  // namespace tfplugin
