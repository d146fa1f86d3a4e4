// The fast JSON reader against the library's own parser on arbitrary bytes.
// Input: one byte picking strictness and the nesting bound, then the text.
// Both must give the same value with the same number kinds, or the same
// error with the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <typeinfo>

#include "common/text_limits.h"

namespace {

using nlohmann::json;

// The value with the kind of every number spelled out.
std::string withKinds(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) out += json(it.key()).dump() + ":" + withKinds(it.value()) + ",";
      return out + "}";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += withKinds(e) + ",";
      return out + "]";
    }
    case json::value_t::number_unsigned: return "u" + v.dump();
    case json::value_t::number_integer: return "i" + v.dump();
    case json::value_t::number_float: return "f" + v.dump();
    default: return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

std::string outcome(json (*parse)(std::string_view, int, bool), std::string_view text, int depth, bool strict) {
  try {
    return "value " + withKinds(parse(text, depth, strict));
  } catch (const std::exception& e) {
    return std::string("error ") + typeid(e).name() + ": " + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool strict = data[0] & 1;
  const int depth = 1 + (data[0] >> 1) % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string fast = outcome(zcommon::ParseJsonBounded, text, depth, strict);
  const std::string library = outcome(zcommon::ParseJsonBoundedByLibrary, text, depth, strict);
  if (fast != library) {
    std::fprintf(stderr, "readers differ\nfast:    %s\nlibrary: %s\n", fast.substr(0, 2000).c_str(),
                 library.substr(0, 2000).c_str());
    std::abort();
  }
  return 0;
}
