// The small state files of the working directory ("sid.json",
// "fingerprints.json"), which the plug-in processes of one Terraform run (one
// per provider block) may read and rewrite at the same time.
//
// A file is never written in place: a reader sees the old content or the
// new, never an empty or half-written file. A read-change-write holds a
// FileLock, so that two writers keep each other's changes.
//
// Thread safety: no shared state. FileLock excludes other holders in this
// process and in others alike (each lock is its own open file).
//
// Windows gives the same guarantees: "owner only" (a mode without group or
// other bits) is a protected DACL granting the current user alone, set as
// the file is created; names are UTF-8, and UTF-16 where they reach the
// system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zcommon {

// A failure's text, naming the file.
using FileError = std::optional<std::string>;

// An exclusive lock on the file that `name` stands for, held while the
// object lives. The file must exist; the holder reads it by its name.
//
// Linux: the lock is the file's own (flock). A writer replaces the file by
// renaming another over it, so a lock taken on the old file while waiting
// is dropped and taken again on the new one.
// Windows: a file that is open cannot be renamed over, so the lock is held
// on a hidden companion, `name` + ".lock", which is never replaced.
class FileLock {
 public:
  explicit FileLock(const std::string& name);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const FileError& error() const { return error_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the companion's HANDLE, locked
#else
  int fd_ = -1;
#endif
  FileError error_;
};

// Replaces `name` with `data` in one step: written to a temporary file
// beside it with permissions `mode`, synced, and renamed over it. On failure
// the file is as it was and no temporary file is left.
FileError ReplaceStateFile(const std::string& name, const std::string& data, mode_t mode);

// Creates `name` holding `data` (permissions `mode`) unless it exists, in
// one step. An existing file is left alone and is no error.
FileError CreateFileOnce(const std::string& name, const std::string& data, mode_t mode);

// Creates `name` empty with permissions `mode` unless it exists; an existing
// file is left alone and is no error. The permissions hold from the moment
// the file has its name.
FileError CreateEmptyFile(const std::string& name, mode_t mode);

// The most a state file may hold: 1 MiB, thousands of sessions or pinned
// servers, and far more than the provider ever writes. A larger file is
// refused before it is read, so that it cannot cost memory and time in
// proportion to whatever was put there.
inline constexpr size_t kMaxStateFileBytes = size_t{1} << 20;

// Opens `name` for reading: a FIFO or a device would make open(2) or the
// read wait or never end, so it is opened without waiting and refused
// unless it is a regular file. The error names the file and says what to do.
FileError OpenStateFile(const std::string& name, int* fd);

// Reads a whole open file from where it stands; refuses one that is not a
// regular file or holds more than kMaxStateFileBytes. Errors name the file
// and what to do, and never quote what it holds (it may hold a session id).
FileError ReadFd(int fd, const std::string& name, std::string& out);

// The working directory, where the state files are, for the messages that
// name them: in UTF-8, as every text for the user is; "." when it cannot be
// told.
std::string WorkingDirectory();

#ifdef _WIN32
// UTF-8 to UTF-16 and back, for names that reach the system: the narrow
// Windows calls would take them in the user's code page instead.
std::wstring WidePath(const std::string& utf8);
std::string Utf8Path(const std::wstring& wide);
#endif

}  // namespace zcommon
