#include "common/state_file.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include "common/win32.h"

#include <atomic>
#include <cstdint>
#include <vector>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zcommon {

std::string WorkingDirectory() {
#ifdef _WIN32
  // The narrow call answers in the user's code page.
  wchar_t buf[4096];
  return ::_wgetcwd(buf, 4096) ? Utf8Path(buf) : std::string(".");
#else
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
#endif
}

namespace {

std::string notRegular(const std::string& file, const char* kind) {
  return "\"" + file + "\" is " + kind +
         ", not a regular file: the provider keeps a small JSON file of its own there. Move it away or "
         "delete it, and run again.";
}

std::string tooLarge(const std::string& file) {
  return "\"" + file + "\" holds more than " + std::to_string(kMaxStateFileBytes >> 20) +
         " MiB, far more than the provider ever writes there: it is not one of its files. Move it away or "
         "delete it, and run again.";
}

}  // namespace

#ifndef _WIN32

namespace {

// The default argument reads errno at the call, so nothing that may change errno can come between
// the failure and this.
std::string sysError(const char* op, const std::string& file, int err = errno) {
  return std::string(op) + " " + file + ": " + std::strerror(err);
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// A temporary file beside `name` holding `data`, synced; its path in *tmp.
FileError writeTemp(const std::string& name, const std::string& data, mode_t mode, std::string* tmp) {
  *tmp = name + ".XXXXXX";
  // Fills in the X's in place, so *tmp becomes the real path. Staying in the same directory keeps
  // the later rename or link within one file system.
  int fd = ::mkostemp(tmp->data(), O_CLOEXEC);  // created 0600: nobody else reads it half-made
  if (fd < 0) return sysError("create", *tmp);
  FileError err;
  if (::fchmod(fd, mode) != 0) {
    err = sysError("chmod", *tmp);
  } else if (!writeAll(fd, data)) {
    err = sysError("write", *tmp);
  } else if (::fsync(fd) != 0) {
    // Synced before the name is switched, so a crash cannot leave the name on data that never
    // reached the disk.
    err = sysError("sync", *tmp);
  }
  // An earlier error is kept over one from close.
  if (::close(fd) != 0 && !err) err = sysError("close", *tmp);
  if (err) ::unlink(tmp->c_str());
  return err;
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string notRegular(const std::string& file, mode_t mode) { return notRegular(file, fileKind(mode)); }

// The error for an open descriptor that is not a regular file; none for
// one, whose status is then in *st when asked for.
FileError checkRegular(int fd, const std::string& name, struct stat* st = nullptr) {
  struct stat own {};
  if (!st) st = &own;
  if (::fstat(fd, st) != 0) return sysError("stat", name);
  if (!S_ISREG(st->st_mode)) return notRegular(name, st->st_mode);
  return std::nullopt;
}

}  // namespace

FileError OpenStateFile(const std::string& name, int* fd) {
  *fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (*fd < 0) return sysError("open", name);
  if (FileError e = checkRegular(*fd, name)) {
    ::close(*fd);
    *fd = -1;
    return e;
  }
  return std::nullopt;
}

FileLock::FileLock(const std::string& name) {
  for (;;) {
    if ((error_ = OpenStateFile(name, &fd_))) return;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      error_ = sysError("lock", name);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    struct stat held {
    }, named{};
    if (::fstat(fd_, &held) == 0 && ::stat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return;
    }
    ::close(fd_);  // replaced while we waited
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

FileError ReplaceStateFile(const std::string& name, const std::string& data, mode_t mode) {
  std::string tmp;
  if (FileError e = writeTemp(name, data, mode, &tmp)) return e;
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    FileError e = sysError("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return std::nullopt;
}

FileError CreateFileOnce(const std::string& name, const std::string& data, mode_t mode) {
  struct stat st {};
  // An existing file counts as success, whatever its content or mode.
  if (::stat(name.c_str(), &st) == 0) return std::nullopt;
  std::string tmp;
  if (FileError e = writeTemp(name, data, mode, &tmp)) return e;
  // link() never replaces: whoever comes first makes the file.
  FileError err;
  // EEXIST means another creator won, and its file stays. After a successful link the unlink below
  // removes only the temporary name.
  if (::link(tmp.c_str(), name.c_str()) != 0 && errno != EEXIST) {
    // A file system without hard links: a rename, unless the file came
    // meanwhile (a narrow window left open only there).
    if ((errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) && ::stat(name.c_str(), &st) != 0 &&
        ::rename(tmp.c_str(), name.c_str()) == 0) {
      return std::nullopt;
    }
    err = sysError("create", name);
  }
  ::unlink(tmp.c_str());
  return err;
}

FileError CreateEmptyFile(const std::string& name, mode_t mode) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno == EEXIST) return std::nullopt;
  return sysError("create", name);
}

FileError ReadFd(int fd, const std::string& name, std::string& out) {
  struct stat st {};
  if (FileError e = checkRegular(fd, name, &st)) return e;
  if (st.st_size > static_cast<off_t>(kMaxStateFileBytes)) return tooLarge(name);
  // The file may grow while it is read: the bound holds for what is read.
  const size_t start = out.size();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", name);
    }
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() - start > kMaxStateFileBytes) {
      out.resize(start);
      return tooLarge(name);
    }
  }
}

#else  // _WIN32

std::wstring WidePath(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8Path(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                          nullptr);
  return out;
}

namespace {

// The C library's wording for the failures Linux has too, so that a message
// reads the same on both; the system's own text for the rest.
std::string errorText(DWORD err) {
  int e = 0;
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      e = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      e = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      e = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      e = ENOSPC;
      break;
    case ERROR_WRITE_PROTECT:
      e = EROFS;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      e = ENOMEM;
      break;
    default:
      break;
  }
  if (e != 0) return std::strerror(e);
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 && buf ? Utf8Path(std::wstring(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return (text.empty() ? std::string("system error") : text) + " (error " + std::to_string(err) + ")";
}

std::string sysError(const char* op, const std::string& file, DWORD err = ::GetLastError()) {
  return std::string(op) + " " + file + ": " + errorText(err);
}

// Readers and writers open the files for a moment only; while one renames
// a file over another, the system refuses others the names involved. Such a
// refusal is waited out for a while (five seconds) before it counts.
bool busy(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

class BusyWait {
 public:
  // False once the time is up; else it pauses and the caller tries again.
  bool again(DWORD err) {
    if (!busy(err) || ::GetTickCount64() - start_ > 5000) return false;
    ::Sleep(1);
    return true;
  }

 private:
  ULONGLONG start_ = ::GetTickCount64();
};

// A protected DACL that grants the current user alone, who also owns the
// file: Windows' form of mode 0600. Given to CreateFileW, so that the file
// never has the directory's inherited entries, not even for a moment.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      err_ = ::GetLastError();
      return;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    err_ = got ? 0 : ::GetLastError();
    ::CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl_.resize(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&sd_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      err_ = ::GetLastError();
      return;
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return err_ == 0 ? &sa_ : nullptr; }
  DWORD error() const { return err_; }

 private:
  DWORD err_ = 0;
  std::vector<unsigned char> user_;  // TOKEN_USER
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// Owner only is a mode that gives group and others nothing; any other mode
// takes what the directory gives (no null pointer: the error is returned).
FileError securityFor(mode_t mode, OwnerOnly& owner, SECURITY_ATTRIBUTES** sa, const std::string& file) {
  *sa = nullptr;
  if ((mode & 077) != 0) return std::nullopt;
  if (!(*sa = owner.attributes())) return sysError("create", file, owner.error());
  return std::nullopt;
}

// Six characters as mkstemp's: the name need only be new, which CREATE_NEW
// checks; a clash takes the next.
std::string tempSuffix() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER t{};
  ::QueryPerformanceCounter(&t);
  uint64_t x = static_cast<uint64_t>(t.QuadPart) ^ (uint64_t{::GetCurrentProcessId()} << 32) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    out.push_back(kChars[(x >> 40) % (sizeof kChars - 1)]);
  }
  return out;
}

bool writeAll(HANDLE h, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return false;
    off += n;
  }
  return true;
}

// A temporary file beside `name` holding `data`, flushed to the disk; its
// path in *tmp. With `keep`, it stays open in *keep (with the right to
// rename it) for the caller to close.
FileError writeTemp(const std::string& name, const std::string& data, mode_t mode, std::string* tmp,
                    HANDLE* keep = nullptr) {
  OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (FileError e = securityFor(mode, owner, &sa, name + ".XXXXXX")) return e;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    *tmp = name + "." + tempSuffix();
    h = ::CreateFileW(WidePath(*tmp).c_str(), GENERIC_WRITE | DELETE, 0, sa, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    err = ::GetLastError();
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return sysError("create", *tmp, err);
  FileError e;
  if (!writeAll(h, data)) {
    e = sysError("write", *tmp);
  } else if (!::FlushFileBuffers(h)) {
    e = sysError("sync", *tmp);
  }
  if (keep && !e) {
    *keep = h;
    return e;
  }
  if (!::CloseHandle(h) && !e) e = sysError("close", *tmp);
  if (e) ::DeleteFileW(WidePath(*tmp).c_str());
  return e;
}

// The name as the system's own calls take it, "\??\C:\dir\file".
std::wstring ntPath(const std::wstring& name) {
  DWORD n = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Renames the open file over `to` as POSIX's rename does: readers that
// have the old file open keep reading it, the name is the new file's at
// once. Windows 10 and later on NTFS; false elsewhere.
bool renameOverOpenFile(HANDLE h, const std::wstring& to) {
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD FILE_RENAME_FLAG_REPLACE_IF_EXISTS = 0x1;
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
  constexpr DWORD FILE_RENAME_FLAG_POSIX_SEMANTICS = 0x2;
#endif
  const std::wstring target = ntPath(to);
  if (target.empty()) return false;
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  // FileRenameInfoEx, which the headers name only for a newer target.
  const auto renameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return ::SetFileInformationByHandle(h, renameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
}

const char* handleKind(DWORD type) {
  switch (type) {
    case FILE_TYPE_CHAR:
      return "a character device";
    case FILE_TYPE_PIPE:
      return "a FIFO";
    default:
      return "not a regular file";
  }
}

// The error for an open handle that is not a regular file; none for one.
FileError checkRegular(HANDLE h, const std::string& name) {
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK) return notRegular(name, handleKind(type));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return sysError("stat", name);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return notRegular(name, "a directory");
  return std::nullopt;
}

}  // namespace

FileError OpenStateFile(const std::string& name, int* fd) {
  *fd = -1;
  const std::wstring wide = WidePath(name);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (BusyWait wait;;) {
    // Shared for deleting too: a writer may rename another file over this
    // one while it is read.
    h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = ::GetLastError();
    // A directory cannot be opened as a file: said as on Linux.
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return notRegular(name, "a directory");
    // A denial is the file's own access list, not a passing moment: said at once.
    if (err != ERROR_ACCESS_DENIED && wait.again(err)) continue;
    return sysError("open", name, err);
  }
  if (FileError e = checkRegular(h, name)) {
    ::CloseHandle(h);
    return e;
  }
  *fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (*fd < 0) {
    ::CloseHandle(h);
    return sysError("open", name, ERROR_TOO_MANY_OPEN_FILES);
  }
  return std::nullopt;
}

FileLock::FileLock(const std::string& name) {
  int fd = -1;
  if ((error_ = OpenStateFile(name, &fd))) return;
  ::_close(fd);
  HANDLE h = ::CreateFileW(WidePath(name + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = sysError("lock", name);
    return;
  }
  OVERLAPPED whole{};  // from offset 0, all of it: the same range for every holder
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    error_ = sysError("lock", name);
    ::CloseHandle(h);
    return;
  }
  handle_ = h;
}

FileLock::~FileLock() {
  if (!handle_) return;
  OVERLAPPED whole{};
  ::UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(handle_);
}

FileError ReplaceStateFile(const std::string& name, const std::string& data, mode_t mode) {
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (FileError e = writeTemp(name, data, mode, &tmp, &h)) return e;
  const std::wstring from = WidePath(tmp), to = WidePath(name);
  // Either rename keeps the temporary file's own DACL.
  const bool renamed = renameOverOpenFile(h, to);
  ::CloseHandle(h);
  if (renamed) return std::nullopt;
  // Without POSIX's rename (an older Windows, another file system) a file
  // that is open cannot be replaced: a reader that has it open makes the
  // rename wait.
  for (BusyWait wait;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return std::nullopt;
    const DWORD err = ::GetLastError();
    if (wait.again(err)) continue;
    ::DeleteFileW(from.c_str());
    return sysError("rename", tmp, err);
  }
}

FileError CreateFileOnce(const std::string& name, const std::string& data, mode_t mode) {
  if (::GetFileAttributesW(WidePath(name).c_str()) != INVALID_FILE_ATTRIBUTES) return std::nullopt;
  std::string tmp;
  if (FileError e = writeTemp(name, data, mode, &tmp)) return e;
  // A rename that may not replace: whoever comes first makes the file.
  const std::wstring from = WidePath(tmp);
  FileError err;
  if (!::MoveFileExW(from.c_str(), WidePath(name).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) err = sysError("create", name, e);
  }
  if (err || ::GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES) ::DeleteFileW(from.c_str());
  return err;
}

FileError CreateEmptyFile(const std::string& name, mode_t mode) {
  OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (FileError e = securityFor(mode, owner, &sa, name)) return e;
  HANDLE h = ::CreateFileW(WidePath(name).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::nullopt;
  return sysError("create", name, err);
}

FileError ReadFd(int fd, const std::string& name, std::string& out) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return sysError("stat", name, ERROR_INVALID_HANDLE);
  if (FileError e = checkRegular(h, name)) return e;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return sysError("stat", name);
  if (size.QuadPart > static_cast<LONGLONG>(kMaxStateFileBytes)) return tooLarge(name);
  // The file may grow while it is read: the bound holds for what is read.
  const size_t start = out.size();
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::nullopt;
      return sysError("read", name);
    }
    if (n == 0) return std::nullopt;
    out.append(buf, n);
    if (out.size() - start > kMaxStateFileBytes) {
      out.resize(start);
      return tooLarge(name);
    }
  }
}

#endif  // _WIN32

}  // namespace zcommon
