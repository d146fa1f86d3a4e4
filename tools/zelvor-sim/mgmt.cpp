/*
 * Answers the management API from an in-memory object store. handle() takes mu_, ends expired
 * sessions and passes the command to dispatch(), which calls the method for it. Published objects
 * live in pub_; a session stages its edits in its own `changes`, where null marks a deletion, and
 * view() lays these over pub_. lock_ names the session that holds an object until publish(),
 * discard() or endSession() releases it. Payloads are checked, stored and rendered by the Kind and
 * Field tables. Domains keeps one such store per domain and routes by login domain, then by
 * session id.
 */
#include "mgmt.h"

#include "util.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>

namespace zsim {

namespace {

// Keys with a leading underscore, such as "_seq", "_layer" and "_errors", are the store's own
// bookkeeping and are kept out of answers.
bool isInternal(const std::string& key) { return !key.empty() && key[0] == '_'; }

json timeStamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return json{{"posix", ms}, {"iso-8601", isoTime(t)}};
}

json nowStamp() { return timeStamp(std::chrono::system_clock::now()); }

json domainObject() { return json{{"uid", kDomainUid}, {"name", "SMC User"}, {"domain-type", "domain"}}; }

// What the server ships lives in its data domain, as on a real server: that
// is how a client tells the objects no administrator made (and none may
// change) from the rest.
json domainOf(const json& o) {
  if (!o.value("_predefined", false)) return domainObject();
  return json{{"uid", kDataDomainUid}, {"name", "Zelvor Data"}, {"domain-type", "data domain"}};
}

// An empty list sets no limit, so a field without refTypes accepts a reference to an object of
// whatever type.
bool typeAllowed(const std::vector<std::string>& types, const std::string& t) {
  return types.empty() || std::find(types.begin(), types.end(), t) != types.end();
}

std::string describe(const json& v) { return shownValue(v); }

Reply unrecognized(const std::string& path) {
  return fail(400, "generic_err_invalid_parameter_name", "Unrecognized parameter [" + shownText(path) + "]");
}

Reply badValue(const std::string& path, const json& v) {
  return invalidParam("Invalid value [" + describe(v) + "] for parameter [" + shownText(path) + "]");
}

// "255.255.255.0" -> 24; -1 when the text is no contiguous mask.
int maskBits(const std::string& mask) {
  unsigned a, b, c, d;
  char extra;
  if (std::sscanf(mask.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return -1;
  if (a > 255 || b > 255 || c > 255 || d > 255) return -1;
  uint32_t m = (a << 24) | (b << 16) | (c << 8) | d;
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
  uint32_t expect = bits == 0 ? 0 : (0xFFFFFFFFu << (32 - bits));
  return m == expect ? bits : -1;
}

// The inverse of maskBits(): 20 shifts the ones left by 12 to 0xFFFFF000, which reads
// 255.255.240.0. render() uses it because the store keeps the length and not the text.
std::string maskText(int bits) {
  uint32_t m = bits <= 0 ? 0 : (0xFFFFFFFFu << (32 - bits));
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
  return buf;
}

// Keys of a request that are not object fields: identifiers, flags, paging.
const std::set<std::string> kRequestKeys = {"name",          "new-name",      "uid",    "ignore-warnings",
                                            "ignore-errors", "details-level", "groups", "layer",
                                            "position",      "new-position"};

// A text value of the request, or `def` when the key is absent or not text.
std::string text(const json& body, const char* key, const std::string& def) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : def;
}

// A flag that is absent or not a boolean counts as not set; no error is raised for it here.
bool flagSet(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Management::Management(Settings s) : st_(std::move(s)), rng_(std::random_device{}()) { seed(); }

// ---------------------------------------------------------------- identity

std::string Management::newUid() {
  // Lays 128 random bits out as a version 4 UUID: the third group starts with a literal 4, and
  // 0x8000 over 14 random bits keeps the fourth group between 8000 and bfff.
  uint64_t a = rng_(), b = rng_();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

// A session id is a bearer credential: it comes from the CSPRNG.
std::string Management::newSid() { return randomHex(24); }

// Fills an empty store with the objects a fresh server has; the constructor and reset() both rely
// on it. Uids from fixed() come from a counter, so they are the same in each run and after each
// reset. They follow the order of the calls: an object inserted in the middle renumbers those
// after it.
void Management::seed() {
  long long n = 0;
  auto add = [&](const std::string& uid, const std::string& name, const std::string& type, json extra = {}) {
    // The "_predefined" mark makes checkWritable() refuse changes, puts the object in the data
    // domain and hides it from dump() and from untyped listings.
    json o = {{"uid", uid}, {"name", name}, {"type", type}, {"_seq", ++seq_}, {"_predefined", true}};
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) o[k] = v;
    pub_[uid] = o;
    indexObject(o);
  };
  auto fixed = [&]() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012lld", ++n);
    return std::string(buf);
  };
  add(kAnyUid, "Any", "CpmiAnyObject");
  add(kPolicyTargetsUid, "Policy Targets", "Global");
  add(kProtectedByDefaultUid, "mgmt-gw", "simple-gateway", {{"ipv4-address", "192.0.2.1"}});
  for (const char* gw : {"gw1", "gw2", "gw3"}) add(fixed(), gw, "simple-gateway");
  add(kDropUid, "Drop", "RulebaseAction");
  for (const char* a : {"Accept", "Ask", "Inform", "Reject", "User Auth", "Client Auth", "Apply Layer"})
    add(fixed(), a, "RulebaseAction");
  add(kTrackNoneUid, "None", "Track");
  for (const char* t : {"Log", "Extended Log", "Detailed Log"}) add(fixed(), t, "Track");
  for (const char* t : {"Weekend", "Off-Work", "Every-Day"}) add(fixed(), t, "time");
  for (const char* t : {"Archive File", "Executable File", "PDF File"}) add(fixed(), t, "data-type");
  for (const char* t : {"MyIntranet", "RemoteAccess"}) add(fixed(), t, "vpn-community");
  for (const char* t : {"Accept Message", "Blocked Message - Access Control", "Ask User"})
    add(fixed(), t, "UserCheckInteraction");
  // The services a management server ships with, as real TCP and UDP
  // services that groups and rules can name.
  struct Shipped {
    const char* name;
    const char* word;
    const char* port;
  };
  for (const Shipped& svc :
       {Shipped{"http", "service-tcp", "80"}, Shipped{"https", "service-tcp", "443"},
        Shipped{"ssh", "service-tcp", "22"}, Shipped{"smtp", "service-tcp", "25"},
        Shipped{"ftp", "service-tcp", "21"}, Shipped{"telnet", "service-tcp", "23"},
        Shipped{"dns-tcp", "service-tcp", "53"}, Shipped{"dns-udp", "service-udp", "53"},
        Shipped{"ntp-udp", "service-udp", "123"}, Shipped{"snmp", "service-udp", "161"}}) {
    // The port is set before the defaults because applyDefaults() fills just the keys that are
    // still absent.
    json o = {{"port", svc.port}};
    applyDefaults(kindByWord(svc.word)->fields, o);
    add(fixed(), svc.name, svc.word, o);
  }
  // The package every fresh server has, with its access layer.
  std::string layer = fixed();
  add(layer, "Network", "access-layer");
  // The package is not marked "_predefined", so a session may change it, and show-objects and
  // dump() list it. "_layer" ties it to the access layer made above.
  json pkg = {
      {"uid", fixed()}, {"name", "Standard"}, {"type", "package"}, {"_seq", ++seq_}, {"_layer", layer}};
  applyDefaults(kindByWord("package")->fields, pkg);
  pub_[pkg["uid"].get<std::string>()] = pkg;
  indexObject(pkg);
}

// Call this once per new object, after "_seq" is set: a second entry in byType_ would list the
// object twice. Entries are not taken out on delete or discard; readers look the uid up through
// view(), which gives null for what is gone.
void Management::indexObject(const json& o) {
  const std::string uid = o["uid"];
  byType_[o["type"].get<std::string>()].emplace_back(o["_seq"].get<long long>(), uid);
  indexName(uid, o.value("name", ""));
}

// A name's list may hold uids of objects that bore the name earlier, because a rename adds an
// entry and leaves the old one. Other sessions may still see the old name until the rename is
// published. Readers must therefore compare the object's present name, as findByName() and
// validate() do.
void Management::indexName(const std::string& uid, const std::string& name) {
  auto& v = byName_[name];
  if (std::find(v.begin(), v.end(), uid) == v.end()) v.push_back(uid);
}

// ---------------------------------------------------------------- sessions

Management::Session* Management::sessionFor(const std::string* sid) {
  // Goes from session id to uid to session. A session idle for longer than its timeout is ended on
  // the spot and reported as unknown: with a timeout of 600 seconds, one last used 601 seconds ago
  // is gone. Otherwise the use is recorded, so an accepted command of whatever sort, keepalive
  // included, restarts the idle time.
  if (!sid) return nullptr;
  auto it = sidToUid_.find(*sid);
  if (it == sidToUid_.end()) return nullptr;
  auto sit = sessions_.find(it->second);
  if (sit == sessions_.end()) return nullptr;
  Session* s = sit->second.get();
  auto now = Clock::now();
  if (now - s->lastUsed > std::chrono::seconds(s->timeoutS)) {
    endSession(s->uid);
    return nullptr;
  }
  s->lastUsed = now;
  return s;
}

void Management::endSession(const std::string& uid) {
  auto it = sessions_.find(uid);
  if (it == sessions_.end()) return;
  Session* s = it->second.get();
  // Staged changes vanish with the session, so their locks go too. A rule that was never published
  // has no object left behind its place in the rulebase and is dropped from there; a published
  // rule keeps its place.
  for (auto& [u, v] : s->changes) {
    lock_.erase(u);
    if (!pub_.count(u)) rules_.drop(u);
  }
  sidToUid_.erase(s->sid);
  // Erased by iterator and as the last step: callers pass s->uid, so the uid parameter may refer
  // to a string inside the session destroyed here.
  sessions_.erase(it);
}

void Management::dropSessions() {
  std::lock_guard<std::mutex> g(mu_);
  // The uids are copied first because endSession() erases from the map this loop would otherwise
  // be walking.
  std::vector<std::string> uids;
  for (auto& [u, s] : sessions_) uids.push_back(u);
  for (auto& u : uids) endSession(u);
}

void Management::reset() {
  std::lock_guard<std::mutex> g(mu_);
  pub_.clear();
  lock_.clear();
  sessions_.clear();
  sidToUid_.clear();
  rules_.clear();
  tasks_.clear();
  nextTaskStatus_.clear();
  byType_.clear();
  byName_.clear();
  // Numbering restarts so that the seeded objects get the same "_seq" values as after
  // construction. The store must be empty by this point, as seed() adds to the indexes without
  // looking for earlier entries.
  seq_ = 0;
  seed();
}

// Queues an outcome for a coming task. newTask() takes entries from the front, one per task,
// whichever command starts it; with the queue empty a task succeeds.
void Management::setNextTaskStatus(const std::string& status, bool details) {
  std::lock_guard<std::mutex> g(mu_);
  nextTaskStatus_.emplace_back(status, details);
}

// Checks the form of the request before the credentials: unknown keys, missing or wrongly typed
// values and a session-timeout outside 10 to 86400 seconds are refused before the password is
// looked at. A login without session-timeout takes the configured idle timeout.
Reply Management::login(const json& body) {
  static const std::set<std::string> known = {"user",
                                              "password",
                                              "continue-last-session",
                                              "read-only",
                                              "domain",
                                              "session-timeout",
                                              "session-name",
                                              "session-description",
                                              "session-comments",
                                              "enter-last-published-session"};
  for (auto& [k, v] : body.items())
    if (!known.count(k)) return unrecognized(k);
  auto user = body.find("user");
  auto pass = body.find("password");
  if (user == body.end() || pass == body.end())
    return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [user] or [password]");
  if (!user->is_string() || !pass->is_string()) return invalidParam("[user] and [password] must be text");
  for (const char* b : {"continue-last-session", "read-only", "enter-last-published-session"}) {
    auto it = body.find(b);
    if (it != body.end() && !it->is_boolean()) return badValue(b, *it);
  }
  for (const char* t : {"domain", "session-name", "session-description", "session-comments"}) {
    auto it = body.find(t);
    if (it != body.end() && !it->is_string()) return badValue(t, *it);
  }
  int timeout = st_.idleTimeoutS;
  if (auto it = body.find("session-timeout"); it != body.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 10 || it->get<long long>() > 86400)
      return badValue("session-timeout", *it);
    timeout = it->get<int>();
  }
  const std::string u = user->get<std::string>(), p = pass->get<std::string>();
  // CRYPTO_memcmp reads p.size() bytes from both sides, so the lengths must be found equal first.
  // Its running time does not depend on where the bytes differ.
  bool good = u == st_.user && p.size() == st_.password.size() &&
              CRYPTO_memcmp(p.data(), st_.password.data(), p.size()) == 0;
  if (!good) return fail(400, "err_login_failed", "Authentication to server failed.");

  auto s = std::make_unique<Session>();
  s->sid = newSid();
  s->uid = newUid();
  s->user = u;
  // Entering the last published session gives a read-only session as well, so add, set, delete and
  // publish are refused in it.
  s->readOnly = flagSet(body, "read-only") || flagSet(body, "enter-last-published-session");
  s->timeoutS = timeout;
  s->lastUsed = Clock::now();
  s->loginTime = std::chrono::system_clock::now();
  s->name = body.value("session-name", "");
  s->description = body.value("session-description", "");
  s->comments = body.value("session-comments", "");
  json r = {{"sid", s->sid},
            {"uid", s->uid},
            {"url", "https://" + st_.host + ":" + std::to_string(st_.port) + "/web_api"},
            {"session-timeout", timeout},
            {"last-login-was-at", timeStamp(s->loginTime)},
            {"read-only", s->readOnly},
            {"api-server-version", st_.apiVersion},
            {"user-name", u},
            {"standby", false}};
  // The reply is built before this point because s is empty once moved into sessions_. Both maps
  // must be filled: sessionFor() reaches the session through the first and then the second.
  sidToUid_[s->sid] = s->uid;
  sessions_[s->uid] = std::move(s);
  return ok(r);
}

// ---------------------------------------------------------------- views

const json* Management::view(const Session* s, const std::string& uid) const {
  // The session's own version hides the published one. A null there is a staged deletion: the
  // result is nullptr although pub_ still holds the object for everybody else. With no session,
  // just the published state is seen.
  if (s) {
    auto it = s->changes.find(uid);
    if (it != s->changes.end()) return it->second.is_null() ? nullptr : &it->second;
  }
  auto it = pub_.find(uid);
  return it == pub_.end() ? nullptr : &it->second;
}

std::vector<const json*> Management::visible(const Session* s, const std::string& type) const {
  // In creation order. A paged listing asks for its whole kind on every
  // page, so the order comes from the numbers kept in the index (an
  // object's "_seq" never changes) rather than from each object.
  std::vector<std::pair<long long, const json*>> keyed;
  // With a type, the index supplies the candidates and view() picks the version this session sees,
  // skipping what it does not see. Without one, published objects the session has not touched are
  // joined with its non-null changes, so an object edited in the session appears once, in its
  // edited form.
  if (!type.empty()) {
    auto it = byType_.find(type);
    if (it != byType_.end()) {
      keyed.reserve(it->second.size());
      for (const auto& [seq, uid] : it->second)
        if (const json* o = view(s, uid)) keyed.emplace_back(seq, o);
    }
  } else {
    for (auto& [uid, o] : pub_)
      if (!(s && s->changes.count(uid))) keyed.emplace_back(o["_seq"].get<long long>(), &o);
    if (s)
      for (auto& [uid, o] : s->changes)
        if (!o.is_null()) keyed.emplace_back(o["_seq"].get<long long>(), &o);
  }
  auto bySeq = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The index is appended to in "_seq" order, so a listing by type normally passes the linear
  // check and needs no sort. The untyped walk over pub_ follows the map's order and does need it.
  if (!std::is_sorted(keyed.begin(), keyed.end(), bySeq)) std::sort(keyed.begin(), keyed.end(), bySeq);
  std::vector<const json*> out;
  out.reserve(keyed.size());
  for (const auto& [seq, o] : keyed) out.push_back(o);
  return out;
}

Management::Memberships Management::memberships(const Session* s, const std::string& groupType) const {
  // Inverts the groups' "members" lists into a map from member uid to the groups that hold it. The
  // values point at uid strings inside the group objects, so the result must be dropped before a
  // group changes; listObjects() keeps it for one page.
  Memberships m;
  for (const json* g : visible(s, groupType)) {
    const std::string& gu = (*g)["uid"].get_ref<const std::string&>();
    for (const json& member : (*g)["members"]) {
      if (!member.is_string()) continue;
      auto& in = m[member.get<std::string>()];
      if (in.empty() || in.back() != &gu) in.push_back(&gu);  // a group once, however often it names it
    }
  }
  return m;
}

// Several objects may bear one name, for example a tag and a host, so the wanted types narrow the
// choice and the lowest "_seq", the oldest object, wins among the rest. The name is compared again
// because the index also keeps names an object no longer has.
const json* Management::findByName(const Session* s, const std::string& name,
                                   const std::vector<std::string>& types) const {
  const json* best = nullptr;
  auto it = byName_.find(name);
  if (it == byName_.end()) return nullptr;
  for (const auto& uid : it->second) {
    const json* o = view(s, uid);
    if (!o || (*o)["name"] != name || !typeAllowed(types, (*o)["type"].get<std::string>())) continue;
    if (!best || (*o)["_seq"].get<long long>() < (*best)["_seq"].get<long long>()) best = o;
  }
  return best;
}

// Empty means the session may go ahead: the object is unlocked or locked by this very session.
// Without a session, a lock counts as another's whoever holds it.
std::string Management::lockOwnerOther(const Session* s, const std::string& uid) const {
  auto it = lock_.find(uid);
  if (it == lock_.end() || (s && it->second == s->uid)) return {};
  return it->second;
}

// Decides whether a change is allowed but does not take the lock; writable() or the caller does
// that. Callers read status 200 as permission. Predefined objects are refused with 400 and objects
// held by another session with 409, under the name this session sees.
Reply Management::checkWritable(Session* s, const std::string& uid) const {
  const json* o = view(s, uid);
  if (o && o->value("_predefined", false))
    return fail(400, "generic_err_command_not_allowed",
                "Object [" + o->value("name", uid) + "] is read-only");
  if (!lockOwnerOther(s, uid).empty()) {
    std::string name = o ? o->value("name", uid) : uid;
    return fail(409, "generic_err_object_locked",
                "Object [" + name + "] is locked by another session and cannot be changed");
  }
  return Reply{};
}

// A new object enters the session that added it: unpublished, locked to
// that session, and found by name from then on.
void Management::stageNew(Session* s, json& o) {
  const std::string uid = o["uid"];
  // Must come before the change is stored: the journal then notes that the session had no version
  // of this object, and a refusal erases it instead of restoring something.
  remember(s, uid);
  o["_seq"] = ++seq_;
  o["_creator"] = s->user;
  o["_created"] = o["_modified"] = nowStamp();
  s->changes[uid] = o;
  lock_[uid] = s->uid;
  indexObject(o);
}

// Notes an object's staged state before a request first touches it; later touches in the same
// request are ignored, as they would record a half-made state. nullopt means the session had no
// change, which differs from a stored null, a staged deletion. Without a journal, outside add and
// set, nothing is noted.
void Management::remember(Session* s, const std::string& uid) {
  if (!journal_) return;
  for (const auto& [u, before] : *journal_)
    if (u == uid) return;
  auto it = s->changes.find(uid);
  journal_->emplace_back(uid, it == s->changes.end() ? std::nullopt : std::optional<json>(it->second));
}

// Takes the result of an add or set that has already run; dispatch() must have started the
// journal. On status 200 the changes stay. Otherwise the staged versions from before the request
// return, and objects it staged for the first time lose both change and lock. An add that created
// a tag on the way and then failed on its colour thus leaves no tag. Index entries and rulebase
// places are not restored here.
Reply Management::undoneIfRefused(Session* s, Reply r) {
  auto journal = std::move(*journal_);
  journal_.reset();
  if (r.status == 200) return r;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (it->second) {
      s->changes[it->first] = std::move(*it->second);
    } else {
      s->changes.erase(it->first);
      if (auto l = lock_.find(it->first); l != lock_.end() && l->second == s->uid) lock_.erase(l);
    }
  }
  return r;
}

// Copies the published object into the session on the first write and returns the session's copy,
// so pub_ stays as it was until publish. It takes the lock without looking at the present holder,
// so checkWritable() must have passed first. The object must exist in `changes` or in pub_, as
// at() throws otherwise.
json& Management::writable(Session* s, const std::string& uid) {
  remember(s, uid);
  auto it = s->changes.find(uid);
  if (it == s->changes.end()) it = s->changes.emplace(uid, pub_.at(uid)).first;
  lock_[uid] = s->uid;
  return it->second;
}

// ---------------------------------------------------------------- payloads

std::optional<Reply> Management::resolve(Session* s, const Field& f, const json& v, std::string* uid,
                                         bool create) {
  // Turns a reference into a uid by trying the text as a uid first, then as a name among the
  // allowed types. If both fail, a field marked autoCreateTag gets a new tag of that name,
  // provided the caller allows creation. Lookups that just read pass false.
  if (!v.is_string()) return badValue(f.key, v);
  const std::string key = v.get<std::string>();
  if (const json* o = view(s, key); o && typeAllowed(f.refTypes, (*o)["type"].get<std::string>())) {
    *uid = key;
    return std::nullopt;
  }
  if (const json* o = findByName(s, key, f.refTypes)) {
    *uid = (*o)["uid"].get<std::string>();
    return std::nullopt;
  }
  if (create && f.autoCreateTag && !key.empty()) {
    json tag = {{"uid", newUid()}, {"name", key}, {"type", "tag"}, {"_seq", ++seq_}};
    applyDefaults(kindByWord("tag")->fields, tag);
    *uid = tag["uid"].get<std::string>();
    // The new tag enters the session like other new objects, and noting it first lets a refusal
    // later in the same request take it back.
    remember(s, *uid);
    s->changes[*uid] = tag;
    lock_[*uid] = s->uid;
    indexObject(tag);
    return std::nullopt;
  }
  return notFound(key);
}

// Fills in absent keys and leaves present ones alone. A field with a null default stays absent,
// which rendering takes as "not set".
void Management::applyDefaults(const std::vector<Field>& fields, json& target) {
  for (const auto& f : fields)
    if (!f.def.is_null() && !target.contains(f.key)) target[f.key] = f.def;
}

// Converts one payload value to its stored form in `slot`, by field type, or returns the refusal.
// `path` is the dotted name used in messages. Callers pass a working copy, since a failed list
// edit may have changed `slot` in part.
std::optional<Reply> Management::applyOne(Session* s, const Field& f, json& slot, const json& v,
                                          const std::string& path) {
  // Handles {"add": ..., "remove": ...}, where either may be one item or an array. Adding what is
  // there or removing what is not changes nothing. JSON object keys are walked in sorted order, so
  // add runs before remove: ["a"] with {"add": "b", "remove": "a"} gives ["b"], and an item named
  // under both ends up absent.
  auto editList = [&](json& list, const json& edit, auto&& toItem) -> std::optional<Reply> {
    for (auto& [op, items] : edit.items()) {
      if (op != "add" && op != "remove") return unrecognized(path + "." + op);
      json arr = items.is_array() ? items : json::array({items});
      for (const auto& it : arr) {
        json item;
        if (auto e = toItem(it, item)) return e;
        auto pos = std::find(list.begin(), list.end(), item);
        if (op == "add" && pos == list.end()) list.push_back(item);
        if (op == "remove" && pos != list.end()) list.erase(pos);
      }
    }
    return std::nullopt;
  };
  // References are compared as uids, so an item stored through its uid can be removed by its name,
  // and the other way round.
  auto refItem = [&](const json& it, json& out) -> std::optional<Reply> {
    std::string uid;
    if (auto e = resolve(s, f, it, &uid, true)) return e;
    out = uid;
    return std::nullopt;
  };
  auto refArray = [&](const json& arr, json& out) -> std::optional<Reply> {
    out = json::array();
    for (const auto& it : arr) {
      json uid;
      if (auto e = refItem(it, uid)) return e;
      // Two texts that resolve to one object, such as its name and its uid, are stored once.
      if (std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
    }
    return std::nullopt;
  };

  switch (f.type) {
    case FT::Str:
      if (v.is_string())
        slot = v;
      else if (v.is_number() || v.is_boolean())
        slot = v.dump();
      else
        return badValue(path, v);
      return std::nullopt;
    // Accepts whole numbers in several spellings: 5, 5.0 and "5" all store 5, while "5.5" and "5x"
    // are refused because stoll leaves characters unread. Empty text restores the default; if that
    // is null, applyFields() removes the key again.
    case FT::Int:
      if (v.is_number_integer())
        slot = v;
      else if (v.is_number_float() &&
               v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
        slot = static_cast<long long>(v.get<double>());
      else if (v.is_string() && v.get<std::string>().empty())
        slot = f.def;
      else if (v.is_string()) {
        const std::string t = v.get<std::string>();
        size_t used = 0;
        long long n = 0;
        try {
          n = std::stoll(t, &used);
        } catch (...) {
          return badValue(path, v);
        }
        if (used != t.size()) return badValue(path, v);
        slot = n;
      } else
        return badValue(path, v);
      return std::nullopt;
    // Besides booleans, the texts "true", "True", "false" and "False" are taken. Empty text
    // restores the default, as it does for integers.
    case FT::Bool:
      if (v.is_boolean())
        slot = v;
      else if (v == "true" || v == "True")
        slot = true;
      else if (v == "false" || v == "False")
        slot = false;
      else if (v == "")
        slot = f.def;
      else
        return badValue(path, v);
      return std::nullopt;
    case FT::StrList:
      if (v.is_string())
        slot = json::array({v});
      else if (v.is_array()) {
        for (const auto& e : v)
          if (!e.is_string()) return badValue(path, v);
        slot = v;
      } else if (v.is_object()) {
        // A key that was absent arrives here as a null slot, so it is made an array before the
        // edit searches it.
        if (!slot.is_array()) slot = json::array();
        return editList(slot, v, [&](const json& it, json& out) -> std::optional<Reply> {
          if (!it.is_string()) return badValue(path, it);
          out = it;
          return std::nullopt;
        });
      } else
        return badValue(path, v);
      return std::nullopt;
    case FT::Ref:
    case FT::RefUid:
    case FT::RefAsList: {
      json one = v;
      // The answer shows this field as a one-element array, so that form is accepted back. A
      // longer array is left as it is and refused in resolve() because it is not text.
      if (f.type == FT::RefAsList && v.is_array() && v.size() == 1) one = v[0];
      if (one.is_string() && one.get<std::string>().empty()) {
        slot = f.def;
        return std::nullopt;
      }
      json uid;
      if (auto e = refItem(one, uid)) return e;
      slot = uid;
      return std::nullopt;
    }
    case FT::RefList: {
      json list;
      // A text or an array replaces the list, while an object edits the stored one. The
      // placeholder stands for an empty choice: with placeholder P, [P] plus {"add": "h1"} becomes
      // [h1], and removing h1 again empties the list, which then becomes [P]. Without taking P out
      // first, the add would yield [P, h1].
      if (v.is_string()) {
        if (auto e = refArray(json::array({v}), list)) return e;
      } else if (v.is_array()) {
        if (auto e = refArray(v, list)) return e;
      } else if (v.is_object()) {
        list = slot.is_array() ? slot : json::array();
        if (!f.placeholder.empty() && v.contains("add"))
          list.erase(std::remove(list.begin(), list.end(), json(f.placeholder)), list.end());
        if (auto e = editList(list, v, refItem)) return e;
      } else
        return badValue(path, v);
      if (list.empty() && !f.placeholder.empty()) list.push_back(f.placeholder);
      slot = list;
      return std::nullopt;
    }
    case FT::Targets: {
      // Stored either as the text "all" or as an array of uids. "all" counts as an empty list for
      // an edit, so {"add": "gw1"} on it gives just gw1, and a list emptied by an edit turns back
      // into "all". In an array, "all" beside other names is dropped: ["all", "gw1"] stores gw1.
      json list = slot.is_array() ? slot : json::array();
      if (v == "all")
        list = json::array();
      else if (v.is_string()) {
        if (auto e = refArray(json::array({v}), list)) return e;
      } else if (v.is_array()) {
        json filtered = json::array();
        for (const auto& e : v)
          if (e != "all") filtered.push_back(e);
        if (auto e = refArray(filtered, list)) return e;
      } else if (v.is_object()) {
        if (auto e = editList(list, v, refItem)) return e;
      } else
        return badValue(path, v);
      slot = list.empty() ? json("all") : list;
      return std::nullopt;
    }
    case FT::Obj:
      if (!v.is_object()) return badValue(path, v);
      // Defaults are filled in when the nested object is first made. Later payloads change the
      // keys they give and leave the others as stored.
      if (!slot.is_object()) {
        slot = json::object();
        applyDefaults(f.sub, slot);
      }
      return applyFields(s, f.sub, slot, v, path, false);
    case FT::ObjList: {
      // An item is built from the sub-field defaults plus the given keys and is not merged with an
      // existing item of the same key. An array replaces the whole list, so items left out of it
      // are gone.
      auto build = [&](const json& it, json& out) -> std::optional<Reply> {
        if (!it.is_object()) return badValue(path, it);
        out = json::object();
        applyDefaults(f.sub, out);
        return applyFields(s, f.sub, out, it, path, false);
      };
      if (v.is_array()) {
        json list = json::array();
        for (const auto& it : v) {
          json item;
          if (auto e = build(it, item)) return e;
          list.push_back(item);
        }
        slot = list;
        return std::nullopt;
      }
      if (!v.is_object()) return badValue(path, v);
      json list = slot.is_array() ? slot : json::array();
      for (auto& [op, items] : v.items()) {
        if (op != "add" && op != "remove") return unrecognized(path + "." + op);
        json arr = items.is_array() ? items : json::array({items});
        for (const auto& it : arr) {
          if (op == "add") {
            json item;
            if (auto e = build(it, item)) return e;
            list.push_back(item);
          } else {
            // Items are named by their key; an object names one by that key too.
            json key = it.is_object() ? it.value(f.itemKey, json()) : it;
            // Removal takes out the first item whose key matches and then stops, since the
            // iterator is no longer valid after the erase. A key that matches no item is passed
            // over without an error.
            for (auto li = list.begin(); li != list.end(); ++li)
              if (li->value(f.itemKey, json("")) == key) {
                list.erase(li);
                break;
              }
          }
        }
      }
      slot = list;
      return std::nullopt;
    }
    case FT::Any:
      slot = v;
      return std::nullopt;
  }
  return std::nullopt;
}

// Applies a payload key by key through the field table and stops at the first refusal, so target
// may be partly changed by then. Nested fields come back here through applyOne() with a longer
// path, which is how a message can name "nat-settings.auto-rule".
std::optional<Reply> Management::applyFields(Session* s, const std::vector<Field>& fields, json& target,
                                             const json& payload, const std::string& path, bool topLevel) {
  for (auto& [key, v] : payload.items()) {
    // A null value means "leave as it is", not "clear"; clearing is done with empty text or an
    // empty list where the field type allows it.
    if (v.is_null()) continue;
    // Names, groups, layer and position are handled by addObject() and setObject() themselves.
    // Inside a nested object the same words are ordinary fields.
    if (topLevel && kRequestKeys.count(key)) continue;
    if (!topLevel && (key == "ignore-warnings" || key == "ignore-errors")) continue;
    const Field* f = findField(fields, key);
    const std::string p = path.empty() ? key : path + "." + key;
    if (!f) return unrecognized(p);
    json& slot = target[key];
    if (auto e = applyOne(s, *f, slot, v, p)) return e;
    // Looking up target[key] creates the key with null. If the value is still null, because the
    // field went back to a null default, it is removed so that the key counts as absent.
    if (slot.is_null()) target.erase(key);
  }
  return std::nullopt;
}

// Membership is stored in the groups' "members", not in the object, so a "groups" value is turned
// into edits of those groups. With the object in g1 and g2 and [g2, g3] wanted, g3 gains it, g1
// loses it and g2 is not touched or locked.
std::optional<Reply> Management::applyGroups(Session* s, const Kind& k, const std::string& uid,
                                             const json& v) {
  if (k.groupType.empty()) return unrecognized("groups");
  Field gf{"groups", FT::RefList};
  gf.refTypes = {k.groupType};
  // Current membership, then the wanted one.
  std::vector<std::string> current;
  for (const json* g : visible(s, k.groupType)) {
    const json& m = (*g)["members"];
    if (std::find(m.begin(), m.end(), json(uid)) != m.end()) current.push_back((*g)["uid"]);
  }
  json cur = json::array();
  for (auto& c : current) cur.push_back(c);
  // Starting from the present membership lets {"add"} and {"remove"} edit it, while a plain list
  // replaces it.
  json wanted = cur;
  if (auto e = applyOne(s, gf, wanted, v, "groups")) return e;
  std::vector<std::string> add, remove;
  for (auto& w : wanted)
    if (std::find(current.begin(), current.end(), w.get<std::string>()) == current.end()) add.push_back(w);
  for (auto& c : current)
    if (std::find(wanted.begin(), wanted.end(), json(c)) == wanted.end()) remove.push_back(c);
  for (auto& g : add)
    if (g == uid) return validationFailed(msgList({"An object cannot be a member of itself"}));
  // Checks the groups on both lists before the first one is written, so a group locked by another
  // session is reported while none has been edited.
  for (auto* list : {&add, &remove})
    for (auto& g : *list)
      if (Reply r = checkWritable(s, g); r.status != 200) return r;
  for (auto& g : add) writable(s, g)["members"].push_back(uid);
  for (auto& g : remove) {
    json& m = writable(s, g)["members"];
    m.erase(std::remove(m.begin(), m.end(), json(uid)), m.end());
  }
  return std::nullopt;
}

// Follow-ups the server makes after a payload is applied: a dotted subnet
// mask becomes a mask length; turning automatic NAT off, or a host's web
// role off, drops the settings that only meant something while it was on.
static std::optional<Reply> normalize(const Kind& k, json& o, const json& body) {
  if (k.type == "network" && o.contains("subnet-mask")) {
    int bits = maskBits(o["subnet-mask"].get<std::string>());
    if (bits < 0) return badValue("subnet-mask", o["subnet-mask"]);
    o["mask-length4"] = bits;
    o.erase("subnet-mask");
  }
  // Applies when the request's nat-settings holds auto-rule and nothing else and the stored result
  // is off. The other NAT settings are then dropped, since applying the payload alone would have
  // kept them.
  if (auto nat = body.find("nat-settings"); nat != body.end() && nat->is_object() && nat->size() == 1 &&
                                            nat->contains("auto-rule") && o.contains("nat-settings") &&
                                            o["nat-settings"].value("auto-rule", false) == false)
    o["nat-settings"] = json{{"auto-rule", false}};
  // A web-server-config sent in the same request is kept even though the role is off; just a
  // configuration left from earlier is dropped.
  if (auto hs = body.find("host-servers"); hs != body.end() && hs->is_object() &&
                                           hs->contains("web-server") && !hs->contains("web-server-config") &&
                                           o.contains("host-servers") &&
                                           o["host-servers"].value("web-server", false) == false)
    o["host-servers"].erase("web-server-config");
  return std::nullopt;
}

// Collects errors and warnings about the finished object and then decides by the request's ignore
// flags. The object is not stored yet on an add or set, so it is compared with others by uid to
// leave out its own earlier version. On success it may still gain or lose "_errors".
std::optional<Reply> Management::validate(Session* s, const Kind& k, json& o, const json& body) {
  json errors = json::array(), warnings = json::array();
  const std::string name = o.value("name", "");
  const std::string uid = o["uid"];
  if (k.nameRequired && name.empty()) errors.push_back({{"message", "Missing or empty parameter: [name]"}});
  if (o.contains("color") && !knownColor(o["color"].get<std::string>()))
    errors.push_back({{"message", "Invalid color [" + o["color"].get<std::string>() + "]"}});
  if (k.uniqueName && !name.empty()) {
    bool dup = false;
    // Tags have a name space of their own: a tag "web" and a host "web" may both exist, two hosts
    // "web" may not. Kinds marked as not unique, on either side, do not clash. A type without a
    // Kind counts as unique.
    auto clash = [&](const json& other) {
      if (other.is_null() || other["uid"] == uid || other.value("name", "") != name) return false;
      bool otherTag = other["type"] == "tag", meTag = k.type == "tag";
      const Kind* ok = kindByType(other["type"].get<std::string>());
      return otherTag == meTag && (!ok || ok->uniqueName);
    };
    if (auto it = byName_.find(name); it != byName_.end())
      for (const auto& u : it->second) {
        // The index may list an object under a former name, so clash() compares the name in the
        // version this session sees.
        if (const json* other = view(s, u); other && clash(*other)) dup = true;
        // Another session's new object holds the name too, until it publishes or discards.
        if (!pub_.count(u))
          for (auto& [su, sess] : sessions_)
            if (sess.get() != s)
              if (auto ch = sess->changes.find(u); ch != sess->changes.end() && clash(ch->second)) dup = true;
      }
    if (dup) errors.push_back({{"message", "More than one object named '" + name + "' exists."}});
  }
  auto checkMask = [&](const json& obj, const char* key, int max, const std::string& where) {
    auto it = obj.find(key);
    if (it != obj.end() && (it->get<long long>() < 0 || it->get<long long>() > max))
      errors.push_back({{"message", "Invalid " + std::string(key) + " [" + it->dump() + "]" + where}});
  };
  checkMask(o, "mask-length4", 32, "");
  checkMask(o, "mask-length6", 128, "");
  if (auto it = o.find("interfaces"); it != o.end())
    for (const auto& i : *it) {
      checkMask(i, "mask-length4", 32, " in interface [" + i.value("name", "") + "]");
      checkMask(i, "mask-length6", 128, " in interface [" + i.value("name", "") + "]");
    }
  if (k.type == "service-tcp" || k.type == "service-udp") {
    auto it = o.find("session-timeout");
    if (it != o.end() && (it->get<long long>() < 0 || it->get<long long>() > 86400))
      errors.push_back({{"message", "Invalid session-timeout [" + it->dump() + "]"}});
  }
  // Two hosts on one address is legal but suspicious: a warning, as the server gives.
  if (k.type == "host" && o.contains("ipv4-address") && !o["ipv4-address"].get<std::string>().empty()) {
    for (const json* other : visible(s, "host"))
      if ((*other)["uid"] != uid && other->value("ipv4-address", "") == o["ipv4-address"])
        warnings.push_back({{"message", "More than one object have the same IP address " +
                                            o["ipv4-address"].get<std::string>()}});
  }
  // Ignoring errors includes ignoring warnings, so one flag is enough for a request that has both.
  bool ignoreErrors = flagSet(body, "ignore-errors");
  bool ignoreWarnings = ignoreErrors || flagSet(body, "ignore-warnings");
  // A duplicate name or a missing name cannot be ignored; other errors can.
  bool hard = false;
  // The severe errors are recognised by the start of their message. Changing the wording of the
  // name messages above therefore needs the same change here.
  for (auto& e : errors) {
    std::string m = e["message"];
    if (m.rfind("More than one object named", 0) == 0 || m.rfind("Missing or empty", 0) == 0) hard = true;
  }
  // An unknown colour is refused, but with ignore-errors it passes and is recorded on the object.
  // A duplicate name is refused either way. Warnings alone stop the request unless they are
  // ignored, and they are left out of the answer when they are.
  if (!errors.empty() && (hard || !ignoreErrors))
    return validationFailed(errors, ignoreWarnings ? json::array() : warnings);
  if (!warnings.empty() && !ignoreWarnings) return validationFailed(json::array(), warnings);
  // Errors passed over with ignore-errors stay with the object and stop its publication.
  if (errors.empty())
    o.erase("_errors");
  else
    o["_errors"] = errors;
  return std::nullopt;
}

// ---------------------------------------------------------------- rendering

json Management::refObject(const Session* s, const std::string& uid) const {
  const json* o = view(s, uid);
  if (!o) return json{{"uid", uid}, {"name", uid}, {"type", "object"}};
  json r = {{"uid", uid}, {"name", (*o)["name"]}, {"type", (*o)["type"]}, {"domain", domainOf(*o)}};
  if (o->contains("color")) r["color"] = (*o)["color"];
  return r;
}

// Reverses the storage forms of applyOne(): uids become reference objects, and nested objects are
// rendered by their own fields. RefUid and the plain types take the default branch and answer what
// is stored. Absent and null values are left out.
json Management::renderFields(const Session* s, const std::vector<Field>& fields, const json& o) const {
  json r = json::object();
  for (const auto& f : fields) {
    auto it = o.find(f.key);
    if (it == o.end() || it->is_null()) continue;
    const json& v = *it;
    switch (f.type) {
      case FT::Ref:
        r[f.key] = refObject(s, v.get<std::string>());
        break;
      case FT::RefAsList:
        r[f.key] = json::array({refObject(s, v.get<std::string>())});
        break;
      case FT::RefList: {
        json a = json::array();
        for (const auto& u : v) a.push_back(refObject(s, u.get<std::string>()));
        r[f.key] = a;
        break;
      }
      case FT::Targets:
        if (v.is_string())
          r[f.key] = v;
        else {
          json a = json::array();
          for (const auto& u : v) a.push_back(refObject(s, u.get<std::string>()));
          r[f.key] = a;
        }
        break;
      case FT::Obj:
        r[f.key] = renderFields(s, f.sub, v);
        break;
      case FT::ObjList: {
        json a = json::array();
        for (const auto& item : v) a.push_back(renderFields(s, f.sub, item));
        r[f.key] = a;
        break;
      }
      default:
        r[f.key] = v;
    }
  }
  return r;
}

// Builds an object's answer at one of three levels: "uid" gives the uid, "standard" adds name,
// type and domain, and other values mean full. The optional groupsOf spares a full render its walk
// over the groups, so listings pass it and single answers do not.
json Management::render(const Session* s, const json& o, const std::string& level,
                        const Memberships* groupsOf) const {
  const std::string uid = o["uid"];
  if (level == "uid") return json{{"uid", uid}};
  json r = {{"uid", uid}, {"name", o.value("name", "")}, {"type", o["type"]}, {"domain", domainOf(o)}};
  if (level == "standard") return r;
  const Kind* k = kindByType(o["type"].get<std::string>());
  // Predefined objects of a served kind (the shipped services) answer like
  // any other of that kind.
  if (!k) {
    // A type without a Kind has no field table to go by, so its stored keys are copied as they
    // are, apart from the internal ones.
    for (auto& [key, v] : o.items())
      if (!isInternal(key)) r[key] = v;
    if (o.contains("_layer")) r["access-layers"] = json::array({refObject(s, o["_layer"])});
    return r;
  }
  json fields = renderFields(s, k->fields, o);
  for (auto& [key, v] : fields.items()) r[key] = std::move(v);
  if (k->type == "network" && o.contains("mask-length4"))
    r["subnet-mask"] = maskText(o["mask-length4"].get<int>());
  if (k->type == "host" && r.contains("host-servers")) {
    // All-off roles with no web configuration read back as no roles at all.
    const json& hs = r["host-servers"];
    if (!hs.value("dns-server", false) && !hs.value("mail-server", false) && !hs.value("web-server", false) &&
        !hs.contains("web-server-config"))
      r.erase("host-servers");
  }
  if (!k->groupType.empty()) {
    json groups = json::array();
    // Both branches give the same groups in the same order. The first looks them up in the map
    // made for a page, the second searches the members of each visible group.
    if (groupsOf) {
      if (auto it = groupsOf->find(uid); it != groupsOf->end())
        for (const std::string* g : it->second) groups.push_back(refObject(s, *g));
    } else {
      for (const json* g : visible(s, k->groupType)) {
        const json& m = (*g)["members"];
        if (std::find(m.begin(), m.end(), json(uid)) != m.end()) groups.push_back(refObject(s, (*g)["uid"]));
      }
    }
    r["groups"] = groups;
  }
  if (k->type == "access-rule") r["layer"] = o["_layer"];
  if (k->type == "package") {
    r["access-layers"] = o.contains("_layer") ? json::array({refObject(s, o["_layer"])}) : json::array();
    r["threat-layers"] = json::array();
  }
  std::string owner;
  // The lock is described from the reader's side. In a dump of published objects there is no
  // session, so a locked object reads as locked by another one.
  if (auto it = lock_.find(uid); it != lock_.end()) owner = it->second;
  r["meta-info"] = {{"lock", owner.empty()            ? "unlocked"
                             : (s && owner == s->uid) ? "locked by current session"
                                                      : "locked by other session"},
                    {"validation-state", o.contains("_errors") ? "error" : "ok"},
                    {"creator", o.value("_creator", "System")},
                    {"last-modifier", o.value("_modifier", o.value("_creator", "System"))},
                    {"creation-time", o.value("_created", json::object())},
                    {"last-modify-time", o.value("_modified", json::object())}};
  r["read-only"] = false;
  return r;
}

// ---------------------------------------------------------------- objects

Reply Management::locate(const Kind& k, Ctx& c, const json** out) {
  // Finds the object that a show, set or delete means. A uid is preferred and must belong to the
  // command's kind; a name is searched among that kind alone. Rule names are looked up within one
  // layer, so a rule named by name needs "layer", and a uid given with a layer must lie in it. The
  // pointer refers into the store and is good until that object changes.
  const json& b = c.body;
  std::string layerUid;
  if (k.type == "access-rule") {
    auto l = b.find("layer");
    if (l != b.end() && !(l->is_string() && l->get<std::string>().empty())) {
      Field lf{"layer", FT::Ref};
      lf.refTypes = {"access-layer"};
      if (auto e = resolve(c.s, lf, *l, &layerUid, false)) return *e;
    }
  }
  const json* o = nullptr;
  if (auto u = b.find("uid"); u != b.end()) {
    if (!u->is_string()) return badValue("uid", *u);
    o = view(c.s, u->get<std::string>());
    if (!o || (*o)["type"] != k.type || (!layerUid.empty() && (*o)["_layer"] != layerUid))
      return notFound(u->get<std::string>());
  } else if (auto n = b.find("name"); n != b.end()) {
    if (!n->is_string()) return badValue("name", *n);
    if (k.type == "access-rule") {
      if (layerUid.empty())
        return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [layer]");
      if (auto at = ruleNamed(c.s, layerUid, n->get<std::string>(), "")) o = view(c.s, **at);
    } else {
      o = findByName(c.s, n->get<std::string>(), {k.type});
    }
    if (!o) return notFound(n->get<std::string>());
  } else {
    return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [uid] or [name]");
  }
  *out = o;
  return Reply{};
}

// Builds the object aside, from defaults and then the payload, and runs the checks before it is
// staged. Groups follow after staging because they edit other objects. The rule's place comes
// last, as rules_ is not covered by the journal.
Reply Management::addObject(const Kind& k, Ctx& c) {
  Session* s = c.s;
  if (s->readOnly) return fail(403, "generic_err_permission_denied", "The session is read-only");
  const json& b = c.body;
  if (auto n = b.find("name"); n != b.end() && !n->is_string()) return badValue("name", *n);
  json o = {{"uid", newUid()}, {"name", b.value("name", "")}, {"type", k.type}};
  applyDefaults(k.fields, o);
  std::string layerUid;
  if (k.type == "access-rule") {
    auto l = b.find("layer");
    if (l == b.end())
      return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [layer]");
    Field lf{"layer", FT::Ref};
    lf.refTypes = {"access-layer"};
    if (auto e = resolve(s, lf, *l, &layerUid, false)) return *e;
    o["_layer"] = layerUid;
  }
  if (auto e = applyFields(s, k.fields, o, b, "", true)) return *e;
  if (b.contains("groups") && k.groupType.empty()) return unrecognized("groups");
  if (auto e = normalize(k, o, b)) return *e;
  if (auto e = validate(s, k, o, b)) return *e;

  // Rule placement is checked before anything changes.
  std::optional<Rulebase::Place> at;
  // A rule added without a position goes to the bottom of its layer. The place is worked out here
  // and used further down, once nothing can refuse the request.
  if (k.type == "access-rule")
    if (auto e = placeRule(s, layerUid, "", b.value("position", json("bottom")), "position", &at)) return *e;

  const std::string uid = o["uid"];
  // Indicators are added through a task, so the answer is a task id and not the object. The
  // outcome is already fixed when the task is made: if it is "failed", the object is not staged,
  // yet the request itself still succeeds.
  if (k.type == "threat-indicator") {
    std::string id = newTask(s, "Add indicator " + o.value("name", ""), "Indicator added");
    Task& t = tasks_[id];
    if (t.finalStatus == "failed")
      t.description = "Failed to add indicator [" + o.value("name", "") + "]";
    else {
      stageNew(s, o);
    }
    return ok(json{{"task-id", id}});
  }
  stageNew(s, o);
  if (b.contains("groups") && !b["groups"].is_null()) {
    // The object is already staged, so it is taken out again by hand. Tags made for this request
    // are undone by the journal in undoneIfRefused().
    if (auto e = applyGroups(s, k, uid, b["groups"])) {
      s->changes.erase(uid);
      lock_.erase(uid);
      return *e;
    }
  }
  if (k.type == "access-rule") rules_.place(layerUid, uid, at);
  // A package with access turned on gets an access layer of its own, named after it: "Branch" gets
  // "Branch Network". The layer is staged and locked by the same session, so both are published or
  // discarded together. No refusal can follow here, so the layer needs no journal entry.
  if (k.type == "package" && s->changes[uid].value("access", true)) {
    json layer = {{"uid", newUid()},
                  {"name", o.value("name", "") + " Network"},
                  {"type", "access-layer"},
                  {"_seq", ++seq_}};
    std::string lu = layer["uid"];
    indexObject(layer);
    s->changes[lu] = layer;
    lock_[lu] = s->uid;
    s->changes[uid]["_layer"] = lu;
  }
  return ok(render(s, s->changes[uid], "full"));
}

Reply Management::showObject(const Kind& k, Ctx& c) {
  const json* o = nullptr;
  if (Reply r = locate(k, c, &o); r.status != 200) return r;
  // A single object is answered in full unless just the uid is asked for; "standard" gives the
  // full form too.
  std::string level = text(c.body, "details-level", "full");
  return ok(render(c.s, *o, level == "uid" ? "uid" : "full"));
}

Reply Management::setObject(const Kind& k, Ctx& c) {
  Session* s = c.s;
  if (s->readOnly) return fail(403, "generic_err_permission_denied", "The session is read-only");
  const json& b = c.body;
  const json* cur = nullptr;
  if (Reply r = locate(k, c, &cur); r.status != 200) return r;
  const std::string uid = (*cur)["uid"];
  if (Reply r = checkWritable(s, uid); r.status != 200) return r;
  // The edits go into a copy, so a refusal in the checks below leaves the stored version as it
  // was. "name" in the request just finds the object; a rename needs "new-name".
  json n = *cur;
  if (auto nn = b.find("new-name"); nn != b.end() && !nn->is_null()) {
    if (!nn->is_string()) return badValue("new-name", *nn);
    n["name"] = *nn;
  }
  if (auto e = applyFields(s, k.fields, n, b, "", true)) return *e;
  if (b.contains("groups") && k.groupType.empty()) return unrecognized("groups");
  if (auto e = normalize(k, n, b)) return *e;
  if (auto e = validate(s, k, n, b)) return *e;
  const bool moves = k.type == "access-rule" && b.contains("new-position");
  std::optional<Rulebase::Place> at;
  if (moves)
    if (auto e = placeRule(s, n["_layer"].get<std::string>(), uid, b["new-position"], "new-position", &at))
      return *e;
  n["_modifier"] = s->user;
  n["_modified"] = nowStamp();
  // Here the edit enters the session and the object is locked. Groups are changed afterwards, and
  // if one of them refuses, the journal takes this write back as well.
  writable(s, uid) = n;
  indexName(uid, n.value("name", ""));
  if (b.contains("groups") && !b["groups"].is_null())
    if (auto e = applyGroups(s, k, uid, b["groups"])) return *e;
  // The rule moves last, when no refusal can follow, because undoneIfRefused() restores changes
  // and locks but not places in the rulebase.
  if (moves) rules_.place(n["_layer"].get<std::string>(), uid, at);
  return ok(render(s, s->changes[uid], "full"));
}

// Looks for an object that still refers to the one about to be deleted and names the first it
// finds. It judges by this session's view, so a reference the session has itself removed but not
// yet published no longer stands in the way.
std::optional<Reply> Management::checkInUse(Session* s, const std::string& uid) {
  // Walks one object along its field table and goes down into nested objects and lists, because a
  // reference may sit at whatever depth the table describes.
  std::function<bool(const std::vector<Field>&, const json&)> refers = [&](const std::vector<Field>& fields,
                                                                           const json& o) {
    for (const auto& f : fields) {
      auto it = o.find(f.key);
      if (it == o.end()) continue;
      if (f.key == "members") continue;  // membership is dropped with the member
      switch (f.type) {
        case FT::Ref:
        case FT::RefUid:
        case FT::RefAsList:
          if (*it == uid) return true;
          break;
        case FT::RefList:
        case FT::Targets:
          if (it->is_array() && std::find(it->begin(), it->end(), json(uid)) != it->end()) return true;
          break;
        case FT::Obj:
          if (refers(f.sub, *it)) return true;
          break;
        case FT::ObjList:
          for (const auto& item : *it)
            if (refers(f.sub, item)) return true;
          break;
        default:
          break;
      }
    }
    return false;
  };
  // Asks the table alone, without looking at objects, whether a kind could refer to the type.
  // Kinds that cannot are skipped entirely, which saves walking their objects.
  std::function<bool(const std::vector<Field>&, const std::string&)> mayRefer =
      [&](const std::vector<Field>& fields, const std::string& type) {
        for (const auto& f : fields) {
          if (f.key == "members") continue;
          switch (f.type) {
            case FT::Ref:
            case FT::RefUid:
            case FT::RefAsList:
            case FT::RefList:
            case FT::Targets:
              if (typeAllowed(f.refTypes, type)) return true;
              break;
            case FT::Obj:
            case FT::ObjList:
              if (mayRefer(f.sub, type)) return true;
              break;
            default:
              break;
          }
        }
        return false;
      };
  const json* doomed = view(s, uid);
  const std::string doomedType = doomed ? (*doomed)["type"].get<std::string>() : "";
  // Only kinds whose fields can point at this type need a look.
  std::vector<std::string> scan;
  // A rule's layer is kept in "_layer" and is not a table field, so mayRefer() cannot find it.
  // Access rules are therefore added by hand, and the loop below compares "_layer" itself.
  for (const auto& k : kinds())
    if (mayRefer(k.fields, doomedType) || (doomedType == "access-layer" && k.type == "access-rule"))
      scan.push_back(k.type);
  for (const auto& t : scan)
    for (const json* o : visible(s, t)) {
      if ((*o)["uid"] == uid) continue;
      const Kind* k = kindByType(t);
      bool used =
          refers(k->fields, *o) || (o->contains("_layer") && (*o)["_layer"] == uid && t == "access-rule");
      if (used)
        return validationFailed(
            json::array({{{"message", "The object is used by " + t + " [" + o->value("name", "") + "]"}}}));
    }
  return std::nullopt;
}

// Edits both kinds of group in the session and locks those that held the object. It does not check
// whether a group may be changed, so the caller must have done so; deleteObject() does that just
// before the call.
void Management::removeFromGroups(Session* s, const std::string& uid) {
  for (const char* gt : {"group", "service-group"})
    for (const json* g : visible(s, gt)) {
      const json& m = (*g)["members"];
      if (std::find(m.begin(), m.end(), json(uid)) != m.end()) {
        json& w = writable(s, (*g)["uid"]);
        w["members"].erase(std::remove(w["members"].begin(), w["members"].end(), json(uid)),
                           w["members"].end());
      }
    }
}

Reply Management::deleteObject(const Kind& k, Ctx& c) {
  Session* s = c.s;
  if (s->readOnly) return fail(403, "generic_err_permission_denied", "The session is read-only");
  const json* o = nullptr;
  if (Reply r = locate(k, c, &o); r.status != 200) return r;
  const std::string uid = (*o)["uid"];
  if (Reply r = checkWritable(s, uid); r.status != 200) return r;
  // A package takes its access layer and that layer's visible rules with it. For other kinds the
  // list holds the object alone.
  std::vector<std::string> doomed = {uid};
  if (k.type == "package" && o->contains("_layer")) {
    std::string layer = (*o)["_layer"];
    doomed.push_back(layer);
    for (auto& ru : rules_.layer(layer))
      if (view(s, ru)) doomed.push_back(ru);
  }
  // Delete runs without a journal, so a refusal halfway could not be undone. The doomed objects
  // and the groups that hold the object are therefore checked before the first change.
  for (auto& d : doomed) {
    if (Reply r = checkWritable(s, d); r.status != 200) return r;
  }
  if (k.type != "package")
    if (auto e = checkInUse(s, uid)) return *e;
  for (const char* gt : {"group", "service-group"})
    for (const json* g : visible(s, gt)) {
      const json& m = (*g)["members"];
      if (std::find(m.begin(), m.end(), json(uid)) != m.end())
        if (Reply r = checkWritable(s, (*g)["uid"]); r.status != 200) return r;
    }
  removeFromGroups(s, uid);
  for (auto& d : doomed) {
    // A published object becomes a null in the session and stays locked: others still see it, and
    // a discard brings it back. For the same reason its place in the rulebase is kept until
    // publish. An object that was never published is simply forgotten, together with its place and
    // its lock.
    if (pub_.count(d)) {
      s->changes[d] = nullptr;
      lock_[d] = s->uid;
    } else {
      s->changes.erase(d);
      lock_.erase(d);
      rules_.drop(d);
    }
  }
  return ok(json{{"message", "OK"}});
}

// Serves three listings: one kind, objects of mixed types when k is null, and the rules of a layer
// when container is "rulebase". It collects what the session sees, filters it and renders just the
// requested page; "total" counts the objects left after the filter.
Reply Management::listObjects(const Kind* k, Ctx& c, const std::string& container) {
  const json& b = c.body;
  long long limit = 50, offset = 0;
  if (auto it = b.find("limit"); it != b.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 500)
      return badValue("limit", *it);
    limit = it->get<long long>();
  }
  if (auto it = b.find("offset"); it != b.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 0) return badValue("offset", *it);
    offset = it->get<long long>();
  }
  std::string level = "standard";
  if (auto it = b.find("details-level"); it != b.end()) {
    if (*it != "uid" && *it != "standard" && *it != "full") return badValue("details-level", *it);
    level = *it;
  }
  std::vector<const json*> all;
  if (container == "rulebase") {
    auto l = b.find("name") != b.end() ? b.find("name") : b.find("uid");
    if (l == b.end())
      return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [name] or [uid]");
    Field lf{"layer", FT::Ref};
    lf.refTypes = {"access-layer"};
    std::string layer;
    if (auto e = resolve(c.s, lf, *l, &layer, false)) return *e;
    // Rules come in rulebase order, not creation order. rules_ is shared by the sessions, so
    // view() leaves out rules another session has not published and those deleted in this one.
    for (auto& u : rules_.layer(layer))
      if (const json* r = view(c.s, u)) all.push_back(r);
    // A rulebase answers full rules even when "standard" is asked for or no level is given.
    if (level == "standard") level = "full";
  } else {
    std::string type = k ? k->type : text(b, "type", "");
    // Predefined objects stay out of an untyped show-objects, but appear when the kind or "type"
    // is named.
    for (const json* o : visible(c.s, type))
      if (k || !o->value("_predefined", false) || b.contains("type")) all.push_back(o);
  }
  if (auto f = b.find("filter"); container != "rulebase" && f != b.end() && !f->is_null()) {
    if (!f->is_string()) return badValue("filter", *f);
    const std::string needle = lower(f->get<std::string>());
    // The server's search text: found in the name or another text field
    // (an address, the comments), whatever the letter case.
    auto matches = [&](const json& o) {
      for (auto& [key, v] : o.items())
        if (key[0] != '_' && key != "uid" && key != "type" && v.is_string() &&
            lower(v.get<std::string>()).find(needle) != std::string::npos)
          return true;
      return false;
    };
    all.erase(std::remove_if(all.begin(), all.end(), [&](const json* o) { return !matches(*o); }), all.end());
  }
  json objs = json::array();
  long long total = static_cast<long long>(all.size());
  // The groups of a page's objects, found once for the page rather than by
  // a walk over every group for each object.
  std::optional<Memberships> groupsOf;
  if (k && !k->groupType.empty() && level == "full" && offset < total)
    groupsOf = memberships(c.s, k->groupType);
  // With 120 objects, limit 50 and offset 100 the page holds 20, reported as from 101 to 120. An
  // offset past the end gives an empty page with "total" but without "from" and "to".
  for (long long i = offset; i < total && i < offset + limit; ++i)
    objs.push_back(render(c.s, *all[i], level, groupsOf ? &*groupsOf : nullptr));
  const long long shown = static_cast<long long>(objs.size());
  json r = json::object();
  r[container] = std::move(objs);  // a page of full objects: moved, never copied
  r["total"] = total;
  if (shown > 0) {
    r["from"] = offset + 1;
    r["to"] = offset + shown;
  }
  return ok(std::move(r));
}

Reply Management::showObjectByUid(Ctx& c) {
  auto u = c.body.find("uid");
  if (u == c.body.end())
    return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [uid]");
  if (!u->is_string()) return badValue("uid", *u);
  const json* o = view(c.s, u->get<std::string>());
  if (!o) return notFound(u->get<std::string>());
  std::string level = text(c.body, "details-level", "standard");
  return ok(json{{"object", render(c.s, *o, level == "uid" ? "uid" : "full")}});
}

// ---------------------------------------------------------------- tasks

std::string Management::newTask(Session* s, const std::string& name, const std::string& description,
                                json extra) {
  // A task is a record with a start time and a duration; no work runs in the background. Its
  // outcome is fixed here, from the queue of setNextTaskStatus() or else "succeeded", so callers
  // can read finalStatus at once and do or leave out the work. showTask() reveals that outcome
  // once the time has passed.
  Task t;
  t.id = newUid();
  t.name = name;
  t.sessionUid = s ? s->uid : "";
  t.start = Clock::now();
  t.ms = st_.taskMs;
  t.finalStatus = "succeeded";
  if (!nextTaskStatus_.empty()) {
    t.finalStatus = nextTaskStatus_.front().first;
    t.details = nextTaskStatus_.front().second;
    nextTaskStatus_.erase(nextTaskStatus_.begin());
  }
  t.description = description;
  t.extra = std::move(extra);
  std::string id = t.id;
  tasks_[id] = std::move(t);
  return id;
}

// Answers in one of two shapes, by the tasksReply setting: a "tasks" list with an entry per id, or
// a single "task-id". The ids must not be empty, and the single form reports the first.
Reply Management::taskReply(const std::vector<std::string>& ids, bool allowTasksForm) {
  if (allowTasksForm && st_.tasksReply) {
    json tasks = json::array();
    for (auto& id : ids)
      tasks.push_back({{"task-id", id}, {"task-name", tasks_[id].name}, {"status", "in progress"}});
    return ok(json{{"tasks", tasks}});
  }
  return ok(json{{"task-id", ids.front()}});
}

Reply Management::showTask(Ctx& c) {
  auto it = c.body.find("task-id");
  if (it == c.body.end())
    return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [task-id]");
  // One id and a list of ids are treated alike. An unknown id refuses the whole request, even if
  // the others exist.
  json ids = it->is_array() ? *it : json::array({*it});
  bool full = text(c.body, "details-level", "standard") == "full";
  json out = json::array();
  auto now = Clock::now();
  for (const auto& id : ids) {
    if (!id.is_string()) return badValue("task-id", id);
    auto t = tasks_.find(id.get<std::string>());
    if (t == tasks_.end()) return notFound(id.get<std::string>());
    const Task& task = t->second;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - task.start).count();
    // Progress is worked out from the clock at each request: a 2000 ms task reads 25 percent after
    // 500 ms and is done at 2000. A task of 0 ms is done the first time it is asked for.
    bool done = elapsed >= task.ms;
    std::string status = done ? task.finalStatus : "in progress";
    json tj = {
        {"task-id", task.id},
        {"task-name", task.name},
        {"status", status},
        {"progress-percentage", done ? 100 : (task.ms > 0 ? static_cast<int>(elapsed * 100 / task.ms) : 0)},
        {"suppressed", false}};
    // Details need both a "full" request and a task created with details switched on, as tasks are
    // unless the queued outcome says otherwise.
    if (full && task.details) {
      json d = {{"uid", task.id},
                {"request-status", status},
                {"request-status-description", done ? task.description : "In progress"}};
      if (task.extra.is_object())
        for (auto& [k, v] : task.extra.items()) d[k] = v;
      tj["task-details"] = json::array({d});
    }
    out.push_back(tj);
  }
  return ok(json{{"tasks", out}});
}

Reply Management::publish(Ctx& c) {
  // The caller's own session is published unless "uid" names another open one. From here on the
  // target's changes and read-only state count, not the caller's.
  Session* target = c.s;
  if (auto u = c.body.find("uid"); u != c.body.end()) {
    if (!u->is_string()) return badValue("uid", *u);
    auto it = sessions_.find(u->get<std::string>());
    if (it == sessions_.end()) return notFound(u->get<std::string>());
    target = it->second.get();
  }
  for (auto& [k, v] : c.body.items())
    if (k != "uid") return unrecognized(k);
  if (target->readOnly) return fail(403, "generic_err_permission_denied", "The session is read-only");
  // Objects accepted with ignore-errors carry "_errors" and stop the whole publication here,
  // before a task is made or a change applied. The message quotes the first error of each such
  // object.
  json invalid = json::array();
  for (auto& [uid, v] : target->changes)
    if (!v.is_null() && v.contains("_errors"))
      invalid.push_back({{"message", "Object [" + v.value("name", uid) + "] has validation errors: " +
                                         v["_errors"][0]["message"].get<std::string>()}});
  if (!invalid.empty()) return validationFailed(invalid);
  // Counted now, because the changes are cleared before the reply is built.
  size_t n = target->changes.size();
  std::string id = newTask(target, "Publish operation", "Publish completed successfully",
                           json{{"publishResponse", {{"numberOfPublishedChanges", n}, {"mode", "async"}}},
                                {"revision", newUid()}});
  Task& t = tasks_[id];
  // A failed outcome keeps the changes and locks, so the session can try again. Otherwise the
  // changes are visible to others as soon as this command returns, even while show-task still
  // reports "in progress".
  if (t.finalStatus == "failed") {
    t.description = "Publish failed: the session's changes stay unpublished";
  } else {
    for (auto& [uid, v] : target->changes) {
      // A null is a staged deletion: here the object leaves pub_ and its rule, if it was one,
      // leaves the rulebase. Other changes replace the published version whole.
      if (v.is_null()) {
        pub_.erase(uid);
        rules_.drop(uid);
      } else {
        pub_[uid] = v;
      }
      lock_.erase(uid);
    }
    target->changes.clear();
    if (t.finalStatus != "succeeded") t.description = "Publish completed with warnings";
  }
  return taskReply({id}, true);
}

Reply Management::discard(Ctx& c) {
  Session* s = c.s;
  size_t n = s->changes.size();
  // Published objects show their old version again once the changes are gone. Rules that were
  // never published lose their place in the rulebase, as no object is left for them.
  for (auto& [u, v] : s->changes) {
    lock_.erase(u);
    if (!pub_.count(u)) rules_.drop(u);
  }
  s->changes.clear();
  return ok(json{{"message", "OK"}, {"number-of-discarded-changes", n}});
}

Reply Management::showSession(Ctx& c) {
  Session* target = c.s;
  if (auto u = c.body.find("uid"); u != c.body.end()) {
    if (!u->is_string()) return badValue("uid", *u);
    // Expired sessions are swept at most once a second, so one may still be in the map here; the
    // idle time is checked again and such a session reported as not found. Looking at a session
    // does not renew its idle time.
    auto it = sessions_.find(u->get<std::string>());
    if (it == sessions_.end() ||
        Clock::now() - it->second->lastUsed > std::chrono::seconds(it->second->timeoutS))
      return notFound(u->get<std::string>());
    target = it->second.get();
  }
  return ok(
      json{{"uid", target->uid},
           {"type", "session"},
           {"name", target->name.empty() ? target->user : target->name},
           {"description", target->description},
           {"comments", target->comments},
           {"user-name", target->user},
           {"state", "open"},
           {"read-only", target->readOnly},
           {"changes", target->changes.size()},
           {"session-timeout", target->timeoutS},
           {"last-login-time", timeStamp(target->loginTime)},
           {"expired-session", false},
           {"domain", st_.domain.empty()
                          ? domainObject()
                          : json{{"uid", kDomainUid}, {"name", st_.domain}, {"domain-type", "domain"}}}});
}

Reply Management::installPolicy(Ctx& c) {
  static const std::set<std::string> known = {"policy-package",
                                              "targets",
                                              "access",
                                              "desktop-security",
                                              "qos",
                                              "threat-prevention",
                                              "install-on-all-cluster-members-or-fail",
                                              "prepare-only",
                                              "revision"};
  const json& b = c.body;
  for (auto& [k, v] : b.items()) {
    if (!known.count(k)) return unrecognized(k);
    // The keys apart from these three are switches and must be boolean.
    if (k != "policy-package" && k != "targets" && k != "revision" && !v.is_boolean()) return badValue(k, v);
  }
  auto p = b.find("policy-package");
  auto t = b.find("targets");
  if (p == b.end() || t == b.end())
    return fail(400, "generic_err_missing_required_parameters",
                "Missing parameter: [policy-package] or [targets]");
  Field pf{"policy-package", FT::Ref};
  pf.refTypes = {"package"};
  std::string pkg;
  if (auto e = resolve(c.s, pf, *p, &pkg, false)) return *e;
  Field tf{"targets", FT::Ref};
  tf.refTypes = {"simple-gateway"};
  // One target or a list is accepted. They must all resolve to gateways before the first task is
  // made, so a wrong name leaves no task behind.
  json targets = t->is_array() ? *t : json::array({*t});
  if (targets.empty()) return badValue("targets", *t);
  std::vector<std::string> names;
  for (const auto& tv : targets) {
    std::string gw;
    if (auto e = resolve(c.s, tf, tv, &gw, false)) return *e;
    names.push_back((*view(c.s, gw))["name"]);
  }
  if (auto r = b.find("revision"); r != b.end() && !r->is_string()) return badValue("revision", *r);
  const std::string pkgName = (*view(c.s, pkg))["name"];
  std::vector<std::string> ids;
  // In the tasks form each gateway gets its own task, named after it: two targets give "Installing
  // policy P on gw1" and "Installing policy P on gw2". Otherwise one task stands for them all.
  size_t count = st_.tasksReply ? names.size() : 1;
  for (size_t i = 0; i < count; ++i) {
    std::string on = st_.tasksReply ? names[i] : "";
    std::string id = newTask(c.s, "Installing policy " + pkgName + (on.empty() ? "" : " on " + on),
                             "Policy installation completed", json{{"policy-package", pkgName}});
    Task& task = tasks_[id];
    if (task.finalStatus == "failed")
      task.description = "Policy installation failed on " + names.front();
    else if (task.finalStatus == "partially succeeded")
      task.description = "Policy installation partially succeeded";
    ids.push_back(id);
  }
  return taskReply(ids, true);
}

Reply Management::runIpsUpdate(Ctx& c) {
  for (auto& [k, v] : c.body.items()) {
    if (k != "package-path") return unrecognized(k);
    if (!v.is_string()) return badValue(k, v);
  }
  // The update is just a task; the path is repeated in its details and not opened.
  std::string id = newTask(c.s, "IPS update", "IPS update completed",
                           json{{"package-path", text(c.body, "package-path", "")}});
  Task& t = tasks_[id];
  if (t.finalStatus == "failed") t.description = "IPS update failed";
  return taskReply({id}, true);
}

// ---------------------------------------------------------------- dispatch

Reply Management::handle(const std::string& command, const json& body, const std::string* sid) {
  // Held for the whole command, so commands on this store run one after another and the pointers
  // that view() returns cannot be changed by another thread meanwhile.
  std::lock_guard<std::mutex> g(mu_);
  // Expired sessions give up their changes and locks even if nobody asks for them again.
  if (auto now = Clock::now(); now - lastSweep_ > std::chrono::seconds(1)) {
    // The sweep runs at most once a second, triggered by whatever command comes in. Without it,
    // the locks of a client that went away would block others for as long as it stayed silent.
    lastSweep_ = now;
    std::vector<std::string> expired;
    for (auto& [u, sess] : sessions_)
      if (now - sess->lastUsed > std::chrono::seconds(sess->timeoutS)) expired.push_back(u);
    for (auto& u : expired) endSession(u);
  }
  // Login must come before the session check, since it is the one command that has no session yet.
  if (command == "login") return login(body);
  if (!sid) return fail(400, "generic_err_wrong_session_id", "Missing header: [X-zlvr-sid]");
  Session* s = sessionFor(sid);
  if (!s)
    return fail(403, "generic_err_wrong_session_id",
                "Wrong session id. Session may be expired. Please check session id and resend the request.");
  Ctx c{s, body};
  return dispatch(command, c);
}

Reply Management::dispatch(const std::string& command, Ctx& c) {
  if (command == "logout") {
    // The session is destroyed by this call, so c.s must not be used after it.
    endSession(c.s->uid);
    return ok(json{{"message", "OK"}});
  }
  if (command == "keepalive") return ok(json{{"message", "OK"}});
  if (command == "show-session") return showSession(c);
  if (command == "publish") return publish(c);
  if (command == "discard") return discard(c);
  if (command == "show-task") return showTask(c);
  if (command == "install-policy") return installPolicy(c);
  if (command == "run-ips-update") return runIpsUpdate(c);
  if (command == "show-object") return showObjectByUid(c);
  if (command == "show-objects") return listObjects(nullptr, c, "objects");
  if (command == "show-access-rulebase") return listObjects(nullptr, c, "rulebase");
  // Commands with fixed names are matched above. The rest are split at the first dash, so
  // "add-access-rule" gives verb "add" and word "access-rule", and the word is looked up among the
  // kinds.
  auto dash = command.find('-');
  if (dash != std::string::npos) {
    const std::string verb = command.substr(0, dash), word = command.substr(dash + 1);
    // A plural lists the kind, the singular falls through to the single object. Rules are excluded
    // because their listing needs a layer and goes through show-access-rulebase.
    if (verb == "show")
      if (const Kind* k = kindByPlural(word); k && k->type != "access-rule")
        return listObjects(k, c, "objects");
    if (const Kind* k = kindByWord(word)) {
      if (verb == "add" || verb == "set") {
        // The journal exists for add and set alone. The command runs while the argument is
        // evaluated, and undoneIfRefused() then keeps or reverts what it staged.
        journal_.emplace();
        return undoneIfRefused(c.s, verb == "add" ? addObject(*k, c) : setObject(*k, c));
      }
      if (verb == "show") return showObject(*k, c);
      if (verb == "delete") return deleteObject(*k, c);
    }
  }
  return fail(404, "generic_err_command_not_found", "Unknown API command [" + command + "]");
}

// Shows the published objects, leaving out predefined ones, and beside them the unpublished
// changes of each session, rendered as that session sees them. A staged deletion appears as null.
json Management::dump() {
  std::lock_guard<std::mutex> g(mu_);
  json published = json::array();
  for (const json* o : visible(nullptr, ""))
    if (!o->value("_predefined", false)) published.push_back(render(nullptr, *o, "full"));
  json sessions = json::array();
  for (auto& [uid, s] : sessions_) {
    json changes = json::object();
    for (auto& [u, v] : s->changes) changes[u] = v.is_null() ? json(nullptr) : render(s.get(), v, "full");
    sessions.push_back({{"uid", uid}, {"user", s->user}, {"read-only", s->readOnly}, {"changes", changes}});
  }
  return json{{"published", published}, {"sessions", sessions}, {"tasks", tasks_.size()}};
}

// Says whether the id is known, not whether the session is still within its timeout; handle()
// decides that. It takes mu_, which is not recursive, so it must not be called from code that
// already holds it.
bool Management::hasSession(const std::string& sid) {
  std::lock_guard<std::mutex> g(mu_);
  return sidToUid_.count(sid) != 0;
}

// At least one store is made in either case, which is why the other methods may use front()
// without a check. Without names it is a single store with an empty name. With names, the stores
// differ in their domain setting alone and share no objects, sessions or locks.
Domains::Domains(const Settings& s, const std::vector<std::string>& names) {
  if (names.empty()) {
    all_.emplace_back("", std::make_unique<Management>(s));
    return;
  }
  for (const auto& name : names) {
    Settings own = s;
    own.domain = name;
    all_.emplace_back(name, std::make_unique<Management>(own));
  }
}

Management* Domains::find(const std::string& name) {
  if (name.empty()) return all_.front().second.get();
  for (auto& [n, m] : all_)
    if (n == name) return m.get();
  return nullptr;
}

Reply Domains::handle(const std::string& command, const json& body, const std::string* sid) {
  if (command == "login") {
    const bool named = !all_.front().first.empty();
    auto d = body.is_object() ? body.find("domain") : body.end();
    // With unnamed domains the value of "domain" plays no part here and the single store gets the
    // login. With named ones, a login that gives no usable domain name goes to the first.
    if (!named || d == body.end() || !d->is_string() || d->get<std::string>().empty())
      return all_.front().second->handle(command, body, sid);
    Management* m = find(d->get<std::string>());
    if (!m)
      return fail(
          400, "err_login_failed",
          "Login failed: domain [" + shownText(d->get<std::string>()) + "] does not exist on this server.");
    return m->handle(command, body, sid);
  }
  if (sid) {
    // A session id belongs to the store that issued it, so the stores are asked in turn. If the
    // session ends between the question and the call, handle() answers with its own session error.
    // An unknown or absent id falls to the first store for the same reason.
    for (auto& [n, m] : all_)
      if (m->hasSession(*sid)) return m->handle(command, body, sid);
  }
  return all_.front().second->handle(command, body, sid);
}

void Domains::setPort(int port) {
  for (auto& [n, m] : all_) m->setPort(port);
}

json Domains::dump() {
  // The first store's dump stays at the top level, so a reader that knows nothing of domains finds
  // the usual keys. Named domains are added under "domains", the first one included again. The
  // stores are locked one by one, so the whole is not a single moment's picture.
  json out = all_.front().second->dump();
  if (all_.front().first.empty()) return out;
  json each = json::object();
  for (auto& [n, m] : all_) each[n] = m->dump();
  out["domains"] = each;
  return out;
}

void Domains::dropSessions() {
  for (auto& [n, m] : all_) m->dropSessions();
}

void Domains::reset() {
  for (auto& [n, m] : all_) m->reset();
}

}  // namespace zsim
