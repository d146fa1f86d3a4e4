// What a JSON reader gives, spelled so that two readers can be compared
// exactly: shared by the fast reader's table test and its fuzz target.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include <nlohmann/json.hpp>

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

// What a parse gives: the value with its kinds, or the error's type and text.
inline std::string outcome(json (*parse)(std::string_view, int, bool), std::string_view text, int depth,
                           bool strict) {
  try {
    return "value " + withKinds(parse(text, depth, strict));
  } catch (const std::exception& e) {
    return std::string("error ") + typeid(e).name() + ": " + e.what();
  }
}

}  // namespace jsontest
