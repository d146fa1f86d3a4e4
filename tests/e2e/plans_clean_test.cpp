// Plans that tell the truth: each attribute and map key, set alone as a user
// writes it, applies to exactly what the plan said (so values computed from
// the resource, such as a hash of it in a publish's triggers, do not change
// between plan and apply), and the next run's refresh and plan find nothing
// to change. Keys taken out of a map plan clean too, and never send "" where
// the server holds a bool or a number.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"
#include "tfplugin/codec.h"

namespace {

using namespace objtest;

// Applies many small configurations and checks three things about each: the applied state holds
// what the plan knew, a refresh in a new run finds the same state, and the plan after it is empty.
// kKinds lists resource types with their settings, partly joined from common lists, and
// PlansCleanTest runs once per type over all of its settings. KeyRemovalTest follows a similar
// path for maps that lose keys, and also checks the object sent in the update. Both start a new
// run between apply and refresh, as separate Terraform commands would.
Value S(const char* s) { return Value::String(s); }
Value N(int64_t n) { return Value::Number(n); }
Value B(bool b) { return Value::Bool(b); }
Value M(std::map<std::string, std::string> m) { return Value::StringMap(std::move(m)); }
Value Set(std::vector<std::string> s) { return Value::StringSet(std::move(s)); }
Value item(Attrs a) { return Value::Object(std::map<std::string, Value>(a.begin(), a.end())); }
// Nested blocks are lists even when there is one of them, so the calls nest too: web_server_config
// sits in a list of one inside the host_servers list of one. An empty argument gives a list with
// one empty block, which isn't the same as an empty list.
Value one(Attrs a) { return Value::List({item(std::move(a))}); }

// Where the plan knew a value, the apply must end with exactly that value.
::testing::AssertionResult asPlanned(const Value& planned, const Value& applied) {
  for (const auto& [name, v] : planned.entries()) {
    // A value with an unknown part can't be compared before the apply settles it, so it is left
    // out as a whole, along with the parts that were known.
    if (!v.isWhollyKnown()) continue;
    // attr answers null for a name that is absent, so an attribute planned as null matches one
    // that the applied state lacks.
    Value got = attr(applied, name);
    if (got != v)
      return ::testing::AssertionFailure() << name << ": planned " << tfplugin::DebugString(v) << ", applied "
                                           << tfplugin::DebugString(got);
  }
  return ::testing::AssertionSuccess();
}

struct Setting {
  std::string what;  // the attribute (and key) set
  Attrs attrs;
};

struct KindCase {
  const char* type;
  Attrs base;  // what the type requires, besides a name of its own
  std::vector<Setting> settings;
  // GoogleTest finds this by argument-dependent lookup and prints the type name where it would
  // otherwise dump the bytes of the parameter.
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.type; }
};

// Each key of the NAT settings map alone (the addresses with a method, as the
// server wants them).
std::vector<Setting> natSettings() {
  // One key per entry, so that a fault in a single key isn't hidden by its neighbours and shows
  // under its own label, such as nat_settings.method.
  return {
      {"nat_settings.auto_rule", {{"nat_settings", M({{"auto_rule", "true"}})}}},
      {"nat_settings.method", {{"nat_settings", M({{"method", "hide"}})}}},
      {"nat_settings.hide_behind", {{"nat_settings", M({{"hide_behind", "gateway"}})}}},
      {"nat_settings.install_on", {{"nat_settings", M({{"install_on", "gw1"}})}}},
      {"nat_settings.ipv4_address", {{"nat_settings", M({{"ipv4_address", "198.51.100.1"}})}}},
      {"nat_settings.ipv6_address", {{"nat_settings", M({{"ipv6_address", "2001:db8::1"}})}}},
  };
}

// groups: the group the object joins, of its own kind (network objects or
// services); "" for a kind without groups.
std::vector<Setting> shared(const std::string& group = "pc-group") {
  std::vector<Setting> s = {
      {"color", {{"color", S("red")}}},
      {"comments", {{"comments", S("set alone")}}},
      {"tags", {{"tags", Set({"pc-tag"})}}},
      {"ignore_warnings", {{"ignore_warnings", B(true)}}},
      {"ignore_errors", {{"ignore_errors", B(true)}}},
  };
  // Services join pc-services and the network kinds join pc-group. Both groups are made in
  // PlansCleanTest's SetUp, so another group name needs its group added there as well.
  if (!group.empty()) s.push_back({"groups", {{"groups", Set({group})}}});
  return s;
}

std::vector<Setting> with(std::vector<Setting> a, std::vector<Setting> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Setting> serviceSettings(bool udp) {
  // The two port entries are the only ones that set a port; the others create a service from a
  // name and the setting alone.
  std::vector<Setting> s = {
      {"port", {{"port", S("8443")}}},
      {"port range", {{"port", S("8000-8010")}}},
      {"source_port", {{"source_port", S("1024-65535")}}},
      {"protocol", {{"protocol", S("HTTP")}}},
      {"session_timeout", {{"session_timeout", N(1800)}}},
      {"keep_connections_open_after_policy_installation",
       {{"keep_connections_open_after_policy_installation", B(true)}}},
      {"match_by_protocol_signature", {{"match_by_protocol_signature", B(true)}}},
      {"match_for_any", {{"match_for_any", B(false)}}},
      {"override_default_settings", {{"override_default_settings", B(true)}}},
      {"sync_connections_on_cluster", {{"sync_connections_on_cluster", B(false)}}},
      {"use_default_session_timeout", {{"use_default_session_timeout", B(false)}}},
      {"aggressive_aging.enable", {{"aggressive_aging", M({{"enable", "false"}})}}},
      {"aggressive_aging.timeout", {{"aggressive_aging", M({{"timeout", "300"}})}}},
      {"aggressive_aging.default_timeout", {{"aggressive_aging", M({{"default_timeout", "100"}})}}},
      {"aggressive_aging.use_default_timeout", {{"aggressive_aging", M({{"use_default_timeout", "false"}})}}},
  };
  if (udp) s.push_back({"accept_replies", {{"accept_replies", B(false)}}});
  return with(s, shared("pc-services"));
}

// Each row becomes one test, and each of its settings becomes one object on the server. The layer
// and position of an access rule sit in base because the rule needs them whatever is being tested.
// Package, access rule and threat indicator list their common settings by hand, since they cover
// just part of what shared gives: package has color, comments and tags. The table has to stay
// above INSTANTIATE_TEST_SUITE_P, which reads it.
const KindCase kKinds[] = {
    {"zelvor_management_network",
     {},
     with({{"subnet4", {{"subnet4", S("10.60.0.0")}, {"mask_length4", N(16)}}},
           {"subnet6", {{"subnet6", S("fd00:60::")}, {"mask_length6", N(64)}}},
           {"broadcast", {{"broadcast", S("disallow")}}}},
          with(natSettings(), shared()))},
    {"zelvor_management_host",
     {},
     with(
         {{"ipv6_address", {{"ipv6_address", S("fd00:61::1")}}},
          {"interfaces",
           {{"interfaces", one({{"name", S("if0")}, {"subnet4", S("10.61.0.0")}, {"mask_length4", N(24)}})}}},
          {"interfaces.comments",
           {{"interfaces", one({{"name", S("if1")},
                                {"subnet4", S("10.61.1.0")},
                                {"mask_length4", N(24)},
                                {"comments", S("c")}})}}},
          {"host_servers.dns_server", {{"host_servers", one({{"dns_server", B(true)}})}}},
          {"host_servers.mail_server", {{"host_servers", one({{"mail_server", B(true)}})}}},
          {"host_servers.web_server", {{"host_servers", one({{"web_server", B(true)}})}}},
          {"web_server_config",
           {{"host_servers", one({{"web_server", B(true)}, {"web_server_config", one({})}})}}},
          {"web_server_config.protected_by",
           {{"host_servers",
             one({{"web_server", B(true)}, {"web_server_config", one({{"protected_by", S("gw1")}})}})}}},
          {"web_server_config.operating_system",
           {{"host_servers", one({{"web_server", B(true)},
                                  {"web_server_config", one({{"operating_system", S("linux")}})}})}}},
          {"web_server_config.listen_standard_port",
           {{"host_servers", one({{"web_server", B(true)},
                                  {"web_server_config", one({{"listen_standard_port", B(false)}})}})}}},
          {"web_server_config.additional_ports",
           {{"host_servers", one({{"web_server", B(true)},
                                  {"web_server_config", one({{"additional_ports", Set({"8080"})}})}})}}}},
         with(natSettings(), shared()))},
    {"zelvor_management_address_range",
     {},
     with({{"ipv4 range", {{"ipv4_address_first", S("10.62.0.1")}, {"ipv4_address_last", S("10.62.0.9")}}},
           {"ipv6 range", {{"ipv6_address_first", S("fd00:62::1")}, {"ipv6_address_last", S("fd00:62::9")}}}},
          with(natSettings(), shared()))},
    {"zelvor_management_group", {}, with({{"members", {{"members", Set({"pc-net"})}}}}, shared())},
    {"zelvor_management_service_group",
     {},
     with({{"members", {{"members", Set({"http", "ssh"})}}}}, shared("pc-services"))},
    {"zelvor_management_service_tcp", {}, serviceSettings(false)},
    {"zelvor_management_service_udp", {}, serviceSettings(true)},
    {"zelvor_management_package",
     {},
     with({{"access", {{"access", B(false)}}},
           {"desktop_security", {{"desktop_security", B(true)}}},
           {"installation_targets", {{"installation_targets", Set({"gw1"})}}},
           {"qos", {{"qos", B(true)}}},
           {"qos_policy_type", {{"qos_policy_type", S("express")}}},
           {"threat_prevention", {{"threat_prevention", B(false)}}},
           {"vpn_traditional_mode", {{"vpn_traditional_mode", B(true)}}}},
          {{"color", {{"color", S("red")}}},
           {"comments", {{"comments", S("set alone")}}},
           {"tags", {{"tags", Set({"pc-tag"})}}}})},
    {"zelvor_management_access_rule",
     {{"layer", S("Network")}, {"position", M({{"bottom", "bottom"}})}},
     {{"action", {{"action", S("Accept")}}},
      {"action_settings.enable_identity_captive_portal",
       {{"action_settings", M({{"enable_identity_captive_portal", "true"}})}}},
      {"action_settings.limit", {{"action_settings", M({{"limit", "Upload_1Gbps"}})}}},
      {"content", {{"content", Set({"PDF File"})}}},
      {"content_direction", {{"content_direction", S("up")}}},
      {"content_negate", {{"content_negate", B(true)}}},
      {"custom_fields.field_1", {{"custom_fields", M({{"field_1", "one"}})}}},
      {"custom_fields.field_3", {{"custom_fields", M({{"field_3", "three"}})}}},
      {"destination", {{"destination", Set({"pc-net"})}}},
      {"destination_negate", {{"destination_negate", B(true)}}},
      {"enabled", {{"enabled", B(false)}}},
      {"install_on", {{"install_on", Set({"gw1"})}}},
      {"service", {{"service", Set({"https"})}}},
      {"service_negate", {{"service_negate", B(true)}}},
      {"source", {{"source", Set({"pc-net"})}}},
      {"source_negate", {{"source_negate", B(true)}}},
      {"time", {{"time", Set({"Weekend"})}}},
      {"track.type", {{"track", M({{"type", "Log"}})}}},
      {"track.accounting", {{"track", M({{"accounting", "true"}})}}},
      {"track.alert", {{"track", M({{"alert", "alert"}})}}},
      {"track.per_connection", {{"track", M({{"per_connection", "true"}})}}},
      {"track.per_session", {{"track", M({{"per_session", "true"}})}}},
      {"track.enable_firewall_session", {{"track", M({{"enable_firewall_session", "true"}})}}},
      {"user_check.frequency", {{"user_check", one({{"frequency", S("once a day")}})}}},
      {"user_check.interaction", {{"user_check", one({{"interaction", S("Ask User")}})}}},
      {"user_check.custom_frequency",
       {{"user_check", one({{"custom_frequency", one({{"every", N(2)}, {"unit", S("hours")}})}})}}},
      {"vpn", {{"vpn", S("MyIntranet")}}},
      {"comments", {{"comments", S("set alone")}}},
      {"ignore_warnings", {{"ignore_warnings", B(true)}}}}},
    {"zelvor_management_threat_indicator",
     {},
     {{"observables", {{"observables", one({{"name", S("o1")}, {"ip_address", S("198.51.100.9")}})}}},
      {"observables.md5",
       {{"observables", one({{"name", S("o2")}, {"md5", S("8743b52063cd84097a65d1633f5c74f5")}})}}},
      {"action", {{"action", S("Detect")}}},
      {"profile_overrides",
       {{"profile_overrides", one({{"profile", S("Optimized")}, {"action", S("Ask")}})}}},
      {"color", {{"color", S("red")}}},
      {"comments", {{"comments", S("set alone")}}},
      {"tags", {{"tags", Set({"pc-tag"})}}}}},
};

class PlansCleanTest : public ObjectTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the code below would go on with a plug-in that isn't configured.
    if (HasFatalFailure()) return;
    // What the settings refer to, published by another administrator.
    for (const auto& [command, body] :
         {std::pair{"add-group", json{{"name", "pc-group"}}},
          std::pair{"add-service-group", json{{"name", "pc-services"}}},
          std::pair{"add-network",
                    json{{"name", "pc-net"}, {"subnet4", "10.59.0.0"}, {"mask-length4", 16}}}}) {
      std::string status;
      // The HTTP status comes back through the last argument. Comparing it stops the test at a
      // refused object, instead of letting a later create fail on a reference to something that
      // doesn't exist.
      sim().call(command, body, &status);
      ASSERT_EQ(status, "200 OK") << command;
    }
    std::string status;
    // Until this publish the three objects belong to the administrator's session, and the
    // plug-in's session would not find them by name.
    sim().call("publish", json::object(), &status);
    ASSERT_EQ(status, "200 OK");
  }
};

TEST_P(PlansCleanTest, EachSettingAloneAppliesAsPlannedAndThenPlansNoChange) {
  const KindCase& c = GetParam();
  struct Made {
    const Setting* setting;
    Attrs attrs;
    Value state;
  };
  std::vector<Made> made;
  int n = 0;
  for (const auto& s : c.settings) {
    SCOPED_TRACE(s.what);
    // Base first, then the setting, then the name: a setting can replace a base value, and the
    // name stays unique whatever either of them holds.
    Attrs attrs = c.base;
    for (const auto& [k, v] : s.attrs) attrs[k] = v;
    attrs["name"] = Value::String("pc-" + std::to_string(n));
    if (std::string(c.type) == "zelvor_management_host")
      attrs.emplace("ipv4_address", Value::String("10.58.0." + std::to_string(n + 1)));
    ++n;
    auto r = tf().create(c.type, attrs);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_TRUE(asPlanned(r.plan.planned, r.newState));
    // The attributes are kept with the state because the plan in the second half must see exactly
    // the configuration that was applied.
    made.push_back({&s, attrs, r.newState});
  }
  // The next run, as `terraform plan` makes it: refresh, then plan.
  ASSERT_TRUE(newRun().ok());
  for (const auto& m : made) {
    SCOPED_TRACE(m.setting->what);
    auto refreshed = tf().refresh(c.type, m.state);
    ASSERT_TRUE(refreshed.ok()) << refreshed;
    // Checked apart from the plan, because a refresh could alter the state in a way that the plan
    // then accepts without showing a change.
    EXPECT_EQ(refreshed.newState, m.state) << "the refresh changed the state";
    EXPECT_TRUE(planIsEmpty(c.type, refreshed.newState, m.attrs));
  }
}

// Test names may hold letters, digits and underscores. Cutting the 18 characters of the prefix
// turns zelvor_management_host into host. A type without the prefix would lose part of its own
// name, and substr throws when the type is shorter than 18 characters.
INSTANTIATE_TEST_SUITE_P(Kinds, PlansCleanTest, ::testing::ValuesIn(kKinds), [](const auto& info) {
  std::string name = info.param.type;
  return name.substr(std::string("zelvor_management_").size());
});

// Keys taken out of a map: what the update sends for each, and that the next
// plan is empty.
struct Removal {
  // Doubles as the object's name on the server and as the source of the test's name, so it must be
  // unique in the table.
  const char* what;
  const char* type;
  const char* command;  // the update's command
  Attrs base;
  const char* map;
  const char* key;  // the map's API key
  // An empty after means that the attribute is taken out altogether: the test then sets a null
  // value, not an empty map.
  std::map<std::string, std::string> before, after;
  json sent;  // the map's object in the update
};

class KeyRemovalTest : public ObjectTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(KeyRemovalTest, RemovedKeysGoBackToTheServerDefaultAndPlanClean) {
  const Removal& c = GetParam();
  Attrs attrs = c.base;
  attrs["name"] = S(c.what);
  attrs[c.map] = M(c.before);
  auto created = tf().create(c.type, attrs);
  ASSERT_TRUE(created.ok()) << created;
  attrs[c.map] = c.after.empty() ? Value() : M(c.after);
  // Clears what the create sent, so the body looked up below belongs to the update.
  sim().clearRequests();
  auto updated = tf().update(c.type, created.newState, attrs);
  ASSERT_TRUE(updated.ok()) << updated;
  ASSERT_TRUE(updated.applied);
  // When the command was not sent, lastBody gives null, and looking up a key in that temporary
  // yields null as well, so the comparison fails without an exception.
  EXPECT_EQ(lastBody(c.command)[c.key], c.sent);
  EXPECT_TRUE(asPlanned(updated.plan.planned, updated.newState));
  ASSERT_TRUE(newRun().ok());
  auto refreshed = tf().refresh(c.type, updated.newState);
  ASSERT_TRUE(refreshed.ok()) << refreshed;
  // Plans the reduced map against the refreshed state: the defaults that the server now holds for
  // the removed keys must not show up as a difference.
  EXPECT_TRUE(planIsEmpty(c.type, refreshed.newState, attrs));
}

// The expected objects follow a few patterns. For track and aggressive aging, a removed key goes
// as its default in its own type and a kept key stays out: dropping timeout 300 sends the number
// 600 and no enable. With the whole track map gone, six keys go as defaults, though two were
// configured. For NAT settings, a removed key goes as an empty string and auto-rule travels along
// unchanged: dropping hide_behind sends auto-rule and hide-behind, but not method.
INSTANTIATE_TEST_SUITE_P(
    Maps, KeyRemovalTest,
    ::testing::Values(Removal{"track-alert",
                              "zelvor_management_access_rule",
                              "set-access-rule",
                              {{"layer", S("Network")}, {"position", M({{"bottom", "bottom"}})}},
                              "track",
                              "track",
                              {{"type", "Log"}, {"alert", "mail"}, {"accounting", "true"}},
                              {{"type", "Log"}},
                              {{"alert", "none"}, {"accounting", false}}},
                      Removal{"track-all",
                              "zelvor_management_access_rule",
                              "set-access-rule",
                              {{"layer", S("Network")}, {"position", M({{"bottom", "bottom"}})}},
                              "track",
                              "track",
                              {{"type", "Log"}, {"per_session", "true"}},
                              {},
                              {{"accounting", false},
                               {"alert", "none"},
                               {"enable-firewall-session", false},
                               {"per-connection", false},
                               {"per-session", false},
                               {"type", "None"}}},
                      Removal{"aging-timeout",
                              "zelvor_management_service_tcp",
                              "set-service-tcp",
                              {{"port", S("81")}},
                              "aggressive_aging",
                              "aggressive-aging",
                              {{"timeout", "300"}, {"enable", "false"}},
                              {{"enable", "false"}},
                              {{"timeout", 600}}},
                      Removal{"aging-enable",
                              "zelvor_management_service_udp",
                              "set-service-udp",
                              {{"port", S("82")}},
                              "aggressive_aging",
                              "aggressive-aging",
                              {{"timeout", "300"}, {"enable", "false"}, {"default_timeout", "5"}},
                              {{"timeout", "300"}},
                              {{"enable", true}, {"default-timeout", 0}}},
                      Removal{"nat-hide-behind",
                              "zelvor_management_network",
                              "set-network",
                              {},
                              "nat_settings",
                              "nat-settings",
                              {{"auto_rule", "true"}, {"method", "hide"}, {"hide_behind", "gateway"}},
                              {{"auto_rule", "true"}, {"method", "hide"}},
                              {{"auto-rule", "true"}, {"hide-behind", ""}}},
                      Removal{"nat-method",
                              "zelvor_management_host",
                              "set-host",
                              {{"ipv4_address", S("10.57.0.1")}},
                              "nat_settings",
                              "nat-settings",
                              {{"auto_rule", "true"}, {"method", "static"}, {"ipv4_address", "198.51.100.2"}},
                              {{"auto_rule", "true"}, {"ipv4_address", "198.51.100.2"}},
                              {{"auto-rule", "true"}, {"ipv4-address", "198.51.100.2"}, {"method", ""}}}),
    [](const auto& info) {
      std::string name = info.param.what;
      // A hyphen isn't allowed in a test name, so track-alert becomes track_alert.
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
