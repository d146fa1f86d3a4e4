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
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_events.h"

namespace zcommon {

// A ReadJson consumer that builds the JSON library's DOM: the same value,
// number kinds and key order the library's own parser builds (a key given
// twice keeps its last value).
class JsonDomBuilder {
 public:
  explicit JsonDomBuilder(nlohmann::json& root) : root_(root) {}

  void Null() { put(nullptr); }
  void Bool(bool b) { put(b); }
  void Number(const JsonNumber& n);
  void String(std::string_view s) { put(std::string(s)); }
  void Key(std::string_view s) { key_.assign(s); }
  void StartObject() { open_.push_back(put(nlohmann::json::object())); }
  void EndObject() { open_.pop_back(); }
  void StartArray() { open_.push_back(put(nlohmann::json::array())); }
  void EndArray() { open_.pop_back(); }
  // No container is open: the value is whole.
  bool done() const { return open_.empty(); }

 private:
  nlohmann::json* put(nlohmann::json&& v);

  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

// Parses `text` into the JSON library's DOM through ReadJson, with its
// limits (json_events.h); throws JsonError. The library's parser itself is
// iterative, but dump(), comparison and copying recurse: a value built past
// the depth bound could overflow the stack on the first of them.
nlohmann::json ParseJsonBounded(std::string_view text, const JsonLimits& limits);
inline nlohmann::json ParseJsonBounded(std::string_view text, int maxDepth, bool strict = true) {
  return ParseJsonBounded(text, JsonLimits{.maxDepth = maxDepth, .strict = strict});
}

// Where a JSON text stops being JSON, for a message about a file or a reply
// whose content must not be quoted (it may hold a session id): "it is not
// valid JSON at line 3, column 14 (missing a name for object member)", from
// the reader's error `e` while reading `text`. Only the position and the
// reader's own fixed words, never a byte of the text; an exception other
// than the reader's gives its kind alone.
std::string JsonErrorPlace(std::string_view text, const std::exception& e);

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
