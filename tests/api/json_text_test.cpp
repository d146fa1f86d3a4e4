// Reading JSON text from outside: the plug-in's one reader must answer as
// the library's own parser does (the same value and number kinds, or an
// error of the same kind), for well-formed text and for every way text can
// be malformed or too deep; and its errors say where, never what.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "common/text_limits.h"
#include "json_outcome.h"

namespace {

using jsontest::outcome;
using jsontest::withKinds;
using nlohmann::json;

TEST(JsonText, ReadsEveryTextAsTheLibraryDoes) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      // Numbers of every kind, at the edges of each.
      R"({"a":1,"b":-1,"c":1.5,"d":18446744073709551615,"e":18446744073709551616,"f":-9223372036854775808,)"
      R"("g":-9223372036854775809,"h":-0,"i":0,"j":1e2,"k":1E-2,"l":-0.0,"m":0.1,"n":123456789012345678901234567890})",
      "[1e400]",
      "[-1e400]",
      "[1e-400]",
      "[4.9e-324]",
      "[2.2250738585072014e-308]",
      "[01]",
      "[-]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1.5e]",
      "[1e+]",
      "01",
      "-0",
      "1e5",
      // Every kind of value and nesting; keys out of order and repeated.
      R"({"a":null,"b":true,"c":false,"d":[],"e":{},"f":[1,[2,[3,{"g":[]}]]]})",
      R"({"z":1,"a":2,"m":3})",
      R"({"a":1,"a":{"b":2}})",
      R"({"a":{"b":1},"a":[2]})",
      R"([{"x":1},{"x":2}])",
      // Strings: escapes, UTF-8, and what is not UTF-8.
      R"(["\"\\\/\b\f\n\r\t"])",
      R"(["\u0000"])",
      R"(["\u00e9\u00E9"])",
      R"(["\ud83d\ude00"])",
      "[\"\xc3\xa9\xf0\x9f\x98\x80\"]",
      R"(["\udc00"])",
      R"(["\ud800"])",
      R"(["\ud800x"])",
      R"(["\ud800\u0041"])",
      R"(["\x"])",
      R"(["\u12"])",
      "[\"\xff\"]",
      "[\"\xc0\x80\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xe2\x82\"]",
      "[\"a\x01\"]",
      "[\"a\x7f\"]",
      "[\"a\0b\"]"s,
      "{\"\xff\":1}",
      R"({"\udc00":1})",
      "\"unterminated",
      // Longer strings, good and bad bytes inside, across and after eight-byte words.
      "[\"abcdefgh\xff\"]",
      "[\"abcdefg\xffhijklmno\"]",
      "[\"abcdefghijklmno\xc3\"]",
      "[\"abcdefghijklmnop\xc3\xa9qrstuvwx\"]",
      "[\"abcdefghijklmnop\xed\xa0\x80qrstuvwx\"]",
      "[\"\xc3\xa9"
      "bcdefghijklmnop\"]",
      // What comes around the value.
      "",
      "   ",
      " \t\n\r{} \t\n\r",
      "\xef\xbb\xbf{}",
      "{} trailing",
      "{}x",
      "{}\0"s,
      "{}\0x"s,
      "{} \0"s,
      "[1,]",
      R"({"a":1,})",
      "// c\n{}",
      "/* c */ {}",
      "NaN",
      "[Infinity]",
      "[nul]",
      "[tru]",
      "[True]",
      R"("str")",
      "42",
      "true",
      "null",
      R"({"a" 1})",
      "{1:2}",
      "[1 2]",
      "{",
      "[",
      "]",
      "}",
      "{\"a\":}",
      "[\xff]",
      "\x00"s,
      // Nesting: within the bound of 4, beyond it, and malformed before or after it goes beyond.
      "[[[[1]]]]",
      "[[[[[1]]]]]",
      "[[[[{}]]]]",
      "{\"a\":[{\"b\":[{}]}]}",
      "[[[[[x",
      "[[[x[[[",
      "[[[[[1]]]]",
  };
  for (const std::string& text : texts) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "text " << json(text).dump(-1, ' ', false, json::error_handler_t::replace)
                   << (strict ? " strict" : " not strict"));
      EXPECT_EQ(outcome(text, 4, strict), jsontest::referenceOutcome(text, 4, strict));
    }
  }
}

TEST(JsonText, AReplyReadsWhole) {
  // A reply as the server sends it: every member read, numbers by their kind.
  const std::string reply =
      R"({"uid":"8fa604eb-bd46-4a48-a3a7-6a613ad98321","name":"n1","subnet4":"10.0.0.0","mask-length4":24,)"
      R"("groups":[],"meta-info":{"creation-time":{"posix":1797779729804},"lock":"locked by current session"},)"
      R"("nat-settings":{"auto-rule":false},"read-only":false,"ratio":0.5})";
  const json v = zcommon::ParseJsonBounded(reply, 256, false);
  EXPECT_EQ(withKinds(v), withKinds(json::parse(reply)));
  EXPECT_EQ(v["mask-length4"].type(), json::value_t::number_unsigned);
  EXPECT_EQ(v["meta-info"]["creation-time"]["posix"].get<uint64_t>(), 1797779729804u);
  EXPECT_EQ(v.size(), 9u);
}

}  // namespace
