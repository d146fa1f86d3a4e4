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
    "zelvor-provider missing parameters to initialize (server, username, password)";
constexpr const char* kUnsupported = "Unsupported access context - orvo_api or web_api";

std::string sessionFileText(const std::string& sid, const std::string& uid) {
  return "{\n \"sid\": \"" + sid + "\",\n \"uid\": \"" + uid + "\"\n}";
}

std::string header(const json& request, const char* name) {
  auto h = request.find("headers");
  if (h == request.end() || !h->contains(name)) return "<absent>";
  return (*h)[name].get<std::string>();
}

class SessionTest : public e2e::ProviderTest {
 protected:
  json savedSession() { return json::parse(work().read("sid.json")); }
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
  EXPECT_EQ(work().read("sid.json"), sessionFileText(sid, uid));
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
  EXPECT_EQ(work().read("sid.json"), sessionFileText(now["sid"], now["uid"]));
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
  const char* text;
};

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
                    kMissing},
        RefusedCase{"NoServer", {{"server", Value()}}, kMissing},
        RefusedCase{"EmptyUsername", {{"username", Value::String("")}}, kMissing},
        RefusedCase{"NoPassword", {{"password", Value()}}, kMissing},
        RefusedCase{"ContextInCapitals", {{"context", Value::String("WEB_API")}}, kUnsupported},
        RefusedCase{"OtherContext", {{"context", Value::String("gaia_api")}}, kUnsupported},
        // The missing-parameters test comes first.
        RefusedCase{"CapitalsAndNoUsername",
                    {{"context", Value::String("WEB_API")}, {"username", Value::String("")}},
                    kMissing}),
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

}  // namespace
