/*
 * Exercises the conversion of typed values to and from msgpack and JSON, and of types to and from
 * their JSON text. A value is encoded under a declared type, and decoding under that type must
 * give an equal value back; other tests feed hand-built bytes or text straight to the decoders and
 * compare the result, or the error text, with a fixed expectation. Refusals are expected as
 * DecodeError, so an exception of another type fails the test even though the input was refused.
 * Small helpers build the hex, length-prefixed and deeply nested inputs. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "print.h"
#include "tfplugin/codec.h"

using namespace tfplugin;

namespace {

// Writes two lowercase digits per byte, high half first, so byte 0xd4 becomes "d4". The loop
// variable is unsigned because a negative char, as bytes from 0x80 up can be, would make the shift
// yield an index outside the digit table.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads two digits per byte, so "c0" gives the single byte 0xc0. The loop bound leaves out an
// unpaired last digit, and std::stoi throws when a pair does not start with a hex digit, so
// literals passed here need an even number of valid digits.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// One object type that nests a set, a map and a list of objects beside plain attributes, so a
// single value takes the codec through its container kinds and through recursion. Values encoded
// under it must use these attribute names, since names outside the type are refused on decoding.
Type objType() {
  return Type::Object(
      {{"name", Type::String()},
       {"n", Type::Number()},
       {"tags", Type::Set(Type::String())},
       {"m", Type::Map(Type::Number())},
       {"blocks", Type::List(Type::Object({{"port", Type::Number()}, {"on", Type::Bool()}}))}});
}

// The type serves both directions: it steers the encoder and tells the decoder what to expect, as
// the bytes alone do not tell a list from a set or an object from a map.
struct RoundTrip {
  const char* name;
  Value value;
  Type type;
};

TEST(Codec, MsgpackAndJsonRoundTrip) {
  // The number rows sit on both sides of the integer limits: 18446744073709551615 is the largest
  // uint64, 2^64 is one past it and appears both as a double and as text, and -2^64 lies below the
  // int64 range. The null row has an object type, and must come back as null and not as an object
  // full of nulls.
  const RoundTrip cases[] = {
      {"string", Value::String("héllo"), Type::String()},
      {"empty string", Value::String(""), Type::String()},
      {"small int", Value::Number(int64_t{7}), Type::Number()},
      {"negative int", Value::Number(int64_t{-123456789012}), Type::Number()},
      {"fraction", Value::Number(1.5), Type::Number()},
      {"uint64 beyond int64", Value::NumberText("18446744073709551615"), Type::Number()},
      {"2^64 as a double", Value::Number(18446744073709551616.0), Type::Number()},
      {"2^64 written out", Value::NumberText("18446744073709551616"), Type::Number()},
      {"-2^64", Value::Number(-18446744073709551616.0), Type::Number()},
      {"bool", Value::Bool(false), Type::Bool()},
      {"null", Value(), objType()},
      {"list", Value::StringList({"b", "a", "b"}), Type::List(Type::String())},
      {"set", Value::StringSet({"b", "a"}), Type::Set(Type::String())},
      {"empty map", Value::Map({}), Type::Map(Type::String())},
      {"object",
       Value::Object({{"name", Value::String("x")},
                      {"n", Value()},
                      {"tags", Value::StringSet({"t1", "t2"})},
                      {"m", Value::Map({{"k", Value::Number(int64_t{1})}})},
                      {"blocks", Value::List({Value::Object(
                                     {{"port", Value::Number(int64_t{80})}, {"on", Value::Bool(true)}})})}}),
       objType()},
      {"dynamic object", Value::Object({{"a", Value::StringList({"x"})}, {"b", Value::Number(int64_t{2})}}),
       Type::Dynamic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both formats are checked against the original value rather than against each other, so a
    // loss common to the two would still show.
    EXPECT_EQ(DecodeMsgpack(EncodeMsgpack(c.value, c.type), c.type), c.value);
    EXPECT_EQ(DecodeJson(EncodeJson(c.value, c.type), c.type), c.value);
  }
}

// The number has 36 significant digits where a double keeps about 17, so a detour through floating
// point would change it. Comparing the text makes a lost digit visible.
TEST(Codec, LongDecimalsKeepEveryDigitInMsgpack) {
  Value v = Value::NumberText("3.14159265358979323846264338327950288");
  EXPECT_EQ(DecodeMsgpack(EncodeMsgpack(v, Type::Number()), Type::Number()).asString(), v.asString());
}

// Unknowns are placed as a whole attribute, as a set element, in place of a map and inside a
// nested object. The null "on" beside the unknown "port" checks that the two states stay distinct.
TEST(Codec, UnknownsSurviveMsgpackOnly) {
  Value v = Value::Object(
      {{"name", Value::Unknown()},
       {"n", Value::Number(int64_t{1})},
       {"tags", Value::Set({Value::String("a"), Value::Unknown()})},
       {"m", Value::Unknown()},
       {"blocks", Value::List({Value::Object({{"port", Value::Unknown()}, {"on", Value()}})})}});
  Value back = DecodeMsgpack(EncodeMsgpack(v, objType()), objType());
  EXPECT_EQ(back, v);
  EXPECT_FALSE(back.isWhollyKnown());
  // JSON has no notation for an unknown, so encoding must fail rather than write null, which would
  // read back as a different value. The encoder reports this with the same DecodeError the
  // decoders use.
  EXPECT_THROW(EncodeJson(v, objType()), DecodeError);
}

// Exact bytes as Terraform's value library writes and reads them.
TEST(Codec, WireBytes) {
  // In msgpack d4 opens an extension with one data byte, followed here by extension code 0 and a
  // data byte of 0.
  EXPECT_EQ(hex(EncodeMsgpack(Value::Unknown(), Type::String())), "d40000");
  EXPECT_EQ(hex(EncodeMsgpack(Value(), Type::String())), "c0");
  EXPECT_EQ(hex(EncodeMsgpack(Value::Number(int64_t{1}), Type::Number())), "01");
  EXPECT_EQ(hex(EncodeMsgpack(Value::Number(0.5), Type::Number())), "cb3fe0000000000000");
  // Beyond every integer type: float64, never converted to an integer.
  EXPECT_EQ(hex(EncodeMsgpack(Value::Number(18446744073709551616.0), Type::Number())), "cb43f0000000000000");
  // A number no double holds travels as its decimal text.
  EXPECT_EQ(EncodeMsgpack(Value::NumberText("0.1000000000000000000001"), Type::Number()).substr(1),
            "0.1000000000000000000001");
  // dynamic: [type JSON as bytes, value]
  EXPECT_EQ(hex(EncodeMsgpack(Value::String("a"), Type::Dynamic())), "92c408" + hex("\"string\"") + "a161");

  // Any extension code is unknown; refined unknowns (code 12) included.
  EXPECT_TRUE(DecodeMsgpack(unhex("c70300810101"), Type::String()).isUnknown());  // ext8, code 0
  // Here d4 is followed by code 0c, which is 12, and one data byte. The next check uses the longer
  // form: c7, length 03, code 0c and three payload bytes.
  EXPECT_TRUE(DecodeMsgpack(unhex("d40c00"), Type::Number()).isUnknown());
  EXPECT_TRUE(DecodeMsgpack(unhex("c7030c8101c2"), Type::Bool()).isUnknown());
  // float32 and uint64 forms of numbers
  EXPECT_EQ(DecodeMsgpack(unhex("ca3fc00000"), Type::Number()), Value::Number(1.5));
  // The marker cf announces a uint64, and eight ff bytes are 2^64 - 1. This does not fit an int64,
  // so a signed reading would give -1; the comparison is on text to catch that.
  EXPECT_EQ(DecodeMsgpack(unhex("cfffffffffffffffff"), Type::Number()).asString(), "18446744073709551615");
  // Terraform may send a whole number as a float.
  EXPECT_EQ(DecodeMsgpack(unhex("cb4059000000000000"), Type::Number()), Value::Number(int64_t{100}));
}

TEST(Codec, SetsDeduplicateAndOrderStably) {
  // Lists and sets are both plain arrays in msgpack, so bytes written under the list type can be
  // read under the set type. This brings a duplicate "a" and unsorted elements to the set decoder,
  // which has to turn z, a, m, a into a, m, z.
  Value a = DecodeMsgpack(EncodeMsgpack(Value::StringList({"z", "a", "m", "a"}), Type::List(Type::String())),
                          Type::Set(Type::String()));
  EXPECT_EQ(a.asStringList(), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(a, Value::StringSet({"m", "z", "a"}));
  // The integer 9 and the double 9.0 are the same number and must collapse into one element,
  // leaving 9 and 10.
  EXPECT_EQ(Value::Set({Value::Number(int64_t{10}), Value::Number(int64_t{9}), Value::Number(9.0)})
                .elements()
                .size(),
            2u);
}

TEST(Codec, ObjectDecodingFillsMissingAttributes) {
  // {"name": "x"} against a three-attribute object
  Type t = Type::Object({{"name", Type::String()}, {"a", Type::Bool()}, {"b", Type::List(Type::String())}});
  // The byte 81 opens a map with one pair, a4 introduces the four letters of "name" and a1 the
  // single letter "x". The attributes "a" and "b" are absent from the bytes.
  Value v = DecodeMsgpack(unhex("81a46e616d65a178"), t);
  // The count is asserted first, stopping the test on a short object before the lookups below, as
  // at() throws for a missing key.
  ASSERT_EQ(v.entries().size(), 3u);
  EXPECT_TRUE(v.entries().at("a").isNull());
  EXPECT_EQ(v.entries().at("name").asString(), "x");
}

// Malformed is judged against the row's type: byte 01 is a fine number but is refused for a
// string. The forged lengths announce 2147483647 entries with nothing behind them, so a decoder
// that reserved memory from the announced count could fail with an allocation error, which does
// not count as DecodeError here.
TEST(Codec, RejectsMalformedInput) {
  struct Bad {
    const char* name;
    std::string bytes;
    Type type;
  } cases[] = {
      {"empty input", "", Type::String()},
      {"truncated string", unhex("a568656c"), Type::String()},
      {"trailing bytes", unhex("01c0"), Type::Number()},
      {"string for number", unhex("a3616263"), Type::Number()},
      {"int for string", unhex("01"), Type::String()},
      {"number text not a number", unhex("a23165"), Type::Number()},
      {"map for list", unhex("80"), Type::List(Type::String())},
      {"non-string map key", unhex("810102"), Type::Map(Type::Number())},
      {"unknown attribute", unhex("81a178a178"), Type::Object({{"name", Type::String()}})},
      {"forged array length", unhex("dd7fffffff"), Type::List(Type::String())},
      {"forged map length", unhex("df7fffffff"), Type::Map(Type::String())},
      {"dynamic without pair", unhex("91c0"), Type::Dynamic()},
      {"dynamic with bad type", unhex("92c405" + hex("\"foo\"") + "c0"), Type::Dynamic()},
      {"dynamic type nested too deep",
       [] {
         // Each level adds the eight characters of ["list", and one closing bracket, so the text
         // is 100 * 8 + 8 + 100 = 908 characters long. That exceeds the 255 bytes an 8-bit length
         // can state.
         std::string t;
         for (int i = 0; i < 100; ++i) t += "[\"list\",";
         t += "\"string\"";
         for (int i = 0; i < 100; ++i) t += "]";
         // Opens the two-element pair (92) and a byte string with a 16-bit length (c5). The length
         // goes high byte first, so 908 becomes 03 8c; a closing c0 supplies null as the value.
         return unhex("92c5") +
                std::string{static_cast<char>(t.size() >> 8), static_cast<char>(t.size() & 255)} + t +
                unhex("c0");
       }(),
       Type::Dynamic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(DecodeMsgpack(c.bytes, c.type), DecodeError);
  }
}

TEST(Codec, JsonDecodingAndStateUpgrade) {
  Type t = Type::Object({{"name", Type::String()}, {"n", Type::Number()}, {"d", Type::Dynamic()}});
  Value v =
      DecodeJson(R"({"name":"a","n":12345678901234567890,"d":{"type":["list","bool"],"value":[true]}})", t);
  // The number is above the int64 maximum of 9223372036854775807 but within uint64, so its text
  // must come back digit for digit.
  EXPECT_EQ(v.entries().at("n").asString(), "12345678901234567890");
  EXPECT_EQ(v.entries().at("d"), Value::List({Value::Bool(true)}));
  // Without the third argument, a key the type lacks is an error; passing true, as below, drops it
  // instead.
  EXPECT_THROW(DecodeJson(R"({"name":"a","gone":1})", t), DecodeError);
  // State written by an older schema keeps what the current one knows.
  Value old = DecodeJson(R"({"name":"a","gone":1})", t, true);
  EXPECT_EQ(old.entries().at("name").asString(), "a");
  EXPECT_FALSE(old.entries().count("gone"));
  EXPECT_THROW(DecodeJson("{", t), DecodeError);
  // The JSON decoder does not turn a number into a string, even where the text would be obvious.
  EXPECT_THROW(DecodeJson(R"({"name":5})", t), DecodeError);
}

// Repeats the opening and closing text around the inner one: nested("[", "1", "]", 2) gives [[1]],
// and zero levels give the inner text alone.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Prefixes the bytes with the msgpack marker and a two-byte length, high byte first. It is right
// up to 65535 bytes; beyond that the length would lose its upper bits, and bin32 is needed.
std::string bin16(const std::string& bytes) {
  return unhex("c5") +
         std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 255)} + bytes;
}

// The four-byte counterpart, emitting the length from its highest byte down. The deep type text
// used below is 900008 bytes long, so its length is written 00 0d bb a8.
std::string bin32(const std::string& bytes) {
  std::string len;
  for (int i = 3; i >= 0; --i) len += static_cast<char>((bytes.size() >> (8 * i)) & 255);
  return unhex("c6") + len + bytes;
}

// Input from outside may be as deep, as long and as odd as it likes: it is
// refused with the codec's own error, whose text stays short and names the
// attribute path, and nothing recurses over it first.
TEST(Codec, HostileInputIsRefusedWithAShortErrorNamingThePath) {
  const Type rules = Type::Object({{"rule", Type::List(Type::Object({{"name", Type::String()}}))},
                                   {"labels", Type::Map(Type::String())}});
  // A parser that recursed once per bracket without a limit could exhaust the stack on 100000
  // levels, which would end the whole test process instead of failing one case.
  const std::string deepType = nested("[\"list\",", "\"string\"", "]", 100000);
  struct Case {
    const char* name;
    // Each row carries its own call because the inputs go to three different decoders. The
    // closures refer to the locals above by reference and run before the test returns.
    std::function<void()> decode;
    const char* message;  // the whole text, or empty: only short
  } cases[] = {
      {"deep type text", [&] { ParseTypeJson(deepType); }, ""},
      {"deep dynamic type in msgpack",
       [&] { DecodeMsgpack(unhex("92") + bin32(deepType) + unhex("c0"), Type::Dynamic()); }, ""},
      {"deep dynamic value in JSON",
       [&] {
         // The declared type is dynamic again, so the type itself sets no limit on how deep the
         // 20000 arrays may go.
         DecodeJson("{\"type\":\"dynamic\",\"value\":" + nested("[", "1", "]", 20000) + "}", Type::Dynamic());
       },
       ""},
      {"deep unsupported type", [&] { ParseTypeJson("[\"tuple\"," + nested("[", "", "]", 50) + "]"); }, ""},
      {"long unknown type", [&] { ParseTypeJson("\"" + std::string(200000, 'x') + "\""); }, ""},
      {"long number text",
       [&] { DecodeMsgpack(unhex("da0800") + std::string(2047, '7') + "x", Type::Number()); }, ""},
      {"long JSON token", [&] { DecodeJson("[\"" + std::string(100000, 'y'), Type::List(Type::String())); },
       ""},
      {"string not UTF-8", [&] { DecodeMsgpack(unhex("a1ff"), Type::String()); }, "a string must be UTF-8"},
      {"overlong form", [&] { DecodeMsgpack(unhex("a2c0af"), Type::String()); }, "a string must be UTF-8"},
      {"surrogate", [&] { DecodeMsgpack(unhex("a3eda080"), Type::String()); }, "a string must be UTF-8"},
      {"not UTF-8 deep in an object",
       [&] { DecodeMsgpack(unhex("81a472756c659181a46e616d65a2c328"), rules); },
       "rule.0.name: a string must be UTF-8"},
      {"map key not UTF-8", [&] { DecodeMsgpack(unhex("81a66c6162656c7381a1ffa0"), rules); },
       "labels: a string must be UTF-8"},
      {"dynamic string not UTF-8",
       [&] { DecodeMsgpack(unhex("92") + bin16("\"string\"") + unhex("a1ff"), Type::Dynamic()); },
       "a string must be UTF-8"},
      {"JSON path named", [&] { DecodeJson(R"({"rule":[{"name":5}]})", rules); },
       "rule.0.name: a string is required"},
      {"unknown attribute quoted",
       [&] { DecodeMsgpack(unhex("81d964") + std::string(100, 'k') + unhex("a0"), rules); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reaching the line after the call means the input was accepted, which is the failure. Only
    // DecodeError is caught, so another exception leaves the loop and fails the test at once.
    try {
      c.decode();
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& e) {
      const std::string text = e.what();
      // The bound holds even for inputs of 100000 characters or more, so the error cannot quote
      // its input whole. The failure output is cut as well, to keep an overlong text out of the
      // test log.
      EXPECT_LT(text.size(), 300u) << text.substr(0, 300);
      if (*c.message) {
        // In the bytes ending a2 c3 28, the byte c3 needs a continuation byte and 28 is not one.
        // The string sits in "name" of the first element of "rule", hence the path rule.0.name,
        // with list positions counted from zero. A bad map key is reported under the map's own
        // path, "labels", as the key itself cannot be printed.
        EXPECT_EQ(text, c.message);
      }
    }
  }
  // Nothing the decoders hand out trips the JSON library's own UTF-8 check.
  EXPECT_EQ(DebugString(Value::String("\xff")), "\"\xEF\xBF\xBD\"");
  // Encoding refuses the stray byte, whereas the debug text above replaces it with the U+FFFD
  // character.
  EXPECT_THROW(EncodeJson(Value::String("\xff"), Type::String()), DecodeError);
}

TEST(Codec, TypeNotation) {
  Type t = Type::Object(
      {{"a", Type::List(Type::String())}, {"b", Type::Map(Type::Bool())}, {"c", Type::Dynamic()}});
  // The text is compared exactly, so it has no spaces and the attributes stand in name order. The
  // next line checks that parsing it gives an equal type.
  EXPECT_EQ(t.toJson(), R"(["object",{"a":["list","string"],"b":["map","bool"],"c":"dynamic"}])");
  EXPECT_EQ(ParseTypeJson(t.toJson()), t);
  EXPECT_THROW(ParseTypeJson(R"(["tuple",["string"]])"), DecodeError);
}

}  // namespace

// JSON is read straight into values, once, by the one JSON reader: what
// every text gives (without null attributes, for short rows), with object
// keys the type lacks refused and, where the third column differs, dropped.
// The first fault in the text's order is the error, with its path.
TEST(Codec, JsonReadsStraightIntoValues) {
  using namespace std::string_literals;
  // The nested rule type gives errors a path with a list position in it, such as rules.1.port.
  const Type rule = Type::Object({{"port", Type::Number()}, {"ids", Type::Set(Type::Number())}});
  const Type state = Type::Object({{"id", Type::String()},
                                   {"name", Type::String()},
                                   {"n", Type::Number()},
                                   {"on", Type::Bool()},
                                   {"tags", Type::Set(Type::String())},
                                   {"m", Type::Map(Type::String())},
                                   {"rules", Type::List(rule)},
                                   {"d", Type::Dynamic()}});
  // The value without its null attributes.
  std::function<Value(const Value&)> shown = [&](const Value& v) {
    // Rebuilds objects without their null entries and descends into what remains, so that a row
    // need not spell out each attribute the decoder filled in. An empty string is not null and
    // stays.
    if (v.kind() == Value::Kind::Object) {
      std::map<std::string, Value> m;
      for (const auto& [k, e] : v.entries())
        if (!e.isNull()) m.emplace(k, shown(e));
      return Value::Object(std::move(m));
    }
    // Lists are rebuilt because their elements may be objects with nulls of their own. Sets, maps
    // and plain values fall through unchanged, so a null inside a set or map would still be shown.
    if (v.kind() == Value::Kind::List) {
      std::vector<Value> out;
      for (const auto& e : v.elements()) out.push_back(shown(e));
      return Value::List(std::move(out));
    }
    return v;
  };
  struct Case {
    // A std::string rather than a C string, so that a row can hold a zero byte: "{}\0"s is three
    // characters long, and the plain literal would end after two.
    std::string text;
    // Starts with "value " or "error ", so that success and refusal are compared as one string.
    // For a string that is not UTF-8 the column is the one just past its closing quote: in
    // {"gone":"?"}, with one bad byte for the question mark, the quote is at 11 and the error says
    // 12.
    std::string want;
    // The two modes can fail differently on one text. For {"gone":1e400} the strict mode stops at
    // the unknown key, while the dropping mode still reads the value it is about to discard and
    // finds the number too large.
    std::string wantDroppingExtra = "";  // empty: as want
  };
  // Duplicate keys take the last value, yet each occurrence is checked, so {"name":5,"name":"b"}
  // is still an error. An integer below the int64 range is held as a double: -9223372036854775809
  // comes back as -9223372036854775808, whereas a number written as a string keeps its text, as
  // "12.50" does.
  const Case cases[] = {
      {R"({"id":"x","name":"n","n":5,"on":true,"tags":["b","a","b"],"m":{"k":"v","a":""},"rules":[{"port":80,"ids":[2,1]}],"d":null})",
       R"(value {"id":"x","m":{"a":"","k":"v"},"n":5,"name":"n","on":true,"rules":[{"ids":set[1,2],"port":80}],"tags":set["a","b"]})"},
      {R"({"name":"n"})", R"(value {"name":"n"})"},
      {R"({})", "value {}"},
      {"null", "value null"},
      {R"({"name":null,"tags":null,"m":null,"rules":null})", "value {}"},
      {R"({"n":-0})", R"(value {"n":0})"},
      {R"({"n":18446744073709551615})", R"(value {"n":18446744073709551615})"},
      {R"({"n":9223372036854775808})", R"(value {"n":9223372036854775808})"},
      {R"({"n":-9223372036854775809})", R"(value {"n":-9223372036854775808})"},
      {R"({"n":1.5})", R"(value {"n":1.5})"},
      {R"({"n":1e400})",
       "error malformed JSON: parse error at line 1, column 6: Number too big to be stored in double."},
      {R"({"n":1e-400})", R"(value {"n":0})"},
      {R"({"n":"12.50"})", R"(value {"n":12.50})"},
      {R"({"n":"1e3"})", R"(value {"n":1e3})"},
      {R"({"n":"x"})", "error n: a number is required"},
      {R"({"n":true})", "error n: a number is required"},
      {R"({"name":5})", "error name: a string is required"},
      {R"({"on":"true"})", "error on: a bool is required"},
      {R"({"tags":"a"})", "error tags: a list is required"},
      {R"({"m":[]})", "error m: a map is required"},
      {R"({"rules":{}})", "error rules: a list is required"},
      {R"({"name":"a","name":"b"})", R"(value {"name":"b"})"},
      {R"({"name":5,"name":"b"})", "error name: a string is required"},
      {R"({"name":"b","name":5})", "error name: a string is required"},
      {R"({"m":{"k":"1","k":"2"}})", R"(value {"m":{"k":"2"}})"},
      {R"({"gone":1})", R"(error unsupported attribute "gone")", "value {}"},
      {R"({"gone":1,"name":"kept","n":2})", R"(error unsupported attribute "gone")",
       R"(value {"n":2,"name":"kept"})"},
      {R"({"gone":[1],"n":2,"old":null,"on":false})", R"(error unsupported attribute "gone")",
       R"(value {"n":2,"on":false})"},
      {R"({"gone":{"deep":[1,{"x":"\udc00"}]},"name":"kept"})", R"(error unsupported attribute "gone")",
       "error malformed JSON: parse error at line 1, column 33: a string that is not UTF-8"},
      {R"({"gone":1e400})", R"(error unsupported attribute "gone")",
       "error malformed JSON: parse error at line 1, column 9: Number too big to be stored in double."},
      {R"({"rules":[{"port":1,"old":2,"ids":[3]}]})", R"(error rules.0: unsupported attribute "old")",
       R"(value {"rules":[{"ids":set[3],"port":1}]})"},
      {"{\"gone\":\"\xff\"}", R"(error unsupported attribute "gone")",
       "error malformed JSON: parse error at line 1, column 12: a string that is not UTF-8"},
      {"{\"\xff\":1}", "error malformed JSON: parse error at line 1, column 5: a key that is not UTF-8"},
      {"{\"name\":\"\xc3\xa9\"}", R"(value {"name":"é"})"},
      {R"({"name":"\ud83d\ude00"})", R"(value {"name":"😀"})"},
      {R"({"d":{"type":"string","value":"s"}})", R"(value {"d":"s"})"},
      {R"({"d":5})", R"(error d: dynamic value must be an object with "type" and "value")"},
      {R"({"rules":[{"port":1,"extra":2}]})", R"(error rules.0: unsupported attribute "extra")",
       R"(value {"rules":[{"port":1}]})"},
      {R"({"rules":[{"ids":[1,1,"2"]}]})", R"(value {"rules":[{"ids":set[1,2]}]})"},
      {"{} ", "value {}"},
      {"{} x",
       "error malformed JSON: parse error at line 1, column 4: The document root must not be followed by "
       "other values."},
      {"{}\0"s, "value {}"},
      {"\xef\xbb\xbf{}", "value {}"},
      {"{", "error malformed JSON: parse error at line 1, column 2: Missing a name for object member."},
      {"[", "error an object is required"},
      {"[1]", "error an object is required"},
      {"5", "error an object is required"},
      {R"("s")", "error an object is required"},
      // Dynamic parts, their type before or after their value.
      {R"({"d":{"value":["a","b"],"type":["list","string"]}})", R"(value {"d":["a","b"]})"},
      {R"({"d":{"value":["a",1],"type":["list","string"]}})", "error d.1: a string is required"},
      {R"({"d":{"value":{"x":true},"extra":[1],"type":["object",{"x":"bool"}]}})",
       R"(value {"d":{"x":true}})"},
      {R"({"d":{"type":["map",{"type":"string","value":"s"}]}})",
       R"(error d: dynamic value must be an object with "type" and "value")"},
      {R"({"d":{"type":"nope","value":1}})", R"(error d: unknown type "nope")"},
      {R"({"d":{"type":"dynamic","value":{"type":"number","value":7}}})", R"(value {"d":7})"},
      {R"({"d":{"type":"dynamic","value":{"type":"number","value":"x"}}})", "error d: a number is required"},
      {R"({"rules":[{"port":1},{"port":"x"}]})", "error rules.1.port: a number is required"},
  };
  for (const auto& c : cases) {
    // Each text is decoded in both modes, so rows with no unknown keys also prove that the flag
    // changes nothing for them.
    for (bool ignoreExtra : {false, true}) {
      SCOPED_TRACE(c.text + (ignoreExtra ? " (extra keys dropped)" : ""));
      std::string got;
      try {
        got = "value " + DebugString(shown(DecodeJson(c.text, state, ignoreExtra)));
      } catch (const DecodeError& e) {
        got = std::string("error ") + e.what();
      }
      // The third column applies only when keys are dropped and it is not empty. For {"gone":1}
      // the first pass expects the unsupported attribute error and the second "value {}";
      // {"name":5} expects the same error twice.
      EXPECT_EQ(got, ignoreExtra && !c.wantDroppingExtra.empty() ? c.wantDroppingExtra : c.want);
    }
  }
  // Values nest no deeper than their bound, whatever the JSON reader takes.
  std::string deep = "null";
  Type deepType = Type::String();
  // Text and type grow together, giving 70 brackets around null and 70 list types around a string.
  // They match at each level, so depth is the only ground for refusal.
  for (int i = 0; i < 70; ++i) {
    deep = "[" + deep + "]";
    deepType = Type::List(deepType);
  }
  try {
    DecodeJson(deep, deepType);
    ADD_FAILURE() << "a value 70 levels deep was taken";
  } catch (const DecodeError& e) {
    const std::string what = e.what();
    // The path gains one "0" per list entered, as each list has a single element. Only its start
    // and end are checked, which leaves the exact bound open: it must lie below 70 levels and deep
    // enough to give at least five steps.
    EXPECT_TRUE(what.starts_with("0.0.0.0.") && what.ends_with(".0: value nests too deeply")) << what;
  }
}
