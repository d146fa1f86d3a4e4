// The management sessions that successive runs share through "sid.json".
//
// The file keeps one session per server, port, context, user and domain, so
// that provider blocks for several servers (aliases) in one working directory
// each continue their own. A session on port 443 in no named domain is
// written without "port" and "domain", as files have always held it. Its top-level "sid", "uid", "server",
// "context" and "username" hold the session saved last, as every older reader expects; a file of two or more
// sessions lists them all under "sessions".
//
// Thread and process safety: the file is only ever replaced whole (a
// temporary file renamed over it), so a reader sees the old or the new file,
// never part of one. Save takes an exclusive lock on the file for its
// read-merge-write, so processes that save at once (one per provider block)
// keep each other's sessions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelvor {

inline constexpr const char* kSessionFile = "sid.json";

// Sid and Uid come first, as every reader of the file expects them; the rest
// binds the session to where it was made, since a session id is a credential
// that may go only to the server that issued it, for its own administrator.
struct Session {
  std::string Sid;
  std::string Uid;
  std::string Server;
  std::string Context;
  std::string Username;
  int Port = 443;
  std::string Domain;
};

// A failure of the session file; its text is shown to the user as it stands.
using FileError = std::optional<std::string>;

struct SavedSession {
  std::string sid;
  std::string uid;
  std::string server;
  std::string context;
  std::string username;
  int port = 443;      // "port", absent for 443
  std::string domain;  // "domain", absent for none
  // False for a session of only "sid" and "uid" (written before sessions
  // were bound, or by another tool): it names no server, context or user.
  bool bound = false;
};

struct SessionFile {
  std::vector<SavedSession> sessions;  // in the file's order
  FileError error;

  // The session bound to this server, context and user (on that port, in
  // that domain); null when none.
  const SavedSession* find(const std::string& server, const std::string& context, const std::string& username,
                           int port = 443, const std::string& domain = "") const;
  // The first session that names no owner; null when none.
  const SavedSession* unbound() const;
  // The session with this id; null when none (or sid is empty).
  const SavedSession* withSid(const std::string& sid) const;
};

// Reads "sid.json" in the working directory, creating it empty (owner-only)
// when it is missing. An empty file holds no session and is no error. A file
// that cannot be read gives an error that names it and says what to do.
SessionFile GetSession();

// Saves the session in "sid.json": it replaces the one of the same server,
// context and user (and an unbound one with the same id, which it binds) and
// keeps every other. Never leaves the file half-written or truncated; the
// file stays readable and writable by its owner only.
FileError Save(const Session& s);

// The exact text of a file holding these sessions, `latest` among them.
std::string encodeSessions(const std::vector<Session>& all, const Session& latest);

}  // namespace zelvor
