// The working directory's state files on Windows, run under wine (or on
// Windows itself): a file created or rewritten owner-only carries a
// protected DACL that grants its owner, the current user, alone; the lock
// excludes a second holder until the first lets go; a replace waits out a
// reader that has the old file open and leaves nothing beside it; the
// first of racing creators wins; names are UTF-8 whatever the code page;
// and a log line ends in LF alone.
//
// A program of its own (the cross build has no test framework): each case
// prints "ok" or what failed, and the exit status is the number of failed
// cases.
#include "common/win32.h"
// After <windows.h>, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/state_file.h"
#include "native_check.h"

namespace {

using namespace std::chrono_literals;
using zcommon::WidePath;

// Each case in a new directory of its own, which it leaves as the current
// one for the case's files.
void run(const char* name, const std::function<void()>& body) {
  wintest::beginCase(name);
  wchar_t base[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, base);
  LARGE_INTEGER t{};
  ::QueryPerformanceCounter(&t);
  const std::filesystem::path dir =
      std::filesystem::path(base) / (L"state-files-" + std::to_wstring(t.QuadPart));
  std::filesystem::create_directory(dir);
  ::SetCurrentDirectoryW(dir.c_str());
  body();
  ::SetCurrentDirectoryW(base);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  wintest::endCase();
}

std::string readAll(const std::string& name) {
  int fd = -1;
  if (zcommon::OpenStateFile(name, &fd)) return "<unreadable>";
  std::string out;
  if (zcommon::ReadFd(fd, name, out)) out = "<unreadable>";
  ::_close(fd);
  return out;
}

bool exists(const std::wstring& name) {
  return ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names in the current directory, hidden ones included.
std::set<std::string> listing() {
  std::set<std::string> out;
  WIN32_FIND_DATAW d;
  HANDLE h = ::FindFirstFileW(L"*", &d);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = d.cFileName;
    if (n != L"." && n != L"..") out.insert(zcommon::Utf8Path(n));
  } while (::FindNextFileW(h, &d));
  ::FindClose(h);
  return out;
}

std::string join(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "<none>";
  std::string out = zcommon::Utf8Path(text);
  ::LocalFree(text);
  return out;
}

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  return buf;
}

// What the file's security descriptor says, read back from the system.
struct Security {
  bool read = false;
  bool dataProtected = false;
  std::string owner;
  std::vector<std::pair<int, std::string>> aces;  // type, trustee
};

Security securityOf(const std::string& name) {
  Security s;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = WidePath(name);
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return s;
  s.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  s.dataProtected = (control & SE_DACL_PROTECTED) != 0;
  s.owner = sidText(owner);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    std::string trustee = "<other>";
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE)
      trustee = sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    s.aces.push_back({header->AceType, trustee});
  }
  ::LocalFree(sd);
  return s;
}

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine keeps no DACL of a file's own: it describes each file from its Unix
// mode, granting SYSTEM as well, with no protected flag. There the owner and
// the entries are what can be checked: no one but the owner (and wine's
// SYSTEM) is granted anything, as a file with the directory's entries would
// grant Everyone.
void checkOwnerOnly(int line, const std::string& name, const std::string& user) {
  const Security s = securityOf(name);
  if (!s.read) return wintest::fail(line, name + ": its security cannot be read");
  const bool wine = underWine();
  if (!wine && !s.dataProtected)
    wintest::fail(line, name + ": its DACL is not protected (it inherits the directory's)");
  if (s.owner != user) wintest::fail(line, name + ": owned by " + s.owner + ", not " + user);
  std::string all;
  size_t owners = 0;
  bool others = false;
  for (const auto& [type, who] : s.aces) {
    all += " " + std::to_string(type) + ":" + who;
    if (type == ACCESS_ALLOWED_ACE_TYPE && who == user)
      ++owners;
    else if (!(wine && type == ACCESS_ALLOWED_ACE_TYPE && who == "S-1-5-18"))
      others = true;
  }
  if (owners != 1 || others) wintest::fail(line, name + ": the DACL is not the owner's alone:" + all);
}

// Whether anyone but the owner (and wine's SYSTEM) is granted anything: the
// directory's entries (Users, Everyone, ...) a file takes when it is not
// owner-only.
bool grantsOthers(const std::string& name, const std::string& user) {
  const bool wine = underWine();
  for (const auto& [type, who] : securityOf(name).aces)
    if (type == ACCESS_ALLOWED_ACE_TYPE && who != user && !(wine && who == "S-1-5-18")) return true;
  return false;
}

}  // namespace

int main() {
  const std::vector<unsigned char> userBuf = currentUser();
  const std::string user = sidText(reinterpret_cast<const TOKEN_USER*>(userBuf.data())->User.Sid);

  run("owner-only files carry the owner's DACL alone, other modes the directory's", [&] {
    CHECK(!zcommon::CreateEmptyFile("sid.json", 0600), "create");
    checkOwnerOnly(__LINE__, "sid.json", user);
    CHECK(readAll("sid.json").empty(), "a new file is empty");
    CHECK(!zcommon::CreateEmptyFile("sid.json", 0600), "an existing file is no error");

    // A file someone else made, with the directory's entries: rewritten,
    // it is the owner's alone.
    HANDLE h =
        ::CreateFileW(L"wide.json", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ::CloseHandle(h);
    CHECK(grantsOthers("wide.json", user), "the directory grants only its owner: nothing to show");
    CHECK(!zcommon::ReplaceStateFile("wide.json", "{\"sid\": \"s\"}", 0600), "replace");
    checkOwnerOnly(__LINE__, "wide.json", user);
    CHECK(readAll("wide.json") == "{\"sid\": \"s\"}", readAll("wide.json"));

    CHECK(!zcommon::CreateFileOnce("once.json", "{}", 0600), "create once");
    checkOwnerOnly(__LINE__, "once.json", user);

    // Read by others too (0644): what the directory gives, not protected.
    CHECK(!zcommon::ReplaceStateFile("fingerprints.json", "{}", 0644), "replace 0644");
    CHECK(grantsOthers("fingerprints.json", user), "0644 takes the directory's entries");
    CHECK(!zcommon::CreateFileOnce("pins.json", "{}", 0644), "create once 0644");
    CHECK(grantsOthers("pins.json", user), "0644 takes the directory's entries");
  });

  run("the lock excludes a second holder until the first lets go", [&] {
    CHECK(!zcommon::CreateEmptyFile("sid.json", 0600), "create");
    auto first = std::make_unique<zcommon::FileLock>("sid.json");
    CHECK(!first->error(), first->error().value_or(""));
    std::atomic<bool> got{false};
    auto second = std::async(std::launch::async, [&] {
      zcommon::FileLock lock("sid.json");
      got = true;
      return lock.error().value_or("");
    });
    CHECK(second.wait_for(300ms) == std::future_status::timeout, "the second holder did not wait");
    CHECK(!got, "taken twice");
    first.reset();
    CHECK(second.wait_for(5s) == std::future_status::ready, "the second holder never got the lock");
    if (second.valid()) CHECK(second.get().empty(), "second lock failed");

    zcommon::FileLock missing("none.json");
    CHECK(missing.error().value_or("") == "open none.json: No such file or directory",
          missing.error().value_or("<no error>"));
  });

  run("read-change-replace under the lock keeps every writer's change", [&] {
    CHECK(!zcommon::ReplaceStateFile("count.json", "", 0600), "create");
    constexpr int kWriters = 8, kEach = 10;
    std::vector<std::future<std::string>> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(std::async(std::launch::async, [] {
        for (int i = 0; i < kEach; ++i) {
          zcommon::FileLock lock("count.json");
          if (lock.error()) return *lock.error();
          std::string text;
          int fd = -1;
          if (auto e = zcommon::OpenStateFile("count.json", &fd)) return *e;
          auto e = zcommon::ReadFd(fd, "count.json", text);
          ::_close(fd);
          if (e) return *e;
          if (auto r = zcommon::ReplaceStateFile("count.json", text + "x", 0600)) return *r;
        }
        return std::string();
      }));
    }
    // Readers without the lock meanwhile, as often as a busy plug-in's calls
    // read the pins: always a whole file, never none.
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
      std::string bad;
      while (!done && bad.empty()) {
        int fd = -1;
        if (auto e = zcommon::OpenStateFile("count.json", &fd)) {
          bad = *e;
          break;
        }
        std::string text;
        if (auto r = zcommon::ReadFd(fd, "count.json", text)) bad = *r;
        ::_close(fd);
        if (text.find_first_not_of('x') != std::string::npos) bad = "a torn file: " + text;
        std::this_thread::sleep_for(1ms);
      }
      return bad;
    });
    for (auto& w : writers) {
      const std::string e = w.get();
      CHECK(e.empty(), e);
    }
    done = true;
    const std::string readerError = reader.get();
    CHECK(readerError.empty(), readerError);
    CHECK(readAll("count.json") == std::string(kWriters * kEach, 'x'),
          std::to_string(readAll("count.json").size()) + " changes kept of " +
              std::to_string(kWriters * kEach));
    checkOwnerOnly(__LINE__, "count.json", user);
    // Nothing beside the file but its lock.
    CHECK(listing() == (std::set<std::string>{"count.json", "count.json.lock"}), join(listing()));
  });

  run("a replace waits out a reader that has the old file open", [&] {
    CHECK(!zcommon::ReplaceStateFile("sid.json", "old", 0600), "create");
    int fd = -1;
    CHECK(!zcommon::OpenStateFile("sid.json", &fd), "open");
    auto replace =
        std::async(std::launch::async, [] { return zcommon::ReplaceStateFile("sid.json", "new", 0600); });
    std::this_thread::sleep_for(200ms);
    std::string old;
    CHECK(!zcommon::ReadFd(fd, "sid.json", old), "read");
    ::_close(fd);
    CHECK(old == "old", old);
    const zcommon::FileError e = replace.get();
    CHECK(!e, e.value_or(""));
    CHECK(readAll("sid.json") == "new", readAll("sid.json"));
    CHECK(listing() == std::set<std::string>{"sid.json"}, join(listing()));
  });

  run("the first of racing creators makes the file, the others leave it", [&] {
    constexpr int kRacers = 8;
    // Once there, the file never changes: a creator that came later and
    // replaced it would show as a second content.
    std::atomic<bool> done{false};
    auto watcher = std::async(std::launch::async, [&] {
      std::set<std::string> seen;
      while (!done) {
        const std::string text = readAll("fingerprints.json");
        if (text != "<unreadable>") seen.insert(text);
      }
      return seen;
    });
    std::vector<std::future<zcommon::FileError>> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.push_back(std::async(std::launch::async, [i] {
        return zcommon::CreateFileOnce("fingerprints.json", "{\"" + std::to_string(i) + "\":\"\"}", 0644);
      }));
    for (auto& r : racers) {
      const zcommon::FileError e = r.get();
      CHECK(!e, e.value_or(""));
    }
    done = true;
    const std::set<std::string> seen = watcher.get();
    CHECK(seen.size() <= 1, join(seen));
    const std::string text = readAll("fingerprints.json");
    CHECK(text.size() == 8 && text.substr(0, 2) == "{\"" && text.substr(3) == "\":\"\"}", text);
    CHECK(!zcommon::CreateFileOnce("fingerprints.json", "{}", 0644), "existing");
    CHECK(readAll("fingerprints.json") == text, "an existing file was replaced");
    CHECK(listing() == std::set<std::string>{"fingerprints.json"}, join(listing()));
  });

  run("what is no regular small file is refused, by name", [&] {
    ::CreateDirectoryW(L"sid.json", nullptr);
    int fd = -1;
    const std::string dir = zcommon::OpenStateFile("sid.json", &fd).value_or("");
    CHECK(dir.find("\"sid.json\" is a directory, not a regular file") == 0, dir);
    const std::string lock = zcommon::FileLock("sid.json").error().value_or("");
    CHECK(lock == dir, lock);
    CHECK(!zcommon::CreateEmptyFile("sid.json", 0600), "a directory of the name exists");

    std::string big(zcommon::kMaxStateFileBytes + 1, ' ');
    CHECK(!zcommon::ReplaceStateFile("big.json", big, 0600), "write");
    CHECK(!zcommon::OpenStateFile("big.json", &fd), "open");
    std::string out;
    const std::string tooBig = zcommon::ReadFd(fd, "big.json", out).value_or("");
    ::_close(fd);
    CHECK(tooBig.find("\"big.json\" holds more than 1 MiB") == 0, tooBig);
    CHECK(out.empty(), "read anyway");
  });

  run("names are UTF-8 wherever the system takes them", [&] {
    const std::string dir = "Z\xc3\xbcrich-\xe6\x97\xa5\xe6\x9c\xac";  // Zürich-日本
    CHECK(::CreateDirectoryW(WidePath(dir).c_str(), nullptr), "mkdir");
    const std::string file = dir + "\\sid.json";
    CHECK(!zcommon::CreateEmptyFile(file, 0600), "create");
    CHECK(!zcommon::ReplaceStateFile(file, "{}", 0600), "replace");
    {
      zcommon::FileLock lock(file);
      CHECK(!lock.error(), lock.error().value_or(""));
    }
    CHECK(exists(L"Z\u00fcrich-\u65e5\u672c\\sid.json"), "not under its UTF-16 name");
    CHECK(readAll(file) == "{}", readAll(file));
    checkOwnerOnly(__LINE__, file, user);
  });

  run("a log line ends in LF alone", [&] {
    // Standard error as Terraform's pipe would be, in the C runtime's
    // default text mode.
    int fd = ::_wopen(L"stderr.log", _O_CREAT | _O_TRUNC | _O_WRONLY | _O_TEXT, 0600);
    CHECK(fd >= 0, "open");
    std::fflush(stderr);
    const int saved = ::_dup(2);
    ::_dup2(fd, 2);
    ::_close(fd);
    zlog::Line("one");
    zlog::Line("two");
    ::_dup2(saved, 2);
    ::_close(saved);
    const std::string text = readAll("stderr.log");
    CHECK(text.find("one\n") != std::string::npos, text);
    CHECK(text.size() > 4 && text.substr(text.size() - 4) == "two\n", text);
    CHECK(text.find('\r') == std::string::npos, "CR in the log: " + text);
  });

  std::printf("%d failed\n", wintest::failures);
  return wintest::failures;
}
