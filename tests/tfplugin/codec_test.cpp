#include <gtest/gtest.h>

#include <string>

#include "print.h"
#include "tfplugin/codec.h"

using namespace tfplugin;

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

Type objType() {
  return Type::Object({{"name", Type::String()},
                       {"n", Type::Number()},
                       {"tags", Type::Set(Type::String())},
                       {"m", Type::Map(Type::Number())},
                       {"blocks", Type::List(Type::Object({{"port", Type::Number()}, {"on", Type::Bool()}}))}});
}

struct RoundTrip {
  const char* name;
  Value value;
  Type type;
};

TEST(Codec, MsgpackAndJsonRoundTrip) {
  const RoundTrip cases[] = {
      {"string", Value::String("héllo"), Type::String()},
      {"empty string", Value::String(""), Type::String()},
      {"small int", Value::Number(int64_t{7}), Type::Number()},
      {"negative int", Value::Number(int64_t{-123456789012}), Type::Number()},
      {"fraction", Value::Number(1.5), Type::Number()},
      {"uint64 beyond int64", Value::NumberText("18446744073709551615"), Type::Number()},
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
                      {"blocks", Value::List({Value::Object({{"port", Value::Number(int64_t{80})}, {"on", Value::Bool(true)}})})}}),
       objType()},
      {"dynamic object", Value::Object({{"a", Value::StringList({"x"})}, {"b", Value::Number(int64_t{2})}}), Type::Dynamic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeMsgpack(EncodeMsgpack(c.value, c.type), c.type), c.value);
    EXPECT_EQ(DecodeJson(EncodeJson(c.value, c.type), c.type), c.value);
  }
}

TEST(Codec, LongDecimalsKeepEveryDigitInMsgpack) {
  Value v = Value::NumberText("3.14159265358979323846264338327950288");
  EXPECT_EQ(DecodeMsgpack(EncodeMsgpack(v, Type::Number()), Type::Number()).asString(), v.asString());
}

TEST(Codec, UnknownsSurviveMsgpackOnly) {
  Value v = Value::Object({{"name", Value::Unknown()},
                           {"n", Value::Number(int64_t{1})},
                           {"tags", Value::Set({Value::String("a"), Value::Unknown()})},
                           {"m", Value::Unknown()},
                           {"blocks", Value::List({Value::Object({{"port", Value::Unknown()}, {"on", Value()}})})}});
  Value back = DecodeMsgpack(EncodeMsgpack(v, objType()), objType());
  EXPECT_EQ(back, v);
  EXPECT_FALSE(back.isWhollyKnown());
  EXPECT_THROW(EncodeJson(v, objType()), DecodeError);
}

// Exact bytes as Terraform's value library writes and reads them.
TEST(Codec, WireBytes) {
  EXPECT_EQ(hex(EncodeMsgpack(Value::Unknown(), Type::String())), "d40000");
  EXPECT_EQ(hex(EncodeMsgpack(Value(), Type::String())), "c0");
  EXPECT_EQ(hex(EncodeMsgpack(Value::Number(int64_t{1}), Type::Number())), "01");
  EXPECT_EQ(hex(EncodeMsgpack(Value::Number(0.5), Type::Number())), "cb3fe0000000000000");
  // A number no double holds travels as its decimal text.
  EXPECT_EQ(EncodeMsgpack(Value::NumberText("0.1000000000000000000001"), Type::Number()).substr(1),
            "0.1000000000000000000001");
  // dynamic: [type JSON as bytes, value]
  EXPECT_EQ(hex(EncodeMsgpack(Value::String("a"), Type::Dynamic())), "92c408" + hex("\"string\"") + "a161");

  // Any extension code is unknown; refined unknowns (code 12) included.
  EXPECT_TRUE(DecodeMsgpack(unhex("c70300810101"), Type::String()).isUnknown());  // ext8, code 0
  EXPECT_TRUE(DecodeMsgpack(unhex("d40c00"), Type::Number()).isUnknown());
  EXPECT_TRUE(DecodeMsgpack(unhex("c7030c8101c2"), Type::Bool()).isUnknown());
  // float32 and uint64 forms of numbers
  EXPECT_EQ(DecodeMsgpack(unhex("ca3fc00000"), Type::Number()), Value::Number(1.5));
  EXPECT_EQ(DecodeMsgpack(unhex("cfffffffffffffffff"), Type::Number()).asString(), "18446744073709551615");
  // Terraform may send a whole number as a float.
  EXPECT_EQ(DecodeMsgpack(unhex("cb4059000000000000"), Type::Number()), Value::Number(int64_t{100}));
}

TEST(Codec, SetsDeduplicateAndOrderStably) {
  Value a = DecodeMsgpack(EncodeMsgpack(Value::StringList({"z", "a", "m", "a"}), Type::List(Type::String())),
                          Type::Set(Type::String()));
  EXPECT_EQ(a.asStringList(), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(a, Value::StringSet({"m", "z", "a"}));
  EXPECT_EQ(Value::Set({Value::Number(int64_t{10}), Value::Number(int64_t{9}), Value::Number(9.0)}).elements().size(), 2u);
}

TEST(Codec, ObjectDecodingFillsMissingAttributes) {
  // {"name": "x"} against a three-attribute object
  Type t = Type::Object({{"name", Type::String()}, {"a", Type::Bool()}, {"b", Type::List(Type::String())}});
  Value v = DecodeMsgpack(unhex("81a46e616d65a178"), t);
  ASSERT_EQ(v.entries().size(), 3u);
  EXPECT_TRUE(v.entries().at("a").isNull());
  EXPECT_EQ(v.entries().at("name").asString(), "x");
}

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
      {"dynamic type nested too deep", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "[\"list\",";
         t += "\"string\"";
         for (int i = 0; i < 100; ++i) t += "]";
         return unhex("92c5") + std::string{static_cast<char>(t.size() >> 8), static_cast<char>(t.size() & 255)} + t + unhex("c0");
       }(), Type::Dynamic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(DecodeMsgpack(c.bytes, c.type), DecodeError);
  }
}

TEST(Codec, JsonDecodingAndStateUpgrade) {
  Type t = Type::Object({{"name", Type::String()}, {"n", Type::Number()}, {"d", Type::Dynamic()}});
  Value v = DecodeJson(R"({"name":"a","n":12345678901234567890,"d":{"type":["list","bool"],"value":[true]}})", t);
  EXPECT_EQ(v.entries().at("n").asString(), "12345678901234567890");
  EXPECT_EQ(v.entries().at("d"), Value::List({Value::Bool(true)}));
  EXPECT_THROW(DecodeJson(R"({"name":"a","gone":1})", t), DecodeError);
  // State written by an older schema keeps what the current one knows.
  Value old = DecodeJson(R"({"name":"a","gone":1})", t, true);
  EXPECT_EQ(old.entries().at("name").asString(), "a");
  EXPECT_FALSE(old.entries().count("gone"));
  EXPECT_THROW(DecodeJson("{", t), DecodeError);
  EXPECT_THROW(DecodeJson(R"({"name":5})", t), DecodeError);
}

TEST(Codec, TypeNotation) {
  Type t = Type::Object({{"a", Type::List(Type::String())}, {"b", Type::Map(Type::Bool())}, {"c", Type::Dynamic()}});
  EXPECT_EQ(t.toJson(), R"(["object",{"a":["list","string"],"b":["map","bool"],"c":"dynamic"}])");
  EXPECT_EQ(ParseTypeJson(t.toJson()), t);
  EXPECT_THROW(ParseTypeJson(R"(["tuple",["string"]])"), DecodeError);
}

}  // namespace
