// Provider configuration end to end: the provider block, its environment
// defaults, and the management session carried between runs in "sid.json".
#include <string>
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
    "zelvor-provider missing parameters to initialize (server, username, password): ";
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

TEST_F(SessionTest, RefusedLoginFailsAndKeepsTheFile) {
  const std::string stale = sessionFileText("stale-sid", "stale-uid");
  work().write("sid.json", stale);
  auto r = newRun({{"password", Value::String("wrong")}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
  EXPECT_EQ(sent("login").size(), 1u);
  EXPECT_EQ(work().read("sid.json"), stale);
  EXPECT_THAT(pluginLog(), HasSubstr("Failed to perform login"));
}

TEST_F(SessionTest, UnreadableSessionFileFailsBeforeAnyRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"sid=abc", "parse error"},  // the parser's own text
      {"{\"sid\": \"abc\"", "parse error"},
      {"[\"abc\", \"def\"]", "does not hold a JSON object"},
      {"{\"sid\": 42, \"uid\": \"u\"}", "not text"},
  };
  for (const auto& [content, text] : cases) {
    SCOPED_TRACE(content);
    work().write("sid.json", content);
    auto r = newRun();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), HasSubstr("sid.json"));
    EXPECT_THAT(errorText(r), HasSubstr(text));
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(work().read("sid.json"), content);
  }
}

TEST_F(SessionTest, ApplianceContextLogsInEveryRunAndNeverTouchesTheFile) {
  for (int run = 1; run <= 2; ++run) {
    auto r = newRun({{"context", Value::String("orvo_api")}});
    ASSERT_TRUE(r.ok()) << "run " << run << ": " << r;
    ASSERT_EQ(sent("login").size(), static_cast<size_t>(run));
    EXPECT_EQ(sent("login").back()["path"], "/orvo_api/login");
    EXPECT_EQ(sent("login").back()["body"],
              json({{"user", sim().options().user}, {"password", sim().options().password}}));
  }
  EXPECT_TRUE(sent("show-session").empty());
  EXPECT_FALSE(work().exists("sid.json"));
}

// A provider block that configuration refuses before any request is made.
struct RefusedCase {
  const char* name;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
  Attrs overrides;  // null removes the attribute from the block
  std::string text;
};

// The fixed text, then only what is missing and where it may come from.
const std::string kMissingAll = std::string(kMissing) +
    "no value for server, username, password; set them in the provider block or through "
    "ZELVOR_SERVER, ZELVOR_USERNAME, ZELVOR_PASSWORD";
const std::string kMissingServer = std::string(kMissing) +
    "no value for server; set it in the provider block or through ZELVOR_SERVER";
const std::string kMissingUsername = std::string(kMissing) +
    "no value for username; set it in the provider block or through ZELVOR_USERNAME";
const std::string kMissingPassword = std::string(kMissing) +
    "no value for password; set it in the provider block or through ZELVOR_PASSWORD";
std::string kServerForm(const std::string& server) {
  return "zelvor-provider server \"" + server +
         "\" is not a host name or address: give only the host name or address of the management "
         "server (no scheme, port or path); the provider always connects to port 443";
}

class RefusedConfigTest : public e2e::ProviderTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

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
        RefusedCase{"Empty", {{"server", Value()}, {"username", Value()}, {"password", Value()}},
                    kMissingAll},
        RefusedCase{"NoServer", {{"server", Value()}}, kMissingServer},
        RefusedCase{"EmptyUsername", {{"username", Value::String("")}}, kMissingUsername},
        RefusedCase{"NoPassword", {{"password", Value()}}, kMissingPassword},
        RefusedCase{"ServerWithPort", {{"server", Value::String("127.0.0.95:8443")}},
                    kServerForm("127.0.0.95:8443")},
        RefusedCase{"ServerAsUrl", {{"server", Value::String("https://mgmt.example")}},
                    kServerForm("https://mgmt.example")},
        RefusedCase{"BracketedAddress", {{"server", Value::String("[fd00::1]")}},
                    kServerForm("[fd00::1]")},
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
        EnvCase{"AllFromEnvironment", false, false, false,
                {{"ZELVOR_SERVER", "{server}"}, {"ZELVOR_USERNAME", "{user}"},
                 {"ZELVOR_PASSWORD", "{password}"}},
                true},
        EnvCase{"EmptyContextVariableMeansWebApi", true, true, true, {{"ZELVOR_CONTEXT", ""}}, true},
        EnvCase{"ContextFromEnvironment", true, true, true, {{"ZELVOR_CONTEXT", "orvo_api"}}, false},
        EnvCase{"BlockWinsOverEnvironment", true, true, true,
                {{"ZELVOR_SERVER", "127.0.0.1"}, {"ZELVOR_USERNAME", "nobody"},
                 {"ZELVOR_PASSWORD", "wrong"}},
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

// A saved session goes only to the server, context and user it was made for.
// Otherwise it is not even asked after: a new login replaces it, and the log
// says why.
TEST_F(SessionTest, SessionOfAnotherServerIsNeverSentThere) {
  ASSERT_TRUE(newRun().ok());
  const json first = savedSession();
  auto other = e2e::StartSimOnFreeLoopback(sim().options());
  ASSERT_NE(other->host(), sim().host());

  auto r = newRun({{"server", Value::String(other->host())}});
  ASSERT_TRUE(r.ok()) << r;
  for (const auto& req : other->requests()) {
    EXPECT_NE(header(req, "X-zlvr-sid"), first["sid"].get<std::string>()) << req.dump();
  }
  EXPECT_TRUE(other->requests("show-session").empty());
  ASSERT_EQ(other->requests("login").size(), 1u);
  const json now = savedSession();
  EXPECT_NE(now["sid"], first["sid"]);
  EXPECT_EQ(work().read("sid.json"),
            boundFileText(now["sid"], now["uid"], other->host(), "web_api", sim().options().user));
  EXPECT_THAT(pluginLog(), HasSubstr("Saved session in sid.json not used: it belongs to another server \"" +
                                     sim().host() + "\" (this run: \"" + other->host() + "\")"));
}

TEST_F(SessionTest, SessionOfAnotherUserOrContextIsNotContinued) {
  struct Case {
    const char* what;
    std::string fileUser, fileContext;  // the owner the file names
    Attrs overrides;                    // this run's provider block
    bool loginSucceeds;
    std::string why;                    // in the log
  };
  const std::string admin = sim().options().user;
  const Case cases[] = {
      {"another user configured", admin, "web_api",
       {{"username", Value::String("operator")}, {"password", Value::String("guess")}}, false,
       "it belongs to another user \"" + admin + "\" (this run: \"operator\")"},
      {"file of another user", "operator", "web_api", {}, true,
       "it belongs to another user \"operator\" (this run: \"" + admin + "\")"},
      {"file of another context", admin, "orvo_api", {}, true,
       "it belongs to another context \"orvo_api\" (this run: \"web_api\")"},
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
    EXPECT_THAT(pluginLog(), HasSubstr(c.why));
    if (c.loginSucceeds) {
      const json now = savedSession();
      EXPECT_NE(now["sid"], live["sid"]);
      EXPECT_EQ(work().read("sid.json"), ownFile(now["sid"], now["uid"]));
    } else {
      EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
      EXPECT_EQ(work().read("sid.json"), file);
    }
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
  EXPECT_EQ(errorText(r), "Connection to " + gone + " from port 443 failed: dial tcp " + gone +
                              ":443: Connection refused");
}

TEST_F(SessionTest, ChangedCertificateNamesBothFingerprintsAndTheWayOn) {
  ASSERT_TRUE(newRun().ok());
  const json pinned = json::parse(work().read("fingerprints.json"));
  const std::string recorded = pinned.at(sim().host());
  sim().admin("rotate-cert");

  auto r = newRun();
  ASSERT_FALSE(r.ok());
  const std::string text = errorText(r);
  EXPECT_THAT(text, StartsWith("fingerprint Doesn't match, someone might be trying to steal your "
                               "information\nServer " + sim().host() + " presented a certificate chain"));
  EXPECT_THAT(text, HasSubstr("\"fingerprints.json\" in the working directory (" + work().path() + ")"));
  EXPECT_THAT(text, HasSubstr("\nRecorded:  " + recorded + "\nPresented: "));
  EXPECT_THAT(text, HasSubstr("accept the new one by deleting the entry \"" + sim().host() + "\" from that file"));
  const std::string presented = text.substr(text.find("Presented: ") + 11, recorded.size());
  EXPECT_NE(presented, recorded);
  EXPECT_EQ(presented.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Doing as it says is enough.
  work().write("fingerprints.json", "{}", 0644);
  EXPECT_TRUE(newRun().ok());
}

}  // namespace
