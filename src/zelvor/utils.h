// The management session that successive runs share through "sid.json".
#pragma once

#include <optional>
#include <string>

namespace zelvor {

inline constexpr const char* kSessionFile = "sid.json";

struct Session {
  std::string Sid;
  std::string Uid;
};

// A failure of the session file; its text is shown to the user as it stands.
using FileError = std::optional<std::string>;

struct SavedSession {
  std::string sid;
  std::string uid;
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
