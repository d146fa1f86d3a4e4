#pragma once
// What the operating systems the release binaries run on (Linux, Windows)
// spell differently, behind one name each, so that the code calling it
// reads the same on both. The Linux side is the POSIX call the code has
// always made.
#include <ctime>

namespace zplatform {

// The broken-down UTC time of t; false (out untouched) when t has none.
inline bool UtcTime(std::time_t t, std::tm* out) {
#ifdef _WIN32
  // The C runtime's gmtime_s: arguments the other way round, 0 on success.
  return gmtime_s(out, &t) == 0;
#else
  return gmtime_r(&t, out) != nullptr;
#endif
}

}  // namespace zplatform
