#include "util.h"

#include <openssl/rand.h>

#include "common/text_limits.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace zsim {

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(bytes * 2);
  for (unsigned char c : raw) {
    // High nibble first: byte 0x3f becomes "3f", so the result is twice `bytes` long.
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  // Split below into whole seconds and remainder: 1500 ms prints second 01 and .500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string lower(std::string s) {
  // tolower is undefined for negative char values, hence the unsigned cast.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

nlohmann::json parseBody(std::string_view text, bool* tooDeep) {
  *tooDeep = false;
  try {
    return zcommon::ParseJsonBounded(text, kMaxBodyDepth);
  } catch (const zcommon::JsonError& e) {
    *tooDeep = e.kind == zcommon::JsonError::Kind::TooDeep;
  }
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

std::string shownText(std::string_view s) { return zcommon::TextPrefix(s, 128); }

std::string shownValue(const nlohmann::json& v) {
  if (v.is_string()) return shownText(v.get_ref<const std::string&>());
  // By default dump throws on invalid UTF-8; replace substitutes it.
  return shownText(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zsim
