// The management session that successive runs share through "sid.json".
#pragma once

#include <optional>
#include <string>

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
};

// A failure of the session file; its text is shown to the user as it stands.
using FileError = std::optional<std::string>;

struct SavedSession {
  std::string sid;
  std::string uid;
  std::string server;
  std::string context;
  std::string username;
  // False for a file of only "sid" and "uid" (written before sessions were
  // bound, or by another tool): it names no server, context or user.
  bool bound = false;
  FileError error;
};

// Reads "sid.json" in the working directory, creating it empty (owner-only)
// when it is missing. An empty file is no session and no error.
SavedSession GetSession();

// Replaces "sid.json" with the session. The file is never seen half-written
// and always stays readable and writable by its owner only.
FileError Save(const Session& s);

// The exact text Save writes.
std::string encodeSession(const Session& s);

}  // namespace zelvor
