// A log line's stamp is the UTC time it was written, whatever time zone the
// process is told it is in: Terraform's own log lines are UTC, and lines of
// both must sort together.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/logger.h"

namespace {

// What zlog::Line writes to standard error, caught in a file.
std::string CaptureLine(std::string_view text) {
  std::FILE* sink = std::tmpfile();
  EXPECT_NE(sink, nullptr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(sink), STDERR_FILENO);
  zlog::Line(text);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(sink);
  std::string out;
  for (int c; (c = std::fgetc(sink)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(sink);
  return out;
}

std::time_t Utc(const std::smatch& m) {
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return timegm(&tm);
}

TEST(LogLine, StampIsUtcInAnyTimeZone) {
  const char* before = std::getenv("TZ");
  std::string saved = before ? before : "";
  // Zones far either side of UTC: a stamp in local time is hours off.
  for (const char* zone : {"UTC0", "XST-13", "YST+11"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    auto from = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string line = CaptureLine("hello");
    auto to = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    static const std::regex form(R"(^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.\d{6} hello\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    std::time_t stamp = Utc(m);
    EXPECT_GE(stamp, from) << line;
    EXPECT_LE(stamp, to) << line;
  }
  if (before)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
