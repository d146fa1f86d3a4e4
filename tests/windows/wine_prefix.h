// What the wine tests share: finding wine64, quoting words for sh, and this
// build's one wine prefix (ZELVOR_WINEPREFIX), made once under its lock by
// whichever test needs it first (a prefix in the making is not yet usable).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace winetest {

inline std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// wine64 as ZELVOR_WINE names it, else on PATH, else Debian's
// /usr/lib/wine; empty, with what is missing in `missing`, without one.
inline std::string FindWine(std::string* missing) {
  if (const char* named = std::getenv("ZELVOR_WINE"); named && *named) {
    if (::access(named, X_OK) == 0) return named;
    *missing = std::string("wine64: ZELVOR_WINE=") + named + " is not an executable";
    return "";
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/wine64").c_str(), X_OK) == 0) return d + "/wine64";
  if (::access("/usr/lib/wine/wine64", X_OK) == 0) return "/usr/lib/wine/wine64";
  *missing = "wine64 (scripts/setup.sh --windows installs it; ZELVOR_WINE names another)";
  return "";
}

// Holds the prefix's lock for the life of the object.
class PrefixLock {
 public:
  PrefixLock() {
    std::filesystem::create_directories(std::filesystem::path(ZELVOR_WINEPREFIX).parent_path());
    fd_ = ::open((std::string(ZELVOR_WINEPREFIX) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PrefixLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrefixLock(const PrefixLock&) = delete;
  PrefixLock& operator=(const PrefixLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The wineboot run that made the prefix: no command, status 0, when it
// was made already.
struct PrefixBoot {
  std::string command;
  int status = 0;
};

// Makes the prefix unless it is made; call it holding a PrefixLock.
inline PrefixBoot BootPrefix(const std::string& wine) {
  PrefixBoot b;
  if (std::filesystem::exists(std::string(ZELVOR_WINEPREFIX) + "/system.reg")) return b;
  b.command = "WINEPREFIX=" + ShellQuoted(ZELVOR_WINEPREFIX) + " WINEDEBUG=-all " + ShellQuoted(wine) +
              " wineboot --init >/dev/null 2>&1";
  b.status = std::system(b.command.c_str());
  return b;
}

}  // namespace winetest
