/*
 * Copies a variable out of the C runtime's environment, through UTF-16 on Windows.
 */
#include "common/environment.h"

#include <cstdlib>

#ifdef _WIN32
#include "common/state_file.h"
#endif

namespace zplatform {

std::optional<std::string> GetEnv(const char* name) {
#ifdef _WIN32
  const wchar_t* v = ::_wgetenv(zcommon::WidePath(name).c_str());
  if (v == nullptr) return std::nullopt;
  return zcommon::Utf8Path(v);
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied because a later setenv or putenv may invalidate getenv's pointer.
  return std::string(v);
#endif
}

}  // namespace zplatform
