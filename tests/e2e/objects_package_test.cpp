// zelvor_management_package end to end: the switches on every create, the
// installation targets and the server's "all", and the read log.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

constexpr const char* kType = "zelvor_management_package";

// Lays `own` over the default body; update() replaces top-level keys, so a case lists just what
// differs. With {"name": "p-sw", "qos": true} the result has qos true and still carries access
// true, color black and the two ignore flags.
json createBody(const json& own) {
  json b = {{"access", true},
            {"desktop-security", false},
            {"qos", false},
            {"qos-policy-type", "recommended"},
            {"threat-prevention", true},
            {"vpn-traditional-mode", false},
            {"color", "black"},
            {"ignore-errors", false},
            {"ignore-warnings", false}};
  b.update(own);
  return b;
}

// Turns the stored set into a plain vector for comparison. Expected lists are written in sorted
// order: a configuration of {"gw2", "gw1"} is checked against {"gw1", "gw2"}.
std::vector<std::string> targetsOf(const Value& state) {
  return attr(state, "installation_targets").asStringList();
}

class PackageTest : public ObjectTest {};

TEST_F(PackageTest, CreatePayloadsAndTargets) {
  struct Case {
    const char* what;
    Attrs attrs;
    json body;
    std::vector<std::string> targets;  // stored
  };
  // Nothing is destroyed between these cases, so each package has its own name and stays on the
  // server while the later ones run.
  const Case cases[] = {
      {"only a name: the five switches, no targets; the server's all stays out",
       {{"name", Value::String("Main")}},
       createBody({{"name", "Main"}}),
       {}},
      {"gateways by name",
       {{"name", Value::String("p-gw")}, {"installation_targets", Value::StringSet({"gw2", "gw1"})}},
       createBody({{"name", "p-gw"}, {"installation-targets", {"gw1", "gw2"}}}),
       {"gw1", "gw2"}},
      {"all configured is kept",
       {{"name", Value::String("p-all")}, {"installation_targets", Value::StringSet({"all"})}},
       createBody({{"name", "p-all"}, {"installation-targets", {"all"}}}),
       {"all"}},
      {"switches and tags as given",
       {{"name", Value::String("p-sw")},
        {"access", Value::Bool(false)},
        {"qos", Value::Bool(true)},
        {"qos_policy_type", Value::String("express")},
        {"vpn_traditional_mode", Value::Bool(true)},
        {"tags", Value::StringSet({"t1"})},
        {"comments", Value::String("c")}},
       createBody({{"name", "p-sw"},
                   {"access", false},
                   {"qos", true},
                   {"qos-policy-type", "express"},
                   {"vpn-traditional-mode", true},
                   {"tags", {"t1"}},
                   {"comments", "c"}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value state = create(kType, c.attrs);
    EXPECT_EQ(lastBody("add-package"), c.body);
    // The read that follows the add looks the package up by uid alone, so the id kept in the state
    // has to be the server's uid, not the name.
    EXPECT_EQ(lastBody("show-package"), json({{"uid", idOf(state)}}));
    EXPECT_EQ(targetsOf(state), c.targets);
    // Planning the same attributes again must give no change. For the first case this holds only
    // if the server's "all" was left out of the state, since the configuration names no targets.
    EXPECT_TRUE(planIsEmpty(kType, state, c.attrs));
  }
  // The match runs to the closing bracket, so it pins the whole map of the first case. Keys are in
  // alphabetical order; an installation-targets entry would fall between ignore-warnings and name
  // and break the match.
  EXPECT_THAT(pluginLog(),
              HasSubstr("Create Package - Map =  map[access:true color:black desktop-security:false "
                        "ignore-errors:false ignore-warnings:false name:Main qos:false "
                        "qos-policy-type:recommended threat-prevention:true vpn-traditional-mode:false]"));
  EXPECT_THAT(pluginLog(), HasSubstr("Read Package - Show JSON =  map["));
  // Shows that the reply is logged as the server gave it, before "all" is dropped from the state.
  // A value written as [all] would not match.
  EXPECT_THAT(pluginLog(), HasSubstr("installation-targets:all"));
}

TEST_F(PackageTest, UpdatePayloads) {
  const Attrs base{{"name", Value::String("u-pkg")}};
  // Takes the attributes by value, so `base` stays as it is and can serve as the before or the
  // after side of several cases.
  auto with = [](Attrs a, const char* attrName, Value v) {
    a[attrName] = std::move(v);
    return a;
  };
  struct Case {
    const char* what;
    Attrs before;
    Attrs after;
    json body;
    std::vector<std::string> targets;  // stored after
  };
  // Braces decide the JSON shape here: {"gw1"} is a list that replaces the targets, while
  // {{"remove", {"gw1"}}} is an object that takes names out. Unchanged settings are absent from
  // the expected bodies, because an update sends the difference.
  const Case cases[] = {
      {"targets removed: taken out by their old names",
       with(base, "installation_targets", Value::StringSet({"gw1", "gw2"})),
       base,
       withRequestFlags({{"name", "u-pkg"}, {"installation-targets", {{"remove", {"gw1", "gw2"}}}}}),
       {}},
      {"targets replaced: the whole new set",
       with(base, "installation_targets", Value::StringSet({"gw1"})),
       with(base, "installation_targets", Value::StringSet({"gw2", "gw3"})),
       withRequestFlags({{"name", "u-pkg"}, {"installation-targets", {"gw2", "gw3"}}}),
       {"gw2", "gw3"}},
      {"targets added to a package of all",
       base,
       with(base, "installation_targets", Value::StringSet({"gw1"})),
       withRequestFlags({{"name", "u-pkg"}, {"installation-targets", {"gw1"}}}),
       {"gw1"}},
      {"one switch changed",
       base,
       with(base, "vpn_traditional_mode", Value::Bool(true)),
       withRequestFlags({{"name", "u-pkg"}, {"vpn-traditional-mode", true}}),
       {}},
      {"a switch removed goes as its default",
       with(base, "access", Value::Bool(false)),
       base,
       withRequestFlags({{"name", "u-pkg"}, {"access", true}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value before = create(kType, c.before);
    Value after = update(kType, before, c.after);
    EXPECT_EQ(lastBody("set-package"), c.body);
    // The same uid before and after proves the package was changed in place and not deleted and
    // added again.
    EXPECT_EQ(idOf(after), idOf(before));
    EXPECT_EQ(targetsOf(after), c.targets);
    EXPECT_TRUE(planIsEmpty(kType, after, c.after));
    // The cases share the name u-pkg, so the package has to go before the next round creates it
    // anew.
    auto d = tf().destroy(kType, after);
    EXPECT_TRUE(d.ok()) << d;
    EXPECT_EQ(lastBody("delete-package"), json({{"uid", idOf(after)}}));
  }
}

TEST_F(PackageTest, TargetsDroppedOnTheServerReadBackAsAll) {
  const Attrs attrs{{"name", Value::String("drift")}, {"installation_targets", Value::StringSet({"gw1"})}};
  Value state = create(kType, attrs);
  // The package has to be published before a change from outside the plug-in's session can name
  // it. The macro ends the test here if the helper fails fatally, which otherwise would only leave
  // the helper.
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(
      changeOutside("set-package", {{"name", "drift"}, {"installation-targets", {{"remove", {"gw1"}}}}}));
  // A state that names targets keeps the server's "all", so the plan shows
  // the drift.
  Value now = refreshUntil(kType, state,
                           [](const Value& v) { return targetsOf(v) != std::vector<std::string>{"gw1"}; });
  // The wait ends once the targets are something other than gw1, so the exact value still needs
  // its own check.
  EXPECT_EQ(targetsOf(now), std::vector<std::string>{"all"});
  EXPECT_FALSE(planIsEmpty(kType, now, attrs));
}

}  // namespace
