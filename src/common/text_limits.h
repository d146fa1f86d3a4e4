// Bounds for text that comes from outside: how deep its JSON may nest before
// anything builds it, whether it is UTF-8, and how much of it an error
// message may quote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zcommon {

// A JSON text whose arrays and objects nest deeper than the bound.
struct JsonTooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses `text`, refusing it while parsing as soon as an array or object
// opens below `maxDepth` levels. The library's parser itself is iterative,
// but dump(), comparison and copying recurse: a value built past the bound
// could overflow the stack on the first of them. Throws JsonTooDeep beyond
// the bound and nlohmann::json::parse_error on malformed text. Not strict:
// whatever follows the first value is ignored.
nlohmann::json ParseJsonBounded(std::string_view text, int maxDepth, bool strict = true);

// The same parse by the library's own parser alone. ParseJsonBounded reads
// well-formed text with a faster reader and answers exactly as this does
// (values, number kinds, errors and their messages); exposed so that tests
// and fuzzing can hold it to that.
nlohmann::json ParseJsonBoundedByLibrary(std::string_view text, int maxDepth, bool strict = true);

// The text of a well-formed JSON number (as a reader that checked the
// grammar hands it over), read as nlohmann::json reads it: a whole number as
// unsigned, or as signed when negative, while it fits; anything else as a
// double. Nothing when the double is out of range: the library refuses an
// overflow and rounds an underflow, and a caller leaves both to it.
struct JsonNumber {
  nlohmann::json::value_t kind = nlohmann::json::value_t::number_unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};
std::optional<JsonNumber> ReadJsonNumber(std::string_view text);

// Where a JSON text stops being JSON, for a message about a file or a reply
// whose content must not be quoted (it may hold a session id): "it is not
// valid JSON at line 3, column 14 (syntax error while parsing object key)",
// from the parser's error `e` while reading `text`. Only the position and the
// parser's own fixed words, never a byte of the text; an exception other than
// a parse error gives its kind alone ("it nests deeper than ...").
std::string JsonErrorPlace(std::string_view text, const std::exception& e);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool IsUtf8(std::string_view s);

// `s` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD: what a text from outside becomes where it must be
// UTF-8 (a diagnostic, whose protobuf string Terraform refuses otherwise; a
// log line). Valid text comes back unchanged.
std::string ValidUtf8(std::string_view s);

// At most `maxBytes` of `s`, cut before a UTF-8 sequence rather than inside
// one, with "..." appended when anything was cut: what an error message
// quotes of an outside value.
std::string TextPrefix(std::string_view s, size_t maxBytes = 64);

// TextPrefix as a JSON string literal; bytes that are not UTF-8 show as
// U+FFFD, so the message itself is always valid UTF-8.
std::string QuotedPrefix(std::string_view s, size_t maxBytes = 64);

}  // namespace zcommon
