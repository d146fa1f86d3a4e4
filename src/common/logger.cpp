#include "common/logger.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/platform.h"
#include "common/text_limits.h"

namespace zlog {

void Line(std::string_view line) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  zplatform::UtcTime(t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string out;
  out.reserve(sizeof stamp + line.size() + 1);
  out.append(stamp);
  // A line may quote text from outside; Terraform's log takes UTF-8.
  if (zcommon::IsUtf8(line))
    out.append(line);
  else
    out.append(zcommon::ValidUtf8(line));
  out.push_back('\n');
#ifdef _WIN32
  // The C runtime opens standard error in text mode, which would write
  // every line's end as CR LF: Terraform reads the lines as written here.
  static const bool binary = ::_setmode(STDERR_FILENO, _O_BINARY) != -1;
  (void)binary;
#endif
  // One write(2) per line keeps lines from concurrent threads whole.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zlog
