// zelvor_management_network end to end: the payloads the plug-in sends for
// configurations and their changes, read-back, failures, and many at once.
#include <chrono>
#include <future>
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
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kType = "zelvor_management_network";

// Every create carries the defaults and both request flags.
json createBody(const json& own) {
  json b = {{"broadcast", "allow"}, {"color", "black"}, {"ignore-errors", false}, {"ignore-warnings", false}};
  // Keys in own win over the defaults, but a default cannot be taken out this way, which is why
  // the case with emptied defaults spells out its whole body instead of calling this.
  b.update(own);
  return b;
}

class NetworkTest : public ObjectTest {};

// Whole bodies are compared, so a key too many fails just as a missing one does. The cases share
// one server, so each uses its own network name.
TEST_F(NetworkTest, CreatePayloads) {
  struct Case {
    const char* what;
    Attrs attrs;
    json body;
    // Whether a plan right after apply is empty. Not for a map key that is
    // never sent or read, nor for a default configured empty, which the
    // server fills in again.
    bool stable = true;
  };
  // The second case gives mask_length6 as 0 and expects no mask-length6, while 16 goes out as a
  // number. In the third, auto_rule becomes auto-rule, its value stays the text "true", and
  // ignored_key is dropped. In the fourth, the tags are given as t2, t1 and expected as t1, t2:
  // JSON arrays compare in order, so the order sent is checked too.
  const Case cases[] = {
      {"only a name", {{"name", Value::String("net1")}}, createBody({{"name", "net1"}})},
      {"a zero mask length is not sent",
       {{"name", Value::String("net2")},
        {"subnet4", Value::String("10.1.0.0")},
        {"mask_length4", Value::Number(int64_t{16})},
        {"subnet6", Value::String("fd00:1::")},
        {"mask_length6", Value::Number(int64_t{0})}},
       createBody(
           {{"name", "net2"}, {"subnet4", "10.1.0.0"}, {"mask-length4", 16}, {"subnet6", "fd00:1::"}})},
      {"NAT entries travel as text",
       {{"name", Value::String("net3")},
        {"subnet4", Value::String("10.3.0.0")},
        {"mask_length4", Value::Number(int64_t{24})},
        {"nat_settings", Value::StringMap({{"auto_rule", "true"},
                                           {"method", "static"},
                                           {"ipv4_address", "192.0.2.3"},
                                           {"ignored_key", "x"}})}},
       createBody(
           {{"name", "net3"},
            {"subnet4", "10.3.0.0"},
            {"mask-length4", 24},
            {"nat-settings", {{"auto-rule", "true"}, {"method", "static"}, {"ipv4-address", "192.0.2.3"}}}}),
       false},
      {"emptied defaults are left out, flags always go",
       {{"name", Value::String("net4")},
        {"color", Value::String("")},
        {"broadcast", Value::String("")},
        {"comments", Value::String("c4")},
        {"ignore_warnings", Value::Bool(true)},
        {"tags", Value::StringSet({"t2", "t1"})}},
       json{{"name", "net4"},
            {"comments", "c4"},
            {"tags", {"t1", "t2"}},
            {"ignore-errors", false},
            {"ignore-warnings", true}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value state = create(kType, c.attrs);
    EXPECT_EQ(lastBody("add-network"), c.body);
    // After the add, the plug-in looks the object up by its new uid, and nothing else goes into
    // that request.
    EXPECT_EQ(lastBody("show-network"), json({{"uid", idOf(state)}}));
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(kType, state, c.attrs));
    }
  }
  // This is the first case's map: the keys are in alphabetical order, and the bracket right after
  // net1 shows that the map ends there.
  EXPECT_THAT(pluginLog(),
              HasSubstr("Create Network - Map =  map[broadcast:allow color:black ignore-errors:false "
                        "ignore-warnings:false name:net1]"));
  // The look-ups checked in the loop must leave no such text in the log, unlike those of access
  // rules, whose test expects a "Read Access Rule" entry.
  EXPECT_THAT(pluginLog(), Not(HasSubstr("Read Network")));
}

// Each case creates the object from before and then applies after. The set-network body must hold
// the name the server knows, the request flags and what changed, not the whole configuration.
TEST_F(NetworkTest, UpdatePayloads) {
  // Groups must exist before a network joins them.
  for (const char* g : {"ga", "gb", "gc"}) create("zelvor_management_group", {{"name", Value::String(g)}});
  // Shared by the two NAT cases. In u7 only method changes, yet auto-rule and ipv4-address are
  // expected again beside it, while hide_behind, just as unchanged, is left out.
  const Value nat = Value::StringMap({{"auto_rule", "true"},
                                      {"ipv4_address", "192.0.2.9"},
                                      {"method", "static"},
                                      {"hide_behind", "gateway"}});
  struct Case {
    const char* what;
    Attrs before;
    Attrs after;
    json body;
    // The server keeps the other NAT entries when auto-rule goes false, so
    // the read-back of a removed map is not empty.
    bool stable = true;
  };
  // Removal takes a different form for each attribute: a mask length goes out as 0 (a create
  // leaves a zero out), comments as an empty string, and groups as a "remove" list of the old
  // names. Replaced groups are not sent as a difference: going from ga, gb to gb, gc sends gb and
  // gc.
  const Case cases[] = {
      {"mask length changed to zero",
       {{"name", Value::String("u1")},
        {"subnet4", Value::String("10.9.0.0")},
        {"mask_length4", Value::Number(int64_t{16})}},
       {{"name", Value::String("u1")},
        {"subnet4", Value::String("10.9.0.0")},
        {"mask_length4", Value::Number(int64_t{0})}},
       withRequestFlags({{"name", "u1"}, {"mask-length4", 0}})},
      {"rename",
       {{"name", Value::String("u2")}},
       {{"name", Value::String("u2-new")}},
       withRequestFlags({{"name", "u2"}, {"new-name", "u2-new"}})},
      {"comments removed",
       {{"name", Value::String("u3")}, {"comments", Value::String("old")}},
       {{"name", Value::String("u3")}},
       withRequestFlags({{"name", "u3"}, {"comments", ""}})},
      {"groups replaced: the whole new set",
       {{"name", Value::String("u4")}, {"groups", Value::StringSet({"ga", "gb"})}},
       {{"name", Value::String("u4")}, {"groups", Value::StringSet({"gb", "gc"})}},
       withRequestFlags({{"name", "u4"}, {"groups", {"gb", "gc"}}})},
      {"groups removed",
       {{"name", Value::String("u5")}, {"groups", Value::StringSet({"ga", "gb"})}},
       {{"name", Value::String("u5")}},
       withRequestFlags({{"name", "u5"}, {"groups", {{"remove", {"ga", "gb"}}}}})},
      {"NAT removed: its all-default form, as text",
       {{"name", Value::String("u6")}, {"nat_settings", nat}},
       {{"name", Value::String("u6")}},
       withRequestFlags({{"name", "u6"}, {"nat-settings", {{"auto-rule", "false"}}}}),
       false},
      {"NAT method changed: set keys and the changed one",
       {{"name", Value::String("u7")}, {"nat_settings", nat}},
       {{"name", Value::String("u7")},
        {"nat_settings", Value::StringMap({{"auto_rule", "true"},
                                           {"ipv4_address", "192.0.2.9"},
                                           {"method", "hide"},
                                           {"hide_behind", "gateway"}})}},
       withRequestFlags(
           {{"name", "u7"},
            {"nat-settings", {{"auto-rule", "true"}, {"ipv4-address", "192.0.2.9"}, {"method", "hide"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value before = create(kType, c.before);
    Value after = update(kType, before, c.after);
    EXPECT_EQ(lastBody("set-network"), c.body);
    // The same uid before and after shows that the object was changed in place, even by the
    // rename, and not deleted and made anew.
    EXPECT_EQ(idOf(after), idOf(before));
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(kType, after, c.after));
    }
  }
  // Taken from the rename case: the old name finds the object, and new-name carries the new one.
  EXPECT_THAT(pluginLog(), HasSubstr("Update Network - Map =  map[ignore-errors:false ignore-warnings:false "
                                     "name:u2 new-name:u2-new]"));
}

TEST_F(NetworkTest, UnconfiguredNatSettingsStayEmpty) {
  // The server answers {"auto-rule": false} for both; only the configured
  // map keeps it.
  Value plain = create(kType, {{"name", Value::String("plain")}});
  // Without nat_settings in the configuration, the server's default must not show up in the state,
  // or the next plan would want to remove it.
  EXPECT_TRUE(attr(plain, "nat_settings").entries().empty());
  const Attrs configured{{"name", Value::String("configured")},
                         {"nat_settings", Value::StringMap({{"auto_rule", "false"}})}};
  Value withNat = create(kType, configured);
  // The state holds the text "false", as configured, although the server answers with a boolean.
  EXPECT_EQ(attr(withNat, "nat_settings").asStringMap(),
            (std::map<std::string, std::string>{{"auto_rule", "false"}}));
  EXPECT_TRUE(planIsEmpty(kType, withNat, configured));
}

TEST_F(NetworkTest, DeletedOutsideTerraformLeavesTheState) {
  Value state = create(kType, {{"name", Value::String("gone")}});
  // The network is published first so that the harness's own call below can find it. The macro
  // ends the test here if publish() fails fatally.
  ASSERT_NO_FATAL_FAILURE(publish());
  std::string status;
  // This deletes the network without going through the plug-in, so state still holds the uid of an
  // object that is about to disappear.
  sim().call("delete-network", {{"uid", idOf(state)}}, &status);
  ASSERT_EQ(status, "200 OK");
  sim().call("publish", json::object(), &status);
  ASSERT_EQ(status, "200 OK");

  // The harness's publish runs as a task: wait until the plug-in's session sees it.
  tfclient::ReadResult r;
  // Up to 50 tries with 100 ms between them, so about 5 seconds of waiting besides the calls
  // themselves. Each try starts from the original state. A refresh that returns an error ends the
  // test, as a missing object has to come back as a null state and not as a failure.
  for (int i = 0; i < 50; ++i) {
    r = tf().refresh(kType, state);
    ASSERT_TRUE(r.ok()) << r;
    if (r.newState.isNull()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop also ends when its tries run out, so the outcome has to be checked again here.
  EXPECT_TRUE(r.newState.isNull());

  // Destroying what is left in a stale state reports the server's refusal.
  auto d = tf().destroy(kType, state);
  EXPECT_FALSE(d.ok());
}

// The name holds printf conversions on purpose: if the server's message were used as a format
// string anywhere on its way to the user, %d and %s would not arrive unchanged.
TEST_F(NetworkTest, ServerMessagesReachTheUserVerbatim) {
  create(kType, {{"name", Value::String("dup%d%s")}});
  // Called through tf() because the create() helper hands back just the state, and this test needs
  // the diagnostics as well.
  auto r = tf().create(kType, {{"name", Value::String("dup%d%s")}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errorText(r), StartsWith("failed to execute API call"));
  EXPECT_THAT(errorText(r), HasSubstr("dup%d%s"));
  EXPECT_TRUE(r.newState.isNull());
  // Both adds reached the server, so the refusal is the server's own, and the refused add was not
  // repeated.
  EXPECT_EQ(sent("add-network").size(), 2u);
}

// A refusal that names a field points at its attribute, on create and on
// update alike; one about the object as a whole points at none.
TEST_F(NetworkTest, RefusalsPointAtTheAttributeTheServerNames) {
  // Skips warnings that come before the first error. Without an error it returns a default
  // diagnostic, so each use comes after an assertion that the call failed.
  auto firstError = [](const tfclient::Outcome& o) {
    for (const auto& d : o.diagnostics)
      if (d.severity == tfclient::Diagnostic::Severity::Error) return d;
    return tfclient::Diagnostic{};
  };
  auto made = tf().create(kType, {{"name", Value::String("mauvish")}, {"color", Value::String("mauve")}});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(firstError(made).summary, "failed to execute API call");
  // The newline in front shows that the numbered message starts a line of its own within the
  // detail.
  EXPECT_THAT(firstError(made).detail, HasSubstr("\n1. Invalid color [mauve]"));
  EXPECT_EQ(firstError(made).attribute, "color");

  // Uses the name of the refused network again, which works only if the refused add left nothing
  // behind on the server.
  const Value state = create(kType, {{"name", Value::String("mauvish")}});
  auto changed =
      tf().update(kType, state, {{"name", Value::String("mauvish")}, {"color", Value::String("mauve")}});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(firstError(changed).attribute, "color");

  // The name now belongs to the network made above. The refusal concerns the object and not one
  // field, so the attribute is expected to be empty.
  auto twice = tf().create(kType, {{"name", Value::String("mauvish")}});
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(firstError(twice).detail, HasSubstr("More than one object named 'mauvish' exists."));
  EXPECT_EQ(firstError(twice).attribute, "");
}

// A group given by its UID reads back by its name, which every later plan
// would show as a change: the apply says so (and succeeds); by name it is
// silent.
TEST_F(NetworkTest, AReferenceThatReadsBackOtherwiseIsWarnedOf) {
  auto warnings = [](const tfclient::Outcome& o) {
    std::vector<tfclient::Diagnostic> out;
    for (const auto& d : o.diagnostics)
      if (d.severity == tfclient::Diagnostic::Severity::Warning) out.push_back(d);
    return out;
  };
  const Value group = create("zelvor_management_group", {{"name", Value::String("g1")}});
  const std::string uid = idOf(group);

  auto byUid = tf().create(kType, {{"name", Value::String("by-uid")}, {"groups", Value::StringSet({uid})}});
  ASSERT_TRUE(byUid.ok()) << byUid;
  // Fatal, because the lines below index the first warning.
  ASSERT_EQ(warnings(byUid).size(), 1u) << byUid;
  EXPECT_EQ(warnings(byUid)[0].summary, "groups reads back otherwise than the configuration gives it");
  EXPECT_EQ(warnings(byUid)[0].attribute, "groups");
  // The detail lists both differences: the uid was given but did not come back, and g1 came back
  // but was not given.
  EXPECT_THAT(warnings(byUid)[0].detail,
              StartsWith("Given, but not read back: \"" + uid + "\"\nRead back, but not given: \"g1\"\n"));

  // The same on an update that keeps giving it so.
  auto kept = tf().update(kType, byUid.newState,
                          {{"name", Value::String("by-uid")},
                           {"groups", Value::StringSet({uid})},
                           {"comments", Value::String("still by uid")}});
  ASSERT_TRUE(kept.ok()) << kept;
  // The warning is repeated on a later apply, even though this one changed the comments and not
  // the groups.
  EXPECT_EQ(warnings(kept).size(), 1u) << kept;

  auto byName =
      tf().create(kType, {{"name", Value::String("by-name")}, {"groups", Value::StringSet({"g1"})}});
  ASSERT_TRUE(byName.ok()) << byName;
  EXPECT_TRUE(warnings(byName).empty()) << byName;
}

// Each case brings a network to the point before its step, sets one fault on the server and runs
// the step through the plug-in. A failed create must leave no state, and the other steps must keep
// the one they started from.
TEST_F(NetworkTest, FailuresKeepWhatTheServerHolds) {
  enum class Step { Create, Update, Refresh, Destroy };
  struct Case {
    const char* what;
    Step step;
    const char* command;  // the command the fault hits
    const char* fault;
    const char* text;  // the error text begins so ("" for a transport failure)
  };
  // The expected text of the second case contains "f2", the name the counter gives to the second
  // case, so a case added or moved ahead of it changes that name.
  const Case cases[] = {
      {"refused add: no instance", Step::Create, "add-network", "status-500",
       "failed to execute API call\nStatus: 500"},
      // The add's reply and the look-up's by name are both lost.
      {"lost add reply, and its look-up's: no instance", Step::Create, "", "drop-before-reply",
       "The network \"f2\" may have been created"},
      {"refused set: the prior state stays", Step::Update, "set-network", "status-500",
       "failed to execute API call\nStatus: 500"},
      {"unreadable show reply on refresh", Step::Refresh, "show-network", "malformed-json", ""},
      {"refused delete: the instance stays", Step::Destroy, "delete-network", "status-500",
       "failed to execute API call\nStatus: 500"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Attrs attrs{{"name", Value::String("f" + std::to_string(++n))}};
    Value state;
    // The network is made before the fault is set, so that the fault hits the step under test and
    // not its preparation.
    if (c.step != Step::Create) state = create(kType, attrs);
    json fault = {{"kind", c.fault}};
    // With no command named, the fault is not tied to one and is given a count of 2: one for the
    // add and one for the look-up by name that follows it.
    if (std::string(c.command).empty())
      fault["count"] = 2;
    else
      fault["command"] = c.command;
    sim().admin("fault", fault);
    // The calls return different result types. The part they share is kept here, and the state,
    // which that part lacks, goes into after.
    tfclient::Outcome outcome;
    Value after;
    switch (c.step) {
      case Step::Create: {
        auto r = tf().create(kType, attrs);
        outcome = r;
        after = r.newState;
        break;
      }
      case Step::Update: {
        // Adds comments to a network that has none, so a refused update that still stored the
        // planned values would show up in the comparison of comments below.
        auto r = tf().update(kType, state, {{"name", attrs.at("name")}, {"comments", Value::String("x")}});
        outcome = r;
        after = r.newState;
        break;
      }
      case Step::Refresh: {
        auto r = tf().refresh(kType, state);
        outcome = r;
        after = state;  // a failed refresh leaves the stored state alone
        break;
      }
      case Step::Destroy: {
        auto r = tf().destroy(kType, state);
        outcome = r;
        after = r.newState;
        break;
      }
    }
    ASSERT_FALSE(outcome.ok());
    // Every text starts with the empty string, so for the transport failure this line checks
    // nothing, and the next one makes sure that there is a message at all.
    EXPECT_THAT(errorText(outcome), StartsWith(c.text));
    EXPECT_FALSE(errorText(outcome).empty());
    if (c.step == Step::Create) {
      EXPECT_TRUE(after.isNull());
    } else {
      EXPECT_EQ(idOf(after), idOf(state));
      EXPECT_EQ(attr(after, "comments"), attr(state, "comments"));
    }
  }
}

TEST_F(NetworkTest, TwentyAtOnceThroughOnePlugin) {
  // One call has to succeed before any thread starts, so a plug-in that cannot answer fails the
  // test here.
  ASSERT_TRUE(tf().getSchema().ok());
  constexpr int kCount = 20;
  std::vector<std::future<tfclient::ApplyResult>> runs;
  for (int i = 0; i < kCount; ++i) {
    // The async policy gives each create a thread of its own; the default policy may put the work
    // off until get() and so run the creates one by one. The index is captured by value because
    // the loop goes on changing it.
    runs.push_back(std::async(std::launch::async, [this, i] {
      return tf().create(kType, {{"name", Value::String("par" + std::to_string(i))},
                                 {"subnet4", Value::String("10.60." + std::to_string(i) + ".0")},
                                 {"mask_length4", Value::Number(int64_t{24})}});
    }));
  }
  std::set<std::string> ids;
  // Results are taken in the order of starting, so run i must carry name and subnet i; a reply
  // handed to the wrong call would show. If an assertion ends the test early, the destructors of
  // the remaining futures still wait for their threads.
  for (int i = 0; i < kCount; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r.ok()) << "par" << i << ": " << r;
    EXPECT_EQ(attr(r.newState, "name").asString(), "par" + std::to_string(i));
    EXPECT_EQ(attr(r.newState, "subnet4").asString(), "10.60." + std::to_string(i) + ".0");
    ids.insert(idOf(r.newState));
  }
  // The set folds equal uids together, so 20 entries mean 20 different objects. The counts below
  // allow one add and one look-up for each.
  EXPECT_EQ(ids.size(), size_t{kCount});
  EXPECT_EQ(sent("add-network").size(), size_t{kCount});
  EXPECT_EQ(sent("show-network").size(), size_t{kCount});
}

}  // namespace
