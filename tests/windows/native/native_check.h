// What a test program of the windows_amd64 cross build needs to report its
// cases (the cross build has no test framework): CHECK marks the running
// case failed with the line and what it saw, and each case prints "ok" or
// its failures; the program's exit status is the number of failed cases.
//
// Thread safety: a case's checks from its own thread only.
#pragma once

#include <cstdio>
#include <string>

namespace wintest {

inline int failures = 0;
inline std::string currentCase;
inline bool caseFailed = false;

inline void fail(int line, const std::string& what) {
  std::printf("FAIL %s (line %d): %s\n", currentCase.c_str(), line, what.c_str());
  caseFailed = true;
}

inline void beginCase(const char* name) {
  currentCase = name;
  caseFailed = false;
}

inline void endCase() {
  if (caseFailed)
    ++failures;
  else
    std::printf("ok %s\n", currentCase.c_str());
  std::fflush(stdout);
}

}  // namespace wintest

#define CHECK(cond, what)                                                     \
  do {                                                                        \
    if (!(cond)) wintest::fail(__LINE__, std::string(#cond) + ": " + (what)); \
  } while (0)
