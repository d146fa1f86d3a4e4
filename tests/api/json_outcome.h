// What a JSON reader gives, spelled so that the plug-in's reader and the
// JSON library's own parser (the reference it is held to) can be compared
// exactly: shared by the reader's table test and its fuzz target.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text_limits.h"

namespace jsontest {

using nlohmann::json;

// The value with the kind of every number spelled out: the library compares
// 1, 1u and 1.0 as equal, a reader must not mix them up.
inline std::string withKinds(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it)
        out += json(it.key()).dump() + ":" + withKinds(it.value()) + ",";
      return out + "}";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += withKinds(e) + ",";
      return out + "]";
    }
    case json::value_t::number_unsigned:
      return "u" + v.dump();
    case json::value_t::number_integer:
      return "i" + v.dump();
    case json::value_t::number_float:
      return "f" + v.dump();
    default:
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// The reference: the library's own parser and DOM, counting levels as
// arrays and objects open, as the plug-in's reader bounds them.
class ReferenceParser : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  struct TooDeep {};
  ReferenceParser(json& root, int maxDepth) : Base(root, true), max_(maxDepth) {}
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
    if (++depth_ > max_) throw TooDeep{};
  }
  int max_;
  int depth_ = 0;
};

// What the plug-in's reader gives: the value with its kinds, or the kind of
// error ("malformed", "too deep").
inline std::string outcome(std::string_view text, int depth, bool strict) {
  try {
    return "value " + withKinds(zcommon::ParseJsonBounded(text, depth, strict));
  } catch (const zcommon::JsonError& e) {
    return e.kind == zcommon::JsonError::Kind::TooDeep ? "error too deep" : "error malformed";
  }
}

// What the library's parser gives, spelled alike.
inline std::string referenceOutcome(std::string_view text, int depth, bool strict) {
  try {
    json value;
    ReferenceParser sax(value, depth);
    nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, strict);
    return "value " + withKinds(value);
  } catch (const ReferenceParser::TooDeep&) {
    return "error too deep";
  } catch (const nlohmann::json::exception&) {
    return "error malformed";
  }
}

}  // namespace jsontest
