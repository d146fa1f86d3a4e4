// Provider configuration end to end: the provider block, its environment
// defaults, and the management session carried between runs in "sid.json".
#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

using e2e::Attrs;
using e2e::errorText;
using e2e::Value;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kMissing =
    "zelvor-provider missing parameters to initialize (server, username, password)";
constexpr const char* kUnsupported = "Unsupported access context - orvo_api or web_api";

// The form of "sid.json" older runs (and other tools) wrote: no owner.
std::string sessionFileText(const std::string& sid, const std::string& uid) {
  return "{\n \"sid\": \"" + sid + "\",\n \"uid\": \"" + uid + "\"\n}";
}

// The form written now: the session, then where it belongs.
std::string boundFileText(const std::string& sid, const std::string& uid, const std::string& server,
                          const std::string& context, const std::string& user) {
  return "{\n \"sid\": \"" + sid + "\",\n \"uid\": \"" + uid + "\",\n \"server\": \"" + server +
         "\",\n \"context\": \"" + context + "\",\n \"username\": \"" + user + "\"\n}";
}

std::string header(const json& request, const char* name) {
  auto h = request.find("headers");
  if (h == request.end() || !h->contains(name)) return "<absent>";
  return (*h)[name].get<std::string>();
}

class SessionTest : public e2e::ProviderTest {
 protected:
  json savedSession() { return json::parse(work().read("sid.json")); }
  // "sid.json" as this run's server, context and user own it.
  std::string ownFile(const std::string& sid, const std::string& uid) {
    return boundFileText(sid, uid, sim().host(), "web_api", sim().options().user);
  }
};

TEST_F(SessionTest, FirstRunLogsInAndSavesTheSessionOwnerOnly) {
  ASSERT_FALSE(work().exists("sid.json"));
  auto r = newRun();
  ASSERT_TRUE(r.ok()) << r;

  // No saved uid: nothing to ask the server about before the login.
  EXPECT_TRUE(sent("show-session").empty());
  ASSERT_EQ(sent("login").size(), 1u);
  EXPECT_EQ(header(sent("login")[0], "X-zlvr-sid"), "<absent>");

  json saved = savedSession();
  const std::string sid = saved.value("sid", ""), uid = saved.value("uid", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(work().read("sid.json"), ownFile(sid, uid));
  EXPECT_EQ(work().mode("sid.json"), 0600);
  // The rewrite leaves no temporary file behind.
  EXPECT_EQ(work().entries(), (std::vector<std::string>{"fingerprints.json", "sid.json"}));

  // The commands of the run go out in the new session, on the versioned path.
  ASSERT_TRUE(tf().create("zelvor_management_publish", {}).ok());
  ASSERT_EQ(sent("publish").size(), 1u);
  EXPECT_EQ(header(sent("publish")[0], "X-zlvr-sid"), sid);
  EXPECT_EQ(sent("publish")[0]["path"], "/web_api/v1.6/publish");
  EXPECT_THAT(pluginLog(), HasSubstr("Perform login"));
  EXPECT_THAT(pluginLog(), HasSubstr("Client connected with new session"));
}

TEST_F(SessionTest, SecondRunContinuesTheSavedSession) {
  ASSERT_TRUE(newRun().ok());
  const std::string before = work().read("sid.json");
  const json saved = savedSession();
  sim().clearRequests();

  auto r = newRun();
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_TRUE(sent("login").empty());
  ASSERT_EQ(sent("show-session").size(), 1u);
  EXPECT_EQ(sent("show-session")[0]["body"], json({{"uid", saved["uid"]}}));
  EXPECT_EQ(header(sent("show-session")[0], "X-zlvr-sid"), saved["sid"]);
  EXPECT_THAT(pluginLog(), HasSubstr("Client connected with last session"));
  EXPECT_EQ(work().read("sid.json"), before);

  // No login in this run, so no version is known: unversioned paths.
  ASSERT_TRUE(tf().create("zelvor_management_publish", {}).ok());
  ASSERT_EQ(sent("publish").size(), 1u);
  EXPECT_EQ(sent("publish")[0]["path"], "/web_api/publish");
  EXPECT_EQ(header(sent("publish")[0], "X-zlvr-sid"), saved["sid"]);
}

TEST_F(SessionTest, SessionTheServerDroppedIsReplacedByANewLogin) {
  ASSERT_TRUE(newRun().ok());
  const json old = savedSession();
  sim().admin("drop-sessions");
  sim().clearRequests();

  auto r = newRun();
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(sent("show-session").size(), 1u);
  EXPECT_EQ(sent("login").size(), 1u);
  const json now = savedSession();
  EXPECT_NE(now["sid"], old["sid"]);
  EXPECT_EQ(work().read("sid.json"), ownFile(now["sid"], now["uid"]));
  EXPECT_THAT(pluginLog(), HasSubstr("Saved session is no longer known to the server"));
  EXPECT_EQ(work().mode("sid.json"), 0600);
}

// Damaged files name themselves, say they cannot be read and what to do.
TEST_F(SessionTest, UnreadableFilesFailBeforeAnyRequestAndSayWhatToDo) {
  struct Case {
    const char* file;
    std::string content;
    std::string reason;   // after "cannot be read: "
    std::string heading;  // what the message starts with
    std::string wayOn;
  };
  const std::string sessionHeading =
      "\"sid.json\" in the working directory (" + work().path() + ") cannot be read: ";
  const std::string sessionWayOn = "Mend it, or delete it (or only the broken entry) and run again";
  const std::string pinHeading =
      "fingerprint Doesn't match, someone might be trying to steal your information\n";
  const std::string pinWayOn = "\nMend or delete \"fingerprints.json\" in the working directory (" +
                               work().path() + ") (or only its entry \"" + sim().host() + "\") and run again";
  // A live session id in a damaged file must never show: the parser's own
  // text would quote it.
  const std::string live = "1c88d7f2e0b14a55";
  const Case cases[] = {
      {"sid.json", "sid=abc", "it is not valid JSON at line 1, column 1", sessionHeading, sessionWayOn},
      {"sid.json", "{\"sid\": \"" + live + "\"",
       "it is not valid JSON at line 1, column 27 (missing a comma or '}' after an object member)",
       sessionHeading, sessionWayOn},
      {"sid.json", "{\n \"sid\": \"" + live + "\",\n \"uid\": \"" + live + "\"\n \"server\": \"x\"}",
       "it is not valid JSON at line 4, column 2", sessionHeading, sessionWayOn},
      {"sid.json", "[\"" + live + "\", \"def\"]", "it does not hold a JSON object", sessionHeading,
       sessionWayOn},
      {"sid.json", "{\"sid\": 42, \"uid\": \"" + live + "\"}", "the value of \"sid\" is not text",
       sessionHeading, sessionWayOn},
      {"sid.json", "{\"sid\": \"a\", \"uid\": \"b\", \"sessions\": [{\"sid\": \"a\"}, {\"uid\": true}]}",
       "the value of \"uid\" in session 2 of \"sessions\" is not text", sessionHeading, sessionWayOn},
      {"sid.json", "{\"sid\": \"a\", \"sessions\": {}}", "the value of \"sessions\" is not a list",
       sessionHeading, sessionWayOn},
      {"fingerprints.json", "{not json " + live, "it is not valid JSON at line 1, column 2", pinHeading,
       pinWayOn},
      {"fingerprints.json", "", "it is empty, not JSON", pinHeading, pinWayOn},
      {"fingerprints.json", "{\"" + sim().host() + "\": 5}", "the entry of " + sim().host() + " is not text",
       pinHeading, pinWayOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    for (const char* f : {"sid.json", "fingerprints.json"}) ::unlink(work().file(f).c_str());
    work().write(c.file, c.content);
    auto r = newRun();
    ASSERT_FALSE(r.ok());
    const std::string text = errorText(r);
    EXPECT_THAT(text, StartsWith(c.heading));
    EXPECT_THAT(text, HasSubstr("cannot be read: " + c.reason));
    EXPECT_THAT(text, HasSubstr(c.wayOn));
    EXPECT_THAT(text, Not(HasSubstr(live)));
    EXPECT_THAT(pluginLog(), Not(HasSubstr(live)));
    EXPECT_TRUE(sent("login").empty());
    EXPECT_EQ(work().read(c.file), c.content);
    sim().clearRequests();
  }
}

// Only the server's word that the session is gone leads to a new login. A
// slow or failing "show-session" ends configuration with its error and
// leaves "sid.json" as it was: a new login would strand the saved session's
// unpublished changes, still locked, on the server.
TEST_F(SessionTest, OnlyTheServerSayingTheSessionIsGoneLeadsToANewLogin) {
  struct Case {
    const char* what;
    json fault;         // for the show-session of the second run; null: none
    bool dropSessions;  // the server forgets every session first
    bool unknownUid;    // the file names a uid the server does not know
    bool newLogin;
    std::string text;  // in the error, when there is no new login; else in the warning that says why
  };
  const Case cases[] = {
      {"session expired", nullptr, true, false, true,
       "Why: the server no longer accepts its session id (\"Wrong session id. Session may be expired."},
      {"no session with that uid", nullptr, false, true, true,
       "Why: the server no longer knows it (\"Requested object [no-such-session] not found\")."},
      // A read that ran out of time says that it changed nothing, and what sets the limit.
      {"slower than the timeout",
       {{"kind", "delay"}, {"ms", 2500}},
       false,
       false,
       false,
       "no complete reply within the timeout of 1s\nIt was a read (show-session): nothing was changed on the "
       "server.\nThe limit is the provider's `timeout` setting (or ZELVOR_TIMEOUT), in seconds"},
      {"status 500",
       {{"kind", "status-500"}},
       false,
       false,
       false,
       "failed to execute API call\nStatus: 500"},
      {"connection dropped",
       {{"kind", "drop-before-reply"}},
       false,
       false,
       false,
       "It was a read (show-session): nothing was changed on the server."},
      {"reply that is no JSON",
       {{"kind", "malformed-json"}},
       false,
       false,
       false,
       "not valid JSON at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(newRun().ok());
    if (c.unknownUid) {
      const json live = savedSession();
      work().write("sid.json", ownFile(live["sid"], "no-such-session"));
    }
    const std::string before = work().read("sid.json");
    if (c.dropSessions) sim().admin("drop-sessions");
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["command"] = "show-session";
      sim().admin("fault", fault);
    }
    sim().clearRequests();

    auto r = newRun({{"timeout", Value::Number(1.0)}});
    EXPECT_EQ(sent("show-session").size(), 1u);
    EXPECT_EQ(r.ok(), c.newLogin) << r;
    EXPECT_EQ(sent("login").size(), c.newLogin ? 1u : 0u);
    if (c.newLogin) {
      EXPECT_NE(savedSession()["sid"], json::parse(before)["sid"]);
      EXPECT_THAT(pluginLog(), HasSubstr("Saved session is no longer known to the server"));
      // Nothing failed, but the user learns that the session of the runs
      // before, and what it had not published, is left behind.
      ASSERT_EQ(r.diagnostics.size(), 1u) << r;
      EXPECT_EQ(r.diagnostics[0].severity, tfclient::Diagnostic::Severity::Warning);
      EXPECT_EQ(r.diagnostics[0].summary, "The session saved in sid.json was not continued");
      EXPECT_THAT(r.diagnostics[0].detail, HasSubstr(c.text));
      EXPECT_THAT(r.diagnostics[0].detail, HasSubstr("changes that the old session had not published"));
      continue;
    }
    EXPECT_THAT(errorText(r), HasSubstr(c.text));
    EXPECT_THAT(errorText(r),
                HasSubstr("\nThe server did not say whether the saved session in sid.json still "
                          "lives, so the session was kept as it is and no new one was opened; "
                          "once the failure above is mended, the next run continues it."));
    EXPECT_EQ(work().read("sid.json"), before);
  }
}

// The command docs/index.md gives an administrator, run on the server's own
// certificate files, computes the fingerprint the provider pinned on first
// contact.
TEST_F(SessionTest, TheDocsCommandComputesThePinnedFingerprint) {
  if (std::system("command -v openssl >/dev/null && command -v sha1sum >/dev/null") != 0)
    GTEST_SKIP() << "needs openssl and sha1sum (scripts/setup.sh installs openssl)";
  ASSERT_TRUE(newRun().ok());
  const std::string pinned = json::parse(work().read("fingerprints.json")).at(sim().host());
  const std::string command = "cd '" + sim().certDir() +
                              "' && for pem in leaf.pem ca.pem; do\n"
                              "  openssl x509 -in \"$pem\" -outform DER | sha1sum | cut -c1-40\n"
                              "done | tr -d '\\n'; echo";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, pinned + "\n");
  EXPECT_EQ(pinned.size(), 80u);  // the simulator presents its leaf and its CA
}

// A refused login writes nothing, whatever the file held before, and says
// whose login it was and where its password came from, never the password.
TEST_F(SessionTest, RefusedLoginLeavesTheFileAsItWas) {
  auto other = e2e::StartSimOnFreeLoopback(sim().options());
  const std::string password = "pw-Zq9-not-this";
  struct Case {
    const char* what;
    std::string content;
    bool passwordFromEnv;
    bool savedSessionGone;  // the file holds this server's session, which the server no longer knows
  };
  const Case cases[] = {
      {"no file", "", false, false},  // created empty on first read, as ever
      {"the older form", sessionFileText("stale-sid", "stale-uid"), false, true},
      {"another server's session", boundFileText("s1", "u1", other->host(), "web_api", "admin"), false,
       false},
      {"a session the server forgot, password from the environment",
       boundFileText("gone-sid", "gone-uid", sim().host(), "web_api", "admin"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(work().file("sid.json").c_str());
    if (!c.content.empty()) work().write("sid.json", c.content);
    auto r = c.passwordFromEnv ? newRun({{"password", Value()}}, {{"ZELVOR_PASSWORD", password}})
                               : newRun({{"password", Value::String(password)}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
    const std::string refused = "\nThe server refused the login of user \"admin\" to " + sim().host() +
                                " (context \"web_api\"), with the password from ";
    EXPECT_THAT(errorText(r), HasSubstr(refused));
    // The test client configures with the prepared block, where the variable's
    // value shows as written (Terraform sends the block as written).
    EXPECT_THAT(errorText(r), c.passwordFromEnv ? HasSubstr("ZELVOR_PASSWORD")
                                                : HasSubstr(refused + "the provider block's `password`."));
    EXPECT_THAT(pluginLog(), HasSubstr("Failed to perform login"));
    EXPECT_THAT(pluginLog(), Not(HasSubstr(password)));
    size_t warnings = 0;
    for (const auto& d : r.diagnostics) {
      EXPECT_THAT(d.summary + "\n" + d.detail, Not(HasSubstr(password)));
      if (d.severity != tfclient::Diagnostic::Severity::Warning) continue;
      ++warnings;
      // Nothing was opened in the saved session's place.
      EXPECT_THAT(d.detail, Not(HasSubstr("A new session is opened")));
      EXPECT_THAT(d.detail, HasSubstr("No new session was opened either, as the login failed"));
    }
    EXPECT_EQ(warnings, c.savedSessionGone ? 1u : 0u) << r;
    EXPECT_EQ(work().read("sid.json"), c.content);
    EXPECT_EQ(work().mode("sid.json"), 0600);
    EXPECT_EQ(work().entries(), (std::vector<std::string>{"fingerprints.json", "sid.json"}));
  }
}

// `timeout` (or ZELVOR_TIMEOUT) limits each exchange; a value that is no
// positive number of seconds is refused before anything is sent.
TEST_F(SessionTest, TimeoutSettingLimitsEveryExchange) {
  struct Case {
    const char* what;
    Attrs overrides;
    std::map<std::string, std::string> env;
    bool slowLogin;     // the login takes 2.5 s
    std::string error;  // empty: configuration succeeds
  };
  const Case cases[] = {
      {"block, slower server", {{"timeout", Value::Number(1.0)}}, {}, true, "Post \"https://"},
      {"variable, slower server", {}, {{"ZELVOR_TIMEOUT", "1"}}, true, "Post \"https://"},
      {"block wins over the variable",
       {{"timeout", Value::Number(int64_t{30})}},
       {{"ZELVOR_TIMEOUT", "1"}},
       true,
       ""},
      {"default 10 s", {}, {}, true, ""},
      {"zero",
       {{"timeout", Value::Number(int64_t{0})}},
       {},
       false,
       "zelvor-provider timeout 0 is out of range\nGive the seconds that one exchange with the server may "
       "take, above 0 and at most 86400."},
      {"negative variable",
       {},
       {{"ZELVOR_TIMEOUT", "-2"}},
       false,
       "zelvor-provider timeout -2 is out of range"},
      {"variable that is no number",
       {},
       {{"ZELVOR_TIMEOUT", "ten"}},
       false,
       "zelvor-provider ZELVOR_TIMEOUT \"ten\" is not a number of seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().clearRequests();
    if (c.slowLogin) sim().admin("fault", {{"kind", "delay"}, {"ms", 2500}, {"command", "login"}});
    ::unlink(work().file("sid.json").c_str());
    auto r = newRun(c.overrides, c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), HasSubstr(c.error));
    EXPECT_EQ(sent("login").size(), c.slowLogin ? 1u : 0u);
  }
}

// An appliance session lives as long as its run: each run logs in, and the
// plug-in logs that session out as it ends. "sid.json" is not used.
TEST_F(SessionTest, ApplianceContextLogsInEveryRunAndOutAtItsEnd) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    sim().clearRequests();
    auto r = newRun({{"context", Value::String("orvo_api")}});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(sent("login").size(), 1u);
    EXPECT_EQ(sent("login")[0]["path"], "/orvo_api/login");
    EXPECT_EQ(sent("login")[0]["body"], json({{"user", sim().options().user}, {"password", "(redacted)"}}));
    // The run's session, as its commands carry it.
    ASSERT_TRUE(tf().create("zelvor_hostname", {{"name", Value::String("gw-" + std::to_string(run))}}).ok());
    ASSERT_EQ(sent("set-hostname").size(), 1u);
    const std::string session = header(sent("set-hostname")[0], "X-zlvr-sid");
    EXPECT_TRUE(sent("logout").empty());
    ASSERT_TRUE(tf().stop().ok());
    ASSERT_EQ(sent("logout").size(), 1u);
    const json logout = sent("logout")[0];
    EXPECT_THAT(logout["path"].get<std::string>(), StartsWith("/orvo_api/"));
    EXPECT_EQ(header(logout, "X-zlvr-sid"), session);
    std::string status;
    const std::string again =
        sim().post("/orvo_api/show-hostname", "{}",
                   {{"Content-Type", "application/json"}, {"X-zlvr-sid", session}}, &status);
    EXPECT_EQ(status.substr(0, 3), "403") << "the session still lives: " << again;
  }
  EXPECT_THAT(pluginLog(), HasSubstr("Appliance session ended"));
  EXPECT_TRUE(sent("show-session").empty());
  EXPECT_FALSE(work().exists("sid.json"));

  // A management session is kept for the next run, as ever.
  ASSERT_TRUE(newRun().ok());
  ASSERT_TRUE(tf().stop().ok());
  EXPECT_EQ(sent("logout").size(), 1u);
}

// An appliance that no longer answers does not hold up the end of the run:
// Terraform kills a plug-in that has not exited 2 s after asking it to end.
TEST_F(SessionTest, UnansweredApplianceLogoutDoesNotHoldUpTheExit) {
  ASSERT_TRUE(newRun({{"context", Value::String("orvo_api")}}).ok());
  sim().admin("fault", {{"kind", "delay"}, {"ms", 20000}, {"command", "logout"}});
  auto stopped = tf().stop(std::chrono::milliseconds(2000));
  EXPECT_TRUE(stopped.ok()) << stopped;
  EXPECT_EQ(sent("logout").size(), 1u);
  EXPECT_THAT(pluginLog(), HasSubstr("Could not end the appliance session"));
}

// A provider block that configuration refuses before any request is made.
struct RefusedCase {
  const char* name;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
  Attrs overrides;  // null removes the attribute from the block
  std::string text;
};

// The fixed text, and under it only what is missing and where it may come from.
const std::string kMissingAll =
    std::string(kMissing) +
    "\nNo value for server, username, password: set them in the provider block or through "
    "ZELVOR_SERVER, ZELVOR_USERNAME, ZELVOR_PASSWORD.";
const std::string kMissingServer =
    std::string(kMissing) + "\nNo value for server: set it in the provider block or through ZELVOR_SERVER.";
const std::string kMissingUsername =
    std::string(kMissing) +
    "\nNo value for username: set it in the provider block or through ZELVOR_USERNAME.";
const std::string kMissingPassword =
    std::string(kMissing) +
    "\nNo value for password: set it in the provider block or through ZELVOR_PASSWORD.";
std::string kServerForm(const std::string& server) {
  return "zelvor-provider server \"" + server +
         "\" is not a host name or address\nGive only the host name or address of the management "
         "server (no scheme, port or path); a port other than 443 goes in `port` (or ZELVOR_PORT).";
}

class RefusedConfigTest : public e2e::ProviderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedConfigTest, FailsWithItsTextAndSendsNothing) {
  auto r = newRun(GetParam().overrides);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorText(r), GetParam().text);
  EXPECT_TRUE(sim().requests().empty());
  EXPECT_FALSE(work().exists("sid.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RefusedConfigTest,
    ::testing::Values(
        RefusedCase{
            "Empty", {{"server", Value()}, {"username", Value()}, {"password", Value()}}, kMissingAll},
        RefusedCase{"NoServer", {{"server", Value()}}, kMissingServer},
        RefusedCase{"EmptyUsername", {{"username", Value::String("")}}, kMissingUsername},
        RefusedCase{"NoPassword", {{"password", Value()}}, kMissingPassword},
        RefusedCase{
            "ServerWithPort", {{"server", Value::String("127.0.0.95:8443")}}, kServerForm("127.0.0.95:8443")},
        RefusedCase{"ServerAsUrl",
                    {{"server", Value::String("https://mgmt.example")}},
                    kServerForm("https://mgmt.example")},
        RefusedCase{"BracketedAddress", {{"server", Value::String("[fd00::1]")}}, kServerForm("[fd00::1]")},
        RefusedCase{"ContextInCapitals", {{"context", Value::String("WEB_API")}}, kUnsupported},
        RefusedCase{"OtherContext", {{"context", Value::String("gaia_api")}}, kUnsupported},
        // The missing-parameters test comes first.
        RefusedCase{"CapitalsAndNoUsername",
                    {{"context", Value::String("WEB_API")}, {"username", Value::String("")}},
                    kMissingUsername}),
    [](const auto& info) { return std::string(info.param.name); });

// Environment defaults and what the provider block overrides.
struct EnvCase {
  const char* name;
  friend void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
  bool serverInBlock, usernameInBlock, passwordInBlock;
  std::map<std::string, std::string> env;  // "{server}" / "{user}" / "{password}" are replaced
  bool expectManagementContext;            // false: "orvo_api" was chosen
};

class EnvDefaultTest : public e2e::ProviderTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvDefaultTest, ConfiguresFromTheRightSource) {
  const EnvCase& c = GetParam();
  std::map<std::string, std::string> env;
  for (auto [k, v] : c.env) {
    if (v == "{server}") v = sim().host();
    if (v == "{user}") v = sim().options().user;
    if (v == "{password}") v = sim().options().password;
    env[k] = v;
  }
  Attrs overrides;
  if (!c.serverInBlock) overrides["server"] = Value();
  if (!c.usernameInBlock) overrides["username"] = Value();
  if (!c.passwordInBlock) overrides["password"] = Value();

  auto r = newRun(overrides, env);
  ASSERT_TRUE(r.ok()) << r;
  ASSERT_EQ(sent("login").size(), 1u);
  EXPECT_EQ(sent("login")[0]["path"], c.expectManagementContext ? "/web_api/login" : "/orvo_api/login");
  EXPECT_EQ(work().exists("sid.json"), c.expectManagementContext);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EnvDefaultTest,
    ::testing::Values(
        EnvCase{
            "AllFromEnvironment",
            false,
            false,
            false,
            {{"ZELVOR_SERVER", "{server}"}, {"ZELVOR_USERNAME", "{user}"}, {"ZELVOR_PASSWORD", "{password}"}},
            true},
        EnvCase{"EmptyContextVariableMeansWebApi", true, true, true, {{"ZELVOR_CONTEXT", ""}}, true},
        EnvCase{"ContextFromEnvironment", true, true, true, {{"ZELVOR_CONTEXT", "orvo_api"}}, false},
        EnvCase{"BlockWinsOverEnvironment",
                true,
                true,
                true,
                {{"ZELVOR_SERVER", "127.0.0.1"}, {"ZELVOR_USERNAME", "nobody"}, {"ZELVOR_PASSWORD", "wrong"}},
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, PasswordIsSensitiveInTheSchemas) {
  ASSERT_TRUE(startPlugin().ok());
  auto schema = tf().getSchema();
  ASSERT_TRUE(schema.ok()) << schema;
  EXPECT_TRUE(schema.provider.block.attributes.at("password").sensitive);
  EXPECT_FALSE(schema.provider.block.attributes.at("server").sensitive);
  EXPECT_TRUE(schema.resources.at("zelvor_management_login").block.attributes.at("password").sensitive);
}

// Terraform runs one plug-in process per provider block, all configured at
// once. Two blocks (aliases) for two servers in one working directory each
// keep their own session across runs, and the objects made in it stay in the
// state; neither server ever sees the other's session id.
TEST_F(SessionTest, AliasedProvidersForTwoServersKeepTheirSessionsAcrossRuns) {
  auto second = e2e::StartSimOnFreeLoopback(sim().options());
  ASSERT_NE(second->host(), sim().host());
  simtest::SimProcess* sims[2] = {&sim(), second.get()};
  // One run of Terraform: both processes started, then configured together.
  auto run = [&](std::array<std::unique_ptr<tfclient::Client>, 2>& plugins) {
    for (int i = 0; i < 2; ++i) {
      plugins[i] = std::make_unique<tfclient::Client>();
      ASSERT_TRUE(plugins[i]->start(launchOptions()).ok());
    }
    std::array<tfclient::Outcome, 2> configured;
    std::array<std::thread, 2> threads;
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        configured[i] = plugins[i]->configure({{"server", Value::String(sims[i]->host())},
                                               {"username", Value::String(sims[i]->options().user)},
                                               {"password", Value::String(sims[i]->options().password)}});
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(configured[i].ok()) << sims[i]->host() << ": " << configured[i];
  };
  auto end = [](std::array<std::unique_ptr<tfclient::Client>, 2>& plugins) {
    for (auto& p : plugins) EXPECT_TRUE(p->stop().ok());
  };

  std::array<std::unique_ptr<tfclient::Client>, 2> plugins;
  std::array<Value, 2> networks;
  run(plugins);
  for (int i = 0; i < 2; ++i) {
    auto made = plugins[i]->create("zelvor_management_network",
                                   {{"name", Value::String("net-" + std::to_string(i))},
                                    {"subnet4", Value::String("10.0." + std::to_string(i) + ".0")},
                                    {"mask_length4", Value::Number(int64_t{24})}});
    ASSERT_TRUE(made.ok()) << made;
    networks[i] = made.newState;
  }
  end(plugins);

  const std::string file = work().read("sid.json");
  const json saved = json::parse(file);
  ASSERT_EQ(saved["sessions"].size(), 2u) << file;
  std::array<std::string, 2> sids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sims[i]->requests("login").size(), 1u);
    for (const auto& entry : saved["sessions"]) {
      if (entry["server"] == sims[i]->host()) sids[i] = entry["sid"];
    }
    ASSERT_FALSE(sids[i].empty()) << "no session of " << sims[i]->host() << " in " << file;
  }
  // The top-level keys hold one of them, for readers of the older forms.
  EXPECT_TRUE(saved["sid"] == sids[0] || saved["sid"] == sids[1]) << file;
  EXPECT_EQ(work().mode("sid.json"), 0600);
  EXPECT_EQ(work().entries(), (std::vector<std::string>{"fingerprints.json", "sid.json"}));
  const json pins = json::parse(work().read("fingerprints.json"));
  EXPECT_TRUE(pins.contains(sims[0]->host()) && pins.contains(sims[1]->host())) << pins.dump();

  for (int again = 1; again <= 2; ++again) {
    SCOPED_TRACE("run " + std::to_string(again + 1));
    for (auto* s : sims) s->clearRequests();
    run(plugins);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(sims[i]->requests("login").empty());
      ASSERT_EQ(sims[i]->requests("show-session").size(), 1u);
      EXPECT_EQ(header(sims[i]->requests("show-session")[0], "X-zlvr-sid"), sids[i]);
      // Still in the session that made it: the refresh finds it.
      auto read = plugins[i]->read("zelvor_management_network", networks[i]);
      ASSERT_TRUE(read.ok()) << read;
      EXPECT_EQ(e2e::idOf(read.newState), e2e::idOf(networks[i]));
      for (const auto& req : sims[i]->requests()) EXPECT_NE(header(req, "X-zlvr-sid"), sids[1 - i]);
    }
    end(plugins);
    EXPECT_EQ(work().read("sid.json"), file);
  }
}

// A saved session goes only to the server, context and user it was made for:
// another owner's is not even asked after, a new login follows, and the file
// keeps both. Another user's session on this very server is told of, as the
// user may have meant to continue it (its changes stay in it, unpublished).
TEST_F(SessionTest, SessionOfAnotherOwnerIsNeitherSentNorDropped) {
  struct Case {
    const char* what;
    std::string fileUser, fileContext;  // the owner the file names
    Attrs overrides;                    // this run's provider block
    bool loginSucceeds;
    std::string warnedUser;  // whose session the warning names; "" for no warning
  };
  const std::string admin = sim().options().user;
  const Case cases[] = {
      {"another user configured",
       admin,
       "web_api",
       {{"username", Value::String("operator")}, {"password", Value::String("guess")}},
       false,
       admin},
      {"file of another user", "operator", "web_api", {}, true, "operator"},
      {"file of another context", admin, "orvo_api", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(newRun().ok());  // a live session of this server's admin
    const json live = savedSession();
    const std::string file = boundFileText(live["sid"], live["uid"], sim().host(), c.fileContext, c.fileUser);
    work().write("sid.json", file);
    sim().clearRequests();

    auto r = newRun(c.overrides);
    EXPECT_EQ(r.ok(), c.loginSucceeds) << r;
    EXPECT_TRUE(sent("show-session").empty());
    EXPECT_EQ(sent("login").size(), 1u);
    EXPECT_THAT(pluginLog(), HasSubstr("No saved session in sid.json for server \"" + sim().host() + "\""));
    std::vector<tfclient::Diagnostic> warnings;
    for (const auto& d : r.diagnostics)
      if (d.severity == tfclient::Diagnostic::Severity::Warning) warnings.push_back(d);
    if (c.warnedUser.empty()) {
      EXPECT_TRUE(warnings.empty()) << r;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << r;
      EXPECT_EQ(warnings[0].summary,
                "The session saved in sid.json for user \"" + c.warnedUser + "\" was not continued");
      EXPECT_THAT(warnings[0].detail,
                  HasSubstr("for user \"" + c.warnedUser + "\", but this provider logs in as"));
    }
    if (!c.loginSucceeds) {
      EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
      EXPECT_EQ(work().read("sid.json"), file);
      continue;
    }
    json now = savedSession();
    ASSERT_EQ(now["sessions"].size(), 2u) << now.dump();
    EXPECT_EQ(now["sessions"][0], json::parse(file));
    EXPECT_NE(now["sid"], live["sid"]);
    json own = json::parse(ownFile(now["sid"], now["uid"]));
    EXPECT_EQ(now["sessions"][1], own);
    now.erase("sessions");
    EXPECT_EQ(now, own);
  }
}

// A file of only "sid" and "uid" names no owner: it is continued as before,
// so an unpublished session is not stranded, and bound once confirmed.
TEST_F(SessionTest, TwoKeyFileIsContinuedThenBound) {
  ASSERT_TRUE(newRun().ok());
  const json live = savedSession();
  work().write("sid.json", sessionFileText(live["sid"], live["uid"]));
  sim().clearRequests();

  ASSERT_TRUE(newRun().ok());
  ASSERT_EQ(sent("show-session").size(), 1u);
  EXPECT_EQ(header(sent("show-session")[0], "X-zlvr-sid"), live["sid"]);
  EXPECT_TRUE(sent("login").empty());
  EXPECT_THAT(pluginLog(), HasSubstr("Client connected with last session"));
  EXPECT_EQ(work().read("sid.json"), ownFile(live["sid"], live["uid"]));
  EXPECT_EQ(work().mode("sid.json"), 0600);

  // Bound now: a run for another user no longer gets it.
  sim().clearRequests();
  auto r = newRun({{"username", Value::String("operator")}});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(sent("show-session").empty());
}

// Failures a new user meets first: the fixed text, then the facts that let
// them act on it.
TEST_F(SessionTest, UnreachableServerSaysWhy) {
  // A loopback address no test binds: nothing listens there.
  const std::string gone = "127.254.0.1";
  auto r = newRun({{"server", Value::String(gone)}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorText(r),
            "Connection to " + gone + " from port 443 failed\ndial tcp " + gone +
                ":443: Connection refused\nCheck `server` and `port` (or ZELVOR_SERVER and ZELVOR_PORT).");
}

TEST_F(SessionTest, ChangedCertificateNamesBothFingerprintsAndTheWayOn) {
  ASSERT_TRUE(newRun().ok());
  const json pinned = json::parse(work().read("fingerprints.json"));
  const std::string recorded = pinned.at(sim().host());
  sim().admin("rotate-cert");

  auto r = newRun();
  ASSERT_FALSE(r.ok());
  const std::string text = errorText(r);
  // The fixed text ends in a line break of its own, and the facts follow it.
  EXPECT_THAT(text, StartsWith("fingerprint Doesn't match, someone might be trying to steal your "
                               "information\n\nServer " +
                               sim().host() + " presented a certificate chain"));
  EXPECT_THAT(text, HasSubstr("\"fingerprints.json\" in the working directory (" + work().path() + ")"));
  EXPECT_THAT(text, HasSubstr("\nRecorded:  " + recorded + "\nPresented: "));
  EXPECT_THAT(text,
              HasSubstr("accept the new one by deleting the entry \"" + sim().host() + "\" from that file"));
  const std::string presented = text.substr(text.find("Presented: ") + 11, recorded.size());
  EXPECT_NE(presented, recorded);
  EXPECT_EQ(presented.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Doing as it says is enough.
  work().write("fingerprints.json", "{}", 0644);
  EXPECT_TRUE(newRun().ok());
}

}  // namespace
