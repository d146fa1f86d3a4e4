/*
 * Answers the commands of a simulated appliance from state held in memory. A command enters
 * through handle, which takes the mutex, lets login through without a session, and for anything
 * else checks and renews the session before it dispatches by command name. login, setInterface,
 * renderInterface and seed take no lock themselves and rely on their caller. Interfaces are stored
 * as typed JSON and turned into the text form of the replies only when rendered. dump,
 * shapeInterface, dropSessions and reset work on the same state under the same mutex but need no
 * session.
 */
#include "appliance.h"

#include "util.h"

#include <openssl/crypto.h>

#include <cctype>
#include <set>
#include <stdexcept>

namespace zsim {

namespace {

Reply badValue(const std::string& key, const json& v) {
  return invalidParam("Invalid value [" + shownValue(v) + "] for parameter [" + shownText(key) + "]");
}

// Accepts 1 to 253 letters, digits, hyphens and dots: "gw-1.lab" passes, "-gw" and "gw_1" do not.
// The cast matters because isalnum is undefined for a negative char.
bool validHostname(const std::string& h) {
  if (h.empty() || h.size() > 253 || h.front() == '-' || h.back() == '-' || h.front() == '.') return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

// seed runs without the mutex here, since no other thread can hold the object before its
// constructor ends.
Appliance::Appliance(Settings s) : st_(std::move(s)) { seed(); }

// Puts host name, files and interfaces into their starting state. It clears the maps first because
// reset runs it again on used ones, and it leaves sessions and settings alone.
void Appliance::seed() {
  hostname_ = "orvo-gw";
  files_.clear();
  interfaces_.clear();
  // The map key and the stored "name" are the same text, and lookups go by the key. Numbers and
  // flags are stored with their JSON types, which renderInterface relies on to choose the form of
  // the answer.
  auto iface = [&](const std::string& name, const std::string& mac, const std::string& v4, int len4,
                   bool enabled) {
    interfaces_[name] = json{{"name", name},
                             {"auto-negotiation", true},
                             {"comments", ""},
                             {"duplex", "full"},
                             {"enabled", enabled},
                             {"ipv4-address", v4},
                             {"ipv4-mask-length", len4},
                             {"ipv6-address", ""},
                             {"ipv6-mask-length", 0},
                             {"ipv6-autoconfig", false},
                             {"mac-addr", mac},
                             {"monitor-mode", false},
                             {"mtu", 1500},
                             {"rx-ringsize", 256},
                             {"speed", "1000M"},
                             {"tx-ringsize", 1024}};
  };
  iface("eth0", "00:1c:7f:00:00:01", "192.0.2.10", 24, true);
  iface("eth1", "00:1c:7f:00:00:02", "", 0, false);
  iface("eth2", "00:1c:7f:00:00:03", "", 0, false);
}

// Host name, files and interfaces stay as they are. A client that goes on with its old sid gets
// the 403 of handle and has to log in again.
void Appliance::dropSessions() {
  std::lock_guard<std::mutex> g(mu_);
  sessions_.clear();
}

// Sessions and state go under one lock, so no command can run between the two. The settings
// survive, including a port given through setPort.
void Appliance::reset() {
  std::lock_guard<std::mutex> g(mu_);
  sessions_.clear();
  seed();
}

// The appliance answers every value as text but for the flags it keeps as
// bools ("enabled", "monitor-mode", "auto-negotiation").
json Appliance::renderInterface(const json& i) const {
  // Builds a new object and leaves the stored one typed: an mtu of 1500 is answered as "1500", and
  // "ipv6-autoconfig" as "false". Values of other types, which shapeInterface can store, are
  // passed on unchanged.
  json r = json::object();
  for (auto& [k, v] : i.items()) {
    if (v.is_number_integer())
      r[k] = std::to_string(v.get<long long>());
    else if (k == "ipv6-autoconfig" && v.is_boolean())
      r[k] = v.get<bool>() ? "true" : "false";
    else
      r[k] = v;
  }
  return r;
}

// Unknown parameter names are refused before missing ones are looked for, so a misspelt "pasword"
// is reported by its name. The caller holds the mutex.
Reply Appliance::login(const json& body) {
  static const std::set<std::string> known = {"user", "password", "domain", "session-timeout"};
  for (auto& [k, v] : body.items())
    if (!known.count(k))
      return fail(400, "generic_err_invalid_parameter_name", "Unrecognized parameter [" + k + "]");
  auto u = body.find("user"), p = body.find("password");
  if (u == body.end() || p == body.end() || !u->is_string() || !p->is_string())
    return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [user] or [password]");
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  const std::string pass = p->get<std::string>();
  bool good = *u == st_.user && pass.size() == st_.password.size() &&
              CRYPTO_memcmp(pass.data(), st_.password.data(), pass.size()) == 0;
  if (!good) return fail(400, "err_login_failed", "Authentication to server failed.");
  // A login adds a session and leaves earlier ones open, so several clients can work side by side.
  // The lifetime comes from the settings, and the reply reports that same number.
  std::string sid = randomHex(24);
  sessions_[sid] = Session{st_.idleTimeoutS, Clock::now()};
  return ok(json{{"sid", sid},
                 {"session-timeout", st_.idleTimeoutS},
                 {"api-server-version", st_.apiVersion},
                 {"url", "https://" + st_.host + ":" + std::to_string(st_.port) + "/orvo_api"}});
}

// Changes are gathered in a copy, which replaces the stored interface only after the last check. A
// request refused halfway, say for a bad mtu after a good comment, therefore changes nothing.
Reply Appliance::setInterface(const json& b) {
  auto n = b.find("name");
  if (n == b.end()) return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [name]");
  if (!n->is_string()) return badValue("name", *n);
  auto it = interfaces_.find(n->get<std::string>());
  if (it == interfaces_.end()) return notFound(n->get<std::string>());
  json next = it->second;
  // These three tables decide which parameters can be set and with what type; a key in none of
  // them is refused. An interface key added to seed must be listed here as well before a client
  // can set it.
  static const std::set<std::string> strings = {"comments",     "duplex",   "ipv4-address",
                                                "ipv6-address", "mac-addr", "speed"};
  static const std::set<std::string> bools = {"auto-negotiation", "enabled", "monitor-mode",
                                              "ipv6-autoconfig"};
  // Both bounds are inclusive: an mtu of 68 or 9216 passes, 67 and 9217 do not.
  static const std::map<std::string, std::pair<long long, long long>> ints = {{"mtu", {68, 9216}},
                                                                              {"ipv4-mask-length", {0, 32}},
                                                                              {"ipv6-mask-length", {0, 128}},
                                                                              {"rx-ringsize", {0, 4096}},
                                                                              {"tx-ringsize", {0, 4096}}};
  for (auto& [k, v] : b.items()) {
    if (k == "name") continue;
    if (strings.count(k)) {
      if (!v.is_string()) return badValue(k, v);
      // Only the duplex ignores case: "Full" is stored as "full" and then compared with the
      // allowed values after the loop.
      std::string t = v;
      if (k == "duplex")
        for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      next[k] = t;
    } else if (bools.count(k)) {
      // Accepts a JSON boolean or one of four texts, but stores a boolean in each case, so that
      // the type of the answer does not depend on how the client wrote the value.
      if (v.is_boolean())
        next[k] = v;
      else if (v == "true" || v == "on")
        next[k] = true;
      else if (v == "false" || v == "off")
        next[k] = false;
      else
        return badValue(k, v);
    } else if (auto r = ints.find(k); r != ints.end()) {
      long long x;
      if (v.is_number_integer())
        x = v.get<long long>();
      else if (v.is_string()) {
        // Numbers may come as text, the form in which renderInterface answers them. stoll stops at
        // the first character that is no digit, so the length check is what refuses "1500x"; empty
        // or overflowing text throws and ends in the same reply.
        try {
          size_t used = 0;
          x = std::stoll(v.get<std::string>(), &used);
          if (used != v.get<std::string>().size()) return badValue(k, v);
        } catch (...) {
          return badValue(k, v);
        }
      } else
        return badValue(k, v);
      if (x < r->second.first || x > r->second.second) return badValue(k, v);
      next[k] = x;
    } else {
      return fail(400, "generic_err_invalid_parameter_name", "Unrecognized parameter [" + k + "]");
    }
  }
  static const std::set<std::string> duplexes = {"full", "half"};
  // Looked at only when the request sent a duplex. The loop has by then made sure that it is text,
  // so the get cannot throw.
  if (b.contains("duplex") && !duplexes.count(next["duplex"].get<std::string>()))
    return badValue("duplex", next["duplex"]);
  // An address is set together with its mask length.
  for (const auto& [address, length] :
       {std::pair{"ipv4-address", "ipv4-mask-length"}, std::pair{"ipv6-address", "ipv6-mask-length"}}) {
    // Only the presence of the two is compared: "ipv4-address" alone is answered with "Missing
    // parameter: [ipv4-mask-length]", and a length alone names the address.
    if (b.contains(address) != b.contains(length))
      return fail(400, "generic_err_missing_required_parameters",
                  std::string("Missing parameter: [") + (b.contains(address) ? length : address) + "]");
  }
  it->second = next;
  return ok(renderInterface(next));
}

// The lock is held for the whole command, so commands run one after another and each sees the
// finished result of the one before. A null sid means that the request had no session header.
Reply Appliance::handle(const std::string& command, const json& body, const std::string* sid) {
  std::lock_guard<std::mutex> g(mu_);
  if (command == "login") return login(body);
  if (!sid) return fail(400, "generic_err_wrong_session_id", "Missing header: [X-zlvr-sid]");
  auto s = sessions_.find(*sid);
  // An expired session is removed only when it is used again; there is no timer. With a timeout of
  // 600 seconds, a session idle for 601 is erased here and answered like an unknown one.
  if (s == sessions_.end() || Clock::now() - s->second.lastUsed > std::chrono::seconds(s->second.timeoutS)) {
    if (s != sessions_.end()) sessions_.erase(s);
    return fail(403, "generic_err_wrong_session_id",
                "Wrong session id. Session may be expired. Please check session id and resend the request.");
  }
  // Renewed before the command is looked at, so a command that then fails still keeps the session
  // alive.
  s->second.lastUsed = Clock::now();
  if (command == "logout") {
    // The erase makes s invalid, so nothing may use it after this line.
    sessions_.erase(s);
    return ok(json{{"message", "OK"}});
  }
  if (command == "show-hostname") {
    if (!body.empty())
      return fail(400, "generic_err_invalid_parameter_name",
                  "Unrecognized parameter [" + body.begin().key() + "]");
    return ok(json{{"name", hostname_}});
  }
  if (command == "set-hostname") {
    auto n = body.find("name");
    if (n == body.end())
      return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [name]");
    // A bad name is reported before an unknown parameter, and the host name is assigned only after
    // both checks.
    if (!n->is_string() || !validHostname(n->get<std::string>())) return badValue("name", *n);
    for (auto& [k, v] : body.items())
      if (k != "name")
        return fail(400, "generic_err_invalid_parameter_name", "Unrecognized parameter [" + k + "]");
    hostname_ = *n;
    return ok(json{{"name", hostname_}});
  }
  if (command == "put-file") {
    for (auto& [k, v] : body.items())
      if (k != "file-name" && k != "text-content" && k != "override")
        return fail(400, "generic_err_invalid_parameter_name", "Unrecognized parameter [" + k + "]");
    auto f = body.find("file-name");
    if (f == body.end() || !f->is_string() || f->get<std::string>().empty())
      return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [file-name]");
    auto t = body.find("text-content");
    if (t != body.end() && !t->is_string()) return badValue("text-content", *t);
    auto o = body.find("override");
    if (o != body.end() && !o->is_boolean()) return badValue("override", *o);
    const std::string name = *f;
    // A missing "override" counts as false: writing an existing file again then gives 409 and
    // keeps the old content.
    bool override = o != body.end() && o->get<bool>();
    if (files_.count(name) && !override)
      return fail(409, "err_file_exists", "File [" + name + "] already exists; set [override] to replace it");
    // Without "text-content" the file is created empty, or emptied if it is being replaced.
    files_[name] = t == body.end() ? "" : t->get<std::string>();
    return ok(json{{"file-name", name}, {"message", "OK"}});
  }
  if (command == "show-physical-interface") {
    for (auto& [k, v] : body.items())
      if (k != "name")
        return fail(400, "generic_err_invalid_parameter_name", "Unrecognized parameter [" + k + "]");
    auto n = body.find("name");
    if (n == body.end())
      return fail(400, "generic_err_missing_required_parameters", "Missing parameter: [name]");
    if (!n->is_string()) return badValue("name", *n);
    auto it = interfaces_.find(n->get<std::string>());
    if (it == interfaces_.end()) return notFound(n->get<std::string>());
    return ok(renderInterface(it->second));
  }
  // setInterface runs under the lock taken at the top. The mutex is not recursive, so locking it
  // again there would hang.
  if (command == "set-physical-interface") return setInterface(body);
  if (command == "show-physical-interfaces") {
    // The map is ordered by name, so the list has the same order in every reply. After seed that
    // is eth0, eth1, eth2, with "from" 1 and "to" 3.
    json a = json::array();
    for (auto& [k, v] : interfaces_) a.push_back(renderInterface(v));
    return ok(json{{"objects", a}, {"total", a.size()}, {"from", 1}, {"to", a.size()}});
  }
  // Reached only with a live session; without one, an unknown command gets the session error
  // instead.
  return fail(404, "generic_err_command_not_found", "Unknown API command [" + command + "]");
}

// Values are stored without the type and range checks of setInterface, so {"mtu": null} removes
// the key from later replies and {"mtu": "big"} is answered as it stands. "name" is refused so
// that it stays equal to the map key. reset brings the seeded shape back.
Reply Appliance::shapeInterface(const json& body) {
  std::lock_guard<std::mutex> g(mu_);
  auto n = body.find("name");
  auto values = body.find("values");
  if (n == body.end() || !n->is_string() || values == body.end() || !values->is_object())
    return invalidParam("Give [name] and an object of [values]");
  auto it = interfaces_.find(n->get<std::string>());
  if (it == interfaces_.end()) return notFound(n->get<std::string>());
  for (auto& [k, v] : values->items()) {
    if (k == "name") return invalidParam("[name] cannot be reshaped");
    if (v.is_null())
      it->second.erase(k);
    else
      it->second[k] = v;
  }
  return ok(renderInterface(it->second));
}

// Shows the interfaces as a client would see them, and the sessions only as a count. Expired
// sessions that were not used again are still in that count.
json Appliance::dump() {
  std::lock_guard<std::mutex> g(mu_);
  json ifs = json::object();
  for (auto& [k, v] : interfaces_) ifs[k] = renderInterface(v);
  return json{
      {"hostname", hostname_}, {"files", files_}, {"interfaces", ifs}, {"sessions", sessions_.size()}};
}

}  // namespace zsim
