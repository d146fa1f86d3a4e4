#include "common/text_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/locale/utf.hpp>

#include "common/json_events.h"

namespace zcommon {

namespace {

// The library's own DOM builder, counting levels as arrays and objects open.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  BoundedDomParser(nlohmann::json& root, int maxDepth) : Base(root, true), max_(maxDepth) {}
  bool start_object(std::size_t n) {
    enter();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (++depth_ > max_) throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_) + " levels");
  }
  int max_;
  int depth_ = 0;
};

// Builds the same DOM from RapidJSON's events, which come several times
// faster than the library's own lexer gets through the text. It refuses (and
// so stops the reader) wherever it cannot vouch for giving what the library
// would: text that is not UTF-8 (the reader copies string bytes unchecked,
// and lets an escaped lone low surrogate through), a number the library
// would read otherwise or refuse, nesting beyond the bound. The library then
// parses the text itself, with its own result or message.
class FastDomBuilder : public NumbersAsText {
 public:
  using json = nlohmann::json;
  FastDomBuilder(json& root, int maxDepth) : root_(root), max_(maxDepth) {}

  bool Null() { return place(json(nullptr)); }
  bool Bool(bool b) { return place(json(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    auto number = ReadJsonNumber(std::string_view(s, n));
    if (!number) return false;
    switch (number->kind) {
      case json::value_t::number_unsigned:
        return place(json(number->u));
      case json::value_t::number_integer:
        return place(json(number->i));
      default:
        return place(json(number->d));
    }
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!IsUtf8(std::string_view(s, n))) return false;
    return place(json(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!IsUtf8(std::string_view(s, n))) return false;
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return open(json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // Stores v where the text puts it; a key given twice keeps its last value,
  // as in the library's DOM.
  json* put(json&& v) {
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
  bool place(json&& v) {
    put(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (static_cast<int>(open_.size()) >= max_) return false;
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  int max_;
  std::vector<json*> open_;
  std::string key_;
};

std::optional<nlohmann::json> parseFast(std::string_view text, int maxDepth, bool strict) {
  nlohmann::json value;
  FastDomBuilder builder(value, maxDepth);
  if (!ReadJsonEvents(text, builder, strict)) return std::nullopt;
  return value;
}

}  // namespace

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
  auto r = std::from_chars(s, end, out.d);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(out.d)) return std::nullopt;
  out.kind = nlohmann::json::value_t::number_float;
  return out;
}

nlohmann::json ParseJsonBoundedByLibrary(std::string_view text, int maxDepth, bool strict) {
  nlohmann::json value;
  BoundedDomParser sax(value, maxDepth);
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, strict);
  return value;
}

nlohmann::json ParseJsonBounded(std::string_view text, int maxDepth, bool strict) {
  if (auto value = parseFast(text, maxDepth, strict)) return std::move(*value);
  return ParseJsonBoundedByLibrary(text, maxDepth, strict);
}

bool IsUtf8(std::string_view s) {
  using traits = boost::locale::utf::utf_traits<char>;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    // ASCII, the common case, eight bytes at a time.
    uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const auto c = traits::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return false;
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  if (IsUtf8(s)) return std::string(s);
  using traits = boost::locale::utf::utf_traits<char>;
  std::string out;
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
      p = start + 1;
    } else {
      out.append(start, p);
    }
  }
  return out;
}

std::string TextPrefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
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
  if (dynamic_cast<const JsonTooDeep*>(&e)) return "its arrays and objects nest too deeply";
  const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
  if (!parse) return "it does not hold the JSON expected";
  // byte: the position of the character read last, counted from 1.
  const size_t upTo = std::min<size_t>(parse->byte > 0 ? parse->byte - 1 : 0, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < upTo; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++column;  // a character, not a continuation byte of one
    }
  }
  std::string out = text.empty() ? std::string("it is empty, not JSON")
                                 : "it is not valid JSON at line " + std::to_string(line) + ", column " +
                                       std::to_string(column);
  // The library's words between the place and its quote of the text ("parse
  // error at line 1, column 3: syntax error while parsing object key -
  // invalid literal; last read: '...'") are fixed ones: keep the first part.
  const std::string what = parse->what();
  const size_t colon = what.find(": ", what.find("parse error"));
  const size_t dash = what.find(" - ", colon == std::string::npos ? 0 : colon);
  if (!text.empty() && colon != std::string::npos && dash != std::string::npos && dash > colon + 2) {
    const std::string words = what.substr(colon + 2, dash - colon - 2);
    if (words.rfind("syntax error while parsing ", 0) == 0) out += " (" + words + ")";
  }
  return out;
}

}  // namespace zcommon
