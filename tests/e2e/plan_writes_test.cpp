// A plan never changes the server: after an apply of every resource type,
// the next run's refresh and plan (what `terraform plan` and `terraform plan
// -refresh-only` do) send only logins and reads, whatever the configuration.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

using e2e::Attrs;
using e2e::idOf;
using e2e::Value;
using nlohmann::json;

Value S(const char* s) { return Value::String(s); }
// Copies the pairs into the std::map that Value::Object is given, so nested blocks can be written
// with the same braces as a whole configuration.
Value block(Attrs a) { return Value::Object(std::map<std::string, Value>(a.begin(), a.end())); }

// One resource as the tests carry it from apply to the next run. The lists below leave `state`
// out; createAll fills it and refreshAndPlan starts from it, so createAll has to run first.
struct Instance {
  const char* type;
  Attrs attrs;
  Attrs changed;  // a configuration whose plan would change the instance
  Value state;
};

// Commands that change nothing on the server. A login opens a session of the
// provider's own, which the sessions rules of the run need.
bool readOnly(const json& request) {
  // A request without a command reads as "", which matches neither test below, so it counts as a
  // write instead of slipping through.
  const std::string command = request.value("command", "");
  // rfind with position 0 can match only at the very start, so this is a prefix test:
  // "show-network" is a read, while "publish" and "logout" are not.
  return command == "login" || command.rfind("show-", 0) == 0;
}

// Answers one line per request that is not read-only, such as "/web_api/publish {}", and "" when
// there is none. Comparing the result with "" therefore prints the offending requests on failure.
// Such a request must have a "body" key, as the lookup on a const json does not add one.
std::string writes(const std::vector<json>& requests) {
  std::string out;
  for (const auto& r : requests)
    if (!readOnly(r)) out += r.value("path", "") + " " + r["body"].dump() + "\n";
  return out;
}

class PlanWritesTest : public e2e::ProviderTest {
 protected:
  // Applies each instance's configuration and keeps its state.
  void createAll(std::vector<Instance>& instances) {
    // Created in list order within one run, so an instance may name objects made before it.
    for (auto& i : instances) {
      SCOPED_TRACE(i.type);
      auto r = tf().create(i.type, i.attrs);
      ASSERT_TRUE(r.ok()) << r;
      i.state = r.newState;
    }
  }

  // The next run as Terraform makes it: configure, then refresh each
  // instance and plan it against its applied configuration or, with
  // `changedConfig`, its changed one (nothing is applied).
  void refreshAndPlan(std::vector<Instance>& instances, const Attrs& provider, bool changedConfig) {
    ASSERT_TRUE(newRun(provider).ok());
    for (auto& i : instances) {
      SCOPED_TRACE(i.type);
      // The refreshed state is not stored back in the instance, so a second call starts again from
      // the state that apply left.
      auto refreshed = tf().refresh(i.type, i.state);
      ASSERT_TRUE(refreshed.ok()) << refreshed;
      // A plan from a null state would be one for a new object, and the change to an existing one
      // would go untested.
      ASSERT_FALSE(refreshed.newState.isNull()) << "gone after a refresh";
      auto plan = tf().plan(i.type, refreshed.newState, changedConfig ? i.changed : i.attrs);
      ASSERT_TRUE(plan.ok()) << plan;
    }
  }
};

TEST_F(PlanWritesTest, ManagementPlansSendOnlyReads) {
  ASSERT_TRUE(newRun().ok());
  // The order matters: the group names pw-net and the service group names pw-tcp, so these come
  // after their members. The changed configurations differ in kind: some give another value, some
  // add an attribute, and the group's drops its members.
  std::vector<Instance> instances = {
      {"zelvor_management_network",
       {{"name", S("pw-net")}, {"subnet4", S("10.9.0.0")}, {"mask_length4", Value::Number(int64_t{16})}},
       {{"name", S("pw-net")}, {"comments", S("changed")}}},
      {"zelvor_management_host",
       {{"name", S("pw-host")}, {"ipv4_address", S("10.9.0.5")}},
       {{"name", S("pw-host")}, {"ipv4_address", S("10.9.0.6")}}},
      {"zelvor_management_address_range",
       {{"name", S("pw-range")}, {"ipv4_address_first", S("10.9.1.1")}, {"ipv4_address_last", S("10.9.1.9")}},
       {{"name", S("pw-range2")}}},
      {"zelvor_management_group",
       {{"name", S("pw-group")}, {"members", Value::StringSet({"pw-net"})}},
       {{"name", S("pw-group")}}},
      {"zelvor_management_service_tcp",
       {{"name", S("pw-tcp")}, {"port", S("8080")}},
       {{"name", S("pw-tcp")}, {"port", S("8081")}}},
      {"zelvor_management_service_udp",
       {{"name", S("pw-udp")}, {"port", S("5353")}},
       {{"name", S("pw-udp")}, {"port", S("5354")}}},
      {"zelvor_management_service_group",
       {{"name", S("pw-services")}, {"members", Value::StringSet({"pw-tcp"})}},
       {{"name", S("pw-services")}, {"color", S("red")}}},
      {"zelvor_management_package",
       {{"name", S("pw-package")}},
       {{"name", S("pw-package")}, {"qos", Value::Bool(true)}}},
      {"zelvor_management_access_rule",
       {{"name", S("pw-rule")}, {"layer", S("Network")}, {"position", Value::StringMap({{"top", "top"}})}},
       {{"name", S("pw-rule")},
        {"layer", S("Network")},
        {"position", Value::StringMap({{"top", "top"}})},
        {"action", S("Accept")}}},
      {"zelvor_management_threat_indicator",
       {{"name", S("pw-indicator")},
        {"observables", Value::List({block({{"name", S("o1")}, {"ip_address", S("198.51.100.7")}})})}},
       {{"name", S("pw-indicator")},
        {"observables", Value::List({block({{"name", S("o2")}, {"ip_address", S("198.51.100.8")}})})}}},
      {"zelvor_management_publish", {}, {{"triggers", Value::StringMap({{"objects", "changed"}})}}},
      {"zelvor_management_publish",
       {{"publish_on_destroy", Value::Bool(true)}},
       {{"publish_on_destroy", Value::Bool(false)}}},
      {"zelvor_management_run_ips_update", {}, {{"package_path", S("/var/tmp/ips.tgz")}}},
      {"zelvor_management_install_policy",
       {{"policy_package", S("Standard")}, {"targets", Value::StringSet({"gw1"})}},
       {{"policy_package", S("Standard")}, {"targets", Value::StringSet({"gw2"})}}},
      {"zelvor_management_login",
       {{"user", S("admin")}, {"password", S("secret")}},
       {{"user", S("admin")}, {"password", S("secret")}, {"read_only", Value::Bool(true)}}},
      // Last: it ends the provider's session.
      {"zelvor_management_logout", {}, {{"message", S("changed")}}},
  };
  // A failed ASSERT inside createAll returns only from createAll. The wrapper ends the test too,
  // so no instance without a state is refreshed.
  ASSERT_NO_FATAL_FAILURE(createAll(instances));

  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a configuration that would change every instance" : "the applied configuration");
    // Drops the requests of the creates, or of the round before, ahead of newRun, so that what
    // configuration sends is checked as well.
    sim().clearRequests();
    refreshAndPlan(instances, {}, changed);
    // Data sources are read while planning too, so one lookup by name and one listing by type join
    // the round.
    for (const auto& d : {std::pair{"zelvor_management_network", Attrs{{"name", S("pw-net")}}},
                          std::pair{"zelvor_management_objects", Attrs{{"type", S("host")}}}}) {
      auto r = tf().readData(d.first, d.second);
      ASSERT_TRUE(r.ok()) << r;
    }
    // An empty request log would also pass this, which is why the reads below are required.
    EXPECT_EQ(writes(sim().requests()), "");
    // What was read is what the objects are.
    EXPECT_FALSE(sent("show-network").empty());
    EXPECT_FALSE(sent("show-threat-indicator").empty());
  }
}

TEST_F(PlanWritesTest, CommandRefreshKeepsTheInstanceAsApplied) {
  ASSERT_TRUE(newRun().ok());
  const std::pair<const char*, Attrs> types[] = {
      {"zelvor_management_publish", {{"triggers", Value::StringMap({{"objects", "x"}})}}},
      {"zelvor_management_run_ips_update", {}},
      {"zelvor_management_login", {{"user", S("admin")}, {"password", S("secret")}}},
      {"zelvor_management_logout", {}},
  };
  for (const auto& [type, attrs] : types) {
    SCOPED_TRACE(type);
    auto created = tf().create(type, attrs);
    ASSERT_TRUE(created.ok()) << created;
    // With an id present, the comparison of states below cannot pass merely because both are
    // empty.
    ASSERT_FALSE(idOf(created.newState).empty());
    // From here the log holds the refresh alone: it is checked before the plan is made.
    sim().clearRequests();
    auto refreshed = tf().refresh(type, created.newState);
    ASSERT_TRUE(refreshed.ok()) << refreshed;
    EXPECT_EQ(refreshed.newState, created.newState);
    // Only the publish reads anything: its session's count of changes.
    for (const auto& req : sim().requests())
      EXPECT_TRUE(std::string(type) == "zelvor_management_publish" && req["command"] == "show-session")
          << req.dump();
    auto plan = tf().plan(type, refreshed.newState, attrs);
    ASSERT_TRUE(plan.ok()) << plan;
    // The same configuration must plan exactly the applied state, or each later run would show a
    // change.
    EXPECT_EQ(plan.planned, created.newState);
  }
}

TEST_F(PlanWritesTest, AppliancePlansSendOnlyReads) {
  // Passed to the first run and to each refreshAndPlan, since every newRun configures the provider
  // afresh.
  const Attrs orvo{{"context", S("orvo_api")}};
  ASSERT_TRUE(newRun(orvo).ok());
  std::vector<Instance> instances = {
      {"zelvor_hostname", {{"name", S("fw-pw")}}, {{"name", S("fw-pw2")}}},
      {"zelvor_put_file",
       {{"file_name", S("pw.txt")}, {"text_content", S("a")}},
       {{"file_name", S("pw.txt")}, {"text_content", S("b")}}},
      {"zelvor_physical_interface",
       {{"name", S("eth1")}, {"comments", S("pw")}},
       {{"name", S("eth1")}, {"comments", S("pw2")}}},
  };
  ASSERT_NO_FATAL_FAILURE(createAll(instances));
  for (bool changed : {false, true}) {
    sim().clearRequests();
    refreshAndPlan(instances, orvo, changed);
    // The appliance session may be ended when a run stops; nothing else.
    std::vector<json> requests;
    // The log is cleared before newRun, so a logout from the run being replaced can still land in
    // it. writes() would report that logout, as readOnly accepts only logins and "show-" commands.
    for (const auto& r : sim().requests())
      if (r.value("command", "") != "logout") requests.push_back(r);
    EXPECT_EQ(writes(requests), "");
  }
}

}  // namespace
