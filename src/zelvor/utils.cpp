#include "zelvor/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

namespace {

std::string sysError(const char* op, const std::string& file, int err = errno) {
  return std::string(op) + " " + file + ": " + std::strerror(err);
}

// Creates the file empty unless it exists. Owner-only from the start: it will
// hold a live session id.
FileError createIfMissing(const char* file) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno == EEXIST) return std::nullopt;
  return sysError("create", file);
}

FileError readWhole(const char* file, std::string& out) {
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", file);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      FileError e = sysError("read", file);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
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

// A key that is absent or null leaves its field empty; any other non-text
// value is as much a corrupt file as text that is not JSON.
FileError field(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::string(kSessionFile) + ": the value of \"" + key + "\" is not text";
  }
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string encodeSession(const Session& s) {
  nlohmann::ordered_json j;
  j["sid"] = s.Sid;
  j["uid"] = s.Uid;
  j["server"] = s.Server;
  j["context"] = s.Context;
  j["username"] = s.Username;
  return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SavedSession GetSession() {
  SavedSession out;
  if (FileError e = createIfMissing(kSessionFile)) {
    out.error = e;
    return out;
  }
  std::string text;
  if (FileError e = readWhole(kSessionFile, text)) {
    out.error = e;
    return out;
  }
  if (text.empty()) return out;

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    out.error = std::string(kSessionFile) + ": " + ex.what();
    return out;
  }
  if (!j.is_object()) {
    out.error = std::string(kSessionFile) + ": does not hold a JSON object";
    return out;
  }
  SavedSession read;
  const std::pair<const char*, std::string*> keys[] = {{"sid", &read.sid},
                                                       {"uid", &read.uid},
                                                       {"server", &read.server},
                                                       {"context", &read.context},
                                                       {"username", &read.username}};
  for (const auto& [key, into] : keys) {
    if (FileError e = field(j, key, *into)) {
      out.error = e;
      return out;
    }
  }
  for (const char* key : {"server", "context", "username"}) read.bound |= j.contains(key);
  return read;
}

FileError Save(const Session& s) {
  const std::string data = encodeSession(s);
  // Written beside the target and renamed over it, so a crash or a full disk
  // never leaves a truncated session file behind.
  std::string tmp = std::string(kSessionFile) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return sysError("create", tmp);
  FileError err;
  if (::fchmod(fd, 0600) != 0) {
    err = sysError("chmod", tmp);
  } else if (!writeAll(fd, data)) {
    err = sysError("write", tmp);
  } else if (::fsync(fd) != 0) {
    err = sysError("sync", tmp);
  }
  if (::close(fd) != 0 && !err) err = sysError("close", tmp);
  if (!err && ::rename(tmp.c_str(), kSessionFile) != 0) err = sysError("rename", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace zelvor
