// terraform import end to end: objects made by another administrator on the
// server are imported, and a configuration written like them plans no change.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

// One object kind: what another administrator adds on the server, and the
// configuration that describes the same object.
struct Kind {
  // Passed to the import and plan calls, and used as the trace label that tells which kind failed.
  const char* type;
  // Completes the command name: "network" is sent as "add-network".
  const char* word;
  // Sent unchanged as the request body, so its keys are the server's hyphenated names, such as
  // "mask-length4".
  json body;
  // The same object under the provider's underscored names. It has to agree with body value for
  // value, or the plan after the import is not empty; "name" must be present, as the test reads it
  // with at().
  Attrs config;
};

Value set(std::vector<std::string> items) { return Value::StringSet(items); }

// Two entries depend on objects that are not in this list: the group holds "imp-member" and the
// service group holds "imp-tcp", so a caller that adds these bodies must add those two first. The
// TCP entry is called "imp-tcp-own" to keep it apart from that member.
std::vector<Kind> kinds() {
  return {
      {"zelvor_management_network",
       "network",
       {{"name", "imp-net"}, {"subnet4", "10.9.0.0"}, {"mask-length4", 16}, {"comments", "theirs"}},
       {{"name", Value::String("imp-net")},
        {"subnet4", Value::String("10.9.0.0")},
        {"mask_length4", Value::Number(int64_t{16})},
        {"comments", Value::String("theirs")}}},
      {"zelvor_management_host",
       "host",
       {{"name", "imp-host"}, {"ipv4-address", "10.9.0.5"}, {"color", "red"}},
       {{"name", Value::String("imp-host")},
        {"ipv4_address", Value::String("10.9.0.5")},
        {"color", Value::String("red")}}},
      {"zelvor_management_address_range",
       "address-range",
       {{"name", "imp-range"}, {"ipv4-address-first", "10.9.1.1"}, {"ipv4-address-last", "10.9.1.9"}},
       {{"name", Value::String("imp-range")},
        {"ipv4_address_first", Value::String("10.9.1.1")},
        {"ipv4_address_last", Value::String("10.9.1.9")}}},
      {"zelvor_management_group",
       "group",
       {{"name", "imp-group"}, {"members", {"imp-member"}}},
       {{"name", Value::String("imp-group")}, {"members", set({"imp-member"})}}},
      {"zelvor_management_service_tcp",
       "service-tcp",
       {{"name", "imp-tcp-own"}, {"port", "8080"}, {"session-timeout", 1800}},
       {{"name", Value::String("imp-tcp-own")},
        {"port", Value::String("8080")},
        {"session_timeout", Value::Number(int64_t{1800})}}},
      {"zelvor_management_service_udp",
       "service-udp",
       {{"name", "imp-udp"}, {"port", "5353"}},
       {{"name", Value::String("imp-udp")}, {"port", Value::String("5353")}}},
      {"zelvor_management_package",
       "package",
       {{"name", "imp-pkg"}, {"comments", "theirs"}},
       {{"name", Value::String("imp-pkg")}, {"comments", Value::String("theirs")}}},
      {"zelvor_management_service_group",
       "service-group",
       {{"name", "imp-services"}, {"members", {"imp-tcp"}}},
       {{"name", Value::String("imp-services")}, {"members", set({"imp-tcp"})}}},
  };
}

// Two parties act in these tests: sim().call speaks for the administrator, tf() drives the
// plug-in. What addAsAdmin makes has to go through publishAsAdmin before the plug-in is asked to
// import it.
class ImportTest : public ObjectTest {
 protected:
  // Adds an object in the simulator's own administrator session; "" on failure.
  std::string addAsAdmin(const std::string& word, const json& body) {
    // EXPECT, not ASSERT: a fatal assertion needs a void function, and this one returns the uid.
    // The caller has to check for "" itself.
    std::string status;
    json r = sim().call("add-" + word, body, &status);
    EXPECT_EQ(status, "200 OK") << word << ": " << r.dump();
    return r.value("uid", "");
  }

  // Publishes the administrator's session and waits for the task, so the
  // plug-in's session sees what it added.
  void publishAsAdmin() {
    json task = sim().call("publish", json::object());
    // At most 200 rounds of 20 ms, so about 4 s of waiting before the test fails.
    for (int i = 0; i < 200; ++i) {
      json t = sim().call("show-task", {{"task-id", task.value("task-id", "")}});
      if (t.dump().find("in progress") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // FAIL leaves only this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that the
    // test stops as well.
    FAIL() << "the administrator's publish did not end";
  }
};

TEST_F(ImportTest, EachObjectKindImportsAndPlansNoChange) {
  // What the group and the service group hold.
  ASSERT_FALSE(
      addAsAdmin("network", {{"name", "imp-member"}, {"subnet4", "10.8.0.0"}, {"mask-length4", 24}}).empty());
  ASSERT_FALSE(addAsAdmin("service-tcp", {{"name", "imp-tcp"}, {"port", "8443"}}).empty());
  std::vector<std::pair<Kind, std::string>> made;
  // Everything is added first and published once. Each Kind is copied next to its uid, because the
  // list that kinds() returns is gone when this loop ends.
  for (const Kind& k : kinds()) made.emplace_back(k, addAsAdmin(k.word, k.body));
  ASSERT_NO_FATAL_FAILURE(publishAsAdmin());

  for (const auto& [k, uid] : made) {
    SCOPED_TRACE(k.type);
    // A failed add has only been recorded so far; this stops the test before it imports an empty
    // id.
    ASSERT_FALSE(uid.empty());
    auto r = tf().importResource(k.type, uid);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(idOf(r.newState), uid);
    EXPECT_EQ(attr(r.newState, "name"), k.config.at("name"));
    // Never read back: the defaults, as an unwritten configuration has them.
    EXPECT_EQ(attr(r.newState, "ignore_warnings"), Value::Bool(false));
    EXPECT_EQ(attr(r.newState, "ignore_errors"), Value::Bool(false));
    // Holds the hand-written configuration against the imported state: the 16 sent as
    // "mask-length4", for example, has to come back as the number 16 in mask_length4.
    EXPECT_TRUE(planIsEmpty(k.type, r.newState, k.config));
  }
}

// The attributes whose planned value differs from the state.
std::set<std::string> changes(const tfclient::PlanResult& p, const Value& state) {
  // Names are collected from the planned value's entries, and a set lets a test compare them with
  // the expected names whatever their order.
  std::set<std::string> out;
  for (const auto& [name, planned] : p.planned.entries())
    if (planned != attr(state, name)) out.insert(name);
  return out;
}

TEST_F(ImportTest, AccessRuleByLayerAndUid) {
  // A package's layer is named after it, so this layer's name holds a "/".
  ASSERT_FALSE(addAsAdmin("package", {{"name", "imp/pkg"}}).empty());
  ASSERT_NO_FATAL_FAILURE(publishAsAdmin());
  // "Network" is used without being made here; the second layer is the new package's name followed
  // by " Network".
  struct Case {
    const char* layer;
  } cases[] = {{"Network"}, {"imp/pkg Network"}};
  std::vector<std::pair<std::string, std::string>> made;  // layer, uid
  for (const auto& c : cases)
    made.emplace_back(
        c.layer,
        addAsAdmin("access-rule",
                   {{"layer", c.layer}, {"name", "imp-rule"}, {"position", "top"}, {"action", "Accept"}}));
  ASSERT_NO_FATAL_FAILURE(publishAsAdmin());

  for (const auto& [layer, uid] : made) {
    SCOPED_TRACE(layer);
    ASSERT_FALSE(uid.empty());
    // For the second layer the id reads "imp/pkg Network/<uid>", with two slashes. The layer check
    // below holds only if the id is split at the last one; a split at the first would give the
    // layer "imp".
    auto r = tf().importResource("zelvor_management_access_rule", layer + "/" + uid);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(idOf(r.newState), uid);
    EXPECT_EQ(attr(r.newState, "layer"), Value::String(layer));
    EXPECT_EQ(attr(r.newState, "action"), Value::String("Accept"));
    // Where the rule stands is never read back: the first plan places it.
    const Attrs config{{"name", Value::String("imp-rule")},
                       {"layer", Value::String(layer)},
                       {"position", Value::StringMap({{"top", "top"}})},
                       {"action", Value::String("Accept")}};
    auto p = tf().plan("zelvor_management_access_rule", r.newState, config);
    ASSERT_TRUE(p.ok()) << p;
    // The missing position has to be settled in place: a replacement would delete the rule that
    // was just imported.
    EXPECT_TRUE(p.requiresReplace.empty());
    // Exactly this one name: any other would mean that an attribute was not read back as the
    // server holds it.
    EXPECT_EQ(changes(p, r.newState), std::set<std::string>{"position"});
  }

  // Ids that do not have the form, and a form naming no rule.
  const std::string uid = made.front().second;
  // The first three break the form in turn: no slash, nothing after it, nothing before it. The
  // last is well formed, so it gets as far as the look-up and fails there.
  struct Bad {
    std::string id;
    const char* error;
  } bad[] = {
      {uid, "an access rule's import id is \"<layer>/<name or uid>\""},
      {"Network/", "an access rule's import id is \"<layer>/<name or uid>\""},
      {"/" + uid, "an access rule's import id is \"<layer>/<name or uid>\""},
      {"Network/0badc0de-0000-4000-8000-000000000000", "no such object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.id);
    auto r = tf().importResourceState("zelvor_management_access_rule", b.id);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.imported.empty());
    // The message has to quote the id exactly as it was given, incomplete ones such as "Network/"
    // included.
    EXPECT_THAT(errorText(r), HasSubstr("\"" + b.id + "\""));
    EXPECT_THAT(errorText(r), HasSubstr(b.error));
  }
}

TEST_F(ImportTest, ThreatIndicatorByName) {
  std::string status;
  // Called directly instead of through addAsAdmin, because the reply's task has to be waited for;
  // the uid is then asked for by name.
  json task = sim().call("add-threat-indicator",
                         {{"name", "imp-ti"},
                          {"action", "Detect"},
                          {"comments", "theirs"},
                          {"observables", {{{"name", "o1"}, {"url", "http://bad.example/x"}}}}},
                         &status);
  ASSERT_EQ(status, "200 OK") << task.dump();
  // A reply without a task id skips the wait. The loop itself fails nothing when its 4 s run out;
  // the uid check further down stops the test if no indicator can be shown.
  for (int i = 0; i < 200 && task.contains("task-id"); ++i) {
    json t = sim().call("show-task", {{"task-id", task["task-id"]}});
    if (t.dump().find("in progress") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NO_FATAL_FAILURE(publishAsAdmin());
  const std::string uid = sim().call("show-threat-indicator", {{"name", "imp-ti"}}).value("uid", "");
  ASSERT_FALSE(uid.empty());

  auto r = tf().importResource("zelvor_management_threat_indicator", "imp-ti");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(idOf(r.newState), uid);
  const Attrs config{{"name", Value::String("imp-ti")},
                     {"action", Value::String("Detect")},
                     {"comments", Value::String("theirs")}};
  // Uses plan and changes rather than planIsEmpty, so a failure lists the attributes that differ.
  auto p = tf().plan("zelvor_management_threat_indicator", r.newState, config);
  ASSERT_TRUE(p.ok()) << p;
  // Observables are never read back; a configuration without them plans clean.
  EXPECT_EQ(changes(p, r.newState), std::set<std::string>{});

  // By its uid too; a uid of none is an error.
  auto byUid = tf().importResource("zelvor_management_threat_indicator", uid);
  ASSERT_TRUE(byUid.ok()) << byUid;
  // Whole states are compared: whichever way the indicator was named, the state must be the same,
  // with the uid as its id.
  EXPECT_EQ(byUid.newState, r.newState);
  auto missing =
      tf().importResourceState("zelvor_management_threat_indicator", "0badc0de-0000-4000-8000-000000000000");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.imported.empty());
  EXPECT_THAT(errorText(missing), HasSubstr("no such object"));
}

TEST_F(ImportTest, AnIdNamingNoObjectIsAnErrorNamingTheId) {
  const std::string missing = "0badc0de-0000-4000-8000-000000000000";
  // Only the type of each kind is used here; none of the bodies is added to the server.
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.type);
    auto r = tf().importResourceState(k.type, missing);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.imported.empty()) << "an instance went into the state";
    EXPECT_THAT(errorText(r), HasSubstr(missing));
    EXPECT_THAT(errorText(r), HasSubstr("no such object"));
  }
}

TEST_F(ImportTest, CommandResourcesRefuseImportSayingWhy) {
  for (const char* type :
       {"zelvor_management_publish", "zelvor_management_logout", "zelvor_management_run_ips_update",
        "zelvor_management_install_policy", "zelvor_management_login"}) {
    SCOPED_TRACE(type);
    // The id is arbitrary, as the refusal has to come from the resource type and not from a failed
    // look-up.
    auto r = tf().importResourceState(type, "anything");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.imported.empty());
    EXPECT_THAT(errorText(r), HasSubstr("cannot be imported: creating it runs a management command"));
  }
  // No step of this test publishes, so a recorded "publish" could only come from one of the import
  // attempts.
  EXPECT_TRUE(sent("publish").empty()) << "an import attempt ran a command";
}

}  // namespace
