#include "common/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zcommon {

namespace {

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
  int fd = ::mkostemp(tmp->data(), O_CLOEXEC);  // created 0600: nobody else reads it half-made
  if (fd < 0) return sysError("create", *tmp);
  FileError err;
  if (::fchmod(fd, mode) != 0) {
    err = sysError("chmod", *tmp);
  } else if (!writeAll(fd, data)) {
    err = sysError("write", *tmp);
  } else if (::fsync(fd) != 0) {
    err = sysError("sync", *tmp);
  }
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

std::string notRegular(const std::string& file, mode_t mode) {
  return "\"" + file + "\" is " + fileKind(mode) +
         ", not a regular file: the provider keeps a small JSON file of its own there. Move it away or "
         "delete it, and run again.";
}

std::string tooLarge(const std::string& file) {
  return "\"" + file + "\" holds more than " + std::to_string(kMaxStateFileBytes >> 20) +
         " MiB, far more than the provider ever writes there: it is not one of its files. Move it away or "
         "delete it, and run again.";
}

// The error for an open descriptor that is not a regular file; none for one.
FileError checkRegular(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", name);
  if (!S_ISREG(st.st_mode)) return notRegular(name, st.st_mode);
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

FileError ReplaceFile(const std::string& name, const std::string& data, mode_t mode) {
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
  if (::stat(name.c_str(), &st) == 0) return std::nullopt;
  std::string tmp;
  if (FileError e = writeTemp(name, data, mode, &tmp)) return e;
  // link() never replaces: whoever comes first makes the file.
  FileError err;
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

FileError ReadFd(int fd, const std::string& name, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", name);
  if (!S_ISREG(st.st_mode)) return notRegular(name, st.st_mode);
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

}  // namespace zcommon
