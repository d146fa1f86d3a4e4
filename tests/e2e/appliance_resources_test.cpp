// The appliance resources end to end in context "orvo_api": host name, files
// and physical interfaces, their payloads as the appliance received them, the
// settings left to the appliance, read-back conversions and not-found.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using objtest::attr;
using objtest::Attrs;
using objtest::errorText;
using objtest::idOf;
using objtest::json;
using objtest::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shorthands that keep the attribute tables short. N takes an int64_t, so a plain int literal such
// as 24 converts on the call.
Value S(const char* s) { return Value::String(s); }
Value N(int64_t n) { return Value::Number(n); }

// Starts each test with a provider run in context "orvo_api" and an emptied request log, so the
// checks on sent commands see just what the test itself caused.
class ApplianceTest : public objtest::ObjectTest {
 protected:
  void SetUp() override {
    // Names ProviderTest's SetUp directly, so a SetUp defined by ObjectTest would not run; the run
    // that sets the context is started below instead.
    e2e::ProviderTest::SetUp();
    auto r = newRun({{"context", S("orvo_api")}});
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // a working run.
    ASSERT_TRUE(r.ok()) << r;
    sim().clearRequests();
  }

  // Every request but the login, as "command body".
  std::vector<std::string> calls() {
    // Logins are dropped because callers compare the whole list or expect it to be empty. Order is
    // kept, and dump() without arguments gives compact text, so {"name":"fw-1"} must be spelled
    // without spaces in the expectations.
    std::vector<std::string> out;
    for (const auto& r : sim().requests())
      if (r["command"] != "login") out.push_back(r["command"].get<std::string>() + " " + r["body"].dump());
    return out;
  }
};

// ------------------------------------------------------------------ hostname

TEST_F(ApplianceTest, HostnameIsSetReadWithAnEmptyRequestAndSetBackWhenChangedElsewhere) {
  Value state = create("zelvor_hostname", {{"name", S("fw-1")}});
  EXPECT_EQ(idOf(state), "fw-1");
  // The exact list fixes both the order and the number of calls: one set, then one read whose body
  // is empty because the host name has no key to look up.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"(set-hostname {"name":"fw-1"})", "show-hostname {}"}));
  EXPECT_TRUE(planIsEmpty("zelvor_hostname", state, {{"name", S("fw-1")}}));

  state = update("zelvor_hostname", state, {{"name", S("fw-2")}});
  EXPECT_EQ(lastBody("set-hostname"), json({{"name", "fw-2"}}));
  EXPECT_EQ(idOf(state), "fw-1");  // the id is the first name

  // Renamed on the appliance: the read shows it, the next apply sets it back.
  std::string status;
  // Goes to the appliance past the provider, so the state still says fw-2 until the refresh below.
  sim().applianceCall("set-hostname", {{"name", "renamed"}}, &status);
  ASSERT_EQ(status, "200 OK");
  auto refreshed = tf().refresh("zelvor_hostname", state);
  ASSERT_TRUE(refreshed.ok()) << refreshed;
  EXPECT_EQ(attr(refreshed.newState, "name"), S("renamed"));
  // The starting point must be the refreshed state: it holds "renamed", which differs from the
  // configured fw-2 and so makes the apply send a set. From the earlier state, already at fw-2,
  // there would be no difference to act on.
  update("zelvor_hostname", refreshed.newState, {{"name", S("fw-2")}});
  EXPECT_EQ(sim().admin("state")["appliance"]["hostname"], "fw-2");
}

TEST_F(ApplianceTest, RefusedAndUnreachableSetsFailWithTheirOwnText) {
  // The refusal comes from the appliance: the error carries the API call prefix followed by the
  // appliance's own message, and a failed create must leave no state behind.
  auto refused = tf().create("zelvor_hostname", {{"name", S("bad name!")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(errorText(refused), StartsWith("failed to execute API call"));
  EXPECT_THAT(errorText(refused), HasSubstr("Invalid value [bad name!] for parameter [name]"));
  EXPECT_TRUE(refused.newState.isNull());

  // Here the connection drops before a reply arrives, so there is no refusal to quote. The error
  // must still say something, but without the prefix that marks an answered, refused call.
  sim().admin("fault", {{"kind", "drop-before-reply"}, {"command", "set-physical-interface"}});
  auto dropped = tf().create("zelvor_physical_interface", {{"name", S("eth1")}});
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(errorText(dropped).empty());
  EXPECT_THAT(errorText(dropped), Not(HasSubstr("failed to execute API call")));
  EXPECT_TRUE(dropped.newState.isNull());
}

// ------------------------------------------------------------------ put-file

TEST_F(ApplianceTest, PutFilePayloads) {
  struct Case {
    const char* name;
    Attrs attrs;
    // The whole body is compared, so a key sent without need fails the row just as a missing one
    // does.
    json payload;
  } cases[] = {
      {"plain",
       {{"file_name", S("/home/admin/a.txt")}, {"text_content", S("hello\n")}},
       {{"file-name", "/home/admin/a.txt"}, {"text-content", "hello\n"}}},
      {"override false is not sent",
       {{"file_name", S("b.txt")}, {"text_content", S("x")}, {"override", Value::Bool(false)}},
       {{"file-name", "b.txt"}, {"text-content", "x"}}},
      {"override true",
       {{"file_name", S("c.txt")}, {"text_content", S("x")}, {"override", Value::Bool(true)}},
       {{"file-name", "c.txt"}, {"text-content", "x"}, {"override", true}}},
      {"empty content is left out",
       {{"file_name", S("d.txt")}, {"text_content", S("")}},
       {{"file-name", "d.txt"}}},
  };
  // Each row writes a file name not used before, since the appliance refuses to write over an
  // existing file unless override is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value state = create("zelvor_put_file", c.attrs);
    EXPECT_EQ(idOf(state), c.payload["file-name"]);
    EXPECT_EQ(lastBody("put-file"), c.payload);
  }
  // The content was left out of the request for d.txt, yet the file exists with empty text, so
  // leaving it out loses nothing.
  EXPECT_EQ(sim().admin("state")["appliance"]["files"]["d.txt"], "");
  // Nothing is read back: a refresh asks the appliance nothing.
  Value state = create("zelvor_put_file", {{"file_name", S("e.txt")}, {"text_content", S("e")}});
  // Cleared after the create, so that calls() covers the refresh alone.
  sim().clearRequests();
  auto refreshed = tf().refresh("zelvor_put_file", state);
  ASSERT_TRUE(refreshed.ok()) << refreshed;
  EXPECT_EQ(refreshed.newState, state);
  EXPECT_TRUE(calls().empty());
}

// Another file name is another file: the resource is replaced and its id
// names the new file; the old one stays on the appliance, as on destroy.
TEST_F(ApplianceTest, ChangedFileNameReplacesTheResource) {
  Value state = create("zelvor_put_file", {{"file_name", S("old.txt")}, {"text_content", S("one")}});
  auto moved =
      tf().update("zelvor_put_file", state, {{"file_name", S("new.txt")}, {"text_content", S("two")}});
  ASSERT_TRUE(moved.ok()) << moved;
  EXPECT_TRUE(moved.replaced);
  // text_content changed as well, but it must not be listed: new content by itself is an update in
  // place, and just the name forces a replacement.
  EXPECT_EQ(moved.plan.requiresReplace, std::vector<std::string>{"file_name"});
  state = moved.newState;
  EXPECT_EQ(lastBody("put-file"), json({{"file-name", "new.txt"}, {"text-content", "two"}}));
  EXPECT_EQ(idOf(state), "new.txt");
  EXPECT_EQ(attr(state, "file_name"), S("new.txt"));
  // Read from the simulator's own state, as the provider never reads files back and its state
  // could not show whether old.txt survived.
  json files = sim().admin("state")["appliance"]["files"];
  EXPECT_EQ(files["old.txt"], "one");
  EXPECT_EQ(files["new.txt"], "two");

  // Rewriting an existing file needs override; the appliance's refusal is the error.
  auto refused =
      tf().update("zelvor_put_file", state, {{"file_name", S("new.txt")}, {"text_content", S("three")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(errorText(refused), HasSubstr("already exists"));
  // Starts from the same state as the refused attempt, which still holds "two". The content
  // therefore still differs, and with override the same rewrite now goes through.
  update("zelvor_put_file", state,
         {{"file_name", S("new.txt")}, {"text_content", S("three")}, {"override", Value::Bool(true)}});
  EXPECT_EQ(sim().admin("state")["appliance"]["files"]["new.txt"], "three");
}

TEST_F(ApplianceTest, DestroyMakesNoCall) {
  struct Case {
    const char* type;
    Attrs attrs;
  } cases[] = {
      {"zelvor_hostname", {{"name", S("fw-1")}}},
      {"zelvor_put_file", {{"file_name", S("f.txt")}, {"text_content", S("x")}}},
      {"zelvor_physical_interface", {{"name", S("eth2")}, {"comments", S("spare")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Value state = create(c.type, c.attrs);
    // Taken after the create and before the destroy, so a destroy that resets or removes something
    // shows up as a difference. For example, the host name must stay fw-1.
    json before = sim().admin("state")["appliance"];
    sim().clearRequests();
    auto r = tf().destroy(c.type, state);
    ASSERT_TRUE(r.ok()) << r;
    // The instance leaves the state even though the appliance was told nothing.
    EXPECT_TRUE(r.newState.isNull());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(sim().admin("state")["appliance"]["hostname"], before["hostname"]);
    EXPECT_EQ(sim().admin("state")["appliance"]["files"], before["files"]);
    EXPECT_EQ(sim().admin("state")["appliance"]["interfaces"], before["interfaces"]);
  }
}

// ------------------------------------------------------------------ physical interface

TEST_F(ApplianceTest, InterfaceGivenOnlyItsNameSendsOnlyTheNameAndReadsEverything) {
  const Attrs config{{"name", S("eth0")}};
  Value state = create("zelvor_physical_interface", config);
  EXPECT_EQ(idOf(state), "eth0");
  // One set and no more: the read that follows fills in the remaining attributes without a second
  // write.
  ASSERT_EQ(sent("set-physical-interface").size(), 1u);
  EXPECT_EQ(lastBody("set-physical-interface"), json({{"name", "eth0"}}));
  EXPECT_EQ(lastBody("show-physical-interface"), json({{"name", "eth0"}}));
  // None of these is in the configuration, so each value comes from the read. Some are text where
  // a bool or number might be expected, such as auto_negotiation "true" and rx_ringsize "256".
  const std::map<std::string, Value> read{
      // What the appliance answers empty or 0 stays null, as planned.
      {"auto_negotiation", S("true")},
      {"comments", Value()},
      {"duplex", S("full")},
      {"enabled", Value::Bool(true)},
      {"ipv4_address", S("192.0.2.10")},
      {"ipv4_mask_length", N(24)},
      {"ipv6_address", Value()},
      {"ipv6_mask_length", Value()},
      {"ipv6_autoconfig", S("false")},
      {"mac_addr", S("00:1c:7f:00:00:01")},
      {"monitor_mode", S("false")},
      {"mtu", N(1500)},
      {"rx_ringsize", S("256")},
      {"speed", S("1000M")},
      {"tx_ringsize", S("1024")},
  };
  for (const auto& [name, value] : read) EXPECT_EQ(attr(state, name), value) << name;
  // The configuration names just the interface, so the values read from the appliance must not
  // count as changes to undo.
  EXPECT_TRUE(planIsEmpty("zelvor_physical_interface", state, config));
  auto refreshed = tf().refresh("zelvor_physical_interface", state);
  ASSERT_TRUE(refreshed.ok()) << refreshed;
  EXPECT_EQ(refreshed.newState, state);
}

// One instance through a run of configurations: what each apply sends, or
// that the plan is empty (the appliance and the state keep their values).
TEST_F(ApplianceTest, InterfaceChangesSendWhatChangedAndNeverTheUnsetValues) {
  // Each step below is a variation on this configuration. Its duplex, comments and mtu are the
  // values that the steps with an empty plan try to unset.
  const Attrs base{{"name", S("eth0")}, {"duplex", S("half")}, {"comments", S("uplink")}, {"mtu", N(9000)}};
  Value state = create("zelvor_physical_interface", base);
  EXPECT_EQ(lastBody("set-physical-interface"),
            json({{"name", "eth0"}, {"duplex", "half"}, {"comments", "uplink"}, {"mtu", 9000}}));
  // Copies base and overwrites or adds the given attributes. Steps do not build on each other's
  // configurations, which is why mtu 1400 is repeated in the later ones.
  auto with = [&](Attrs over) {
    Attrs a = base;
    for (auto& [k, v] : over) a[k] = v;
    return a;
  };
  auto without = [&](const std::string& k) {
    Attrs a = base;
    a.erase(k);
    return a;
  };
  struct Step {
    const char* name;
    Attrs config;
    json payload;  // null: the plan is empty
  } steps[] = {
      {"duplex back to the marker", with({{"duplex", S("Not-Configured")}}), nullptr},
      {"duplex left out", without("duplex"), nullptr},
      {"comments emptied", with({{"comments", S("")}}), nullptr},
      {"comments left out", without("comments"), nullptr},
      {"mtu 0", with({{"mtu", N(0)}}), nullptr},
      {"mtu left out", without("mtu"), nullptr},
      {"mtu changed: a number, with the unchanged comments",
       with({{"mtu", N(1400)}}),
       {{"name", "eth0"}, {"comments", "uplink"}, {"mtu", 1400}}},
      {"mask length changed: the address travels with it",
       with({{"mtu", N(1400)}, {"ipv4_mask_length", N(16)}}),
       {{"name", "eth0"}, {"comments", "uplink"}, {"ipv4-address", "192.0.2.10"}, {"ipv4-mask-length", 16}}},
      {"address changed: the mask length travels with it",
       with({{"mtu", N(1400)}, {"ipv4_mask_length", N(16)}, {"ipv4_address", S("198.51.100.7")}}),
       {{"name", "eth0"},
        {"comments", "uplink"},
        {"ipv4-address", "198.51.100.7"},
        {"ipv4-mask-length", 16}}},
      {"monitor mode and enabled",
       with({{"mtu", N(1400)}, {"monitor_mode", S("true")}, {"enabled", Value::Bool(false)}}),
       {{"name", "eth0"}, {"comments", "uplink"}, {"monitor-mode", "true"}, {"enabled", false}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Without this, the set sent by an earlier step would still be in the log and break the check
    // that an empty plan sends none.
    sim().clearRequests();
    auto r = tf().update("zelvor_physical_interface", state, s.config);
    ASSERT_TRUE(r.ok()) << r;
    if (s.payload.is_null()) {
      EXPECT_FALSE(r.applied);
      EXPECT_TRUE(sent("set-physical-interface").empty());
      // Nothing was applied, so the state stays as it was for the next step.
      continue;
    }
    ASSERT_TRUE(r.applied);
    EXPECT_EQ(lastBody("set-physical-interface"), s.payload);
    state = r.newState;
    // Planning the same configuration again must find nothing to do, which shows that the values
    // read back agree with those sent.
    EXPECT_TRUE(planIsEmpty("zelvor_physical_interface", state, s.config));
  }
  // What the state kept is what the appliance has.
  json eth0 = sim().admin("state")["appliance"]["interfaces"]["eth0"];
  EXPECT_EQ(eth0["duplex"], "half");
  EXPECT_EQ(eth0["comments"], "uplink");
  // The last step's configuration names no address, yet the one set a step earlier is still in
  // place.
  EXPECT_EQ(eth0["ipv4-address"], "198.51.100.7");
  // The request carried the text "true", the appliance holds a JSON bool, and the state below
  // holds text again.
  EXPECT_EQ(eth0["monitor-mode"], true);
  EXPECT_EQ(attr(state, "duplex"), S("half"));
  EXPECT_EQ(attr(state, "mtu"), N(1400));
  EXPECT_EQ(attr(state, "monitor_mode"), S("true"));
  EXPECT_EQ(attr(state, "enabled"), Value::Bool(false));
}

// Reply shapes a read meets, and what it stores.
TEST_F(ApplianceTest, InterfaceReadConversions) {
  Value state = create("zelvor_physical_interface", {{"name", S("eth1")}});
  struct Case {
    const char* name;
    json values;  // stored on the appliance as given
    const char* attribute;
    Value stored;
  } cases[] = {
      {"monitor-mode false", {{"monitor-mode", false}}, "monitor_mode", S("false")},
      {"monitor-mode as a string", {{"monitor-mode", "on"}}, "monitor_mode", S("on")},
      {"auto-negotiation true", {{"auto-negotiation", true}}, "auto_negotiation", S("true")},
      {"mtu as text", {{"mtu", "9216"}}, "mtu", N(9216)},
      {"mask length as text", {{"ipv6-mask-length", "64"}}, "ipv6_mask_length", N(64)},
      {"mtu that spells no integer keeps the value", {{"mtu", "n/a"}}, "mtu", N(9216)},
      {"missing duplex keeps the value", {{"duplex", nullptr}}, "duplex", S("full")},
      {"enabled as a JSON bool", {{"enabled", true}}, "enabled", Value::Bool(true)},
  };
  // The order of the rows matters. "n/a" is expected to leave 9216, the value stored by the
  // earlier row that sent mtu as text; the missing duplex keeps the "full" read at the create.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the interface behind the provider's back, so the refresh meets the value in exactly
    // the JSON shape given.
    sim().admin("interface", {{"name", "eth1"}, {"values", c.values}});
    auto r = tf().refresh("zelvor_physical_interface", state);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(attr(r.newState, c.attribute), c.stored);
    // Passes the result on, so a later row that keeps a value keeps the one stored here.
    state = r.newState;
  }
}

// Addresses and mask lengths are checked before anything is sent; the
// marker and the empty text pass.
TEST_F(ApplianceTest, InterfaceAddressesAreCheckedWhilePlanning) {
  struct Case {
    Attrs attrs;
    const char* error;  // null: the plan succeeds
  } cases[] = {
      {{{"ipv4_address", S("198.51.100.300")}, {"ipv4_mask_length", N(24)}},
       "\"198.51.100.300\" is not an IPv4 address"},
      {{{"ipv6_address", S("2001:db8::g")}, {"ipv6_mask_length", N(64)}},
       "\"2001:db8::g\" is not an IPv6 address"},
      {{{"ipv4_address", S("198.51.100.1")}, {"ipv4_mask_length", N(33)}}, "33 is not an IPv4 mask length"},
      {{{"ipv6_address", S("2001:db8::1")}, {"ipv6_mask_length", N(129)}}, "129 is not an IPv6 mask length"},
      {{{"ipv4_address", S("Not-Configured")}, {"ipv6_address", S("")}}, nullptr},
      {{{"ipv6_address", S("2001:db8::1")}, {"ipv6_mask_length", N(64)}}, nullptr},
  };
  for (const auto& c : cases) {
    Attrs a = c.attrs;
    // Added here because the interface needs a name in each row, while the tables list just the
    // attributes under test.
    a["name"] = S("eth1");
    // A null prior state makes this the plan of a new instance; nothing is applied.
    auto p = tf().plan("zelvor_physical_interface", Value(), a);
    SCOPED_TRACE(p.message());
    if (c.error == nullptr) {
      EXPECT_TRUE(p.ok());
    } else {
      EXPECT_FALSE(p.ok());
      EXPECT_THAT(errorText(p), HasSubstr(c.error));
    }
  }
  // Checked after the loop, so it covers the rows whose plan succeeds too: planning by itself
  // sends no set.
  EXPECT_TRUE(sent("set-physical-interface").empty());
}

TEST_F(ApplianceTest, InterfaceNotFound) {
  // The simulated appliance has no eth9. A create reports this as an error, unlike the refresh
  // below, which treats a missing interface as a removed instance.
  auto created = tf().create("zelvor_physical_interface", {{"name", S("eth9")}});
  ASSERT_FALSE(created.ok());
  EXPECT_THAT(errorText(created), HasSubstr("generic_err_object_not_found"));
  EXPECT_TRUE(created.newState.isNull());

  // An instance whose interface is gone leaves the state on refresh.
  Value state = create("zelvor_physical_interface", {{"name", S("eth1")}});
  // A copy of eth1's entries with the name swapped. The read looks the interface up by name, so it
  // asks for eth9 although the id still belongs to eth1.
  std::map<std::string, Value> gone = state.entries();
  gone["name"] = S("eth9");
  auto r = tf().refresh("zelvor_physical_interface", Value::Object(gone));
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_TRUE(r.newState.isNull());
}

TEST_F(ApplianceTest, ImportIsRefusedSayingWhy) {
  for (const char* type : {"zelvor_hostname", "zelvor_physical_interface", "zelvor_put_file"}) {
    SCOPED_TRACE(type);
    auto r = tf().importResource(type, "eth0");
    ASSERT_FALSE(r.ok());
    // The type name is part of the expected text, so each resource must refuse in its own name.
    EXPECT_THAT(errorText(r), HasSubstr(std::string(type) + " cannot be imported: "));
  }
  // The hint to declare and apply instead is checked for the interface alone.
  auto r = tf().importResource("zelvor_physical_interface", "eth0");
  EXPECT_THAT(errorText(r), HasSubstr("declaring it and applying adopts it"));
}

// ------------------------------------------------------------------ contexts

// The provider does not pair resources with contexts: under the other
// context the server refuses the command, and that refusal is the error.
class WrongContextTest : public e2e::ProviderTest {};

TEST_F(WrongContextTest, TheServerRefusesAndItsReplyIsTheError) {
  struct Case {
    const char* context;
    const char* type;
    Attrs attrs;
    // The API command the resource sends first, which the server must name in its refusal.
    const char* command;
  } cases[] = {
      {"web_api", "zelvor_hostname", {{"name", S("fw-1")}}, "set-hostname"},
      {"web_api", "zelvor_put_file", {{"file_name", S("a.txt")}, {"text_content", S("x")}}, "put-file"},
      {"web_api", "zelvor_physical_interface", {{"name", S("eth0")}}, "set-physical-interface"},
      {"orvo_api",
       "zelvor_management_network",
       {{"name", S("n1")}, {"subnet4", S("10.0.0.0")}, {"mask_length4", N(24)}},
       "add-network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each row needs its own run, because the context is a provider setting and not an attribute
    // of the resource.
    ASSERT_TRUE(newRun({{"context", S(c.context)}}).ok());
    auto r = tf().create(c.type, c.attrs);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
    EXPECT_THAT(errorText(r), HasSubstr(std::string("Unknown API command [") + c.command + "]"));
    // The request path begins with the configured context, for example "/web_api/" for
    // set-hostname, so the provider did not switch to one where the command exists.
    EXPECT_THAT(sim().requests(c.command).back()["path"].get<std::string>(),
                StartsWith(std::string("/") + c.context + "/"));
  }
}

}  // namespace
