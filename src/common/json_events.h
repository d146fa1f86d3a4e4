// JSON text read as RapidJSON's SAX events, for readers that build what they
// need straight from them (a DOM of the JSON library, a typed value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

namespace zcommon {

// A handler's base: numbers come only as their text, to RawNumber.
struct NumbersAsText {
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
};

// Sends the events of the first JSON value in `text` to `handler`; false on
// malformed text, when the handler refuses an event, or (strict) when
// anything but whitespace follows the value. The reader works in place on a
// copy: strings and numbers then need none of its own stack, whose first
// growth does arithmetic on a null pointer (UBSan). It takes a NUL byte for
// the end of the text, which is why the check of what follows is done here.
template <class Handler>
bool ReadJsonEvents(std::string_view text, Handler& handler, bool strict) {
  std::string copy(text);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(copy.data());
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  if (reader.Parse<kFlags>(in, handler).IsError()) return false;
  if (strict) {
    for (size_t i = in.Tell(); i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
  }
  return true;
}

}  // namespace zcommon
