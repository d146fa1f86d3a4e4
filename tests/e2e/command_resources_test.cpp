// The management command resources end to end: payloads, ids, failures, and
// that destroying one never reaches the server.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

using e2e::Attrs;
using e2e::errorText;
using e2e::idOf;
using e2e::Value;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixture for the command tests: each one starts with a configured run, the session it saved in
// sid.json, a published package named "standard" and an empty request log. The counts the tests
// make through sent() rest on that empty log.
class CommandTest : public e2e::ProviderTest {
 protected:
  // The order matters: the base fixture comes first, then a run that leaves sid.json behind, then
  // the read of that file. The log is cleared last so that nothing done here is counted by a test.
  void SetUp() override {
    e2e::ProviderTest::SetUp();
    auto r = newRun();
    ASSERT_TRUE(r.ok()) << r;
    // A copy taken once, at the start. Tests later corrupt, empty or replace the file and still
    // compare against the session the run began with.
    saved_ = json::parse(work().read("sid.json"));
    // The package the installs name, published by another administrator.
    std::string status;
    // Sent outside the plug-in, in another session, so the package has to be published before the
    // plug-in's own session can name it in an install.
    sim().call("add-package", {{"name", "standard"}}, &status);
    ASSERT_EQ(status, "200 OK");
    sim().call("publish", json::object(), &status);
    ASSERT_EQ(status, "200 OK");
    // Drops the login made by newRun() above. The logout and login tests expect exactly one
    // "login" in the log, and would find two without this.
    sim().clearRequests();
  }
  // The session id, which requests carry in the X-zlvr-sid header. It is the value at set-up, not
  // what the file holds now.
  std::string savedSid() const { return saved_["sid"]; }
  // The session's uid, a different value from its sid: publish takes it as an argument and the
  // publish resource uses it as its id.
  std::string savedUid() const { return saved_["uid"]; }

 private:
  json saved_;
};

// ------------------------------------------------------------------ publish

TEST_F(CommandTest, PublishWithUidSendsItAndNeverReadsTheFile) {
  // A corrupt file shows whether the callback reads it.
  work().write("sid.json", "not json");
  // The run is already configured, so spoiling the file does not disturb its session. The create
  // can only succeed here if the uid comes from the attribute.
  auto r = tf().create("zelvor_management_publish", {{"uid", Value::String(savedUid())}});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(idOf(r.newState), savedUid());
  ASSERT_EQ(sent("publish").size(), 1u);
  EXPECT_EQ(sent("publish")[0]["body"], json({{"uid", savedUid()}}));
  EXPECT_THAT(pluginLog(), HasSubstr("publish other session uid -  " + savedUid()));

  // Without uid the file is needed, and where it stops being JSON is the failure.
  auto current = tf().create("zelvor_management_publish", {});
  ASSERT_FALSE(current.ok());
  EXPECT_THAT(errorText(current), HasSubstr("cannot be read: it is not valid JSON at line 1, column"));
  // Still the one publish from the first half: a file that is not JSON stops the create before
  // anything is sent. An empty or absent file is treated differently, as the test for no saved
  // session shows.
  EXPECT_EQ(sent("publish").size(), 1u);
}

// With no uid set, the request body is an empty object, so the server publishes the session of the
// request's header. The instance still needs an id, and takes the uid from sid.json.
TEST_F(CommandTest, PublishOfTheCurrentSessionIsNamedByTheSavedUid) {
  auto r = tf().create("zelvor_management_publish", {});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(idOf(r.newState), savedUid());
  ASSERT_EQ(sent("publish").size(), 1u);
  EXPECT_EQ(sent("publish")[0]["body"], json::object());
  EXPECT_THAT(pluginLog(), HasSubstr("publish current session uid -  " + savedUid()));
}

// The publish's refresh counts what its session holds unpublished (a read
// only), and a count above 0 plans its replacement, which publishes; a run
// that starts with such changes is told so at configuration.
TEST_F(CommandTest, UnpublishedChangesPlanAPublishAndAreToldAtConfiguration) {
  // Publishing first brings the session's count to a known 0 and gives a state to refresh from.
  // The change made below then makes that stored 0 out of date.
  auto published = tf().create("zelvor_management_publish", {});
  ASSERT_TRUE(published.ok()) << published;
  EXPECT_EQ(published.newState.entries().at("unpublished_changes"), Value::Number(int64_t{0}));
  // Another session's changes, and this one's own.
  std::string status;
  sim().call("add-network", {{"name", "theirs"}, {"subnet4", "10.5.0.0"}, {"mask-length4", 24}}, &status);
  ASSERT_EQ(status, "200 OK");
  // Asked in the same outside session that just added the network, so the uid is that session's. A
  // reply without one would give an empty string here.
  const std::string theirs = sim().call("show-session", json::object()).value("uid", "");
  // The plug-in's own single change. Nothing below publishes this session, so it still counts as 1
  // when the new run at the end is configured.
  ASSERT_TRUE(tf().create("zelvor_management_network", {{"name", Value::String("mine")},
                                                        {"subnet4", Value::String("10.6.0.0")},
                                                        {"mask_length4", Value::Number(int64_t{24})}})
                  .ok());
  struct Case {
    const char* what;
    Attrs attrs;
    // Both the count the refresh must find and a switch: 0 marks the row whose session does not
    // exist, for which the prior state is built by hand.
    int64_t changes;
  };
  const Case cases[] = {
      {"its own session", {}, 1},
      {"the session uid names", {{"uid", Value::String(theirs)}}, 1},
      {"a session the server no longer knows",
       {{"uid", Value::String("0badc0de-0000-4000-8000-000000000000")}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For the row without attributes this is used as it stands: it says 0 unpublished changes, and
    // the refresh has to correct that to 1.
    Value prior = published.newState;
    if (!c.attrs.empty()) {
      auto other = tf().create("zelvor_management_publish", c.attrs);
      if (c.changes == 0) {
        // Publishing a session that is gone fails; its state is made by hand.
        std::map<std::string, Value> e = published.newState.entries();
        // Only the attributes are overwritten, so the id stays that of the plug-in's own session,
        // which holds one change. A refresh that went by the id instead of the uid attribute would
        // count 1 here, not 0.
        for (const auto& [k, v] : c.attrs) e[k] = v;
        prior = Value::Object(e);
      } else {
        ASSERT_TRUE(other.ok()) << other;
        prior = other.newState;
        // That publish emptied the other session: add a change to it again.
        sim().call("set-network", {{"name", "theirs"}, {"comments", "again"}}, &status);
        ASSERT_EQ(status, "200 OK");
      }
    }
    // Leaves only the refresh in the log, so that the single request checked below, a
    // show-session, is proven to be all that it sends.
    sim().clearRequests();
    auto refreshed = tf().refresh("zelvor_management_publish", prior);
    ASSERT_TRUE(refreshed.ok()) << refreshed;
    EXPECT_EQ(refreshed.newState.entries().at("unpublished_changes"), Value::Number(c.changes));
    ASSERT_EQ(sim().requests().size(), 1u);
    EXPECT_EQ(sim().requests()[0]["command"], "show-session");
    // Planned from the refreshed state with unchanged configuration, so the count alone decides: 1
    // forces a replacement because of "unpublished_changes", while 0 leaves the list of
    // replacement reasons empty.
    auto plan = tf().plan("zelvor_management_publish", refreshed.newState, c.attrs);
    ASSERT_TRUE(plan.ok()) << plan;
    EXPECT_EQ(plan.requiresReplace,
              c.changes > 0 ? std::vector<std::string>{"unpublished_changes"} : std::vector<std::string>{});
  }

  // A new run in the same session says how many changes wait.
  auto again = newRun();
  ASSERT_TRUE(again.ok()) << again;
  bool told = false;
  // The run may carry other diagnostics, so the loop looks for one that matches in severity,
  // summary and detail together. The summary is compared whole, which also fixes the singular "1
  // change".
  for (const auto& d : again.diagnostics)
    told |= d.severity == tfclient::Diagnostic::Severity::Warning &&
            d.summary == "The session holds 1 change that is not published" &&
            d.detail.find("zelvor_management_publish") != std::string::npos;
  EXPECT_TRUE(told) << again;
}

TEST_F(CommandTest, PublishWithNoSavedSessionSaysSoInsteadOfLosingTheInstance) {
  // The empty file goes first. That round must leave a file in place, because the second round
  // begins by unlinking it and asserts that the unlink worked.
  for (bool removeFile : {false, true}) {
    SCOPED_TRACE(removeFile ? "no sid.json" : "empty sid.json");
    if (removeFile) {
      ASSERT_EQ(::unlink(work().file("sid.json").c_str()), 0);
    } else {
      work().write("sid.json", "");
    }
    sim().clearRequests();
    auto r = tf().create("zelvor_management_publish", {});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), HasSubstr("no session uid is saved"));
    // The command still went out, in the client's session.
    ASSERT_EQ(sent("publish").size(), 1u);
    EXPECT_EQ(sent("publish")[0]["body"], json::object());
    // In the round that removed the file, the create has made it anew: empty, and readable and
    // writable by its owner only.
    EXPECT_TRUE(work().exists("sid.json"));
    EXPECT_EQ(work().read("sid.json"), "");
    EXPECT_EQ(work().mode("sid.json"), 0600);
  }
}

// Each command is refused in turn, and each error must begin with the same prefix. A failed create
// must also not leave an applied state with an id, since Terraform would then keep an instance for
// a command that was never carried out.
TEST_F(CommandTest, RefusedCommandsReportTheServerText) {
  struct Case {
    const char* type;
    const char* command;
    Attrs attrs;
  };
  const Case cases[] = {
      {"zelvor_management_publish", "publish", {}},
      {"zelvor_management_logout", "logout", {}},
      {"zelvor_management_run_ips_update", "run-ips-update", {}},
      {"zelvor_management_install_policy",
       "install-policy",
       {{"policy_package", Value::String("standard")}, {"targets", Value::StringSet({"gw1"})}}},
      {"zelvor_management_login",
       "login",
       {{"user", Value::String("admin")}, {"password", Value::String("wrong")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Login needs no injected fault, as its wrong password is refused by the server itself. The
    // table therefore covers both a status 500 and an ordinary refusal.
    if (std::string(c.command) != "login") {
      sim().admin("fault", {{"kind", "status-500"}, {"command", c.command}});
    }
    auto r = tf().create(c.type, c.attrs);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
    EXPECT_FALSE(r.applied && !idOf(r.newState).empty());
  }
}

TEST_F(CommandTest, ConnectionFailureIsTheConnectionError) {
  // The connection is dropped before any reply, so there is no server text to report. The missing
  // "failed to execute API call" prefix is what tells this case from a refusal.
  sim().admin("fault", {{"kind", "drop-before-reply"}, {"command", "publish"}});
  auto r = tf().create("zelvor_management_publish", {});
  ASSERT_FALSE(r.ok());
  // The transport's own error, not a server refusal.
  EXPECT_FALSE(errorText(r).empty());
  EXPECT_THAT(errorText(r), Not(HasSubstr("failed to execute API call")));
}

// ------------------------------------------------------------------ logout

TEST_F(CommandTest, LogoutEndsTheClientSessionAndTheNextRunLogsIn) {
  auto r = tf().create("zelvor_management_logout", {});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_FALSE(idOf(r.newState).empty());
  ASSERT_EQ(sent("logout").size(), 1u);
  // The logout has to go out under the session it ends. Sent under another one, it would leave the
  // provider's session open.
  EXPECT_EQ(sent("logout")[0]["headers"]["X-zlvr-sid"], savedSid());
  // The file still names the ended session until the next run replaces it.
  EXPECT_EQ(json::parse(work().read("sid.json"))["sid"], savedSid());

  // The new run finds the saved session ended and has to log in. The single login counted next is
  // this one, as the log was cleared at the end of SetUp.
  ASSERT_TRUE(newRun().ok());
  EXPECT_EQ(sent("login").size(), 1u);
  EXPECT_NE(json::parse(work().read("sid.json"))["sid"], savedSid());
}

// ------------------------------------------------------------------ IPS update

TEST_F(CommandTest, IpsUpdateIsKeptUnderItsTaskId) {
  for (bool withPath : {false, true}) {
    SCOPED_TRACE(withPath ? "package_path" : "no package_path");
    sim().clearRequests();
    Attrs attrs;
    if (withPath) attrs["package_path"] = Value::String("/var/tmp/ips.tgz");
    auto r = tf().create("zelvor_management_run_ips_update", attrs);
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(sent("run-ips-update").size(), 1u);
    // An unset package_path must leave the key out altogether, not send it empty or null.
    EXPECT_EQ(sent("run-ips-update")[0]["body"],
              withPath ? json({{"package-path", "/var/tmp/ips.tgz"}}) : json::object());
    // The id is the task that the wait followed.
    ASSERT_FALSE(sent("show-task").empty());
    // The id is wrapped in json so that it compares with the body's value by type as well as text:
    // here "task-id" has to be a string, not a list. The last poll is used because a wait may ask
    // several times.
    EXPECT_EQ(json(idOf(r.newState)), sent("show-task").back()["body"]["task-id"]);
  }
}

// Runs the same commands against the other reply shape, where the status request carries an array
// of task ids instead of one string.
class TasksReplyTest : public CommandTest {
 protected:
  // Commands answer a list of tasks instead of one "task-id".
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o;
    o.tasksReply = true;
    return o;
  }
};

TEST_F(TasksReplyTest, TaskCommandsAreKeptUnderTheFirstTaskWaitedOn) {
  const std::pair<const char*, Attrs> types[] = {
      {"zelvor_management_run_ips_update", {}},
      {"zelvor_management_install_policy",
       {{"policy_package", Value::String("standard")}, {"targets", Value::StringSet({"gw1", "gw2"})}}},
  };
  for (const auto& [type, attrs] : types) {
    SCOPED_TRACE(type);
    sim().clearRequests();
    auto r = tf().create(type, attrs);
    ASSERT_TRUE(r.ok()) << r;
    // The last status request asks after every task of the reply at once.
    ASSERT_FALSE(sent("show-task").empty());
    const json ids = sent("show-task").back()["body"]["task-id"];
    ASSERT_TRUE(ids.is_array() && !ids.empty()) << ids;
    // An instance has one id while the reply may name several tasks, so the first of the list
    // stands for them all.
    EXPECT_EQ(json(idOf(r.newState)), ids[0]);
  }
}

// ------------------------------------------------------------------ install policy

struct PolicyCase {
  // Also the last part of the test's name, through the generator at the end of the instantiation,
  // so it must be unique in the table and hold only letters, digits and underscores.
  const char* name;
  // Without this, GoogleTest would print the parameter as raw bytes, which say nothing in a
  // failure message.
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
  Attrs attrs;  // besides policy_package and targets
  json extra;   // what the payload holds besides policy-package and targets
};

class InstallPolicyPayloadTest : public CommandTest, public ::testing::WithParamInterface<PolicyCase> {};

// The whole payload is compared, so a key sent without need fails as surely as a missing one. For
// AccessTrue the expected body is access and install-on-all-cluster-members-or-fail, both true,
// plus the policy package.
TEST_P(InstallPolicyPayloadTest, SendsOnlyTheSetValues) {
  Attrs attrs = GetParam().attrs;
  attrs["policy_package"] = Value::String("standard");
  attrs["targets"] = Value::StringSet({"gw1", "gw2"});
  auto r = tf().create("zelvor_management_install_policy", attrs);
  ASSERT_TRUE(r.ok()) << r;
  ASSERT_EQ(sent("install-policy").size(), 1u);
  json body = sent("install-policy")[0]["body"];
  // Checked first because indexing a missing key on a non-const json object inserts a null, and
  // converting that to a vector would throw instead of failing with a message.
  ASSERT_TRUE(body.contains("targets"));
  std::vector<std::string> targets = body["targets"];
  // The targets are a set in the configuration, so the order they are sent in is not part of what
  // is promised. They are sorted and checked alone, then taken out of the body so the rest can be
  // compared exactly.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"gw1", "gw2"}));
  body.erase("targets");
  json expected = GetParam().extra;
  expected["policy-package"] = "standard";
  EXPECT_EQ(body, expected);
  EXPECT_FALSE(idOf(r.newState).empty());
}

// The rows fix the rule for booleans: true is sent, and false is left out just like an unset
// value. The exception to "unset means absent" is install_on_all_cluster_members_or_fail, which
// goes out as true unless it is set to false; only that row expects no extra keys.
INSTANTIATE_TEST_SUITE_P(
    Payloads, InstallPolicyPayloadTest,
    ::testing::Values(PolicyCase{"Defaults", {}, {{"install-on-all-cluster-members-or-fail", true}}},
                      PolicyCase{"AccessFalseIsNotSent",
                                 {{"access", Value::Bool(false)}},
                                 {{"install-on-all-cluster-members-or-fail", true}}},
                      PolicyCase{"AccessTrue",
                                 {{"access", Value::Bool(true)}},
                                 {{"access", true}, {"install-on-all-cluster-members-or-fail", true}}},
                      PolicyCase{"AllMembersFalseIsNotSent",
                                 {{"install_on_all_cluster_members_or_fail", Value::Bool(false)}},
                                 json::object()},
                      PolicyCase{"EveryPolicyAndRevision",
                                 {{"desktop_security", Value::Bool(true)},
                                  {"qos", Value::Bool(true)},
                                  {"threat_prevention", Value::Bool(true)},
                                  {"revision", Value::String("rev-1")}},
                                 {{"desktop-security", true},
                                  {"qos", true},
                                  {"threat-prevention", true},
                                  {"revision", "rev-1"},
                                  {"install-on-all-cluster-members-or-fail", true}}},
                      PolicyCase{"PrepareOnlyTrueIsSent",
                                 {{"prepare_only", Value::Bool(true)}},
                                 {{"prepare-only", true}, {"install-on-all-cluster-members-or-fail", true}}},
                      PolicyCase{"PrepareOnlyFalseIsNotSent",
                                 {{"prepare_only", Value::Bool(false)}},
                                 {{"install-on-all-cluster-members-or-fail", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A task that ends badly leaves a reply that was itself successful, with no
// failure text of its own: the error says so, and its detail names the task
// and says what it said.
TEST_F(CommandTest, CommandWhoseTaskEndsBadlyNamesTheTask) {
  struct Case {
    const char* type;
    Attrs attrs;
    const char* status;
    std::string want;  // with {id} for the task's id
  };
  // The package name comes back in the task's title, so the expected texts below hold "Installing
  // policy Standard" and must change along with it.
  const Attrs install = {{"policy_package", Value::String("Standard")},
                         {"targets", Value::StringSet({"gw1"})}};
  const Case cases[] = {
      {"zelvor_management_install_policy", install, "failed",
       "task \"Installing policy Standard\" (id {id}) ended with status \"failed\": Policy "
       "installation failed on gw1"},
      {"zelvor_management_install_policy", install, "partially succeeded",
       "task \"Installing policy Standard\" (id {id}) ended with status \"partially succeeded\": "
       "Policy installation partially succeeded"},
      {"zelvor_management_publish",
       {},
       "failed",
       "task \"Publish operation\" (id {id}) ended with status \"failed\": Publish failed: the "
       "session's changes stay unpublished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.status);
    sim().clearRequests();
    // Set just before the create, so that it is this command's task that ends with the given
    // status. The command's own reply stays successful, and the failure shows only while the task
    // is polled.
    sim().admin("next-task", {{"status", c.status}});
    auto r = tf().create(c.type, c.attrs);
    ASSERT_FALSE(r.ok());
    ASSERT_FALSE(sent("show-task").empty());
    // errorText() puts the summary and the detail on separate lines, hence the line break between
    // the fixed summary and the row's detail.
    std::string want = "the server's task did not succeed\n" + c.want;
    const json polled = sent("show-task").back()["body"]["task-id"];
    // Puts the polled id in place of the four characters "{id}". Each row must contain that mark,
    // as replace() throws when find() does not find it. The id is taken from either shape of
    // "task-id", a list or a single string.
    want.replace(want.find("{id}"), 4,
                 polled.is_array() ? polled[0].get<std::string>() : polled.get<std::string>());
    EXPECT_EQ(errorText(r), want);
  }
}

// "triggers" re-runs a command: a changed value replaces the instance, whose
// create sends the command again; the same values plan no change.
TEST_F(CommandTest, ChangedTriggersRunTheCommandAgain) {
  struct Case {
    const char* type;
    const char* command;
    Attrs attrs;
  };
  const Case cases[] = {
      {"zelvor_management_publish", "publish", {}},
      {"zelvor_management_run_ips_update", "run-ips-update", {}},
      {"zelvor_management_install_policy",
       "install-policy",
       {{"policy_package", Value::String("Standard")}, {"targets", Value::StringSet({"gw1"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A copy, because the table is const and the triggers change halfway through.
    Attrs attrs = c.attrs;
    attrs["triggers"] = Value::StringMap({{"objects", "one"}});
    auto first = tf().create(c.type, attrs);
    ASSERT_TRUE(first.ok()) << first;
    sim().clearRequests();

    // First the negative: planning with equal triggers must return the state unchanged. Otherwise
    // every apply would send the command again.
    auto same = tf().plan(c.type, first.newState, attrs);
    ASSERT_TRUE(same.ok()) << same;
    EXPECT_EQ(same.planned, first.newState);
    EXPECT_TRUE(same.requiresReplace.empty());

    attrs["triggers"] = Value::StringMap({{"objects", "two"}});
    auto again = tf().update(c.type, first.newState, attrs);
    ASSERT_TRUE(again.ok()) << again;
    EXPECT_TRUE(again.replaced);
    // Triggers must be the only reason for the replacement. The one command counted next is the
    // create's, since the destroy half of the replacement sends none.
    EXPECT_EQ(again.plan.requiresReplace, std::vector<std::string>{"triggers"});
    EXPECT_EQ(sent(c.command).size(), 1u);
  }
}

// The configuration the docs show: the publish's triggers follow the
// network, so changing the network publishes in the same apply.
TEST_F(CommandTest, PublishFollowingANetworkPublishesItsChange) {
  Attrs net = {{"name", Value::String("lan")},
               {"subnet4", Value::String("10.1.0.0")},
               {"mask_length4", Value::Number(int64_t{16})}};
  auto network = tf().create("zelvor_management_network", net);
  ASSERT_TRUE(network.ok()) << network;
  // Stands for sha1(jsonencode(network)): any text that changes with it.
  auto follow = [](const Value& state) {
    std::string digest;
    for (const auto& [k, v] : state.entries()) digest += k + "=" + v.asString() + ";";
    return Attrs{{"triggers", Value::StringMap({{"objects", digest}})}};
  };
  auto publish = tf().create("zelvor_management_publish", follow(network.newState));
  ASSERT_TRUE(publish.ok()) << publish;

  net["comments"] = Value::String("office");
  auto changed = tf().update("zelvor_management_network", network.newState, net);
  ASSERT_TRUE(changed.ok()) << changed;
  // The first publish, made before the comment was added, is dropped from the log, so the one
  // counted below is the republish.
  sim().clearRequests();
  auto republished = tf().update("zelvor_management_publish", publish.newState, follow(changed.newState));
  ASSERT_TRUE(republished.ok()) << republished;
  EXPECT_TRUE(republished.replaced);
  ASSERT_EQ(sent("publish").size(), 1u);
  // Published: another administrator sees the new comment.
  EXPECT_EQ(sim().call("show-network", {{"name", "lan"}})["comments"], "office");
}

// What the docs promise about publishing, as another administrator sees it:
// a publish that follows the objects publishes their changes in the apply
// that makes them; one with publish_on_destroy, which the objects depend on,
// publishes their deletions in the destroy that makes them.
TEST_F(CommandTest, PublishWorkflowAsTheDocsDescribeIt) {
  // Asks from a session other than the plug-in's, which sees published objects only. Anything but
  // a 200 counts as not visible.
  auto visible = [&](const char* name) {
    std::string status;
    sim().call("show-network", {{"name", name}}, &status);
    return status == "200 OK";
  };
  // Apply, in Terraform's order: the deletions publish first (the network
  // depends on it), then the network, then the publish that follows it.
  auto deletions = tf().create("zelvor_management_publish", {{"publish_on_destroy", Value::Bool(true)}});
  ASSERT_TRUE(deletions.ok()) << deletions;
  auto net = tf().create("zelvor_management_network", {{"name", Value::String("lan")}});
  ASSERT_TRUE(net.ok()) << net;
  // The network exists only in the plug-in's session so far. This check shows that it is the
  // publish below, and not the create, that makes it visible.
  EXPECT_FALSE(visible("lan"));
  const Attrs follow{{"triggers", Value::StringMap({{"objects", idOf(net.newState)}})}};
  auto changes = tf().create("zelvor_management_publish", follow);
  ASSERT_TRUE(changes.ok()) << changes;
  EXPECT_TRUE(visible("lan"));

  // A plan publishes nothing: a change made since stays in the session.
  auto later = tf().create("zelvor_management_network", {{"name", Value::String("later")}});
  ASSERT_TRUE(later.ok()) << later;
  sim().clearRequests();
  ASSERT_TRUE(tf().refresh("zelvor_management_publish", changes.newState).ok());
  ASSERT_TRUE(tf().refresh("zelvor_management_publish", deletions.newState).ok());
  EXPECT_TRUE(sent("publish").empty());
  EXPECT_FALSE(visible("later"));

  // Destroy, in Terraform's order: the following publish sends nothing, the
  // networks are deleted, then the deletions publish publishes.
  ASSERT_TRUE(tf().destroy("zelvor_management_publish", changes.newState).ok());
  ASSERT_TRUE(tf().destroy("zelvor_management_network", net.newState).ok());
  ASSERT_TRUE(tf().destroy("zelvor_management_network", later.newState).ok());
  EXPECT_TRUE(sent("publish").empty());
  // Others still see the network although it is deleted in the plug-in's session: the deletion is
  // a change like any other, and waits for the publish.
  EXPECT_TRUE(visible("lan"));
  auto last = tf().destroy("zelvor_management_publish", deletions.newState);
  ASSERT_TRUE(last.ok()) << last;
  EXPECT_TRUE(last.newState.isNull());
  ASSERT_EQ(sent("publish").size(), 1u);
  EXPECT_EQ(sent("publish")[0]["body"], json::object());
  EXPECT_FALSE(visible("lan"));
  // This one was created and deleted without a publish in between, so other administrators have
  // not seen it at any point.
  EXPECT_FALSE(visible("later"));
  // The names are free again: a new configuration can reuse them.
  ASSERT_TRUE(newRun().ok());
  auto again = tf().create("zelvor_management_network", {{"name", Value::String("lan")}});
  EXPECT_TRUE(again.ok()) << again;
}

// publish_on_destroy changes in place and sends nothing; the destroy that
// publishes fails, keeping the instance, when the publish fails.
TEST_F(CommandTest, PublishOnDestroyIsKeptInStateAndItsFailureKeepsTheInstance) {
  auto p = tf().create("zelvor_management_publish", {});
  ASSERT_TRUE(p.ok()) << p;
  sim().clearRequests();
  // Arming an existing publish must not replace it, since the replacement's create would publish
  // at once. The id stays the same, and no request of any kind goes out, not even a read.
  auto armed =
      tf().update("zelvor_management_publish", p.newState, {{"publish_on_destroy", Value::Bool(true)}});
  ASSERT_TRUE(armed.ok()) << armed;
  EXPECT_TRUE(armed.applied);
  EXPECT_FALSE(armed.replaced);
  EXPECT_EQ(idOf(armed.newState), idOf(p.newState));
  EXPECT_TRUE(sim().requests().empty());

  // The fault is used up by one publish: the second destroy below succeeds without its being taken
  // back.
  sim().admin("fault", {{"kind", "status-500"}, {"command", "publish"}});
  auto failed = tf().destroy("zelvor_management_publish", armed.newState);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(errorText(failed),
              StartsWith("publishing on destroy failed (publish_on_destroy is true; the "
                         "session's changes stay unpublished): failed to execute API call"));
  EXPECT_EQ(idOf(failed.newState), idOf(p.newState));
  // Retried from the state the failure returned. That state still has to hold publish_on_destroy,
  // or this destroy would succeed without publishing. The count of 2 is the failed attempt and
  // this one.
  auto retried = tf().destroy("zelvor_management_publish", failed.newState);
  ASSERT_TRUE(retried.ok()) << retried;
  EXPECT_EQ(sent("publish").size(), 2u);
}

// An installation is an action with no object to read back, so a refresh has to keep the state and
// its id without asking the server.
TEST_F(CommandTest, InstallPolicyRefreshSendsNothing) {
  auto r = tf().create("zelvor_management_install_policy", {{"policy_package", Value::String("standard")},
                                                            {"targets", Value::StringSet({"gw1"})}});
  ASSERT_TRUE(r.ok()) << r;
  sim().clearRequests();
  auto refreshed = tf().refresh("zelvor_management_install_policy", r.newState);
  ASSERT_TRUE(refreshed.ok()) << refreshed;
  EXPECT_EQ(idOf(refreshed.newState), idOf(r.newState));
  EXPECT_TRUE(sim().requests().empty());
}

// ------------------------------------------------------------------ login resource

struct LoginCase {
  // Used as the end of the test's name too, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
  Attrs attrs;  // besides user and password
  json extra;
};

class LoginPayloadTest : public CommandTest, public ::testing::WithParamInterface<LoginCase> {};

// The resource opens a second session beside the provider's. Its request therefore carries no
// session header, its id is the new sid, and neither the client nor sid.json may switch to that
// session.
TEST_P(LoginPayloadTest, SendsOnlyTheSetValuesAndLeavesTheProviderSession) {
  Attrs attrs = GetParam().attrs;
  attrs["user"] = Value::String(sim().options().user);
  attrs["password"] = Value::String(sim().options().password);
  auto r = tf().create("zelvor_management_login", attrs);
  ASSERT_TRUE(r.ok()) << r;
  ASSERT_EQ(sent("login").size(), 1u);
  json expected = GetParam().extra;
  expected["user"] = sim().options().user;
  expected["password"] = "(redacted)";  // the simulator's log; the login took the password
  EXPECT_EQ(sent("login")[0]["body"], expected);
  EXPECT_FALSE(sent("login")[0]["headers"].contains("X-zlvr-sid"));

  const std::string newSid = idOf(r.newState);
  EXPECT_FALSE(newSid.empty());
  EXPECT_NE(newSid, savedSid());
  // The provider's own commands still run in its own session.
  ASSERT_TRUE(tf().create("zelvor_management_publish", {}).ok());
  EXPECT_EQ(sent("publish")[0]["headers"]["X-zlvr-sid"], savedSid());
  EXPECT_EQ(json::parse(work().read("sid.json"))["sid"], savedSid());
}

// The rows fix how unset options are told from set ones: false, 0 and the empty string are left
// out of the payload like values that were not given, so setting session_timeout to 0 sends no
// "session-timeout" at all.
INSTANTIATE_TEST_SUITE_P(Payloads, LoginPayloadTest,
                         ::testing::Values(LoginCase{"UserAndPasswordOnly", {}, json::object()},
                                           LoginCase{"ZeroValuesAreNotSent",
                                                     {{"read_only", Value::Bool(false)},
                                                      {"session_timeout", Value::Number(int64_t{0})},
                                                      {"domain", Value::String("")}},
                                                     json::object()},
                                           LoginCase{"EveryOption",
                                                     {{"read_only", Value::Bool(true)},
                                                      {"enter_last_published_session", Value::Bool(true)},
                                                      {"continue_last_session", Value::Bool(true)},
                                                      {"session_timeout", Value::Number(int64_t{600})},
                                                      {"session_name", Value::String("ci")},
                                                      {"session_comments", Value::String("from terraform")},
                                                      {"session_description", Value::String("nightly")}},
                                                     {{"read-only", true},
                                                      {"enter-last-published-session", true},
                                                      {"continue-last-session", true},
                                                      {"session-timeout", 600},
                                                      {"session-name", "ci"},
                                                      {"session-comments", "from terraform"},
                                                      {"session-description", "nightly"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ all five

TEST_F(CommandTest, DestroySendsNothing) {
  // Rows run in order within one session, and the commands before logout need that session alive.
  // The login row opens its own session, so it does not disturb the others.
  const std::pair<const char*, Attrs> types[] = {
      {"zelvor_management_publish", {}},
      {"zelvor_management_run_ips_update", {}},
      {"zelvor_management_install_policy",
       {{"policy_package", Value::String("standard")}, {"targets", Value::StringSet({"gw1"})}}},
      {"zelvor_management_login",
       {{"user", Value::String(sim().options().user)},
        {"password", Value::String(sim().options().password)}}},
      {"zelvor_management_logout", {}},  // last: it ends the session
  };
  for (const auto& [type, attrs] : types) {
    SCOPED_TRACE(type);
    auto created = tf().create(type, attrs);
    ASSERT_TRUE(created.ok()) << created;
    // The create has to send its command; clearing here leaves just the destroy in the log, which
    // must then be empty of requests of every kind.
    sim().clearRequests();
    auto destroyed = tf().destroy(type, created.newState);
    ASSERT_TRUE(destroyed.ok()) << destroyed;
    EXPECT_TRUE(destroyed.newState.isNull());
    EXPECT_TRUE(sim().requests().empty());
  }
}

class LongTaskTest : public CommandTest {
 protected:
  // A task that would outlast the test: only the interrupt can end the wait.
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o;
    // Ten minutes, far beyond the 60 seconds the test allows for the create to return, so a create
    // that comes back in time was ended by the stop.
    o.taskMs = 600000;
    return o;
  }
};

TEST_F(LongTaskTest, StopEndsATaskWait) {
  // The create blocks until its task ends, so it runs on a thread of its own while this one sends
  // the stop.
  auto pending =
      std::async(std::launch::async, [this] { return tf().create("zelvor_management_run_ips_update", {}); });
  // Waits up to 400 times 25 ms, which is 10 seconds, for the first poll. Stopping earlier could
  // end the create before it has a task to wait for, and the error could not name one.
  for (int i = 0; i < 400 && sent("show-task").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(sent("show-task").empty()) << "the plug-in never polled the task";
  auto stopped = tf().stopProvider();
  EXPECT_TRUE(stopped.ok()) << stopped;
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(errorText(r), HasSubstr("cancelled"));
  // The command was carried out; the user learns which task may still end.
  const auto task = sent("show-task")[0]["body"]["task-id"];
  // Asserted before use, because get<std::string>() below would throw if the id came as a list.
  ASSERT_TRUE(task.is_string());
  EXPECT_THAT(errorText(r), HasSubstr("The server may still finish task " + task.get<std::string>()));
}

class SecretsTest : public CommandTest {
 protected:
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o;
    // Distinctive on purpose: the test searches the whole log for this text, and a common word
    // could turn up there for other reasons.
    o.password = "Zq7-unusual-Pw0rd";
    return o;
  }
};

TEST_F(SecretsTest, NoRunLogsThePasswordOrASessionId) {
  // Collects the sid of each session opened: the provider's first, the login resource's, and the
  // one from the login after the logout.
  std::vector<std::string> sids = {savedSid()};
  auto login = tf().create(
      "zelvor_management_login",
      {{"user", Value::String(sim().options().user)}, {"password", Value::String(sim().options().password)}});
  ASSERT_TRUE(login.ok()) << login;
  sids.push_back(idOf(login.newState));
  // A refused login has a path of its own to the log and to the error message, so it uses a second
  // distinctive password that is looked for in both.
  auto refused = tf().create("zelvor_management_login", {{"user", Value::String(sim().options().user)},
                                                         {"password", Value::String("Other-unusual-Pw1")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), Not(HasSubstr("Other-unusual-Pw1")));
  ASSERT_TRUE(tf().create("zelvor_management_publish", {}).ok());
  ASSERT_TRUE(tf().create("zelvor_management_run_ips_update", {}).ok());
  // This run has to come before the logout, while the saved session can still be continued; the
  // one after it covers the fresh login. Both ways of starting a run are then in the log.
  ASSERT_TRUE(newRun().ok());  // continues the session
  ASSERT_TRUE(tf().create("zelvor_management_logout", {}).ok());
  ASSERT_TRUE(newRun().ok());  // logs in anew
  sids.push_back(json::parse(work().read("sid.json"))["sid"]);

  const std::string log = pluginLog();
  // Shows that the log was captured and reaches the lines about sessions. Without it, the checks
  // for absent text below would pass on an empty log.
  ASSERT_THAT(log, HasSubstr("Client connected with last session"));
  EXPECT_THAT(log, Not(HasSubstr(sim().options().password)));
  EXPECT_THAT(log, Not(HasSubstr("Other-unusual-Pw1")));
  for (const std::string& sid : sids) {
    // An empty string is contained in any text, so a missing sid would make the next check fail as
    // if it had been logged. This reports the real cause instead.
    ASSERT_FALSE(sid.empty());
    EXPECT_THAT(log, Not(HasSubstr(sid)));
  }
}

}  // namespace
