// zelvor_management_threat_indicator end to end: creation through the
// server's task and the look-up by name, the failed task's text, updates and
// deletion by name, and what observables and overrides send.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

constexpr const char* kType = "zelvor_management_threat_indicator";

// Builds the add request a test expects: four defaults, with the keys of own laid over them. A
// case that gives {"action", "Ask"} thus replaces "Prevent" and keeps the other three, and need
// list only what it sets.
json createBody(const json& own) {
  json b = {{"action", "Prevent"}, {"color", "black"}, {"ignore-errors", false}, {"ignore-warnings", false}};
  b.update(own);
  return b;
}

Value item(const Attrs& fields) { return Value::Object(fields); }

// Each pair is action first, then profile: {"Detect", "Optimized"} becomes an object with action
// "Detect" and profile "Optimized". The list keeps the order given, which the expected request
// bodies rely on.
Value overrides(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<Value> out;
  for (const auto& [action, profile] : items)
    out.push_back(item({{"action", Value::String(action)}, {"profile", Value::String(profile)}}));
  return Value::List(out);
}

// The first observable fills several fields, the second only a name and a url, so a request built
// from them also shows whether unset fields stay out.
const Value kTwoObservables =
    Value::List({item({{"name", Value::String("o1")},
                       {"md5", Value::String("8743b52063cd84097a65d1633f5c74f5")},
                       {"ip_address_first", Value::String("192.0.2.1")},
                       {"ip_address_last", Value::String("192.0.2.9")},
                       {"confidence", Value::String("high")}}),
                 item({{"name", Value::String("o2")}, {"url", Value::String("http://bad.example/x")}})});

class ThreatIndicatorTest : public ObjectTest {};

TEST_F(ThreatIndicatorTest, CreateWaitsForTheTaskThenLooksTheIndicatorUpByName) {
  struct Case {
    const char* what;
    Attrs attrs;
    json body;
  };
  const Case cases[] = {
      {"only a name", {{"name", Value::String("ti1")}}, createBody({{"name", "ti1"}})},
      {"two observables, the second with a name and url only",
       {{"name", Value::String("ti2")}, {"observables", kTwoObservables}},
       createBody({{"name", "ti2"},
                   {"observables",
                    {{{"name", "o1"},
                      {"md5", "8743b52063cd84097a65d1633f5c74f5"},
                      {"ip-address-first", "192.0.2.1"},
                      {"ip-address-last", "192.0.2.9"},
                      {"confidence", "high"}},
                     {{"name", "o2"}, {"url", "http://bad.example/x"}}}}})},
      {"empty lists send nothing; overrides, tags, comments",
       {{"name", Value::String("ti3")},
        {"observables", Value::List({})},
        {"profile_overrides", overrides({{"Detect", "Optimized"}, {"Ask", "Strict"}})},
        {"tags", Value::StringSet({"intel"})},
        {"action", Value::String("Ask")},
        {"comments", Value::String("feed")}},
       createBody(
           {{"name", "ti3"},
            {"action", "Ask"},
            {"profile-overrides",
             {{{"action", "Detect"}, {"profile", "Optimized"}}, {{"action", "Ask"}, {"profile", "Strict"}}}},
            {"tags", {"intel"}},
            {"comments", "feed"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the earlier case's requests; without this the count of two look-ups below would grow
    // with each round.
    sim().clearRequests();
    Value state = create(kType, c.attrs);
    // The whole body is compared, so an extra key fails too: for "ti3" the empty observables list
    // must leave no "observables" key at all.
    EXPECT_EQ(lastBody("add-threat-indicator"), c.body);
    // The task is polled; then the look-up and the read, both by name.
    EXPECT_FALSE(sent("show-task").empty());
    const json byName = {{"name", c.attrs.at("name").asString()}};
    EXPECT_EQ(sent("show-threat-indicator").size(), 2u);
    for (const auto& r : sent("show-threat-indicator")) EXPECT_EQ(r["body"], byName);
    EXPECT_FALSE(idOf(state).empty());
    EXPECT_TRUE(planIsEmpty(kType, state, c.attrs));
  }
  // Matches the first case, whose request is just the four defaults and the name. The text has the
  // form in which Go prints a map, with its keys sorted.
  EXPECT_THAT(pluginLog(), HasSubstr("Create Threat Indicator - Map =  map[action:Prevent color:black "
                                     "ignore-errors:false ignore-warnings:false name:ti1]"));
  EXPECT_THAT(pluginLog(), HasSubstr("Read Threat Indicator - Show JSON =  map["));
}

TEST_F(ThreatIndicatorTest, AFailedCreationTaskNamesItsStatusAndDescription) {
  struct Case {
    const char* name;
    bool details;  // whether the server's task status carries its details
    std::string text;
  };
  // With details, the error carries the server's own description, which holds the indicator's name
  // in brackets. Without them, the provider's message has to say that none came and give the bare
  // task status.
  const Case cases[] = {
      {"doomed", true, "Status: failed\nDescription: Failed to add indicator [doomed]"},
      {"mute", false,
       "add-threat-indicator did not succeed, and the server's reply gives no task details to say why "
       "(task status: failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().clearRequests();
    // Has to be set before the create, since that is what starts the task, and again for each
    // case, as it applies to the next task.
    sim().admin("next-task", {{"status", "failed"}, {"details", c.details}});
    auto r = tf().create(kType, {{"name", Value::String(c.name)}, {"observables", kTwoObservables}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorText(r), c.text);
    EXPECT_TRUE(r.newState.isNull());
    // The look-up by name belongs after a task that succeeded; a failed one must end the create
    // before it.
    EXPECT_TRUE(sent("show-threat-indicator").empty());
  }
}

// The server takes observables only when an indicator is added: a change of
// them replaces the indicator, which the new one then holds.
TEST_F(ThreatIndicatorTest, ChangedObservablesReplaceTheIndicator) {
  // The indicator shares the name "o1" with its first observable; the delete request checked below
  // means the indicator.
  const Attrs base{{"name", Value::String("o1")}, {"observables", kTwoObservables}};
  Value before = create(kType, base);
  Attrs changed = base;
  changed["observables"] =
      Value::List({item({{"name", Value::String("o3")}, {"domain", Value::String("x.test")}})});
  // The first create also sent an add, so the record is emptied to leave only what the update
  // sends.
  sim().clearRequests();
  auto r = tf().update(kType, before, changed);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_TRUE(r.replaced);
  // Observables alone must force the replacement; nothing else differs between the two
  // configurations.
  EXPECT_EQ(r.plan.requiresReplace, std::vector<std::string>{"observables"});
  EXPECT_EQ(lastBody("delete-threat-indicator"), json({{"name", "o1"}}));
  EXPECT_EQ(lastBody("add-threat-indicator")["observables"],
            json::array({{{"name", "o3"}, {"domain", "x.test"}}}));
  // A replacement is a delete and an add; a set request would mean that an update in place was
  // tried as well.
  EXPECT_TRUE(sent("set-threat-indicator").empty());
  // The name is unchanged, so only the new id shows that this is another object.
  EXPECT_NE(idOf(r.newState), idOf(before));
  EXPECT_TRUE(planIsEmpty(kType, r.newState, changed));

  // Imported, the state knows no observables: the configured ones are taken
  // in place, the indicator stays.
  auto imported = tf().importResource(kType, "o1");
  ASSERT_TRUE(imported.ok()) << imported;
  ASSERT_TRUE(attr(imported.newState, "observables").elements().empty());
  // The replacement above sent a delete, which would otherwise fail the check that adopting sends
  // none.
  sim().clearRequests();
  auto adopted = tf().update(kType, imported.newState, changed);
  ASSERT_TRUE(adopted.ok()) << adopted;
  EXPECT_FALSE(adopted.replaced);
  EXPECT_TRUE(sent("delete-threat-indicator").empty());
  EXPECT_EQ(idOf(adopted.newState), idOf(r.newState));
  EXPECT_TRUE(planIsEmpty(kType, adopted.newState, changed));
}

TEST_F(ThreatIndicatorTest, UpdatesNameTheIndicatorByName) {
  const Attrs base{{"name", Value::String("u1")},
                   {"observables", kTwoObservables},
                   {"profile_overrides", overrides({{"Detect", "Optimized"}, {"Ask", "Strict"}})}};
  // Copies base and overwrites or adds the given attributes, so each case differs from the created
  // indicator only in what it lists. It cannot take an attribute away, which is why the first case
  // passes an empty overrides list.
  auto with = [&](Attrs changes) {
    Attrs a = base;
    for (auto& [k, v] : changes) a[k] = v;
    return a;
  };
  struct Case {
    const char* what;
    Attrs after;
    json body;
    std::string readName;  // the name the read that follows asks for
  };
  // Each request holds the current name, the flags and only what changed. Emptied overrides are
  // removed by the profiles they had, "Optimized" and "Strict", without their actions. A rename
  // keeps the old name under "name" and puts the new one under "new-name".
  const Case cases[] = {
      {"profile overrides emptied: taken out by profile", with({{"profile_overrides", Value::List({})}}),
       withRequestFlags({{"name", "u1"}, {"profile-overrides", {{"remove", {"Optimized", "Strict"}}}}}),
       "u1"},
      {"renamed, the read asks for the new name", with({{"name", Value::String("u1-new")}}),
       withRequestFlags({{"name", "u1"}, {"new-name", "u1-new"}}), "u1-new"},
      {"action, comments and color",
       with({{"action", Value::String("Detect")},
             {"comments", Value::String("c")},
             {"color", Value::String("red")}}),
       withRequestFlags({{"name", "u1"}, {"action", "Detect"}, {"comments", "c"}, {"color", "red"}}), "u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value before = create(kType, base);
    Value after = update(kType, before, c.after);
    EXPECT_EQ(lastBody("set-threat-indicator"), c.body);
    EXPECT_EQ(lastBody("show-threat-indicator"), json({{"name", c.readName}}));
    // The id stays the same even after the rename, as the indicator is updated and not made anew.
    EXPECT_EQ(idOf(after), idOf(before));
    EXPECT_TRUE(planIsEmpty(kType, after, c.after));
    // Each round creates "u1" again, so the indicator has to go before the next one. After the
    // rename the delete must ask for "u1-new", the name in the updated state.
    auto d = tf().destroy(kType, after);
    ASSERT_TRUE(d.ok()) << d;
    EXPECT_EQ(lastBody("delete-threat-indicator"), json({{"name", c.readName}}));
  }
}

TEST_F(ThreatIndicatorTest, OverridesReadBackAsTheServerHoldsThem) {
  Value state = create(kType, {{"name", Value::String("r1")}});
  // Starting from none, the override found later can only be the administrator's.
  EXPECT_TRUE(attr(state, "profile_overrides").elements().empty());
  // Overrides an administrator adds behind Terraform's back come in on refresh.
  ASSERT_NO_FATAL_FAILURE(publish());
  std::string status;
  sim().call("set-threat-indicator",
             {{"name", "r1"}, {"profile-overrides", {{{"action", "Detect"}, {"profile", "Basic"}}}}},
             &status);
  ASSERT_EQ(status, "200 OK");
  // This publish's task is not polled; the refresh loop below waits for its effect instead.
  sim().call("publish", json::object(), &status);
  ASSERT_EQ(status, "200 OK");
  // Declared outside the loop so that the checks after it see the last refresh.
  tfclient::ReadResult r;
  // Up to 50 refreshes 100 ms apart, about 5 s, each starting from the same state without
  // overrides.
  for (int i = 0; i < 50; ++i) {
    r = tf().refresh(kType, state);
    ASSERT_TRUE(r.ok()) << r;
    if (!attr(r.newState, "profile_overrides").elements().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto& items = attr(r.newState, "profile_overrides").elements();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].entries().at("profile"), Value::String("Basic"));
  EXPECT_EQ(items[0].entries().at("action"), Value::String("Detect"));
}

TEST_F(ThreatIndicatorTest, ImportsByName) {
  // Sets overrides but no observables: the overrides are read back on import and can match, while
  // observables would show up as a change.
  const Attrs config{{"name", Value::String("imp-ti")},
                     {"action", Value::String("Detect")},
                     {"profile_overrides", overrides({{"Ask", "Strict"}})}};
  Value made = create(kType, config);
  auto r = tf().importResource(kType, "imp-ti");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(idOf(r.newState), idOf(made));
  EXPECT_EQ(attr(r.newState, "name"), Value::String("imp-ti"));
  EXPECT_TRUE(planIsEmpty(kType, r.newState, config));

  auto missing = tf().importResourceState(kType, "no-such-indicator");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.imported.empty());
  // A name that is not found gets a message of its own, unlike an unknown uid, which is answered
  // with "no such object".
  EXPECT_THAT(errorText(missing), HasSubstr("no threat-indicator is named \"no-such-indicator\""));
}

}  // namespace
