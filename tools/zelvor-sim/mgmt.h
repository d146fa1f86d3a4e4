// The management server's state: administrator sessions, published objects,
// each session's unpublished changes and the locks they hold, and tasks.
//
// One mutex guards everything; a command's work is small next to the TLS
// and HTTP work around it, so a single lock never becomes the bottleneck.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kinds.h"
#include "reply.h"
#include "rules.h"

namespace zsim {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 443;
  std::string user = "admin";
  std::string password;
  std::string apiVersion = "1.6";
  int taskMs = 300;
  int idleTimeoutS = 600;
  bool tasksReply = false;
  // The domain a Management serves, on a server of several; empty on a
  // server of one (which takes a login to any domain).
  std::string domain;
};

class Management {
 public:
  explicit Management(Settings s);

  // One "/web_api" command. sid is null when the request carried no
  // session header.
  Reply handle(const std::string& command, const json& body, const std::string* sid);

  void setPort(int port) {
    std::lock_guard<std::mutex> g(mu_);
    st_.port = port;
  }
  json dump();
  void dropSessions();
  void reset();
  // Whether this domain holds the session with that id.
  bool hasSession(const std::string& sid);
  // The next task created ends with `status`; without details, its
  // "show-task" carries no "task-details" even at details-level full.
  void setNextTaskStatus(const std::string& status, bool details = true);

 private:
  using Clock = std::chrono::steady_clock;

  struct Session {
    std::string sid, uid, user, name, description, comments;
    bool readOnly = false;
    int timeoutS = 600;
    Clock::time_point lastUsed;
    std::chrono::system_clock::time_point loginTime;
    // uid -> the object as this session sees it; null: deleted here.
    std::unordered_map<std::string, json> changes;
  };

  struct Task {
    std::string id, name, sessionUid;
    Clock::time_point start;
    int ms = 0;
    std::string finalStatus;  // "succeeded", "failed", "partially succeeded"
    std::string description;
    bool details = true;  // "task-details" answered at details-level full
    json extra;           // task-specific details
  };

  // What a handler gets: the calling session and the request.
  struct Ctx {
    Session* s = nullptr;
    const json& body;
  };

  Reply login(const json& body);
  Reply dispatch(const std::string& command, Ctx& c);

  Reply addObject(const Kind& k, Ctx& c);
  Reply showObject(const Kind& k, Ctx& c);
  Reply setObject(const Kind& k, Ctx& c);
  Reply deleteObject(const Kind& k, Ctx& c);
  Reply listObjects(const Kind* k, Ctx& c, const std::string& container);
  Reply showObjectByUid(Ctx& c);
  // Where a rule placed at `pos` in the layer lands once `moving` is taken
  // out: before *at, or at the bottom when *at is empty (rules.cpp).
  std::optional<Reply> placeRule(const Session* s, const std::string& layer, const std::string& moving,
                                 const json& pos, const char* key, std::optional<Rulebase::Place>* at) const;
  // The topmost rule of that name in the layer that the session sees, `moving` left out.
  std::optional<Rulebase::Place> ruleNamed(const Session* s, const std::string& layer,
                                           const std::string& name, const std::string& moving) const;

  Reply publish(Ctx& c);
  Reply discard(Ctx& c);
  Reply showSession(Ctx& c);
  Reply showTask(Ctx& c);
  Reply installPolicy(Ctx& c);
  Reply runIpsUpdate(Ctx& c);
  Reply taskReply(const std::vector<std::string>& ids, bool allowTasksForm);

  // Object views.
  const json* view(const Session* s, const std::string& uid) const;
  const json* findByName(const Session* s, const std::string& name,
                         const std::vector<std::string>& types) const;
  // Locate the object a show/set/delete names by "uid" or "name".
  Reply locate(const Kind& k, Ctx& c, const json** out);
  std::vector<const json*> visible(const Session* s, const std::string& type) const;
  std::string lockOwnerOther(const Session* s, const std::string& uid) const;
  json& writable(Session* s, const std::string& uid);  // copy-on-write into the session
  Reply checkWritable(Session* s, const std::string& uid) const;

  // Payload handling.
  std::optional<Reply> resolve(Session* s, const Field& f, const json& v, std::string* uid, bool create);
  std::optional<Reply> applyFields(Session* s, const std::vector<Field>& fields, json& target,
                                   const json& payload, const std::string& path, bool topLevel);
  std::optional<Reply> applyOne(Session* s, const Field& f, json& slot, const json& v,
                                const std::string& path);
  std::optional<Reply> applyGroups(Session* s, const Kind& k, const std::string& uid, const json& v);
  void applyDefaults(const std::vector<Field>& fields, json& target);
  // Member uid -> the uids of the groups that name it, in the groups' order.
  using Memberships = std::unordered_map<std::string, std::vector<const std::string*>>;
  Memberships memberships(const Session* s, const std::string& groupType) const;
  // groupsOf: the memberships of o's kind, when the caller has them (else
  // found here).
  json render(const Session* s, const json& o, const std::string& level,
              const Memberships* groupsOf = nullptr) const;
  json renderFields(const Session* s, const std::vector<Field>& fields, const json& o) const;
  json refObject(const Session* s, const std::string& uid) const;
  std::optional<Reply> validate(Session* s, const Kind& k, json& o, const json& body);
  std::optional<Reply> checkInUse(Session* s, const std::string& uid);
  void removeFromGroups(Session* s, const std::string& uid);

  std::string newUid();
  std::string newSid();
  std::string newTask(Session* s, const std::string& name, const std::string& description, json extra = {});
  Session* sessionFor(const std::string* sid);
  void endSession(const std::string& uid);
  void seed();
  void indexObject(const json& o);
  void stageNew(Session* s, json& o);
  // Before an add or a set changes a session's entry for `uid`: what the
  // entry was, so that a refused command leaves the session as it found it
  // (a tag it created, a group it edited before the refusal), and the
  // session's count of changes holds only what was carried out.
  void remember(Session* s, const std::string& uid);
  Reply undoneIfRefused(Session* s, Reply r);
  void indexName(const std::string& uid, const std::string& name);

  Settings st_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::unordered_map<std::string, json> pub_;  // published objects by uid
  // Look-up aids over every object anywhere (published or in any session).
  // Entries are only added; a hit is checked against the session's view.
  // byType_ keeps each object's "_seq" beside its uid.
  std::unordered_map<std::string, std::vector<std::pair<long long, std::string>>> byType_;
  std::unordered_map<std::string, std::vector<std::string>> byName_;
  std::unordered_map<std::string, std::string> lock_;                   // uid -> session uid holding changes
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;  // by uid
  std::unordered_map<std::string, std::string> sidToUid_;
  Rulebase rules_;  // every rule's place in its layer
  std::unordered_map<std::string, Task> tasks_;
  std::vector<std::pair<std::string, bool>> nextTaskStatus_;  // status, with details
  long long seq_ = 0;
  // The entries an add or a set in progress touched, each with what it held
  // before (nothing: it was not in the session); none outside those commands.
  std::optional<std::vector<std::pair<std::string, std::optional<json>>>> journal_;
  Clock::time_point lastSweep_ = Clock::now();
};

// The management server's domains, each a server of its own: objects,
// sessions, locks, tasks and publish. A login goes to the domain it names
// (none: the first); every other command to the domain whose session it
// carries. Without named domains there is one, which takes any login.
class Domains {
 public:
  Domains(const Settings& s, const std::vector<std::string>& names);

  Reply handle(const std::string& command, const json& body, const std::string* sid);
  // The domain of that name (empty: the first); null when there is none.
  Management* find(const std::string& name);
  void setPort(int port);
  // The first domain's state, and with named domains each one's under
  // "domains".
  json dump();
  void dropSessions();
  void reset();

 private:
  std::vector<std::pair<std::string, std::unique_ptr<Management>>> all_;
};

}  // namespace zsim
