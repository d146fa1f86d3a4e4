#include "zelvor/utils.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string>

#include <nlohmann/json.hpp>

#include "common/state_file.h"
#include "common/text_limits.h"

namespace zelvor {

namespace {

// What a user meets when the file is damaged: which file, that it cannot be
// read and why, and the way on. Deleting costs only the saved sessions (a new
// one is opened and saved); an entry alone can go when only it is broken.
std::string unreadable(const std::string& why) {
  return "\"" + std::string(kSessionFile) + "\" in the working directory (" + zcommon::WorkingDirectory() +
         ") cannot be read: " + why +
         "\nIt holds the saved management sessions. Mend it, or delete it (or only the broken "
         "entry) and run again: the provider then logs in and saves a new session.";
}

// Creates the file empty unless it exists. Owner-only from the start: it will
// hold a live session id.
FileError createIfMissing(const char* file) { return zcommon::CreateEmptyFile(file, 0600); }

FileError readWhole(const char* file, std::string& out) {
  int fd = -1;
  if (FileError e = zcommon::OpenStateFile(file, &fd)) return e;
  FileError e = zcommon::ReadFd(fd, file, out);
  ::close(fd);
  return e;
}

// A key that is absent or null leaves its field empty; any other non-text
// value is as much a corrupt file as text that is not JSON.
FileError field(const nlohmann::json& obj, const char* key, const std::string& where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return "the value of \"" + std::string(key) + "\"" + where + " is not text";
  out = it->get<std::string>();
  return std::nullopt;
}

constexpr const char* kOwnerKeys[] = {"server", "context", "username"};

// "port": a whole number of 1 to 65535; absent or null is 443.
FileError portField(const nlohmann::json& obj, const std::string& where, int& out) {
  auto it = obj.find("port");
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 65535)
    return "the value of \"port\"" + where + " is not a port number";
  out = it->get<int>();
  return std::nullopt;
}

FileError readEntry(const nlohmann::json& obj, const std::string& where, SavedSession& out) {
  const std::pair<const char*, std::string*> keys[] = {{"sid", &out.sid},           {"uid", &out.uid},
                                                       {"server", &out.server},     {"context", &out.context},
                                                       {"username", &out.username}, {"domain", &out.domain}};
  for (const auto& [key, into] : keys) {
    if (FileError e = field(obj, key, where, *into)) return e;
  }
  if (FileError e = portField(obj, where, out.port)) return e;
  for (const char* key : kOwnerKeys) out.bound |= obj.contains(key);
  return std::nullopt;
}

// The sessions of a file's text; an empty text holds none. Errors are the
// reason alone, for unreadable() to frame.
FileError parseSessions(const std::string& text, std::vector<SavedSession>& out) {
  if (text.empty()) return std::nullopt;
  nlohmann::json j;
  try {
    j = zcommon::ParseJsonBounded(text, zcommon::JsonLimits{});
  } catch (const std::exception& ex) {
    // Never the parser's own text: it quotes the file, and the file holds
    // live session ids.
    return zcommon::JsonErrorPlace(text, ex);
  }
  if (!j.is_object()) return std::string("it does not hold a JSON object");
  SavedSession top;
  if (FileError e = readEntry(j, "", top)) return e;
  auto list = j.find("sessions");
  if (list == j.end() || list->is_null()) {
    if (top.bound || !top.sid.empty() || !top.uid.empty()) out.push_back(top);
    return std::nullopt;
  }
  if (!list->is_array()) return std::string("the value of \"sessions\" is not a list");
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& e = (*list)[i];
    const std::string where = " in session " + std::to_string(i + 1) + " of \"sessions\"";
    if (!e.is_object()) return "session " + std::to_string(i + 1) + " of \"sessions\" is not a JSON object";
    SavedSession s;
    if (FileError err = readEntry(e, where, s)) return err;
    out.push_back(s);
  }
  // The top-level keys repeat the session saved last; one that another tool
  // changed there alone is kept too.
  if (!top.sid.empty()) {
    bool listed = false;
    for (const auto& s : out) listed |= s.sid == top.sid;
    if (!listed) out.push_back(top);
  }
  return std::nullopt;
}

bool sameOwner(const SavedSession& a, const Session& b) {
  return a.bound && a.server == b.Server && a.context == b.Context && a.username == b.Username &&
         a.port == b.Port && a.domain == b.Domain;
}

nlohmann::ordered_json entryJson(const Session& s, bool bound) {
  nlohmann::ordered_json j;
  j["sid"] = s.Sid;
  j["uid"] = s.Uid;
  if (bound) {
    j["server"] = s.Server;
    j["context"] = s.Context;
    j["username"] = s.Username;
    if (s.Port != 443) j["port"] = s.Port;
    if (!s.Domain.empty()) j["domain"] = s.Domain;
  }
  return j;
}

// Bound sessions carry their owner; an unbound one is written back as it
// came, with only "sid" and "uid".
struct Entry {
  Session session;
  bool bound;
};

std::string encodeEntries(const std::vector<Entry>& all, const Session& latest) {
  nlohmann::ordered_json j = entryJson(latest, true);
  if (all.size() > 1) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : all) list.push_back(entryJson(e.session, e.bound));
    j["sessions"] = std::move(list);
  }
  return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

const SavedSession* SessionFile::find(const std::string& server, const std::string& context,
                                      const std::string& username, int port,
                                      const std::string& domain) const {
  for (const auto& s : sessions) {
    if (s.bound && s.server == server && s.context == context && s.username == username && s.port == port &&
        s.domain == domain)
      return &s;
  }
  return nullptr;
}

const SavedSession* SessionFile::unbound() const {
  for (const auto& s : sessions) {
    if (!s.bound) return &s;
  }
  return nullptr;
}

const SavedSession* SessionFile::withSid(const std::string& sid) const {
  if (sid.empty()) return nullptr;
  for (const auto& s : sessions) {
    if (s.sid == sid) return &s;
  }
  return nullptr;
}

std::string encodeSessions(const std::vector<Session>& all, const Session& latest) {
  std::vector<Entry> entries;
  for (const auto& s : all) entries.push_back({s, true});
  return encodeEntries(entries, latest);
}

SessionFile GetSession() {
  SessionFile out;
  if (FileError e = createIfMissing(kSessionFile)) {
    out.error = e;
    return out;
  }
  std::string text;
  if (FileError e = readWhole(kSessionFile, text)) {
    out.error = e;
    return out;
  }
  if (FileError e = parseSessions(text, out.sessions)) {
    out.sessions.clear();
    out.error = unreadable(*e);
  }
  return out;
}

FileError Save(const Session& s) {
  if (FileError e = createIfMissing(kSessionFile)) return e;
  zcommon::FileLock lock(kSessionFile);
  if (lock.error()) return lock.error();
  // What the file holds now, under the lock: another process may have saved
  // its own session since this one read the file.
  std::string text;
  if (FileError e = readWhole(kSessionFile, text)) return e;
  std::vector<SavedSession> current;
  if (FileError e = parseSessions(text, current)) return unreadable(*e);

  std::vector<Entry> merged;
  bool placed = false;
  for (const auto& c : current) {
    if (sameOwner(c, s) || (!c.bound && !c.sid.empty() && c.sid == s.Sid)) {
      if (!placed) merged.push_back({s, true});
      placed = true;
      continue;
    }
    merged.push_back({Session{c.sid, c.uid, c.server, c.context, c.username, c.port, c.domain}, c.bound});
  }
  if (!placed) merged.push_back({s, true});
  // Replaced in one step, so that a crash, a full disk or a failure never
  // leaves a truncated session file behind.
  return zcommon::ReplaceStateFile(kSessionFile, encodeEntries(merged, s), 0600);
}

}  // namespace zelvor
