// zelvor_management_access_rule end to end: where rules land in their layer,
// the payloads of configurations and their changes, the read-back of the
// server's placeholders and all-default settings, and rules made at once.
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

constexpr const char* kType = "zelvor_management_access_rule";
constexpr const char* kLayer = "Network";  // the layer of the server's own package

// Every create carries the defaults and the request flags.
json createBody(const json& own) {
  json b = {{"layer", kLayer},
            {"action", "Drop"},
            {"content-direction", "any"},
            {"content-negate", false},
            {"destination-negate", false},
            {"enabled", true},
            {"service-negate", false},
            {"source-negate", false},
            {"vpn", "Any"},
            {"ignore-errors", false},
            {"ignore-warnings", false}};
  // Keys in own replace defaults of the same name: a case that gives "action" as "Accept" gets
  // that instead of "Drop" and keeps the other ten defaults.
  b.update(own);
  return b;
}

// Every update names the rule and its layer beside what changed.
json updateBody(const json& own) {
  // The rule's name has to come in own, because a renamed rule is still addressed by its old name,
  // with the new one under new-name.
  json b = withRequestFlags({{"layer", kLayer}});
  b.update(own);
  return b;
}

Value position(const std::map<std::string, std::string>& p) { return Value::StringMap(p); }

// Works on its own copy of extra. The name is set in any case, but emplace adds the layer and
// position only where the caller gave none: rule("m1") goes to the bottom of Network, while a
// layer passed in extra is kept.
Attrs rule(const std::string& name, Attrs extra = {}) {
  extra["name"] = Value::String(name);
  extra.emplace("layer", Value::String(kLayer));
  extra.emplace("position", position({{"bottom", "bottom"}}));
  return extra;
}

// Gives all six keys, because the read-back holds each key the server has and a shorter map would
// show a change on the next plan. Except for the type, the values are the server's defaults.
Value fullTrack(const std::string& type) {
  return Value::StringMap({{"accounting", "false"},
                           {"alert", "none"},
                           {"enable_firewall_session", "false"},
                           {"per_connection", "false"},
                           {"per_session", "false"},
                           {"type", type}});
}

// A list of one block, with another one-block list nested in it. Only the frequency varies, so two
// of these differ in a single field.
Value userCheck(const std::string& frequency) {
  return Value::List({Value::Object(
      {{"confirm", Value::String("per rule")},
       {"frequency", Value::String(frequency)},
       {"interaction", Value::String("Accept Message")},
       {"custom_frequency", Value::List({Value::Object({{"every", Value::Number(int64_t{2})},
                                                        {"unit", Value::String("hours")}})})}})});
}

class AccessRuleTest : public ObjectTest {
 protected:
  // The names of the layer's rules, top first, as an administrator sees
  // them once the plug-in's session is published.
  std::vector<std::string> published() {
    // The harness's call sees the plug-in's changes once they are published, so this has to come
    // before the query.
    publish();
    std::string status;
    json rb = sim().call("show-access-rulebase", {{"name", kLayer}, {"limit", 500}}, &status);
    // Not fatal, because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(status, "200 OK") << rb;
    std::vector<std::string> names;
    for (const auto& r : rb["rulebase"]) names.push_back(r["name"]);
    return names;
  }

  // A rule can name an object only if the server has it, so tests call this before creating rules
  // that use the network.
  void network(const std::string& name, const std::string& subnet) {
    create("zelvor_management_network", {{"name", Value::String(name)},
                                         {"subnet4", Value::String(subnet)},
                                         {"mask_length4", Value::Number(int64_t{24})}});
  }
};

// The cases build on one another: each adds a rule to those already in the layer, and order is the
// whole layer afterwards. They cannot be reordered or run alone without new expectations.
TEST_F(AccessRuleTest, PositionsPlaceTheRule) {
  struct Case {
    const char* what;
    const char* name;
    std::map<std::string, std::string> position;
    json sent;  // the "position" key; null: none sent
    std::vector<std::string> order;
  };
  // What top and bottom hold does not matter as long as it is not empty: "anything" is still sent
  // as plain "bottom". Above and below go out as an object naming the other rule. For example,
  // with a, b in place, c below a gives a, c, b, and d above c then gives a, d, c, b.
  const Case cases[] = {
      {"top", "a", {{"top", "x"}}, "top", {"a"}},
      {"bottom, whatever it holds", "b", {{"bottom", "anything"}}, "bottom", {"a", "b"}},
      {"top and below: below wins", "c", {{"top", "top"}, {"below", "a"}}, {{"below", "a"}}, {"a", "c", "b"}},
      {"above", "d", {{"above", "c"}}, {{"above", "c"}}, {"a", "d", "c", "b"}},
      {"above and bottom: bottom wins",
       "e",
       {{"above", "a"}, {"bottom", "b"}},
       "bottom",
       {"a", "d", "c", "b", "e"}},
      // The server puts a rule without a position at the bottom.
      {"only an empty top: no position", "f", {{"top", ""}}, nullptr, {"a", "d", "c", "b", "e", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Attrs attrs = rule(c.name, {{"position", position(c.position)}});
    Value state = create(kType, attrs);
    json body = createBody({{"name", c.name}});
    // With a null here, the body is expected to have no position key at all, rather than one that
    // holds null.
    if (!c.sent.is_null()) body["position"] = c.sent;
    EXPECT_EQ(lastBody("add-access-rule"), body);
    // A uid alone does not do for a rule: its look-up names the layer as well.
    EXPECT_EQ(lastBody("show-access-rule"), json({{"uid", idOf(state)}, {"layer", kLayer}}));
    // The configured position has to stay in the state as given, including a key that lost out to
    // another, or each later plan would show a move.
    EXPECT_TRUE(planIsEmpty(kType, state, attrs));
    EXPECT_EQ(published(), c.order);
  }
  // The text stops after the second key, so it fits the map of each rule made here, whatever its
  // name and position.
  EXPECT_THAT(pluginLog(), HasSubstr("Create Access Rule - Map =  map[action:Drop content-direction:any"));
  EXPECT_THAT(pluginLog(), HasSubstr("Read Access Rule - Show JSON =  map["));
}

TEST_F(AccessRuleTest, AChangedPositionMovesOnlyThatRule) {
  std::map<std::string, Value> states;
  // Each rule goes to the bottom, so the order of creation becomes the order in the layer.
  for (const char* n : {"m1", "m2", "m3", "m4"}) states[n] = create(kType, rule(n));
  ASSERT_EQ(published(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  struct Case {
    const char* name;
    std::map<std::string, std::string> position;
    json sent;
    std::vector<std::string> order;
  };
  // Each order follows from the one before. Starting from m1, m2, m3, m4, moving m4 to the top
  // gives m4, m1, m2, m3; m1 below m3 gives m4, m2, m3, m1; m2 above m4 gives m2, m4, m3, m1; and
  // m2 to the bottom gives m4, m3, m1, m2.
  const Case cases[] = {
      {"m4", {{"top", "top"}}, "top", {"m4", "m1", "m2", "m3"}},
      {"m1", {{"below", "m3"}}, {{"below", "m3"}}, {"m4", "m2", "m3", "m1"}},
      {"m2", {{"above", "m4"}}, {{"above", "m4"}}, {"m2", "m4", "m3", "m1"}},
      {"m2", {{"bottom", "bottom"}}, "bottom", {"m4", "m3", "m1", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" to ") + c.sent.dump());
    const Attrs attrs = rule(c.name, {{"position", position(c.position)}});
    Value moved = update(kType, states[c.name], attrs);
    // An update sends the position as new-position, where a create sends it as position.
    EXPECT_EQ(lastBody("set-access-rule"), updateBody({{"name", c.name}, {"new-position", c.sent}}));
    EXPECT_EQ(idOf(moved), idOf(states[c.name]));
    EXPECT_TRUE(planIsEmpty(kType, moved, attrs));
    // m2 moves twice, and its second update has to start from the state that the first one left.
    states[c.name] = moved;
    EXPECT_EQ(published(), c.order);
  }
  // One request for each move: the rules that shift as a result are not written again.
  EXPECT_EQ(sent("set-access-rule").size(), std::size(cases));
}

TEST_F(AccessRuleTest, SettingsTravelAsTextAndReadBack) {
  // The objects the rules refer to have to exist first. Weekend, gw1, PDF File and MyIntranet are
  // not created here, so the server must already have them.
  network("src-net", "10.20.1.0");
  network("dst-net", "10.20.2.0");
  create("zelvor_management_service_group", {{"name", Value::String("web-services")}});
  struct Case {
    const char* what;
    Attrs attrs;
    json own;  // beside createBody's defaults
    // Maps read back with every key the server holds, so a map that leaves
    // some out shows a change on every plan.
    bool stable = true;
  };
  // Map keys change underscores to dashes and their values stay text, so accounting goes out as
  // "true" in quotes. The user_check block differs: its one-block lists become plain objects and
  // every goes out as the number 2. A partial map is not filled up with defaults, and the unknown
  // colour key is dropped.
  const Case cases[] = {
      {"objects, negation, comments",
       rule("s1", {{"source", Value::StringSet({"src-net"})},
                   {"destination", Value::StringSet({"dst-net"})},
                   {"service", Value::StringSet({"web-services"})},
                   {"destination_negate", Value::Bool(true)},
                   {"action", Value::String("Accept")},
                   {"time", Value::StringSet({"Weekend"})},
                   {"install_on", Value::StringSet({"gw1"})},
                   {"content", Value::StringSet({"PDF File"})},
                   {"vpn", Value::String("MyIntranet")},
                   {"comments", Value::String("web in")}}),
       {{"name", "s1"},
        {"position", "bottom"},
        {"source", {"src-net"}},
        {"destination", {"dst-net"}},
        {"service", {"web-services"}},
        {"destination-negate", true},
        {"action", "Accept"},
        {"time", {"Weekend"}},
        {"install-on", {"gw1"}},
        {"content", {"PDF File"}},
        {"vpn", "MyIntranet"},
        {"comments", "web in"}}},
      {"maps as text, unknown keys ignored, user check",
       rule("s2",
            {{"track", Value::StringMap({{"accounting", "true"},
                                         {"alert", "mail"},
                                         {"enable_firewall_session", "false"},
                                         {"per_connection", "true"},
                                         {"per_session", "false"},
                                         {"type", "Log"},
                                         {"colour", "red"}})},
             {"custom_fields", Value::StringMap({{"field_1", "a"}, {"field_2", "b"}, {"field_3", "c"}})},
             {"action_settings", Value::StringMap({{"limit", "10"}})},
             {"user_check", userCheck("once a day")}}),
       {{"name", "s2"},
        {"position", "bottom"},
        {"track",
         {{"accounting", "true"},
          {"alert", "mail"},
          {"enable-firewall-session", "false"},
          {"per-connection", "true"},
          {"per-session", "false"},
          {"type", "Log"}}},
        {"custom-fields", {{"field-1", "a"}, {"field-2", "b"}, {"field-3", "c"}}},
        {"action-settings", {{"limit", "10"}}},
        {"user-check",
         {{"confirm", "per rule"},
          {"frequency", "once a day"},
          {"interaction", "Accept Message"},
          {"custom-frequency", {{"every", 2}, {"unit", "hours"}}}}}},
       false},  // the unknown track key is not read back
      {"a partial track goes as given",
       rule("s3", {{"track", Value::StringMap({{"type", "Log"}, {"accounting", "true"}})},
                   {"custom_fields", Value::StringMap({{"field_2", "only"}})}}),
       {{"name", "s3"},
        {"position", "bottom"},
        {"track", {{"type", "Log"}, {"accounting", "true"}}},
        {"custom-fields", {{"field-2", "only"}}}},
       false},
      {"source Any configured stays Any",
       rule("s4", {{"source", Value::StringSet({"Any"})}}),
       {{"name", "s4"}, {"position", "bottom"}, {"source", {"Any"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value state = create(kType, c.attrs);
    EXPECT_EQ(lastBody("add-access-rule"), createBody(c.own));
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(kType, state, c.attrs));
    }
  }
}

TEST_F(AccessRuleTest, ReadBackFoldsPlaceholdersAndDefaults) {
  network("ph-net", "10.21.1.0");
  struct Case {
    const char* what;
    Attrs attrs;
    // Attributes not listed here are not compared one by one, though the empty plan at the end
    // still covers the configuration as a whole.
    std::map<std::string, Value> expect;  // attributes of the state after create
  };
  // Folding depends on the configuration: the server's Any reads back as an empty source when none
  // was given, but stays when the configuration says Any. The same goes for a track that equals
  // the defaults, which p1 drops and p2 keeps.
  const Case cases[] = {
      {"nothing configured: the server's Any, Policy Targets and defaults read back empty",
       rule("p1"),
       {{"source", Value::StringSet({})},
        {"destination", Value::StringSet({})},
        {"service", Value::StringSet({})},
        {"time", Value::StringSet({})},
        {"content", Value::StringSet({})},
        {"install_on", Value::StringSet({})},
        {"track", Value::StringMap({})},
        {"custom_fields", Value::StringMap({})},
        {"action_settings", Value::StringMap({})},
        {"action", Value::String("Drop")},
        {"vpn", Value::String("Any")},
        {"user_check", Value::Null()}}},
      {"configured Any and a full default track are kept",
       rule("p2", {{"source", Value::StringSet({"Any"})}, {"track", fullTrack("None")}}),
       {{"source", Value::StringSet({"Any"})}, {"track", fullTrack("None")}}},
      {"objects, the track type and the interaction by name",
       rule("p3", {{"source", Value::StringSet({"ph-net"})},
                   {"track", fullTrack("Extended Log")},
                   {"user_check", userCheck("once a week")}}),
       {{"source", Value::StringSet({"ph-net"})},
        {"track", fullTrack("Extended Log")},
        {"user_check", userCheck("once a week")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value state = create(kType, c.attrs);
    for (const auto& [name, want] : c.expect) {
      Value got = attr(state, name);
      // A list of blocks comes back with every field of its block.
      if (name == "user_check") {
        // The sizes have to agree before the loop uses one index for both lists.
        ASSERT_EQ(got.elements().size(), want.elements().size()) << name;
        // Goes through the fields of the expected block, so further fields in the block read back
        // do not fail the test, while a missing one makes at() throw.
        for (size_t i = 0; i < got.elements().size(); ++i)
          for (const auto& [f, v] : want.elements()[i].entries())
            EXPECT_EQ(got.elements()[i].entries().at(f), v) << name << "." << f;
        continue;
      }
      // An expected empty map asks just that no entries came back, and then skips the strict
      // comparison below. Empty sets are treated the same way.
      if (want.kind() == Value::Kind::Map && want.entries().empty()) {
        EXPECT_TRUE(got.entries().empty()) << name << ": " << tfplugin::DebugString(got);
        continue;
      }
      if (want.kind() == Value::Kind::Set && want.elements().empty()) {
        EXPECT_TRUE(got.elements().empty()) << name << ": " << tfplugin::DebugString(got);
        continue;
      }
      EXPECT_EQ(got, want) << name << ": " << tfplugin::DebugString(got);
    }
    EXPECT_TRUE(planIsEmpty(kType, state, c.attrs));
  }
}

TEST_F(AccessRuleTest, UpdatePayloads) {
  struct Case {
    const char* what;
    Attrs before;
    Attrs after;
    json own;  // beside updateBody's name, layer and flags
    bool stable = true;
  };
  // The form sent depends on the attribute. A removed track goes out with real booleans, though a
  // configured one travels as text, and removed action settings send the text "false". A changed
  // track or user check sends only the differing key, unlike a network's NAT settings. An emptied
  // time lists the old names under "remove" in sorted order: Weekend, Off-Work becomes Off-Work,
  // Weekend.
  const Case cases[] = {
      {"rename; an unchanged time is not sent",
       rule("u1", {{"time", Value::StringSet({"Weekend"})}}),
       rule("u1-new", {{"time", Value::StringSet({"Weekend"})}}),
       {{"name", "u1"}, {"new-name", "u1-new"}}},
      {"track removed: its all-default form with bools",
       rule("u2", {{"track", fullTrack("Log")}}),
       rule("u2"),
       {{"name", "u2"},
        {"track",
         {{"accounting", false},
          {"alert", "none"},
          {"enable-firewall-session", false},
          {"per-connection", false},
          {"per-session", false},
          {"type", "None"}}}}},
      {"track type changed: only that key",
       rule("u3", {{"track", fullTrack("Log")}}),
       rule("u3", {{"track", fullTrack("Detailed Log")}}),
       {{"name", "u3"}, {"track", {{"type", "Detailed Log"}}}}},
      {"time emptied: taken out by name",
       rule("u4", {{"time", Value::StringSet({"Weekend", "Off-Work"})}}),
       rule("u4"),
       {{"name", "u4"}, {"time", {{"remove", {"Off-Work", "Weekend"}}}}}},
      {"user check frequency changed: only the frequency",
       rule("u5", {{"user_check", userCheck("once a day")}}),
       rule("u5", {{"user_check", userCheck("once a week")}}),
       {{"name", "u5"}, {"user-check", {{"frequency", "once a week"}}}}},
      {"disabled",
       rule("u6"),
       rule("u6", {{"enabled", Value::Bool(false)}}),
       {{"name", "u6"}, {"enabled", false}}},
      {"custom fields removed: all empty",
       rule("u7",
            {{"custom_fields", Value::StringMap({{"field_1", "a"}, {"field_2", "b"}, {"field_3", "c"}})}}),
       rule("u7"),
       {{"name", "u7"}, {"custom-fields", {{"field-1", ""}, {"field-2", ""}, {"field-3", ""}}}}},
      // The server keeps the limit beside the flag, which reads back as a setting.
      {"action settings removed: the flag as text",
       rule("u8", {{"action_settings", Value::StringMap({{"limit", "5"}})}}),
       rule("u8"),
       {{"name", "u8"}, {"action-settings", {{"enable-identity-captive-portal", "false"}}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value before = create(kType, c.before);
    Value after = update(kType, before, c.after);
    EXPECT_EQ(lastBody("set-access-rule"), updateBody(c.own));
    // The uid has to survive each of these changes, the rename included, which shows that the rule
    // was not replaced.
    EXPECT_EQ(idOf(after), idOf(before));
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(kType, after, c.after));
    }
  }
  // Logged by the case that disables u6: apart from the name, layer and flags, the map holds just
  // the changed key.
  EXPECT_THAT(pluginLog(), HasSubstr("Update Access Rule - Map =  map[enabled:false ignore-errors:false "
                                     "ignore-warnings:false layer:Network name:u6]"));
}

TEST_F(AccessRuleTest, DeleteNamesTheLayer) {
  Value state = create(kType, rule("gone"));
  auto d = tf().destroy(kType, state);
  ASSERT_TRUE(d.ok()) << d;
  EXPECT_TRUE(d.newState.isNull());
  // The configuration is not passed to destroy, so both the uid and the layer have to come from
  // the stored state.
  EXPECT_EQ(lastBody("delete-access-rule"), json({{"uid", idOf(state)}, {"layer", kLayer}}));
  // Publishes the deletion too, and the layer must then be empty, since this test made no other
  // rule.
  EXPECT_EQ(published(), std::vector<std::string>{});
}

// A rule cannot move to another layer in place: a changed layer replaces it,
// deleting it from the old layer and adding it to the new one.
TEST_F(AccessRuleTest, AChangedLayerReplacesTheRule) {
  // The package named moves brings along a layer called "moves Network", which is where the rule
  // goes below.
  Value pkg = create("zelvor_management_package", {{"name", Value::String("moves")}});
  ASSERT_FALSE(pkg.isNull());
  Value before = create(kType, rule("mover"));
  Attrs moved = rule("mover", {{"layer", Value::String("moves Network")}});
  // Forgets the requests of the first create, so that the add found further down can only be the
  // one made by the replacement.
  sim().clearRequests();
  auto r = tf().update(kType, before, moved);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_TRUE(r.replaced);
  // Comparing the whole list shows that the layer alone forces the replacement, and not the name
  // or position.
  EXPECT_EQ(r.plan.requiresReplace, std::vector<std::string>{"layer"});
  EXPECT_TRUE(sent("set-access-rule").empty());
  // The delete has to name the old layer, from the prior state, while the add after it names the
  // new one.
  EXPECT_EQ(lastBody("delete-access-rule"), json({{"uid", idOf(before)}, {"layer", kLayer}}));
  EXPECT_EQ(lastBody("add-access-rule")["layer"], "moves Network");
  // The rule in the new layer is a new object to the server, so anything that kept the old uid no
  // longer finds it.
  EXPECT_NE(idOf(r.newState), idOf(before));
  EXPECT_TRUE(planIsEmpty(kType, r.newState, moved));
}

TEST_F(AccessRuleTest, RefusalsReachTheUserVerbatim) {
  // No object of this name was made, so the server refuses the rule. The %d in it would be altered
  // if the message were treated as a format string.
  auto r = tf().create(kType, rule("bad", {{"source", Value::StringSet({"no-such%d"})}}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errorText(r), HasSubstr("no-such%d"));
  EXPECT_TRUE(r.newState.isNull());
}

TEST_F(AccessRuleTest, ThreeAtOnceInOneLayer) {
  // Makes sure that the plug-in answers before several threads use it at once.
  ASSERT_TRUE(tf().getSchema().ok());
  std::vector<std::future<tfclient::ApplyResult>> runs;
  for (const char* n : {"par1", "par2", "par3"})
    runs.push_back(std::async(std::launch::async, [this, n] { return tf().create(kType, rule(n)); }));
  std::set<std::string> ids;
  for (auto& run : runs) {
    // Waits for the runs in the order they were started, whichever finishes first.
    auto r = run.get();
    ASSERT_TRUE(r.ok()) << r;
    ids.insert(idOf(r.newState));
  }
  EXPECT_EQ(ids.size(), 3u);
  std::vector<std::string> order = published();
  // Which of the parallel rules lands first is not fixed, so the order is left out of the
  // comparison. A multiset, unlike a set, still notices a rule that was added twice.
  EXPECT_EQ(std::multiset<std::string>(order.begin(), order.end()),
            (std::multiset<std::string>{"par1", "par2", "par3"}));
}

TEST_F(AccessRuleTest, ImportOfABareUidSaysTheLayerIsMissing) {
  Value state = create(kType, rule("imp"));
  // Passes the uid without a layer in front, although the rule exists. A rule is looked up by
  // layer and uid together, so the uid alone is not enough; "Network/imp" would have the form the
  // message asks for.
  auto r = tf().importResourceState(kType, idOf(state));
  EXPECT_FALSE(r.ok());
  // A refused import must not hand back a half-filled resource beside the error.
  EXPECT_TRUE(r.imported.empty());
  EXPECT_THAT(errorText(r), HasSubstr("an access rule's import id is \"<layer>/<name or uid>\""));
}

}  // namespace
