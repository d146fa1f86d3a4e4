#include "common/text_limits.h"

#include <boost/locale/utf.hpp>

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

}  // namespace

nlohmann::json ParseJsonBounded(std::string_view text, int maxDepth, bool strict) {
  nlohmann::json value;
  BoundedDomParser sax(value, maxDepth);
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, strict);
  return value;
}

bool IsUtf8(std::string_view s) {
  using traits = boost::locale::utf::utf_traits<char>;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const auto c = traits::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return false;
  }
  return true;
}

std::string TextPrefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t n = maxBytes;
  // Back up over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

std::string QuotedPrefix(std::string_view s, size_t maxBytes) {
  return nlohmann::json(TextPrefix(s, maxBytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zcommon
