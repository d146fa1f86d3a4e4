/*
 * Turns text from outside into JSON values, checked UTF-8 and short quotations fit for messages.
 * ParseJsonBounded lets ReadJson drive a JsonDomBuilder, whose events all place their values
 * through put(). The UTF-8 functions walk the bytes with Boost's decoder and take ASCII on a
 * shorter path. JsonErrorPlace turns a reader's exception into a clause, using JsonPosition for
 * the place. No state is shared between calls; a builder's state belongs to one parse.
 */
#include "common/text_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/locale/utf.hpp>

namespace zcommon {

void JsonDomBuilder::Number(const JsonNumber& n) {
  switch (n.kind) {
    case nlohmann::json::value_t::number_unsigned:
      put(n.u);
      return;
    case nlohmann::json::value_t::number_integer:
      put(n.i);
      return;
    default:
      put(n.d);
  }
}

// Stores `v` at the root, at the end of the innermost open array, or under the pending key, and
// returns its address for open_. These addresses stay good because only the innermost container
// grows: an array can move its elements only once the child containers in it are closed.
nlohmann::json* JsonDomBuilder::put(nlohmann::json&& v) {
  using json = nlohmann::json;
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  json* top = open_.back();
  if (top->is_array()) {
    auto& a = top->get_ref<json::array_t&>();
    a.push_back(std::move(v));
    return &a.back();
  }
  auto& o = top->get_ref<json::object_t&>();
  // Replies list their keys mostly in order: the end is the usual place.
  return &o.insert_or_assign(o.end(), std::move(key_), std::move(v))->second;
}

// Tries an integer first, then a double; the whole text must be consumed. "-5" becomes a signed
// integer and "7" an unsigned one, while 18446744073709551616 (2^64) overflows the unsigned type
// and falls through to a double.
std::optional<JsonNumber> ReadJsonNumber(std::string_view text) {
  const char* s = text.data();
  const char* end = s + text.size();
  if (s == end) return std::nullopt;
  JsonNumber out;
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (*s == '-') {
      if (auto r = std::from_chars(s, end, out.i); r.ec == std::errc() && r.ptr == end) {
        out.kind = nlohmann::json::value_t::number_integer;
        return out;
      }
    } else if (auto r = std::from_chars(s, end, out.u); r.ec == std::errc() && r.ptr == end) {
      out.kind = nlohmann::json::value_t::number_unsigned;
      return out;
    }
  }
  out.kind = nlohmann::json::value_t::number_float;
  auto r = std::from_chars(s, end, out.d);
  if (r.ec == std::errc() && r.ptr == end && std::isfinite(out.d)) return out;
  // Malformed text ends here, as do "inf" and "nan", which from_chars accepts without an error.
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: an underflow reads as strtod reads it (0 or
  // the nearest subnormal, with its sign), an overflow is refused.
  const std::string z(text);
  // strtod needs a terminating NUL, which a string_view does not promise; hence the copy.
  out.d = std::strtod(z.c_str(), nullptr);
  if (!std::isfinite(out.d)) return std::nullopt;
  return out;
}

std::string JsonPosition(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

nlohmann::json ParseJsonBounded(std::string_view text, const JsonLimits& limits) {
  nlohmann::json value;
  JsonDomBuilder builder(value);
  ReadJson(text, limits, builder);
  return value;
}

bool IsUtf8(std::string_view s) {
  using traits = boost::locale::utf::utf_traits<char>;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    // ASCII, the common case, eight bytes at a time.
    uint64_t word;
    // The mask tests the top bit of all eight bytes at once; memcpy makes the load valid at any
    // alignment.
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // decode() advances `p` itself, so the loop moves on without an increment.
    const auto c = traits::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return false;
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  if (IsUtf8(s)) return std::string(s);
  using traits = boost::locale::utf::utf_traits<char>;
  std::string out;
  // A replacement turns one byte into three, so the spare 16 bytes cover eight of them before the
  // string must grow.
  out.reserve(s.size() + 16);
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out.push_back(*p++);
      continue;
    }
    const char* start = p;
    const auto c = traits::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
      // One replacement for the lead byte; what follows is looked at anew.
      out.append("\xEF\xBF\xBD");
      // decode() may have moved past bytes that are valid by themselves: in E2 28 the "(" is kept
      // after one U+FFFD.
      p = start + 1;
    } else {
      out.append(start, p);
    }
  }
  return out;
}

std::string TextPrefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // s[n] is the first byte cut off, and in range because n < s.size(). With "aé" (61 C3 A9) and a
  // limit of 2, s[2] is a continuation byte, so n drops to 1 and the result is "a...". The dots
  // come on top of maxBytes.
  size_t n = maxBytes;
  // Back up over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

std::string QuotedPrefix(std::string_view s, size_t maxBytes) {
  return nlohmann::json(TextPrefix(s, maxBytes))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonErrorPlace(std::string_view text, const std::exception& e) {
  const auto* json = dynamic_cast<const JsonError*>(&e);
  if (!json) return "it does not hold the JSON expected";
  if (json->kind == JsonError::Kind::TooDeep) return "its arrays and objects nest too deeply";
  if (json->kind == JsonError::Kind::TooManyValues) return "it holds " + json->reason;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "it is empty, not JSON";
  // The reader's fixed words, as a clause: "Invalid value." -> "invalid value".
  std::string why = json->reason;
  if (!why.empty() && why.back() == '.') why.pop_back();
  // A second capital marks an abbreviation, such as "UTF", which keeps its case.
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z' && (why.size() < 2 || !(why[1] >= 'A' && why[1] <= 'Z')))
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return "it is not valid JSON at " + JsonPosition(text, json->offset) + " (" + why + ")";
}

}  // namespace zcommon
