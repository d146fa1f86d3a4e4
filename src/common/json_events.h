// The one reader of JSON text from outside: every reply, file and request
// the plug-in reads goes through ReadJson, which applies the limits (nesting
// depth, how many values, UTF-8, numbers a double holds) once, while it
// reads, and hands what passed to a consumer as events: a DOM of the JSON
// library (text_limits.h), or a typed value built straight from them.
//
// The lexer is RapidJSON's: several times faster than the JSON library's
// own, which matters to the plug-in's CPU per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <nlohmann/json.hpp>

namespace zcommon {

// What a text may hold. Values are counted as they come: every scalar,
// array, object and key is one, so that the memory a parse builds is bounded
// whatever the text's size says.
struct JsonLimits {
  int maxDepth = 256;  // arrays and objects open at once
  size_t maxValues = std::numeric_limits<size_t>::max();
  bool strict = true;  // nothing but whitespace may follow the value
};

// A text that is not well-formed JSON, or one beyond a limit. The message
// ("parse error at line 3, column 7: Invalid value.") gives the place and
// never quotes the text (it may be a file holding a session id).
struct JsonError : std::runtime_error {
  enum class Kind { Malformed, TooDeep, TooManyValues };
  JsonError(Kind kind, size_t offset, const std::string& reason, const std::string& what)
      : std::runtime_error(what), kind(kind), offset(offset), reason(reason) {}
  Kind kind;
  size_t offset;       // of the byte that showed it, in the text as given
  std::string reason;  // the message without the place
};

// A number as the JSON library keeps it: a whole number as unsigned, or as
// signed when negative, while it fits; anything else as a double.
struct JsonNumber {
  nlohmann::json::value_t kind = nlohmann::json::value_t::number_unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// The text of a well-formed JSON number (as the lexer hands it over) read as
// above; nothing when it is beyond what a double holds (an underflow reads
// as the nearest double, 0 or a subnormal).
std::optional<JsonNumber> ReadJsonNumber(std::string_view text);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool IsUtf8(std::string_view s);

// "line 3, column 7" of a byte offset into `text`; columns count
// characters, not the bytes of their UTF-8 sequences.
std::string JsonPosition(std::string_view text, size_t offset);

namespace detail {

// Between the lexer and a consumer: counts and checks, and forwards what
// passed. A consumer's own refusal is an exception of its own, which passes
// through the lexer unchanged.
template <class Consumer>
class CheckedEvents {
 public:
  CheckedEvents(Consumer& c, const JsonLimits& limits) : c_(c), limits_(limits) {}

  bool Null() { return value() && (c_.Null(), true); }
  bool Bool(bool b) { return value() && (c_.Bool(b), true); }
  bool Int(int) { return false; }  // numbers come as text only (RawNumber)
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!value()) return false;
    auto number = ReadJsonNumber(std::string_view(s, n));
    if (!number) return refuse(JsonError::Kind::Malformed, "a number beyond the range of a double");
    c_.Number(*number);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!value()) return false;
    const std::string_view text(s, n);
    if (!IsUtf8(text)) return refuse(JsonError::Kind::Malformed, "a string that is not UTF-8");
    c_.String(text);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!value()) return false;
    const std::string_view text(s, n);
    if (!IsUtf8(text)) return refuse(JsonError::Kind::Malformed, "a key that is not UTF-8");
    c_.Key(text);
    return true;
  }
  bool StartObject() { return open() && (c_.StartObject(), true); }
  bool EndObject(rapidjson::SizeType) { return --depth_, c_.EndObject(), true; }
  bool StartArray() { return open() && (c_.StartArray(), true); }
  bool EndArray(rapidjson::SizeType) { return --depth_, c_.EndArray(), true; }

  // Why the handler stopped the lexer, when it did.
  const std::optional<std::pair<JsonError::Kind, std::string>>& refusal() const { return refusal_; }

 private:
  bool refuse(JsonError::Kind kind, std::string why) {
    refusal_.emplace(kind, std::move(why));
    return false;
  }
  bool value() {
    if (++values_ <= limits_.maxValues) return true;
    return refuse(JsonError::Kind::TooManyValues,
                  "more than " + std::to_string(limits_.maxValues) + " values");
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= limits_.maxDepth) return true;
    return refuse(JsonError::Kind::TooDeep,
                  "JSON nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
  }

  Consumer& c_;
  const JsonLimits& limits_;
  int depth_ = 0;
  size_t values_ = 0;
  std::optional<std::pair<JsonError::Kind, std::string>> refusal_;
};

}  // namespace detail

// Reads the JSON value of `text` (after a UTF-8 byte order mark, if any)
// into `consumer`, which takes Null(), Bool(b), Number(JsonNumber),
// String(view), Key(view), StartObject(), EndObject(), StartArray() and
// EndArray(); views last only for the call. Throws JsonError on malformed
// text and past a limit, at the first byte that shows it; what the consumer
// throws passes through.
//
// The lexer works in place on a copy: strings and numbers then need none of
// its own stack, whose first growth does arithmetic on a null pointer
// (UBSan). It takes a NUL byte for the end of the text, as the JSON
// library's parser does; what follows the value is checked here, up to one.
template <class Consumer>
void ReadJson(std::string_view text, const JsonLimits& limits, Consumer& consumer) {
  size_t start = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  std::string copy(text.substr(start));
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(copy.data());
  detail::CheckedEvents<Consumer> events(consumer, limits);
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  const rapidjson::ParseResult r = reader.Parse<kFlags>(in, events);
  if (r.IsError()) {
    size_t at = start + r.Offset();
    if (events.refusal()) {
      const auto& [kind, why] = *events.refusal();
      // The lexer stops after the token it handed over; a bracket too many
      // is named itself.
      if (kind == JsonError::Kind::TooDeep && at > 0) --at;
      const std::string where = JsonPosition(text, at);
      throw JsonError(kind, at, why,
                      kind == JsonError::Kind::Malformed ? "parse error at " + where + ": " + why
                                                         : why + " (at " + where + ")");
    }
    const std::string why = rapidjson::GetParseError_En(r.Code());
    throw JsonError(JsonError::Kind::Malformed, at, why,
                    "parse error at " + JsonPosition(text, at) + ": " + why);
  }
  if (limits.strict) {
    for (size_t i = start + in.Tell(); i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\0') break;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        const std::string why = "The document root must not be followed by other values.";
        throw JsonError(JsonError::Kind::Malformed, i, why,
                        "parse error at " + JsonPosition(text, i) + ": " + why);
      }
    }
  }
}

}  // namespace zcommon
