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
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zcommon {

// A failure's text, naming the file.
using FileError = std::optional<std::string>;

// An exclusive lock on the file that `name` stands for, held while the
// object lives. The file must exist. A writer replaces the file by renaming
// another over it, so a lock taken on the old file while waiting is dropped
// and taken again on the new one.
class FileLock {
 public:
  explicit FileLock(const std::string& name);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Open for reading, at offset 0; -1 on error.
  int fd() const { return fd_; }
  const FileError& error() const { return error_; }

 private:
  int fd_ = -1;
  FileError error_;
};

// Replaces `name` with `data` in one step: written to a temporary file
// beside it with permissions `mode`, synced, and renamed over it. On failure
// the file is as it was and no temporary file is left.
FileError ReplaceFile(const std::string& name, const std::string& data, mode_t mode);

// Creates `name` holding `data` (permissions `mode`) unless it exists, in
// one step. An existing file is left alone and is no error.
FileError CreateFileOnce(const std::string& name, const std::string& data, mode_t mode);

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

}  // namespace zcommon
