// The simulator's behaviour as the provider depends on it, seen through the
// harness: sessions and publish visibility, set/remove semantics, not-found,
// paging, tasks, reply shapes, faults and malformed requests.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "sim_process.h"
#include "test_pki.h"

using nlohmann::json;
using simtest::SimOptions;
using simtest::SimProcess;

namespace {

// Shared starting options. Tests that need other settings change the returned copy before they
// build a SimProcess, because the options are handed over in the constructor.
SimOptions localOpts() {
  SimOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so simulators can run side by side. Code that needs
  // the real number asks sim.port() after the start.
  o.port = 0;
  // Tasks run for 50 ms here, well inside the two seconds or more that waitTask allows. Tests that
  // must catch a task still running raise this figure.
  o.taskMs = 50;
  return o;
}

// A second administrator session, driven by hand.
struct Admin {
  SimProcess& sim;
  std::string sid;
  explicit Admin(SimProcess& s) : sim(s) {
    std::string st;
    json r = json::parse(sim.post("/web_api/login", json{{"user", "admin"}, {"password", "secret"}}.dump(),
                                  {{"Content-Type", "application/json"}}, &st));
    // at() throws when the reply has no sid, so a refused login ends the test here instead of
    // letting later calls go out with an empty session id.
    sid = r.at("sid");
  }
  // Returns the parsed reply whatever the HTTP status, since refusals carry a JSON body with a
  // code too. Pass status when the test has to tell the two apart; a reply that is not JSON throws
  // from the parse.
  json call(const std::string& cmd, const json& body, std::string* status = nullptr) {
    std::string st;
    json r = json::parse(sim.post("/web_api/v1.6/" + cmd, body.dump(),
                                  {{"Content-Type", "application/json"}, {"X-zlvr-sid", sid}}, &st));
    if (status) *status = st;
    return r;
  }
};

// Reduces an array of object references to their names, in reply order. An element that is a bare
// uid string instead of an object makes at() throw, so the tests using this also check that
// references come back as objects.
std::vector<std::string> names(const json& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.at("name"));
  return out;
}

// Polls through the harness's own session, not the session that started the task, so it relies on
// tasks being visible across sessions. Any status other than "in progress" counts as the end,
// including failures, and the caller compares the returned text.
std::string waitTask(SimProcess& sim, const std::string& id) {
  // 200 rounds with a 10 ms pause give a task at least two seconds. After that the word "timeout"
  // is returned, which matches no status the tests expect and so shows up in the failed
  // comparison.
  for (int i = 0; i < 200; ++i) {
    json t = sim.call("show-task", {{"task-id", id}, {"details-level", "full"}});
    std::string s = t.at("tasks").at(0).at("status");
    if (s != "in progress") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "timeout";
}

}  // namespace

TEST(SimSession, ScriptedSessionIsLoggedWithHeadersAndBodies) {
  SimProcess sim(localOpts());
  std::string st;
  json login = json::parse(sim.post(
      "/web_api/login",
      json{{"user", "admin"}, {"password", "secret"}, {"continue-last-session", false}, {"read-only", false}}
          .dump(),
      {{"Content-Type", "application/json"}}, &st));
  ASSERT_EQ(st, "200 OK");
  EXPECT_EQ(login["api-server-version"], "1.6");
  ASSERT_TRUE(login["sid"].is_string());
  ASSERT_TRUE(login["uid"].is_string());
  const std::string sid = login["sid"];
  auto call = [&](const std::string& cmd, const json& body) {
    return json::parse(sim.post("/web_api/v1.6/" + cmd, body.dump(),
                                {{"Content-Type", "application/json"}, {"X-zlvr-sid", sid}}, &st));
  };
  json added = call("add-network", {{"name", "net1"}, {"subnet4", "10.1.0.0"}, {"mask-length4", 16}});
  ASSERT_EQ(st, "200 OK") << added;
  json shown = call("show-network", {{"uid", added["uid"]}});
  EXPECT_EQ(shown["subnet4"], "10.1.0.0");
  EXPECT_EQ(shown["mask-length4"], 16);
  json pub = call("publish", json::object());
  ASSERT_TRUE(pub["task-id"].is_string()) << pub;
  json task = call("show-task", {{"task-id", pub["task-id"]}, {"details-level", "full"}});
  ASSERT_EQ(task["tasks"].size(), 1u);
  EXPECT_TRUE(task["tasks"][0]["task-details"][0].contains("request-status"));
  EXPECT_EQ(call("show-session", {{"uid", login["uid"]}})["uid"], login["uid"]);
  EXPECT_EQ(call("logout", json::object()), json({{"message", "OK"}}));
  json after = call("show-session", {{"uid", login["uid"]}});
  EXPECT_NE(st, "200 OK");
  EXPECT_EQ(after["code"], "generic_err_wrong_session_id");

  auto log = sim.requests();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0]["command"], "login");
  EXPECT_FALSE(log[0]["headers"].contains("X-zlvr-sid"));
  EXPECT_EQ(log[0]["body"]["password"], "(redacted)");
  EXPECT_EQ(log[1]["path"], "/web_api/v1.6/add-network");
  EXPECT_EQ(log[1]["headers"]["X-zlvr-sid"], sid);
  EXPECT_EQ(log[1]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[1]["body"], json({{"name", "net1"}, {"subnet4", "10.1.0.0"}, {"mask-length4", 16}}));
  EXPECT_EQ(sim.requests("publish").size(), 1u);
  sim.clearRequests();
  EXPECT_TRUE(sim.requests().empty());
}

TEST(SimSession, WrongPasswordAndMissingOrUnknownSessionAreRefused) {
  SimProcess sim(localOpts());
  std::string st;
  json r = json::parse(sim.post("/web_api/login", json{{"user", "admin"}, {"password", "nope"}}.dump(),
                                {{"Content-Type", "application/json"}}, &st));
  EXPECT_NE(st, "200 OK");
  EXPECT_EQ(r["code"], "err_login_failed");
  EXPECT_TRUE(r["message"].is_string());
  // The first header list has no session id and the second has an invented one. Both must give the
  // same code, so a client needs only one check to know that it has to log in again.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Content-Type", "application/json"}},
           {{"Content-Type", "application/json"}, {"X-zlvr-sid", "made-up"}}}) {
    json j = json::parse(sim.post("/web_api/show-hosts", "{}", headers, &st));
    EXPECT_NE(st, "200 OK");
    EXPECT_EQ(j["code"], "generic_err_wrong_session_id");
  }
}

TEST(SimSession, IdleSessionExpiresAndDropSessionsForgetsAll) {
  SimOptions o = localOpts();
  // The idle limit is one second and the sleep below is 1.3 s, which leaves 300 ms of margin. The
  // successful show-hosts before it proves that the session was good until then.
  o.extraArgs = {"--idle-timeout-s", "1"};
  SimProcess sim(o);
  Admin a(sim);
  std::string st;
  a.call("show-hosts", json::object(), &st);
  EXPECT_EQ(st, "200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(a.call("show-hosts", json::object(), &st)["code"], "generic_err_wrong_session_id");

  // A read-only session reads but changes nothing.
  std::string st2;
  json ro = json::parse(sim.post("/web_api/login",
                                 json{{"user", "admin"}, {"password", "secret"}, {"read-only", true}}.dump(),
                                 {{"Content-Type", "application/json"}}, &st2));
  EXPECT_EQ(ro["read-only"], true);
  // The login's sid goes into the header, so the session is valid and the refusal is about its
  // rights: 403 with a permission code instead of the wrong-session code.
  json refused =
      json::parse(sim.post("/web_api/add-network", json{{"name", "n"}}.dump(),
                           {{"Content-Type", "application/json"}, {"X-zlvr-sid", ro["sid"]}}, &st2));
  EXPECT_EQ(st2.substr(0, 3), "403");
  EXPECT_EQ(refused["code"], "generic_err_permission_denied");

  // This session logs in just before the drop, so the one-second idle limit still set on this
  // simulator is not what ends it. Expiry and dropping answer with the same code, and only the
  // timing tells them apart.
  Admin b(sim);
  sim.admin("drop-sessions");
  EXPECT_EQ(b.call("show-hosts", json::object(), &st)["code"], "generic_err_wrong_session_id");
}

// Follows two sessions through one story, where each step starts from the state the previous one
// left. Moving or removing a step changes what the later ones see, above all who holds the lock on
// n1 and which comment is published.
TEST(SimPublish, ChangesArePrivateLockedAndPublishedByTask) {
  SimProcess sim(localOpts());
  // Both are separate logins of the same user, so the privacy and locks checked below belong to
  // the session and not to the user name.
  Admin a(sim), b(sim);
  std::string st;
  json net = a.call("add-network", {{"name", "n1"}, {"subnet4", "10.0.0.0"}, {"mask-length4", 24}}, &st);
  ASSERT_EQ(st, "200 OK");
  // Invisible to the other session, by uid, by name and in lists.
  EXPECT_EQ(b.call("show-network", {{"uid", net["uid"]}}, &st)["code"], "generic_err_object_not_found");
  EXPECT_EQ(st.substr(0, 3), "404");
  EXPECT_EQ(b.call("show-networks", json::object())["total"], 0);

  json pub = a.call("publish", json::object());
  // The other session may look only after the task has ended; the publish reply by itself carries
  // just the task id.
  EXPECT_EQ(waitTask(sim, pub["task-id"]), "succeeded");
  // Finding the same uid by name shows that publishing made the object itself visible and did not
  // create a copy with a new identity.
  EXPECT_EQ(b.call("show-network", {{"name", "n1"}}, &st)["uid"], net["uid"]);

  // A's unpublished change locks the object for B.
  a.call("set-network", {{"name", "n1"}, {"comments", "mine"}}, &st);
  ASSERT_EQ(st, "200 OK");
  json locked = b.call("set-network", {{"name", "n1"}, {"comments", "theirs"}}, &st);
  EXPECT_EQ(locked["code"], "generic_err_object_locked");
  EXPECT_NE(st, "200 OK");
  EXPECT_EQ(b.call("delete-network", {{"name", "n1"}})["code"], "generic_err_object_locked");
  // The refused writes left nothing behind, and B still reads the published, empty comment
  // although A's pending one is "mine".
  EXPECT_EQ(b.call("show-network", {{"name", "n1"}})["comments"], "");

  // Errors passed over with ignore-errors keep the session from publishing until mended.
  a.call("add-network", {{"name", "odd"}, {"color", "plaid"}, {"ignore-errors", true}}, &st);
  ASSERT_EQ(st, "200 OK");
  json refused = a.call("publish", json::object(), &st);
  EXPECT_EQ(st.substr(0, 3), "400");
  ASSERT_TRUE(refused["errors"].is_array()) << refused;
  // Mending the one bad field is enough; the object need not be deleted. This must come before the
  // next publish, or that would be refused at once and never reach the failing task tested below.
  a.call("set-network", {{"name", "odd"}, {"color", "red"}}, &st);
  ASSERT_EQ(st, "200 OK");

  // A failed publish keeps the changes (and the lock).
  sim.admin("next-task", {{"status", "failed"}});
  pub = a.call("publish", json::object());
  EXPECT_EQ(waitTask(sim, pub["task-id"]), "failed");
  EXPECT_EQ(b.call("show-network", {{"name", "n1"}})["comments"], "");
  // Nothing is set again before this second publish, so the comment "mine" that B reads afterwards
  // must have survived the failed one.
  pub = a.call("publish", json::object());
  EXPECT_EQ(waitTask(sim, pub["task-id"]), "succeeded");
  EXPECT_EQ(b.call("show-network", {{"name", "n1"}})["comments"], "mine");
  // The same call was refused with a lock error while A's change was pending. Success here shows
  // that a completed publish gives up the lock.
  b.call("set-network", {{"name", "n1"}, {"comments", "theirs"}}, &st);
  EXPECT_EQ(st, "200 OK");

  // Publishing another session by its uid.
  json bs = b.call("show-session", json::object());
  a.call("publish", {{"uid", bs["uid"]}}, &st);
  EXPECT_EQ(st, "200 OK");
  EXPECT_EQ(a.call("show-network", {{"name", "n1"}})["comments"], "theirs");
}

// "show-session" counts what a publish would make public: each object the
// session added, changed or deleted and has not published, once however
// often it was touched, and nothing a refused command or a read did.
TEST(SimPublish, SessionCountsExactlyItsUnpublishedAddsSetsAndDeletes) {
  SimProcess sim(localOpts());
  Admin a(sim), b(sim);
  std::string st;
  a.call("add-network", {{"name", "pub"}, {"subnet4", "10.1.0.0"}, {"mask-length4", 24}}, &st);
  a.call("add-group", {{"name", "g"}}, &st);
  ASSERT_EQ(waitTask(sim, a.call("publish", json::object())["task-id"]), "succeeded");
  struct Step {
    const char* what;
    const char* command;
    json body;
    bool refused;
    int changes;  // the session's count after the step
  };
  const Step steps[] = {
      {"a read", "show-network", {{"name", "pub"}}, false, 0},
      {"a listing", "show-networks", json::object(), false, 0},
      {"an add", "add-host", {{"name", "h1"}, {"ipv4-address", "10.1.0.5"}}, false, 1},
      {"a set of the session's own add", "set-host", {{"name", "h1"}, {"comments", "x"}}, false, 1},
      {"a set of a published object", "set-network", {{"name", "pub"}, {"comments", "x"}}, false, 2},
      {"a second set of it", "set-network", {{"name", "pub"}, {"color", "red"}}, false, 2},
      {"an add joining a published group, with a new tag",
       "add-host",
       {{"name", "h2"}, {"ipv4-address", "10.1.0.6"}, {"groups", {"g"}}, {"tags", {"t1"}}},
       false,
       5},
      {"a refused add (duplicate name)", "add-host", {{"name", "h1"}, {"ipv4-address", "10.1.0.7"}}, true, 5},
      {"a refused add whose tag was new and group unknown",
       "add-host",
       {{"name", "h3"}, {"ipv4-address", "10.1.0.8"}, {"tags", {"t-new"}}, {"groups", {"nope"}}},
       true,
       5},
      {"a refused set whose tag was new",
       "set-network",
       {{"name", "pub"}, {"tags", {"t-new2"}}, {"color", "plaid"}},
       true,
       5},
      {"a delete of the session's own add", "delete-host", {{"name", "h1"}}, false, 4},
      {"a refused delete (unknown)", "delete-host", {{"name", "nope"}}, true, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    json r = a.call(step.command, step.body, &st);
    EXPECT_EQ(st != "200 OK", step.refused) << r;
    EXPECT_EQ(a.call("show-session", json::object())["changes"], step.changes);
  }
  // Another session's count is its own; a publish empties the count, and a
  // delete of a published object is one change until published.
  EXPECT_EQ(b.call("show-session", json::object())["changes"], 0);
  json own = a.call("show-session", json::object());
  EXPECT_EQ(b.call("show-session", {{"uid", own["uid"]}})["changes"], 4);
  ASSERT_EQ(waitTask(sim, a.call("publish", json::object())["task-id"]), "succeeded");
  EXPECT_EQ(a.call("show-session", json::object())["changes"], 0);
  a.call("delete-host", {{"name", "h2"}}, &st);  // also leaves group g
  ASSERT_EQ(st, "200 OK");
  EXPECT_EQ(a.call("show-session", json::object())["changes"], 2);
  a.call("discard", json::object());
  EXPECT_EQ(a.call("show-session", json::object())["changes"], 0);
}

TEST(SimObjects, SetReplacesRemovesAddsAndRenames) {
  SimProcess sim(localOpts());
  Admin a(sim);
  std::string st;
  // The groups are made first because a host may only name groups that exist; an unknown one is
  // refused, as the end of this test shows.
  for (const char* g : {"ga", "gb", "gc"}) a.call("add-group", {{"name", g}}, &st);
  json h = a.call(
      "add-host",
      {{"name", "h1"}, {"ipv4-address", "10.0.0.1"}, {"groups", {"ga", "gb"}}, {"tags", {"t1", "t2"}}});
  // In these initialisers a list such as {"ga", "gb"} becomes a JSON array. nlohmann makes an
  // object only when every element is itself a pair that starts with a string, as in {{"remove",
  // {"gb"}}}.
  ASSERT_EQ(names(h["groups"]), (std::vector<std::string>{"ga", "gb"})) << h;
  // Membership was given on the host only, yet the group lists it. Both directions must stay in
  // step, whichever side was written.
  json ga = a.call("show-group", {{"name", "ga"}});
  ASSERT_EQ(names(ga["members"]), std::vector<std::string>{"h1"});

  // One set-host request and the full group and tag lists expected after it. The cases build on
  // each other, so their order matters.
  struct Case {
    const char* what;
    json set;
    std::vector<std::string> groups, tags;
  };
  // Groups go from ga, gb to gb, gc by replacement, to gc by removing gb, to ga, gc by adding ga,
  // and to none. Tags stay t1, t2 until t1 is removed and then t2, so cases that do not mention
  // tags also prove that absent fields are left alone.
  std::vector<Case> cases = {
      {"array replaces", {{"groups", {"gb", "gc"}}}, {"gb", "gc"}, {"t1", "t2"}},
      {"remove takes out",
       {{"groups", {{"remove", {"gb"}}}}, {"tags", {{"remove", {"t1"}}}}},
       {"gc"},
       {"t2"}},
      {"add puts in", {{"groups", {{"add", {"ga"}}}}}, {"ga", "gc"}, {"t2"}},
      {"remove all", {{"groups", {{"remove", {"ga", "gc"}}}}, {"tags", {{"remove", {"t2"}}}}}, {}, {}},
  };
  for (const auto& c : cases) {
    json body = c.set;
    body["name"] = "h1";
    json r = a.call("set-host", body, &st);
    ASSERT_EQ(st, "200 OK") << c.what << ": " << r;
    // Group order in the reply is not relied on, so the names are sorted before the comparison and
    // the expected lists are written in sorted order. Tags are compared as they come.
    auto sorted = names(r["groups"]);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.groups) << c.what;
    EXPECT_EQ(names(r["tags"]), c.tags) << c.what;
  }

  // Members given by uid come back as objects with names; rename keeps the uid.
  json gb = a.call("show-group", {{"name", "gb"}});
  // One request changes both the members and the name. It finds the group by its old name, while
  // the reply and later lookups use the new one.
  json grp = a.call("set-group", {{"name", "gc"}, {"members", {h["uid"]}}, {"new-name", "gz"}}, &st);
  ASSERT_EQ(st, "200 OK") << grp;
  EXPECT_EQ(grp["name"], "gz");
  EXPECT_EQ(names(grp["members"]), std::vector<std::string>{"h1"});
  EXPECT_EQ(grp["members"][0]["type"], "host");
  // The host was not written to, yet it reports the group under its new name, so references follow
  // the object and not the name it had when the link was made.
  EXPECT_EQ(a.call("show-host", {{"uid", h["uid"]}})["groups"][0]["name"], "gz");

  // Duplicate names and unknown references are refused.
  json dup = a.call("add-network", {{"name", "h1"}, {"subnet4", "10.9.0.0"}, {"mask-length4", 16}}, &st);
  EXPECT_EQ(st.substr(0, 3), "400");
  ASSERT_TRUE(dup["errors"].is_array()) << dup;
  EXPECT_NE(dup["errors"][0]["message"].get<std::string>().find("More than one object named"),
            std::string::npos);
  EXPECT_EQ(a.call("add-group", {{"name", "g9"}, {"members", {"nosuch"}}})["code"],
            "generic_err_object_not_found");
  EXPECT_EQ(a.call("set-host", {{"name", "h1"}, {"groups", {"nosuch"}}})["code"],
            "generic_err_object_not_found");

  // Deleting a member drops it from its groups.
  a.call("delete-host", {{"uid", h["uid"]}}, &st);
  EXPECT_EQ(st, "200 OK");
  EXPECT_TRUE(a.call("show-group", {{"name", "gz"}})["members"].empty());
}

TEST(SimObjects, NotFoundAndUnknownKeysAreRefused) {
  SimProcess sim(localOpts());
  // The status number and error code expected for one request that must be refused.
  struct Case {
    const char* cmd;
    json body;
    int status;
    const char* code;
  };
  // The last rows separate the kinds of bad input: a misspelt key (mask_length4), a known key with
  // a value of the wrong kind ("wide"), a value outside the accepted set ("plaid"), a rule lookup
  // without its layer, and a command that does not exist. Each has a code of its own that callers
  // can branch on.
  std::vector<Case> cases = {
      {"show-network",
       {{"uid", "00000000-1111-4222-8333-444444444444"}},
       404,
       "generic_err_object_not_found"},
      {"show-host", {{"name", "nobody"}}, 404, "generic_err_object_not_found"},
      {"delete-group", {{"name", "nobody"}}, 404, "generic_err_object_not_found"},
      {"set-service-tcp", {{"name", "nobody"}, {"port", "1"}}, 404, "generic_err_object_not_found"},
      {"show-object", {{"uid", "nope"}}, 404, "generic_err_object_not_found"},
      {"add-network", {{"name", "x"}, {"mask_length4", 24}}, 400, "generic_err_invalid_parameter_name"},
      {"add-network", {{"name", "x"}, {"mask-length4", "wide"}}, 400, "generic_err_invalid_parameter"},
      {"add-network", {{"name", "x"}, {"color", "plaid"}}, 400, "err_validation_failed"},
      {"show-access-rule", {{"name", "r"}}, 400, "generic_err_missing_required_parameters"},
      {"frobnicate", json::object(), 404, "generic_err_command_not_found"},
  };
  for (const auto& c : cases) {
    std::string st;
    json r = sim.call(c.cmd, c.body, &st);
    // The status text is a number followed by a phrase, so only its first three characters are
    // compared with the expected number.
    EXPECT_EQ(st.substr(0, 3), std::to_string(c.status)) << c.cmd << " " << c.body << ": " << r;
    EXPECT_EQ(r["code"], c.code) << c.cmd << " " << c.body;
    EXPECT_TRUE(r["message"].is_string()) << c.cmd;
  }
}

TEST(SimObjects, ShippedServicesAreReadOnlyTcpAndUdpServicesGroupsCanName) {
  SimProcess sim(localOpts());
  struct Case {
    const char* name;
    const char* word;
    const char* port;
  };
  // Port 53 is listed under both protocols, so looking up one of the two DNS names with its own
  // show command also checks that the object has the right type. Ports are text here, not numbers.
  const Case cases[] = {{"http", "service-tcp", "80"},    {"https", "service-tcp", "443"},
                        {"ssh", "service-tcp", "22"},     {"smtp", "service-tcp", "25"},
                        {"dns-tcp", "service-tcp", "53"}, {"dns-udp", "service-udp", "53"}};
  for (const auto& c : cases) {
    std::string st;
    json r = sim.call(std::string("show-") + c.word, {{"name", c.name}}, &st);
    EXPECT_EQ(st, "200 OK") << c.name << ": " << r;
    EXPECT_EQ(r["type"], c.word) << c.name;
    EXPECT_EQ(r["port"], c.port) << c.name;
    EXPECT_TRUE(r["groups"].is_array()) << c.name << ": answered like any service";
    // Sends a well-formed change, so the refusal is about the object being shipped and not about
    // the parameters.
    json refused = sim.call(std::string("set-") + c.word, {{"name", c.name}, {"port", "8080"}}, &st);
    EXPECT_EQ(refused["code"], "generic_err_command_not_allowed") << c.name;
  }
  json g = sim.call("add-service-group", {{"name", "web"}, {"members", {"http", "https", "dns-udp"}}});
  ASSERT_TRUE(g.contains("uid")) << g;
  // Unlike the host's groups, members are expected in the order they were sent.
  EXPECT_EQ(names(g["members"]), (std::vector<std::string>{"http", "https", "dns-udp"}));
  json http = sim.call("show-service-tcp", {{"name", "http"}});
  // Membership shows up on the shipped service even though it refuses set: the link is made by
  // writing the group, not the service.
  EXPECT_EQ(names(http["groups"]), std::vector<std::string>{"web"});
  // Shipped objects stay out of the dump of what administrators made.
  const json state = sim.admin("state");  // kept: the loop must not walk a destroyed temporary
  for (const auto& o : state["published"]) EXPECT_NE(o["name"], "http");
}

// Clients compare what they sent with what they read back, so this pins the exact shape of
// defaults: which fields appear unasked, which stay absent and which change type. The objects
// build up through the test, and the rule checks at the end need the package made earlier.
TEST(SimObjects, RepliesCarryServerDefaultsInReadBackShapes) {
  SimProcess sim(localOpts());
  std::string st;
  json host = sim.call("add-host", {{"name", "h"}, {"ipv4-address", "10.0.0.5"}});
  EXPECT_EQ(host["nat-settings"], json({{"auto-rule", false}}));
  EXPECT_EQ(host["color"], "black");
  EXPECT_EQ(host["comments"], "");
  EXPECT_EQ(host["groups"], json::array());
  EXPECT_EQ(host["tags"], json::array());
  EXPECT_EQ(host["interfaces"], json::array());
  // Absence is meaningful: with no server role set the whole block is missing, instead of being
  // present with false values.
  EXPECT_FALSE(host.contains("host-servers"));
  // Text forms of flags and numbers are taken as the values they spell.
  json hs = sim.call(
      "set-host",
      {{"name", "h"},
       {"nat-settings", {{"auto-rule", "true"}, {"method", "static"}}},
       {"host-servers", {{"web-server", true}, {"web-server-config", {{"listen-standard-port", "false"}}}}}});
  EXPECT_EQ(hs["nat-settings"], json({{"auto-rule", true}, {"method", "static"}}));
  EXPECT_EQ(hs["host-servers"]["web-server-config"]["listen-standard-port"], false);
  // This field was not sent. The server fills it in with a uid, which must resolve through
  // show-object so that a client following the reference does not hit a dead end.
  std::string protector = hs["host-servers"]["web-server-config"]["protected-by"];
  EXPECT_EQ(sim.call("show-object", {{"uid", protector}}, &st)["object"]["uid"], protector);
  EXPECT_EQ(st, "200 OK");
  // The all-default removal forms read back as no NAT and no server roles.
  hs = sim.call("set-host",
                {{"name", "h"},
                 {"nat-settings", {{"auto-rule", "false"}}},
                 {"host-servers", {{"dns-server", false}, {"mail-server", false}, {"web-server", false}}}});
  EXPECT_EQ(hs["nat-settings"], json({{"auto-rule", false}}));
  EXPECT_FALSE(hs.contains("host-servers")) << hs;
  json net =
      sim.call("add-network", {{"name", "m"}, {"subnet4", "10.8.0.0"}, {"subnet-mask", "255.255.0.0"}});
  EXPECT_EQ(net["mask-length4"], 16);
  EXPECT_EQ(net["broadcast"], "allow");

  json svc = sim.call(
      "add-service-tcp",
      {{"name", "s"}, {"port", "8080"}, {"aggressive-aging", {{"enable", "true"}, {"timeout", "300"}}}});
  // Only enable and timeout were sent, both as text. They come back typed, and the two defaults
  // are added next to them, with use-default-timeout still true although a timeout was given.
  EXPECT_EQ(
      svc["aggressive-aging"],
      json({{"default-timeout", 0}, {"enable", true}, {"timeout", 300}, {"use-default-timeout", true}}));
  EXPECT_EQ(svc["session-timeout"], 3600);
  EXPECT_EQ(sim.call("add-service-udp", {{"name", "u"}, {"port", "53"}})["accept-replies"], true);

  json pkg = sim.call("add-package", {{"name", "p"}});
  // This field has two shapes: the plain string "all" when no target is named, and an array of
  // objects otherwise. Removing the last target brings the string back, so readers must handle
  // both.
  EXPECT_EQ(pkg["installation-targets"], "all");
  pkg = sim.call("set-package", {{"name", "p"}, {"installation-targets", {"gw1", "gw2"}}});
  EXPECT_EQ(names(pkg["installation-targets"]), (std::vector<std::string>{"gw1", "gw2"}));
  pkg = sim.call("set-package", {{"name", "p"}, {"installation-targets", {{"remove", {"gw1", "gw2"}}}}});
  EXPECT_EQ(pkg["installation-targets"], "all");

  // No call here creates the layer "p Network"; it comes with the package named p. Adding the rule
  // before the package would leave it without a layer.
  json rule = sim.call("add-access-rule", {{"layer", "p Network"}, {"name", "r1"}, {"position", "top"}}, &st);
  ASSERT_EQ(st, "200 OK") << rule;
  // The columns not given in the request are filled with a reference to an object named Any, not
  // with an empty array.
  for (const char* k : {"source", "destination", "service", "time", "content", "vpn"})
    EXPECT_EQ(names(rule[k]), std::vector<std::string>{"Any"}) << k;
  EXPECT_EQ(names(rule["install-on"]), std::vector<std::string>{"Policy Targets"});
  EXPECT_EQ(rule["action"]["name"], "Drop");
  EXPECT_EQ(rule["track"]["type"]["name"], "None");
  EXPECT_EQ(rule["track"]["alert"], "none");
  EXPECT_EQ(rule["custom-fields"], json({{"field-1", ""}, {"field-2", ""}, {"field-3", ""}}));
  EXPECT_EQ(rule["action-settings"], json({{"enable-identity-captive-portal", false}}));
  EXPECT_FALSE(rule.contains("user-check"));
  sim.call("add-network", {{"name", "src"}, {"subnet4", "10.2.0.0"}, {"mask-length4", 16}});
  // The rule is addressed by uid, and its layer is still passed with it. A new source replaces Any
  // instead of standing next to it, and "true" for accounting becomes a boolean.
  rule = sim.call("set-access-rule", {{"uid", rule["uid"]},
                                      {"layer", "p Network"},
                                      {"source", {"src"}},
                                      {"action", "Accept"},
                                      {"track", {{"type", "Log"}, {"accounting", "true"}}}});
  EXPECT_EQ(names(rule["source"]), std::vector<std::string>{"src"});
  EXPECT_EQ(rule["action"]["name"], "Accept");
  EXPECT_EQ(rule["track"]["type"]["name"], "Log");
  EXPECT_EQ(rule["track"]["accounting"], true);
  json inl = sim.call(
      "set-access-rule",
      {{"uid", rule["uid"]}, {"layer", "p Network"}, {"action", "Apply Layer"}, {"inline-layer", "Network"}});
  // Unlike the action, which is an object with a name, the inline layer comes back as a plain
  // string.
  EXPECT_TRUE(inl["inline-layer"].is_string()) << inl;
  rule = sim.call("set-access-rule",
                  {{"uid", rule["uid"]}, {"layer", "p Network"}, {"source", {{"remove", {"src"}}}}});
  // Taking out the last named source brings back Any, as an empty column would otherwise match the
  // default state in meaning but not in shape.
  EXPECT_EQ(names(rule["source"]), std::vector<std::string>{"Any"});
  // A rule holds its references: the network cannot go while the rule names it.
  sim.call("set-access-rule", {{"uid", rule["uid"]}, {"layer", "p Network"}, {"destination", {"src"}}});
  sim.call("delete-network", {{"name", "src"}}, &st);
  EXPECT_NE(st, "200 OK");
}

TEST(SimObjects, RulePositionsOrderTheRulebase) {
  SimProcess sim(localOpts());
  // One change to the rulebase and the whole order of rule names that must follow from it.
  struct Step {
    const char* cmd;
    const char* rule;
    json pos;  // "position" on add, "new-position" on set; null on delete
    std::vector<std::string> order;
  };
  // A numeric position counts from 1 and names the final place. Setting a to 3 in a, b, c, e, d, x
  // first takes it out, leaving b, c, e, d, x, and then puts it third: b, c, a, e, d, x. In the
  // "above" form "1" is a rule number given as text, so x lands first.
  std::vector<Step> steps = {
      {"add-access-rule", "b", "top", {"b"}},
      {"add-access-rule", "d", "bottom", {"b", "d"}},
      {"add-access-rule", "a", "top", {"a", "b", "d"}},
      {"add-access-rule", "c", {{"below", "b"}}, {"a", "b", "c", "d"}},
      {"add-access-rule", "e", 5, {"a", "b", "c", "d", "e"}},
      {"add-access-rule", "x", {{"above", "a"}}, {"x", "a", "b", "c", "d", "e"}},
      {"set-access-rule", "x", "bottom", {"a", "b", "c", "d", "e", "x"}},
      {"set-access-rule", "e", "top", {"e", "a", "b", "c", "d", "x"}},
      {"set-access-rule", "e", {{"below", "c"}}, {"a", "b", "c", "e", "d", "x"}},
      {"set-access-rule", "a", 3, {"b", "c", "a", "e", "d", "x"}},
      {"set-access-rule", "x", {{"above", "1"}}, {"x", "b", "c", "a", "e", "d"}},
      {"delete-access-rule", "c", nullptr, {"x", "b", "a", "e", "d"}},
  };
  for (const auto& s : steps) {
    json body = {{"layer", "Network"}, {"name", s.rule}};
    // rfind with start 0 is a prefix test, so the key is "position" for an add and "new-position"
    // for a set. A delete has a null position and sends neither key, since unknown keys are
    // refused.
    if (!s.pos.is_null()) body[std::string(s.cmd).rfind("add", 0) == 0 ? "position" : "new-position"] = s.pos;
    std::string st;
    json r = sim.call(s.cmd, body, &st);
    ASSERT_EQ(st, "200 OK") << s.cmd << " " << body << " " << r;
    // Reads the whole layer after each step, so a wrong move is reported at the step that made it.
    // The limit of 50 is far above the six rules that exist at most.
    json rb = sim.call("show-access-rulebase", {{"name", "Network"}, {"limit", 50}, {"offset", 0}});
    EXPECT_EQ(names(rb["rulebase"]), s.order) << s.cmd << " " << body;
  }
  std::string st;
  // Refused adds must not depend on the rule's own name: y is unused, so the not-found code refers
  // to the missing neighbour. Position 0 is refused next because counting starts at 1.
  EXPECT_EQ(sim.call("add-access-rule",
                     {{"layer", "Network"}, {"name", "y"}, {"position", {{"above", "nope"}}}}, &st)["code"],
            "generic_err_object_not_found");
  sim.call("add-access-rule", {{"layer", "Network"}, {"name", "y"}, {"position", 0}}, &st);
  EXPECT_NE(st, "200 OK");
}

TEST(SimPaging, ListsPageWithFromToTotal) {
  SimProcess sim(localOpts());
  json empty = sim.call("show-networks", {{"limit", 50}, {"offset", 0}, {"details-level", "full"}});
  EXPECT_EQ(empty["total"], 0);
  EXPECT_TRUE(empty["objects"].empty());
  // An empty page has no "to" at all. Clients that loop until "to" reaches "total" must handle
  // this case separately.
  EXPECT_FALSE(empty.contains("to"));
  // 120 objects with a page size of 50 give two full pages and one of 20, so the last page's
  // shorter range is covered too.
  for (int i = 0; i < 120; ++i)
    sim.call("add-network", {{"name", "n" + std::to_string(i)},
                             {"subnet4", "10.0." + std::to_string(i) + ".0"},
                             {"mask-length4", 24}});
  std::vector<std::string> seen;
  for (int offset : {0, 50, 100}) {
    json page = sim.call("show-networks", {{"limit", 50}, {"offset", offset}, {"details-level", "full"}});
    EXPECT_EQ(page["total"], 120);
    // The offset counts from 0 and "from" counts from 1. For offset 100 the page runs from 101 to
    // min(150, 120) = 120.
    EXPECT_EQ(page["from"], offset + 1);
    EXPECT_EQ(page["to"], std::min(offset + 50, 120));
    for (const auto& o : page["objects"]) {
      EXPECT_TRUE(o.contains("subnet4"));
      seen.push_back(o["name"]);
    }
  }
  ASSERT_EQ(seen.size(), 120u);
  EXPECT_EQ(seen.front(), "n0");
  // The last name is n119, which fixes creation order: sorting by name as text would end with n99.
  EXPECT_EQ(seen.back(), "n119");
  EXPECT_EQ(sim.call("show-objects", {{"type", "network"}, {"limit", 10}})["total"], 120);
  // "filter": a search in the name and the other text fields, whatever the case.
  struct {
    json body;
    int total;
  } filters[] = {
      {{{"type", "network"}, {"filter", "N11"}}, 11},  // n11, n110 ... n119
      {{{"type", "network"}, {"filter", "10.0.7.0"}}, 1},
      {{{"type", "simple-gateway"}, {"filter", "gw"}}, 4},  // the predefined gateways
      {{{"type", "network"}, {"filter", ""}}, 120},
      {{{"type", "network"}, {"filter", "no such"}}, 0},
  };
  for (const auto& f : filters) {
    json page = sim.call("show-objects", f.body);
    EXPECT_EQ(page["total"], f.total) << f.body;
    // These requests give no limit, so a page holds 50 objects by default: the empty filter
    // reports a total of 120 but returns 50.
    EXPECT_EQ(page["objects"].size(), static_cast<size_t>(std::min(f.total, 50))) << f.body;
    EXPECT_EQ(page.contains("to"), f.total > 0) << f.body;
  }
  std::string filterStatus;
  sim.call("show-objects", {{"type", "network"}, {"filter", 7}}, &filterStatus);
  EXPECT_NE(filterStatus, "200 OK");
  json uids = sim.call("show-networks", {{"limit", 2}, {"details-level", "uid"}});
  // At this level an entry is only its uid. size() is 1 for a plain string as well as for an
  // object with one field, while an entry with more fields would fail.
  EXPECT_EQ(uids["objects"][0].size(), 1u);
  std::string st;
  sim.call("show-networks", {{"limit", 0}}, &st);
  EXPECT_NE(st, "200 OK");
}

TEST(SimTasks, ProgressThenEndAsToldAndTasksForm) {
  SimOptions o = localOpts();
  // 300 ms leaves time for the first show-task to arrive while the task is still running; the
  // usual 50 ms could be over before the status is read.
  o.taskMs = 300;
  // Switches the replies from a single task-id to an array of tasks, the other form a client has
  // to understand.
  o.tasksReply = true;
  SimProcess sim(o);
  json pub = sim.call("publish", json::object());
  ASSERT_TRUE(pub["tasks"].is_array()) << pub;
  std::string id = pub["tasks"][0]["task-id"];
  // The id goes in as an array here, while waitTask passes a plain string; show-task takes both.
  json t = sim.call("show-task", {{"task-id", json::array({id})}, {"details-level", "full"}});
  EXPECT_EQ(t["tasks"][0]["status"], "in progress");
  EXPECT_EQ(waitTask(sim, id), "succeeded");

  // install-policy answers one task per target in this form; a bad end is reported in the details.
  sim.admin("next-task", {{"status", "partially succeeded"}});
  json inst = sim.call("install-policy", {{"policy-package", "Standard"},
                                          {"targets", {"gw1", "gw2"}},
                                          {"install-on-all-cluster-members-or-fail", true}});
  ASSERT_EQ(inst["tasks"].size(), 2u) << inst;
  json ids = json::array();
  for (auto& x : inst["tasks"]) ids.push_back(x["task-id"]);
  // Waits past the 300 ms run time instead of polling, because a single show-task must then report
  // both ends together.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  json both = sim.call("show-task", {{"task-id", ids}, {"details-level", "full"}});
  ASSERT_EQ(both["tasks"].size(), 2u);
  EXPECT_EQ(both["tasks"][0]["status"], "partially succeeded");
  EXPECT_EQ(both["tasks"][0]["task-details"][0]["request-status"], "partially succeeded");
  EXPECT_TRUE(both["tasks"][0]["task-details"][0]["request-status-description"].is_string());
  EXPECT_EQ(both["tasks"][1]["status"], "succeeded");

  std::string st;
  EXPECT_EQ(sim.call("install-policy", {{"policy-package", "nope"}, {"targets", {"gw1"}}}, &st)["code"],
            "generic_err_object_not_found");
  EXPECT_EQ(sim.call("show-task", {{"task-id", "nope"}}, &st)["code"], "generic_err_object_not_found");
}

// The add answers with a task id instead of an object, so a client learns whether the indicator
// exists only from the task's end.
TEST(SimTasks, ThreatIndicatorIsCreatedByItsTaskOnlyWhenItSucceeds) {
  SimProcess sim(localOpts());
  json body = {{"name", "ti"},
               {"action", "Prevent"},
               {"observables", {{{"name", "o1"}, {"url", "http://bad.example"}}}}};
  sim.admin("next-task", {{"status", "failed"}});
  json r = sim.call("add-threat-indicator", body);
  ASSERT_TRUE(r["task-id"].is_string()) << r;
  EXPECT_EQ(waitTask(sim, r["task-id"]), "failed");
  json t = sim.call("show-task", {{"task-id", r["task-id"]}, {"details-level", "full"}});
  EXPECT_EQ(t["tasks"][0]["task-details"][0]["request-status"], "failed");
  std::string st;
  sim.call("show-threat-indicator", {{"name", "ti"}}, &st);
  EXPECT_EQ(st.substr(0, 3), "404");

  // Repeats the same body under the same name. It would clash if the failed attempt had left
  // anything behind.
  r = sim.call("add-threat-indicator", body);
  EXPECT_EQ(waitTask(sim, r["task-id"]), "succeeded");
  json ti = sim.call("show-threat-indicator", {{"name", "ti"}}, &st);
  EXPECT_EQ(st, "200 OK");
  EXPECT_EQ(ti["action"], "Prevent");
  EXPECT_EQ(ti["profile-overrides"], json::array());
}

TEST(SimFaults, InjectedFaultsHitTheNamedCommandForCount) {
  SimProcess sim(localOpts());
  sim.call("show-hosts", json::object());  // log in before faults are armed
  // A fault to inject and what the client should see of it: the status text, or an empty one for a
  // cut connection, and whether the body parses as JSON.
  struct Case {
    json fault;
    std::string status;  // "" : the connection is cut
    bool validJson;
  };
  std::vector<Case> cases = {
      {{{"kind", "status-500"}}, "500 Internal Server Error", true},
      {{{"kind", "status-500-empty"}}, "500 Internal Server Error", false},
      {{{"kind", "malformed-json"}}, "200 OK", false},
      {{{"kind", "drop-before-reply"}}, "", false},
      {{{"kind", "drop-mid-reply"}}, "", false},
  };
  for (const auto& c : cases) {
    json f = c.fault;
    f["command"] = "show-hosts";
    sim.admin("fault", f);
    std::string st;
    // Another command passes untouched.
    sim.call("show-networks", json::object(), &st);
    EXPECT_EQ(st, "200 OK") << f;
    try {
      // Posts without a session id, which would normally be refused. The fault's own status is
      // still expected, so injected faults come before the session check.
      std::string text = sim.post("/web_api/show-hosts", "{}", {{"Content-Type", "application/json"}}, &st);
      EXPECT_EQ(st, c.status) << f;
      // With exceptions turned off, parse returns a discarded value for bad or empty text, so "is
      // it valid JSON" can be compared directly with the table.
      EXPECT_EQ(!json::parse(text, nullptr, false).is_discarded(), c.validJson) << f << text;
      if (c.fault["kind"] == "status-500-empty") {
        EXPECT_TRUE(text.empty());
      }
    } catch (const std::exception&) {
      // A cut connection surfaces as an exception from the post. If one is thrown in a case that
      // names a status, this comparison fails and reports it.
      EXPECT_EQ(c.status, "") << f;
    }
    // Used up after one request.
    sim.call("show-hosts", json::object(), &st);
    EXPECT_EQ(st, "200 OK") << f;
  }
  // With a count of 2 the first two of the three calls below must take at least 300 ms. The third
  // is only checked for success, since an upper time bound would depend on how busy the machine
  // is.
  sim.admin("fault", {{"kind", "delay"}, {"ms", 300}, {"count", 2}});
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string st;
    sim.call("show-hosts", json::object(), &st);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(st, "200 OK");
    if (i < 2) {
      EXPECT_GE(ms, 300) << i;
    }
  }
}

// Latency from the flag and from /sim/latency: every API reply waits the
// fixed figure, a command named in the setting its own; the admin path
// replaces the whole setting and refuses what is not a number of ms.
TEST(SimHttp, LatencyDelaysEveryReplyOrOneCommands) {
  SimOptions o = localOpts();
  o.extraArgs = {"--latency-ms", "150", "--latency-ms-for", "show-hosts=400"};
  SimProcess sim(o);
  // Returns the time of a whole call in milliseconds. Only lower bounds are checked against it,
  // because a slow machine can add to the time but not take from it.
  auto took = [&](const std::string& command) {
    auto t0 = std::chrono::steady_clock::now();
    std::string st;
    sim.call(command, json::object(), &st);
    EXPECT_EQ(st, "200 OK") << command;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
  };
  took("show-networks");  // logs the harness in, itself delayed
  EXPECT_GE(took("show-networks"), 150);
  EXPECT_GE(took("show-hosts"), 400);
  // The new setting has no entry for show-hosts, so its earlier 400 ms is gone. The reply echoes
  // the complete setting in force.
  json set = sim.admin("latency", {{"ms", 0}, {"commands", {{"show-networks", 300}}}});
  EXPECT_EQ(set, json({{"ms", 0}, {"commands", {{"show-networks", 300}}}}));
  EXPECT_GE(took("show-networks"), 300);
  // Covers a negative figure, a number given as text, a value of 1e9 for a command, and an array
  // where a map of commands is expected. The next check still sees 300 ms, so none of these
  // refused settings replaced the good one.
  for (const json& bad : {json{{"ms", -1}}, json{{"ms", "30"}}, json{{"commands", {{"show-hosts", 1e9}}}},
                          json{{"commands", json::array()}}}) {
    EXPECT_THROW(sim.admin("latency", bad), std::exception) << bad;
  }
  sim.admin("reset");
  EXPECT_GE(took("show-networks"), 300);  // a reset keeps the setting
}

TEST(SimHttp, MalformedRequestsGetAnErrorReplyNeverACrash) {
  SimProcess sim(localOpts());
  Admin a(sim);
  struct Case {
    std::string path, body, contentType;
    const char* code;
  };
  // A valid session id goes with each request, so the codes come from the request's form and not
  // from a missing login. An empty body is a syntax error: a command without parameters still has
  // to send {}.
  std::vector<Case> cases = {
      {"/web_api/show-hosts", "[1,2]", "application/json", "generic_err_invalid_syntax"},
      {"/web_api/show-hosts", "{\"a\":", "application/json", "generic_err_invalid_syntax"},
      {"/web_api/show-hosts", "", "application/json", "generic_err_invalid_syntax"},
      {"/web_api/show-hosts", "{}", "text/plain", "generic_err_invalid_header"},
      {"/nowhere/show-hosts", "{}", "application/json", "generic_err_command_not_found"},
      {"/web_api/v1.6/x/show-hosts", "{}", "application/json", "generic_err_command_not_found"},
  };
  for (const auto& c : cases) {
    std::string st;
    json r =
        json::parse(sim.post(c.path, c.body, {{"Content-Type", c.contentType}, {"X-zlvr-sid", a.sid}}, &st));
    EXPECT_NE(st, "200 OK") << c.path << " " << c.body;
    EXPECT_EQ(r["code"], c.code) << c.path << " " << c.body;
  }
  std::string st;
  // The session that sent the bad requests is used again, so neither the server nor this login was
  // lost to them.
  a.call("show-hosts", json::object(), &st);
  EXPECT_EQ(st, "200 OK");
}

// Bodies built to hurt: too deep, too long, or values whose text would
// swamp the error and the log. Each gets its own clear refusal; the server
// keeps serving and what it quotes stays short.
TEST(SimHttp, HostileBodiesAreRefusedAndQuotedShort) {
  SimProcess sim(localOpts());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string tooLong(1024 * 1024 + 1, ' ');
  struct Case {
    std::string path, body;
    const char* status;
    const char* code;
  } cases[] = {
      {"/web_api/login", R"({"user":"admin","password":"secret","read-only":)" + deep + "}", "400",
       "generic_err_invalid_syntax"},
      {"/orvo_api/login", R"({"user":"admin","password":"secret","read-only":)" + deep + "}", "400",
       "generic_err_invalid_syntax"},
      {"/sim/fault", R"({"kind":)" + deep + "}", "400", "generic_err_invalid_syntax"},
      {"/web_api/login",
       R"({"user":"admin","password":"secret","read-only":)" + std::string(40, '[') + std::string(40, ']') +
           "}",
       "400", "generic_err_invalid_parameter"},
      {"/web_api/login",
       R"({"user":"admin","password":"secret","read-only":")" + std::string(300000, 'x') + "\"}", "400",
       "generic_err_invalid_parameter"},
      {"/web_api/login", R"({"user":"admin","password":"secret","r)" + std::string(300000, 'x') + "\":1}",
       "400", "generic_err_invalid_parameter_name"},
      {"/web_api/login", tooLong, "413", "generic_err_request_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 60));
    std::string st;
    std::string text = sim.post(c.path, c.body, {{"Content-Type", "application/json"}}, &st);
    EXPECT_EQ(st.substr(0, 3), c.status);
    EXPECT_LT(text.size(), 600u);
    json r = json::parse(text, nullptr, false);
    EXPECT_EQ(r["code"], c.code) << text.substr(0, 600);
  }
  // The log quotes a long body as a bounded prefix of its text.
  // ... and holds no login's password, whole or not.
  for (const auto& line : sim.requests("login")) {
    EXPECT_LT(line.dump().size(), 70000u);
    EXPECT_EQ(line.dump().find("secret"), std::string::npos) << line.dump().substr(0, 200);
  }
  std::string st;
  sim.call("show-hosts", json::object(), &st);
  EXPECT_EQ(st, "200 OK");
}

// Out of descriptors, held by connections that never speak: once their
// handshake deadline passes they are closed and a new client is served,
// although the peer still holds every socket.
TEST(SimHttp, SilentConnectionsEndSoAServerOutOfDescriptorsRecovers) {
#ifdef ZELVOR_UBSAN
  // UBSan's vptr check probes memory through a pipe, which a process out of
  // descriptors cannot open: it reports every virtual call then.
  GTEST_SKIP() << "not under UBSan";
#endif
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so this process may raise its own soft
  // limit again afterwards.
  low.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &low);  // inherited by the simulator only
  // Held in an optional so that the simulator can start inside the try block and still live until
  // the end of the test. If the start throws, the old limit is put back before the exception goes
  // on, or later tests would run with 64 descriptors.
  std::optional<SimProcess> sim;
  try {
    sim.emplace(localOpts());
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  // Must come before the connections are opened: this process needs more than 64 descriptors
  // itself to hold 80 sockets.
  setrlimit(RLIMIT_NOFILE, &old);
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> silent;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(sim->host()),
                                          static_cast<unsigned short>(sim->port()));
  // A TCP connect is completed by the kernel from the listen backlog, so it can succeed even when
  // the simulator has no descriptor left to accept with. Connections that fail are skipped and the
  // count is checked below.
  for (int i = 0; i < 80; ++i) {
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec) silent.push_back(std::move(s));
  }
  // More connections than the simulator's 64 descriptors, so it cannot be holding them all and
  // must have run out. With fewer, the final call would succeed without any recovery.
  ASSERT_GT(silent.size(), 64u);
  // Past the handshake deadline of those it accepted first (10 s); the
  // few it takes from the backlog then leave room.
  std::this_thread::sleep_for(std::chrono::seconds(13));
  std::string st;
  sim->call("show-hosts", json::object(), &st);
  EXPECT_EQ(st, "200 OK");
}

TEST(SimTls, RotationPresentsANewChain) {
  SimProcess sim(localOpts());
  // Reads a file from the directory the simulator writes its certificates to, afresh on each call,
  // so calls before and after the rotation can be compared.
  auto read = [&](const char* f) {
    std::ifstream in(sim.certDir() + "/" + f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string leaf = read("leaf.pem"), ca = read("ca.pem");
  EXPECT_NE(leaf.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(read("leaf-key.pem").find("PRIVATE KEY"), std::string::npos);
  sim.admin("rotate-cert");
  // Both the leaf and the CA must change. A new leaf under the old CA would not test a client that
  // has to load a new trust root.
  EXPECT_NE(read("leaf.pem"), leaf);
  EXPECT_NE(read("ca.pem"), ca);
  // The harness verifies the peer against the rewritten CA: the new chain is what is served.
  std::string st;
  sim.call("show-hosts", json::object(), &st);
  EXPECT_EQ(st, "200 OK");
}

namespace {

// A kept-alive TLS connection that remembers the chain it was shown.
struct RawConnection {
  boost::asio::io_context ioc;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream;
  // Belongs to the connection and not to one request: a read may take in bytes beyond the current
  // reply, and they must be there for the next read.
  boost::beast::flat_buffer buf;
  std::vector<std::string> chainSubjects;
  std::string leafDigest;

  explicit RawConnection(const SimProcess& sim) {
    ctx.set_verify_mode(boost::asio::ssl::verify_none);  // only the chain's shape is looked at
    // The stream is created only after the verify mode is set, because an SSL object copies its
    // settings from the context when it is made.
    stream.emplace(ioc, ctx);
    boost::beast::get_lowest_layer(*stream).connect(boost::asio::ip::tcp::endpoint(
        boost::asio::ip::make_address(sim.host()), static_cast<unsigned short>(sim.port())));
    stream->handshake(boost::asio::ssl::stream_base::client);
    // On the client side OpenSSL includes the server's own certificate in this chain, in the order
    // sent, which is why index 0 is the leaf. The pointer is borrowed from the session and must
    // not be freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream->native_handle());
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), name, sizeof name);
      chainSubjects.push_back(name);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(sk_X509_value(chain, 0), EVP_sha256(), md, &len);
    leafDigest.assign(reinterpret_cast<char*>(md), len);
  }
  // Returns whether the server keeps the connection open.
  bool post(const std::string& path, boost::beast::http::verb verb = boost::beast::http::verb::post) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb, path, 11};
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = "{\"user\":\"admin\",\"password\":\"secret\"}";
    // Sets Content-Length from the body, so it has to run after the body is assigned.
    req.prepare_payload();
    http::write(*stream, req);
    http::response<http::string_body> res;
    http::read(*stream, buf, res);
    status = res.result_int();
    body = res.body();
    // Reads the reply's own keep-alive signal, since the socket may still look open for a moment
    // after the server has decided to close it.
    return res.keep_alive();
  }
  unsigned status = 0;
  std::string body;
};

}  // namespace

TEST(SimTls, ChainOfTwoLeafFirstAndKeptConnectionsEndAfterRotation) {
  SimProcess sim(localOpts());
  RawConnection before(sim);
  // The chain must hold exactly the leaf and its CA. Asserted because the next two checks index
  // both entries.
  ASSERT_EQ(before.chainSubjects.size(), 2u);
  EXPECT_NE(before.chainSubjects[0].find("CN=127.0.0.1"), std::string::npos) << before.chainSubjects[0];
  EXPECT_NE(before.chainSubjects[1].find("CA"), std::string::npos) << before.chainSubjects[1];
  EXPECT_TRUE(before.post("/web_api/login"));
  sim.admin("rotate-cert");
  // The old connection still gets an answer but is told to close, so a client that pools
  // connections moves to the new chain without losing a request.
  EXPECT_FALSE(before.post("/web_api/login"));  // served, then closed
  RawConnection after(sim);
  EXPECT_NE(after.leafDigest, before.leafDigest);
  EXPECT_TRUE(after.post("/web_api/login"));
  // Only POST is served; the refusal still has a code.
  for (auto verb : {boost::beast::http::verb::get, boost::beast::http::verb::put}) {
    after.post("/web_api/login", verb);
    EXPECT_EQ(after.status, 405u);
    EXPECT_EQ(json::parse(after.body)["code"], "generic_err_method_not_allowed");
  }
}

// A chain the openssl command made is what the simulator presents, and what
// it writes beside its own files; a rotation reads the files again.
TEST(SimTls, PresentsAGivenChain) {
  if (std::string why = simtest::TestPki::Missing(); !why.empty()) GTEST_SKIP() << why;
  simtest::TestPki pki("Corp CA");
  auto issued = pki.issue("server", "IP:127.0.0.1");
  SimOptions o = localOpts();
  o.extraArgs = {"--tls-cert", issued.chainFile, "--tls-key", issued.keyFile};
  SimProcess sim(o);
  RawConnection conn(sim);
  ASSERT_EQ(conn.chainSubjects.size(), 2u);
  EXPECT_NE(conn.chainSubjects[0].find("CN=server"), std::string::npos) << conn.chainSubjects[0];
  EXPECT_NE(conn.chainSubjects[1].find("CN=Corp CA"), std::string::npos) << conn.chainSubjects[1];
  EXPECT_EQ(simtest::ReadWholeFile(sim.certDir() + "/ca.pem"), pki.caPem());
  // The harness verifies against that ca.pem.
  std::string st;
  sim.call("show-hosts", json::object(), &st);
  EXPECT_EQ(st, "200 OK");

  auto next = pki.issue("next", "IP:127.0.0.1");
  std::rename(next.chainFile.c_str(), issued.chainFile.c_str());
  std::rename(next.keyFile.c_str(), issued.keyFile.c_str());
  sim.admin("rotate-cert");
  RawConnection after(sim);
  EXPECT_NE(after.chainSubjects[0].find("CN=next"), std::string::npos) << after.chainSubjects[0];
}

TEST(SimDomains, EachDomainHasItsOwnObjectsSessionsAndPublish) {
  SimOptions o = localOpts();
  o.extraArgs = {"--domain", "Finance", "--domain", "Plants"};
  SimProcess sim(o);
  auto login = [&](const json& extra, std::string* status = nullptr) {
    json body = {{"user", "admin"}, {"password", "secret"}};
    body.update(extra);
    return json::parse(
        sim.post("/web_api/login", body.dump(), {{"Content-Type", "application/json"}}, status));
  };
  auto as = [&](const std::string& sid, const std::string& cmd, const json& body) {
    std::string st;
    json r = json::parse(sim.post("/web_api/" + cmd, body.dump(),
                                  {{"Content-Type", "application/json"}, {"X-zlvr-sid", sid}}, &st));
    r["_status"] = st;
    return r;
  };
  const std::string finance = login({{"domain", "Finance"}}).at("sid");
  const std::string plants =
      login({{"domain", "Plants"}, {"session-name", "terraform"}, {"session-description", "CI run"}})
          .at("sid");
  const std::string plain = login(json::object()).at("sid");  // lands in the first

  EXPECT_EQ(as(finance, "add-host", {{"name", "h1"}, {"ipv4-address", "10.0.0.1"}})["_status"], "200 OK");
  EXPECT_EQ(as(plants, "add-host", {{"name", "h1"}, {"ipv4-address", "10.0.0.2"}})["_status"], "200 OK");
  // Each domain publishes its own.
  json task = as(finance, "publish", json::object());
  ASSERT_TRUE(task.contains("task-id")) << task.dump();
  for (int i = 0; i < 100; ++i) {
    json t = as(finance, "show-task", {{"task-id", task["task-id"]}});
    if (t["tasks"][0]["status"] != "in progress") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  json seen = as(plain, "show-host", {{"name", "h1"}});
  EXPECT_EQ(seen["ipv4-address"], "10.0.0.1") << seen.dump();
  json other = as(plants, "show-host", {{"name", "h1"}});
  EXPECT_EQ(other["ipv4-address"], "10.0.0.2") << other.dump();
  // A session is known only in its own domain.
  json session = as(plants, "show-session", json::object());
  EXPECT_EQ(session["domain"]["name"], "Plants");
  EXPECT_EQ(session["name"], "terraform");
  EXPECT_EQ(session["description"], "CI run");
  EXPECT_EQ(as(plain, "show-session", {{"uid", session["uid"]}})["code"], "generic_err_object_not_found");
  EXPECT_EQ(as(plain, "show-session", json::object())["domain"]["name"], "Finance");

  std::string st;
  json refused = login({{"domain", "Nowhere"}}, &st);
  EXPECT_EQ(st.substr(0, 3), "400");
  EXPECT_EQ(refused["code"], "err_login_failed");
  EXPECT_NE(refused["message"].get<std::string>().find("[Nowhere]"), std::string::npos) << refused.dump();

  json state = sim.admin("state");
  ASSERT_TRUE(state.contains("domains"));
  // Only Finance published its host.
  EXPECT_EQ(state["domains"]["Finance"]["published"].size(),
            state["domains"]["Plants"]["published"].size() + 1);
}

TEST(SimAppliance, HostnameFilesAndInterfaces) {
  SimProcess sim(localOpts());
  std::string st;
  // The appliance has its own call and its own session, apart from the management one; the last
  // check of this test shows that the two do not mix.
  EXPECT_EQ(sim.applianceCall("set-hostname", {{"name", "fw-1"}}, &st)["name"], "fw-1");
  EXPECT_EQ(sim.applianceCall("show-hostname", json::object())["name"], "fw-1");
  EXPECT_EQ(sim.applianceCall("set-hostname", {{"name", "bad name!"}}, &st)["code"],
            "generic_err_invalid_parameter");

  json eth0 = sim.applianceCall("show-physical-interface", {{"name", "eth0"}}, &st);
  ASSERT_EQ(st, "200 OK");
  // Numeric settings read back as text while flags are real booleans, so a client cannot assume
  // that the type it sent is the type it gets.
  EXPECT_EQ(eth0["mtu"], "1500");
  EXPECT_EQ(eth0["ipv4-mask-length"], "24");
  EXPECT_EQ(eth0["monitor-mode"], false);
  EXPECT_TRUE(eth0["rx-ringsize"].is_string());
  json eth1 = sim.applianceCall("set-physical-interface",
                                {{"name", "eth1"},
                                 {"mtu", 9000},
                                 {"ipv4-address", "198.51.100.1"},
                                 {"ipv4-mask-length", 25},
                                 {"enabled", true},
                                 {"comments", "uplink"}},
                                &st);
  ASSERT_EQ(st, "200 OK") << eth1;
  EXPECT_EQ(eth1["mtu"], "9000");
  // Sent as the number 25 and read back in a separate request as "25", so the conversion is in the
  // stored interface and not just in the reply to set.
  EXPECT_EQ(sim.applianceCall("show-physical-interface", {{"name", "eth1"}})["ipv4-mask-length"], "25");
  EXPECT_EQ(sim.applianceCall("show-physical-interface", {{"name", "eth9"}})["code"],
            "generic_err_object_not_found");
  EXPECT_EQ(sim.applianceCall("set-physical-interface", {{"name", "eth1"}, {"mtu", 10}})["code"],
            "generic_err_invalid_parameter");

  sim.applianceCall("put-file", {{"file-name", "/home/admin/a.txt"}, {"text-content", "x"}}, &st);
  EXPECT_EQ(st, "200 OK");
  // The file exists now, so writing it again needs override. The content differs from the first,
  // which lets the state check at the end tell whose text was kept.
  sim.applianceCall("put-file", {{"file-name", "/home/admin/a.txt"}, {"text-content", "y"}}, &st);
  EXPECT_NE(st, "200 OK");
  sim.applianceCall("put-file",
                    {{"file-name", "/home/admin/a.txt"}, {"text-content", "y"}, {"override", true}}, &st);
  EXPECT_EQ(st, "200 OK");
  EXPECT_EQ(sim.admin("state")["appliance"]["files"]["/home/admin/a.txt"], "y");
  // Management sessions are no appliance sessions.
  EXPECT_EQ(sim.call("show-hostname", json::object())["code"], "generic_err_command_not_found");
}

TEST(SimAppliance, RefusesWhatItDoesNotTakeAndReshapesForTests) {
  SimProcess sim(localOpts());
  struct Case {
    const char* command;
    json body;
    const char* code;
  } refused[] = {
      {"show-hostname", {{"name", "fw-1"}}, "generic_err_invalid_parameter_name"},
      {"show-physical-interface", {{"name", "eth0"}, {"mtu", "1500"}}, "generic_err_invalid_parameter_name"},
      {"set-physical-interface",
       {{"name", "eth0"}, {"ipv4-mask-length", 16}},
       "generic_err_missing_required_parameters"},
      {"set-physical-interface",
       {{"name", "eth0"}, {"ipv6-address", "2001:db8::1"}},
       "generic_err_missing_required_parameters"},
      {"set-physical-interface",
       {{"name", "eth0"}, {"Not-Configured", "x"}},
       "generic_err_invalid_parameter_name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    std::string st;
    EXPECT_EQ(sim.applianceCall(c.command, c.body, &st)["code"], c.code);
    EXPECT_NE(st, "200 OK");
  }
  // eth0 still has its original 24 after the attempt to set 16, so a refused request leaves no
  // partial change.
  EXPECT_EQ(sim.applianceCall("show-physical-interface", {{"name", "eth0"}})["ipv4-mask-length"], "24");

  json shaped =
      sim.admin("interface", {{"name", "eth1"}, {"values", {{"monitor-mode", "on"}, {"mtu", nullptr}}}});
  EXPECT_EQ(shaped["monitor-mode"], "on");
  json eth1 = sim.applianceCall("show-physical-interface", {{"name", "eth1"}});
  EXPECT_EQ(eth1["monitor-mode"], "on");
  EXPECT_FALSE(eth1.contains("mtu"));
  // A reshaped interface still takes settings.
  std::string st;
  // mtu was removed above, so this also shows that a missing field can be set again and not just
  // overwritten.
  sim.applianceCall("set-physical-interface", {{"name", "eth1"}, {"mtu", "9000"}}, &st);
  EXPECT_EQ(st, "200 OK");
  EXPECT_EQ(sim.applianceCall("show-physical-interface", {{"name", "eth1"}})["mtu"], "9000");
}

TEST(SimConcurrency, ParallelSessionsAddWithoutLossOrDuplicates) {
  SimProcess sim(localOpts());
  // 16 sessions adding 25 hosts each make 400 in all, which is the total checked at the end.
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Each thread logs in for itself, so the sessions' private changes and their publishes run
      // at the same time against one server.
      Admin a(sim);
      for (int i = 0; i < kEach; ++i) {
        std::string st;
        a.call("add-host",
               {{"name", "h" + std::to_string(t) + "-" + std::to_string(i)},
                {"ipv4-address", "10." + std::to_string(t) + ".0." + std::to_string(i)}},
               &st);
        if (st != "200 OK") ++failures;
      }
      json pub = a.call("publish", json::object());
      if (waitTask(sim, pub["task-id"]) != "succeeded") ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Read from a session that added nothing, so only published hosts count. The total covers all of
  // them although the list itself is paged.
  EXPECT_EQ(sim.call("show-hosts", json::object())["total"], kThreads * kEach);
}

TEST(SimHttp, HostileValuesAreRefusedWithCodeAndMessage) {
  SimProcess sim(localOpts());
  // Gives set, show and delete a real object to work on, so bad values reach the code behind the
  // name lookup and do not all stop at not-found.
  sim.call("add-network", {{"name", "base"}, {"subnet4", "10.0.0.0"}, {"mask-length4", 8}});
  const std::vector<std::string> commands = {"add-network",
                                             "set-network",
                                             "add-host",
                                             "set-host",
                                             "add-group",
                                             "set-group",
                                             "add-service-tcp",
                                             "add-service-udp",
                                             "add-package",
                                             "set-package",
                                             "add-access-rule",
                                             "set-access-rule",
                                             "add-threat-indicator",
                                             "show-network",
                                             "delete-network",
                                             "show-networks",
                                             "show-object",
                                             "show-task",
                                             "publish",
                                             "install-policy",
                                             "run-ips-update",
                                             "show-session",
                                             "show-access-rulebase"};
  // One sample per JSON kind, plus arrays and objects that are nearly right: an empty string, an
  // array holding null, a "remove" with a number and an "add" with an array of objects.
  const std::vector<json> values = {nullptr,
                                    7,
                                    1.5,
                                    true,
                                    "",
                                    json::array({nullptr}),
                                    json::object(),
                                    json{{"remove", 3}},
                                    json{{"add", {{{"a", 1}}}}}};
  const std::vector<std::string> keys = {"name",
                                         "uid",
                                         "new-name",
                                         "subnet4",
                                         "mask-length4",
                                         "groups",
                                         "tags",
                                         "members",
                                         "nat-settings",
                                         "interfaces",
                                         "host-servers",
                                         "layer",
                                         "position",
                                         "new-position",
                                         "source",
                                         "track",
                                         "action",
                                         "installation-targets",
                                         "observables",
                                         "profile-overrides",
                                         "aggressive-aging",
                                         "limit",
                                         "offset",
                                         "details-level",
                                         "task-id",
                                         "targets",
                                         "policy-package",
                                         "vpn",
                                         "user-check"};
  // Spread over parallel sessions: the point is coverage, and the lock must hold up meanwhile.
  std::atomic<int> replies{0};
  std::vector<std::thread> workers;
  constexpr int kWorkers = 8;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      Admin a(sim);
      // Worker w takes the commands w, w + 8 and w + 16. Of the 23 commands worker 0 gets 0, 8 and
      // 16 and worker 7 gets 7 and 15, so none is skipped or run twice.
      for (size_t ci = static_cast<size_t>(w); ci < commands.size(); ci += kWorkers)
        for (const auto& key : keys)
          for (const auto& v : values) {
            const std::string& cmd = commands[ci];
            // Starts from a plausible request and spoils one key. When the key is "name" or
            // "layer" itself, the assignment replaces the good value.
            json body = {{"name", "base"}, {"layer", "Network"}};
            body[key] = v;
            std::string st;
            json r = a.call(cmd, body, &st);
            ++replies;
            // Some combinations are valid and answer 200, so success is accepted. A refusal must
            // have a code and a message, and must not be the internal error that marks an
            // unhandled case.
            if (st != "200 OK") {
              EXPECT_TRUE(r["code"].is_string()) << cmd << " " << body << " -> " << st << " " << r;
              EXPECT_TRUE(r["message"].is_string()) << cmd << " " << body;
              EXPECT_NE(r["code"], "generic_internal_error") << cmd << " " << body << " -> " << r;
            }
          }
    });
  for (auto& t : workers) t.join();
  // 23 commands, 29 keys and 9 values make 6003 requests. Reaching that number means that none was
  // lost and that each reply parsed as JSON.
  EXPECT_EQ(replies.load(), static_cast<int>(commands.size() * keys.size() * values.size()));
  std::string st;
  sim.call("show-networks", json::object(), &st);
  EXPECT_EQ(st, "200 OK");
}

TEST(SimStart, BindFailureNamesTheAddressAndPort) {
  SimProcess first(localOpts());
  SimOptions again = localOpts();
  // The first simulator chose its own port, so asking for the same one must collide while the
  // first is still running.
  again.port = first.port();
  try {
    SimProcess second(again);
    // Reached only if the constructor did not throw, which would mean that both simulators share
    // the address.
    FAIL() << "a second simulator bound the same address and port";
  } catch (const std::runtime_error& e) {
    const std::string want =
        "zelvor-sim: bind 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use";
    // Looks for the text inside the exception message, so the harness may add its own words around
    // what the simulator printed. The port is part of the match, since it tells the user which
    // setting to change.
    EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
  }
}
