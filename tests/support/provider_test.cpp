// The test provider driven through a real plug-in process, the way Terraform
// drives it: schema, provider block, plan and apply of a resource.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "plugin_fixture.h"

namespace tfclient {
namespace {

using Attrs = std::map<std::string, Value>;

// Finds an attribute by name and returns a reference into `object`, so the object must outlive the
// result. An unknown name gives a fixed placeholder string instead of throwing, so a misspelt or
// dropped attribute fails the comparison with readable text.
const Value& at(const Value& object, const std::string& name) {
  static const Value missing = Value::String("<missing attribute>");
  auto it = object.entries().find(name);
  return it == object.entries().end() ? missing : it->second;
}

// A null `proto` or `zone` leaves that key out of the object altogether, which is how an unset
// field reaches the provider. rule(80) therefore holds the port alone and lets a test watch the
// provider fill in "tcp".
Value rule(int64_t port, const char* proto = nullptr, const char* zone = nullptr) {
  std::map<std::string, Value> r{{"port", Value::Number(port)}};
  if (proto) r["proto"] = Value::String(proto);
  if (zone) r["zone"] = Value::String(zone);
  return Value::Object(r);
}

class ProviderTest : public PluginFixture {
 protected:
  // Starts the plug-in and configures it with `provider` (after `env`).
  void startConfigured(const Attrs& provider = {}, const std::map<std::string, std::string>& env = {}) {
    // buildEnv() removes the `unsetEnv` names first and adds `env` last, so TFTEST_ENDPOINT never
    // leaks in from the developer's shell, yet a test can still set it through `env`. A failed
    // ASSERT here leaves this helper, not the test that called it.
    LaunchOptions o = options();
    o.unsetEnv = {"TFTEST_ENDPOINT"};
    o.env = env;
    Outcome started = client.start(o);
    ASSERT_TRUE(started.ok()) << started << client.log();
    Outcome c = client.configure(provider);
    ASSERT_TRUE(c.ok()) << c << client.log();
  }

  // The plug-in is stopped before the base fixture tears down. stop() reports a nonzero exit
  // status or a forced kill as a failure, so a crash during shutdown fails the test even when its
  // body passed. Tests that stopped the plug-in themselves skip this part.
  void TearDown() override {
    if (client.running()) {
      Outcome s = client.stop();
      EXPECT_TRUE(s.ok()) << s << client.log();
    }
    PluginFixture::TearDown();
  }

  // Uses EXPECT because an ASSERT needs a function that returns void. The test goes on after a
  // failed create, so callers that look inside the state check isNull() first.
  Value created(const Attrs& attrs) {
    ApplyResult r = client.create("tftest_thing", attrs);
    EXPECT_TRUE(r.ok()) << r << client.log();
    return r.newState;
  }

  Client client;
};

TEST_F(ProviderTest, SchemaArrivesAsDeclared) {
  LaunchOptions o = options();
  ASSERT_TRUE(client.start(o).ok()) << client.log();
  ProviderSchema s = client.getSchema();
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(s.provider.block.attributes.count("id"), 0u) << "the provider block has no id";
  EXPECT_TRUE(s.provider.block.attributes.at("token").sensitive);
  EXPECT_EQ(s.provider.block.attributes.at("endpoint").description, "Where the test objects live.");
  ASSERT_EQ(s.resources.count("tftest_thing"), 1u);
  ASSERT_EQ(s.resources.count("tftest_once"), 1u);
  const Block& thing = s.resources.at("tftest_thing").block;

  // `typeJson` is compared as text, so it must match the plug-in's JSON character for character,
  // without spaces after the commas. The three flags are independent: `id` and `serial` are
  // computed and not optional, so a configuration cannot set them.
  struct Case {
    const char* name;
    const char* typeJson;
    bool required, optional, computed;
  } cases[] = {
      {"id", "\"string\"", false, false, true},
      {"name", "\"string\"", true, false, false},
      {"size", "\"number\"", false, true, false},
      {"enabled", "\"bool\"", false, true, false},
      {"tags", "[\"set\",\"string\"]", false, true, false},
      {"labels", "[\"map\",\"string\"]", false, true, false},
      // A map whose element is a block travels as a map of strings.
      {"nat", "[\"map\",\"string\"]", false, true, false},
      {"serial", "\"string\"", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to be an ASSERT: the at() call below it throws on a missing key, which would end
    // the test without naming the attribute.
    ASSERT_EQ(thing.attributes.count(c.name), 1u);
    const Attribute& a = thing.attributes.at(c.name);
    EXPECT_EQ(a.typeJson, c.typeJson);
    EXPECT_EQ(a.required, c.required);
    EXPECT_EQ(a.optional, c.optional);
    EXPECT_EQ(a.computed, c.computed);
  }
  ASSERT_EQ(thing.blocks.count("rule"), 1u);
  const NestedBlock& r = thing.blocks.at("rule");
  EXPECT_EQ(r.nesting, NestedBlock::Nesting::List);
  // The limit of two is what makes the three-rule plan in
  // BlocksAndMapsOfBlocksThroughCreateAndUpdate fail.
  EXPECT_EQ(r.maxItems, 2);
  EXPECT_TRUE(r.block->attributes.at("port").required);
  EXPECT_EQ(r.block->attributes.at("port").typeJson, "\"number\"");
  EXPECT_EQ(s.resources.at("tftest_once").block.attributes.count("id"), 1u);
}

// Checks the order in which `endpoint` gets its value: configuration first, then the environment
// variable, then the built-in default. A variable that is set but empty counts as unset, so the
// second case expects the default as the first one does.
TEST_F(ProviderTest, EnvironmentDefaultsOfTheProviderBlock) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Attrs config;
    const char* endpoint;
  } cases[] = {
      {"variable unset", {}, {}, "mem://default"},
      {"variable empty", {{"TFTEST_ENDPOINT", ""}}, {}, "mem://default"},
      {"variable set", {{"TFTEST_ENDPOINT", "mem://env"}}, {}, "mem://env"},
      {"configuration wins",
       {{"TFTEST_ENDPOINT", "mem://env"}},
       {{"endpoint", Value::String("mem://cfg")}},
       "mem://cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a client of its own, because the environment is fixed when the process is
    // launched and start() refuses a second launch on the same client.
    Client one;
    LaunchOptions o = options();
    o.unsetEnv = {"TFTEST_ENDPOINT"};
    o.env = c.env;
    ASSERT_TRUE(one.start(o).ok()) << one.log();
    // prepare() and configureRaw() are called one after the other, in place of configure(), so
    // that the filled-in object can be looked at before it is sent.
    PrepareResult p = one.prepare(c.config);
    ASSERT_TRUE(p.ok()) << p;
    EXPECT_EQ(at(p.prepared, "endpoint"), Value::String(c.endpoint));
    // What Configure received is what the resources see.
    ASSERT_TRUE(one.configureRaw(p.prepared).ok());
    ApplyResult r = one.create("tftest_thing", {{"name", Value::String("a")}});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(at(r.newState, "endpoint_seen"), Value::String(c.endpoint));
    EXPECT_TRUE(one.stop().ok()) << one.log();
  }
}

TEST_F(ProviderTest, ErrorTextsArriveExactly) {
  LaunchOptions o = options();
  ASSERT_TRUE(client.start(o).ok()) << client.log();
  Outcome c = client.configure({{"endpoint", Value::String("fail")}});
  ASSERT_FALSE(c.ok());
  ASSERT_EQ(c.diagnostics.size(), 1u) << c;
  // The percent sign matters: if the message went through printf-style formatting once more on its
  // way, "% f" would be taken for a conversion and the text would change.
  EXPECT_EQ(c.diagnostics[0].summary, "configure refused: 100% fail");
  EXPECT_EQ(c.diagnostics[0].severity, Diagnostic::Severity::Error);

  // A type that cannot be imported: a clear error, as a diagnostic, not a broken call.
  ReadResult im = client.importResource("tftest_once", "once-1");
  // `failure` holds trouble with the call itself, while a refusal by the provider comes in as a
  // diagnostic. An empty `failure` with the expected text below it proves that the call was
  // answered.
  EXPECT_EQ(im.failure, "");
  EXPECT_TRUE(im.mentions("tftest_once cannot be imported: it is made anew on every change")) << im;
}

TEST_F(ProviderTest, CreatePlansDefaultsAndUnknownComputedValues) {
  startConfigured();
  // A null prior state is what makes this plan a create.
  PlanResult p = client.plan("tftest_thing", Value::Null(),
                             {{"name", Value::String("a")}, {"rule", Value::List({rule(80)})}});
  ASSERT_TRUE(p.ok()) << p;
  // Terraform reports some inconsistencies between plan and configuration as warnings in its log,
  // not as errors, for a provider that sets this flag.
  EXPECT_TRUE(p.legacyTypeSystem);
  EXPECT_TRUE(p.requiresReplace.empty());
  EXPECT_EQ(at(p.planned, "size"), Value::Number(int64_t{3}));
  EXPECT_EQ(at(p.planned, "enabled"), Value::Bool(true));
  // Computed attributes without a configured value get their value during apply, so a create plan
  // has to mark them unknown. A null or an empty string here would promise a value that apply then
  // breaks.
  EXPECT_TRUE(at(p.planned, "id").isUnknown());
  EXPECT_TRUE(at(p.planned, "serial").isUnknown());
  // Defaults must reach fields inside a block too: rule(80) gave no `proto`.
  EXPECT_EQ(at(at(p.planned, "rule").elements().at(0), "proto"), Value::String("tcp"));
  // Configured values win over defaults, false and 0 included.
  PlanResult q = client.plan(
      "tftest_thing", Value::Null(),
      {{"name", Value::String("a")}, {"size", Value::Number(int64_t{0})}, {"enabled", Value::Bool(false)}});
  ASSERT_TRUE(q.ok()) << q;
  EXPECT_EQ(at(q.planned, "size"), Value::Number(int64_t{0}));
  EXPECT_EQ(at(q.planned, "enabled"), Value::Bool(false));
}

// 2^64 and beyond, as a configuration can hold them: an int attribute
// refuses them by name (Terraform sends 2^64 as float64, a longer number as
// text), a string attribute keeps every digit.
TEST_F(ProviderTest, NumbersBeyondEveryIntegerType) {
  startConfigured();
  // 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit integer, and
  // -36893488147419103232 is -2^65. A double holds 2^64 exactly, so the first case can expect the
  // same digits as the second although it travels in another form.
  struct Case {
    Value size;
    const char* quoted;
  } cases[] = {
      {Value::Number(18446744073709551616.0), "18446744073709551616"},
      {Value::NumberText("18446744073709551616"), "18446744073709551616"},
      {Value::NumberText("-36893488147419103232"), "-36893488147419103232"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    PlanResult p =
        client.plan("tftest_thing", Value::Null(), {{"name", Value::String("a")}, {"size", c.size}});
    EXPECT_FALSE(p.ok());
    // plan() validates before it plans and returns the diagnostics of either step, so this holds
    // whichever of the two refuses the number.
    EXPECT_TRUE(p.mentions(std::string("size: ") + c.quoted + " is not a whole number")) << p << client.log();
  }
  ApplyResult r = client.create("tftest_thing", {{"name", Value::NumberText("18446744073709551616")}});
  ASSERT_TRUE(r.ok()) << r << client.log();
  EXPECT_EQ(at(r.newState, "name"), Value::String("18446744073709551616"));
}

TEST_F(ProviderTest, ZeroValuesReadBackPlanNoChange) {
  startConfigured();
  Attrs config{{"name", Value::String("a")}, {"tags", Value::StringSet({"b", "a"})}};
  Value state = created(config);
  // The server answers "" and [] for what the configuration never set: the
  // state keeps the null the plan had.
  EXPECT_EQ(at(state, "comments"), Value::Null());
  EXPECT_EQ(at(state, "groups"), Value::Null());
  ReadResult refreshed = client.refresh("tftest_thing", state);
  ASSERT_TRUE(refreshed.ok()) << refreshed;
  // refresh() writes the state as JSON, has the plug-in upgrade it and then reads the object.
  // Equality therefore covers both conversions as well as the nulls kept above.
  EXPECT_EQ(refreshed.newState, state);

  // Same configuration, tags in another order: nothing to do.
  Attrs reordered = config;
  // The schema declares `tags` as a set, so the opposite order, given here as a list, must not
  // count as a difference.
  reordered["tags"] = Value::StringList({"a", "b"});
  PlanResult p = client.plan("tftest_thing", refreshed.newState, reordered);
  ASSERT_TRUE(p.ok()) << p;
  // An equal plan together with an empty replacement list is the condition under which update()
  // sends no apply at all.
  EXPECT_EQ(p.planned, refreshed.newState);
  EXPECT_TRUE(p.requiresReplace.empty());
  // Explicit zero values the server already holds are no change either.
  Attrs explicitZero = config;
  explicitZero["comments"] = Value::String("");
  explicitZero["groups"] = Value::Set({});
  PlanResult z = client.plan("tftest_thing", refreshed.newState, explicitZero);
  ASSERT_TRUE(z.ok()) << z;
  EXPECT_EQ(z.planned, refreshed.newState);
}

TEST_F(ProviderTest, SuppressedDifferencesAndReplacement) {
  startConfigured();
  Attrs base{{"name", Value::String("a")},
             {"label", Value::String("Hello")},
             {"zone", Value::String("z1")},
             {"rule", Value::List({rule(80, nullptr, "r1")})}};
  Value state = created(base);
  ASSERT_FALSE(state.isNull());

  // `changes` tells whether the plan must differ from the state, and `replace` lists the paths
  // that must force a new instance. In "rule.0.zone" the steps are the block name, the index of
  // the first block and the field in it.
  struct Case {
    const char* what;
    std::string attr;
    Value value;
    bool changes;
    std::vector<std::string> replace;
  } cases[] = {
      {"label differs in case only", "label", Value::String("HELLO"), false, {}},
      {"label really changes", "label", Value::String("World"), true, {}},
      {"forces-replacement attribute", "zone", Value::String("z2"), true, {"zone"}},
      {"forces-replacement field of a block",
       "rule",
       Value::List({rule(80, nullptr, "r2")}),
       true,
       {"rule.0.zone"}},
      {"plain field of a block", "rule", Value::List({rule(81, nullptr, "r1")}), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from `base` again in every round and applies nothing, so each case differs from the
    // same stored state in one attribute.
    Attrs changed = base;
    changed[c.attr] = c.value;
    PlanResult p = client.plan("tftest_thing", state, changed);
    ASSERT_TRUE(p.ok()) << p;
    EXPECT_EQ(p.planned != state, c.changes) << "planned label " << at(p.planned, "label").asString();
    EXPECT_EQ(p.requiresReplace, c.replace);
    // The plan is made against the existing object, so `id` stays known even where replacement is
    // needed. The new id comes from the separate create plan that update() makes.
    EXPECT_EQ(at(p.planned, "id"), at(state, "id"));
  }

  // Terraform replaces: the old instance goes, a new one comes.
  Attrs moved = base;
  moved["zone"] = Value::String("z2");
  ApplyResult r = client.update("tftest_thing", state, moved);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_TRUE(r.replaced);
  EXPECT_NE(at(r.newState, "id"), at(state, "id"));
  EXPECT_EQ(at(r.newState, "zone"), Value::String("z2"));
  // `state` still carries the old id, so this asks the server for the instance that was replaced.
  // A successful read with a null state is how a missing object is reported.
  ReadResult old = client.read("tftest_thing", state);
  ASSERT_TRUE(old.ok()) << old;
  EXPECT_TRUE(old.newState.isNull()) << "the replaced instance still exists";
}

TEST_F(ProviderTest, WithoutUpdateEveryChangeReplaces) {
  startConfigured();
  ApplyResult made = client.create("tftest_once", {{"value", Value::String("v")}});
  ASSERT_TRUE(made.ok()) << made;
  PlanResult p = client.plan("tftest_once", made.newState,
                             {{"value", Value::String("v")}, {"note", Value::String("n")}});
  ASSERT_TRUE(p.ok()) << p;
  // `value` is the same as before, so the added `note` alone may appear in the list.
  EXPECT_EQ(p.requiresReplace, std::vector<std::string>{"note"});
}

TEST_F(ProviderTest, BlocksAndMapsOfBlocksThroughCreateAndUpdate) {
  startConfigured();
  Attrs config{{"name", Value::String("a")},
               {"rule", Value::List({rule(80), rule(443, "udp")})},
               {"nat", Value::StringMap({{"method", "static"}, {"ip", "192.0.2.1"}})},
               {"labels", Value::StringMap({{"team", "net"}})}};
  Value state = created(config);
  ASSERT_FALSE(state.isNull());
  // Refers into `state`, which stays untouched until the end of the test.
  const auto& rules = at(state, "rule").elements();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(at(rules[0], "port"), Value::Number(int64_t{80}));
  EXPECT_EQ(at(rules[0], "proto"), Value::String("tcp"));
  EXPECT_EQ(at(rules[1], "proto"), Value::String("udp"));
  EXPECT_EQ(at(state, "nat"), Value::StringMap({{"method", "static"}, {"ip", "192.0.2.1"}}));

  // The update drops one of two rules and the `ip` entry of `nat`. This shows that what the new
  // configuration leaves out is removed on the server and not merged with the old values.
  Attrs next = config;
  next["rule"] = Value::List({rule(8080, "udp")});
  next["nat"] = Value::StringMap({{"method", "hide"}});
  ApplyResult u = client.update("tftest_thing", state, next);
  ASSERT_TRUE(u.ok()) << u;
  // `applied` proves that a real apply was sent and that update() did not stop at its
  // nothing-to-do shortcut.
  EXPECT_TRUE(u.applied);
  EXPECT_FALSE(u.replaced);
  EXPECT_EQ(at(u.newState, "id"), at(state, "id"));
  // The same `id` with a new `serial` marks a change made in place.
  EXPECT_NE(at(u.newState, "serial"), at(state, "serial"));
  ASSERT_EQ(at(u.newState, "rule").elements().size(), 1u);
  EXPECT_EQ(at(at(u.newState, "rule").elements()[0], "port"), Value::Number(int64_t{8080}));
  EXPECT_EQ(at(u.newState, "nat"), Value::StringMap({{"method", "hide"}}));
  ReadResult back = client.refresh("tftest_thing", u.newState);
  ASSERT_TRUE(back.ok()) << back;
  EXPECT_EQ(back.newState, u.newState);

  // More blocks than max items is refused before anything is created.
  PlanResult tooMany =
      client.plan("tftest_thing", Value::Null(),
                  {{"name", Value::String("b")}, {"rule", Value::List({rule(1), rule(2), rule(3)})}});
  // hasErrors() looks at diagnostics and ignores `failure`, so the refusal has to come as an error
  // diagnostic. Three rules exceed the declared maximum of two.
  EXPECT_TRUE(tooMany.hasErrors()) << tooMany;
}

TEST_F(ProviderTest, UnknownConfigurationValuesPlanWithoutHarm) {
  startConfigured();
  Value state = created({{"name", Value::String("a")}});
  // `unknownAttr` names the attribute that must be unknown as a whole. It is null where the
  // unknown sits inside a set, map or block, since then the test asks just that the plan is not
  // wholly known.
  struct Case {
    const char* what;
    Attrs config;
    const char* unknownAttr;
  } cases[] = {
      {"unknown string", {{"name", Value::Unknown()}}, "name"},
      {"unknown set", {{"name", Value::String("a")}, {"tags", Value::Unknown()}}, "tags"},
      {"set with an unknown element",
       {{"name", Value::String("a")}, {"tags", Value::Set({Value::String("x"), Value::Unknown()})}},
       nullptr},
      {"map with an unknown entry",
       {{"name", Value::String("a")}, {"labels", Value::Map({{"k", Value::Unknown()}})}},
       nullptr},
      {"unknown block list", {{"name", Value::String("a")}, {"rule", Value::Unknown()}}, "rule"},
      {"block with an unknown field",
       {{"name", Value::String("a")}, {"rule", Value::List({Value::Object({{"port", Value::Unknown()}})})}},
       nullptr},
      {"unknown forces-replacement attribute",
       {{"name", Value::String("a")}, {"zone", Value::Unknown()}},
       "zone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs every configuration twice, as a create and as a change to the existing object.
    for (const Value& prior : {Value::Null(), state}) {
      PlanResult p = client.plan("tftest_thing", prior, c.config);
      EXPECT_TRUE(p.ok()) << p << client.log();
      EXPECT_FALSE(p.planned.isWhollyKnown());
      if (c.unknownAttr) {
        EXPECT_TRUE(at(p.planned, c.unknownAttr).isUnknown());
      }
    }
  }
  // Nothing was applied in the loop, so the object must still be readable, and the process must
  // have survived every unknown.
  ASSERT_TRUE(client.running()) << client.log();
  EXPECT_TRUE(client.read("tftest_thing", state).ok());
}

TEST_F(ProviderTest, FailedCallbacksLeaveWhatTheServerHolds) {
  startConfigured();
  // The names and labels in this test double as switches that tell the test resource which
  // callback has to fail.
  ApplyResult failedCreate = client.create("tftest_thing", {{"name", Value::String("fail-create")}});
  EXPECT_TRUE(failedCreate.mentions("create refused: 100% fail-create")) << failedCreate;
  EXPECT_TRUE(failedCreate.newState.isNull()) << "a failed create left an instance";

  Value state = created({{"name", Value::String("a")}, {"label", Value::String("x")}});
  ApplyResult failedUpdate = client.update(
      "tftest_thing", state, {{"name", Value::String("a")}, {"label", Value::String("fail-update")}});
  EXPECT_TRUE(failedUpdate.mentions("update refused: 100%")) << failedUpdate;
  // An apply that fails still returns a state next to its error, and Terraform stores that state.
  // It must keep the old `id` and `label`, or the next plan would compare against a change that
  // was never made.
  EXPECT_EQ(at(failedUpdate.newState, "id"), at(state, "id"));
  EXPECT_EQ(at(failedUpdate.newState, "label"), Value::String("x"))
      << "the failed change was recorded as made";

  Value doomed = created({{"name", Value::String("fail-delete")}});
  ApplyResult failedDelete = client.destroy("tftest_thing", doomed);
  EXPECT_TRUE(failedDelete.mentions("delete refused: 100%")) << failedDelete;
  // After a failed delete the object still exists, so it has to stay in the state.
  EXPECT_EQ(at(failedDelete.newState, "id"), at(doomed, "id"));

  ApplyResult gone = client.destroy("tftest_thing", state);
  EXPECT_TRUE(gone.ok()) << gone;
  EXPECT_TRUE(gone.newState.isNull());
}

TEST_F(ProviderTest, InstancesAppliedAtOnceStayApart) {
  startConfigured();
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::vector<Value>> states(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes to its own slot of `states` and `errors`, which were sized beforehand and do
    // not grow, so no lock is needed. Trouble is recorded as text and checked after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        ApplyResult r = client.create("tftest_thing",
                                      {{"name", Value::String(name)}, {"size", Value::Number(int64_t{t})}});
        if (!r.ok()) {
          errors[t] = r.message();
          return;
        }
        ReadResult back = client.read("tftest_thing", r.newState);
        if (!back.ok() || at(back.newState, "name") != Value::String(name)) {
          errors[t] = "read back of " + name + ": " + back.message();
          return;
        }
        states[t].push_back(r.newState);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    for (const Value& s : states[t]) ids.insert(at(s, "id").asString());
  }
  // The set drops duplicates, so 8 threads with 5 creates each must leave exactly 40 ids.
  EXPECT_EQ(ids.size(), size_t(kThreads * kEach)) << "ids were handed out twice";
  EXPECT_TRUE(client.running()) << client.log();
}

TEST_F(ProviderTest, AnObjectGoneFromTheServerLeavesTheState) {
  startConfigured();
  ApplyResult r = client.create("tftest_thing", {{"name", Value::String("vanish")}});
  // Terraform refuses a create that yields no object.
  EXPECT_FALSE(r.ok());
  // An object that is already gone when create ends comes back as null. checkApplied() turns a
  // null without an error into a failure, as Terraform does.
  EXPECT_TRUE(r.newState.isNull());
  Value state = created({{"name", Value::String("a")}});
  ASSERT_TRUE(client.destroy("tftest_thing", state).ok());
  // The object was destroyed behind the back of `state`, so the refresh has to answer with null
  // and without an error.
  ReadResult after = client.refresh("tftest_thing", state);
  ASSERT_TRUE(after.ok()) << after;
  EXPECT_TRUE(after.newState.isNull());
}

// Terraform runs ten calls at once (more with -parallelism); a call that
// waits on a slow server must hold up neither the other applies nor the
// plans and validations. A create named "gather:<dir>:<n>" returns only
// once <dir> holds n files, one per such create (or added by the test).
class SideBySideTest : public ProviderTest {
 protected:
  // The directory must exist before the first gathering create, so the plug-in is started last.
  void SetUp() override {
    ProviderTest::SetUp();
    gatherDir_ = workDir() + "/gather";
    std::filesystem::create_directory(gatherDir_);
    startConfigured();
  }
  // std::launch::async starts the call on its own thread at once. With the default policy it could
  // be put off until get(), and creates that wait for one another would never meet.
  std::future<ApplyResult> gatheringCreate(int n) {
    return std::async(std::launch::async, [this, n] {
      return client.create("tftest_thing",
                           {{"name", Value::String("gather:" + gatherDir_ + ":" + std::to_string(n))}});
    });
  }
  size_t gathered() const {
    return std::distance(std::filesystem::directory_iterator(gatherDir_),
                         std::filesystem::directory_iterator());
  }
  std::string gatherDir_;
};

TEST_F(SideBySideTest, SixteenAppliesRunAtOnce) {
  // Every create waits for 16 files and adds one, so none returns unless all 16 are being served
  // at the same time. A plug-in that handled fewer at once would hang until the calls time out.
  constexpr int kCalls = 16;
  std::vector<std::future<ApplyResult>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(gatheringCreate(kCalls));
  std::set<std::string> ids;
  for (auto& c : calls) {
    ApplyResult r = c.get();
    ASSERT_TRUE(r.ok()) << r << client.log();
    ids.insert(at(r.newState, "id").asString());
  }
  EXPECT_EQ(ids.size(), size_t{kCalls});
}

TEST_F(SideBySideTest, PlansAndValidationsAnswerWhileAppliesWait) {
  // Ten applies wait on the "server" (all ten of Terraform's default slots).
  constexpr int kWaiting = 10;
  std::vector<std::future<ApplyResult>> waiting;
  // Ten creates wait for eleven files, so none can finish until the test adds the last one itself.
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(gatheringCreate(kWaiting + 1));
  // Polls for at most 2000 times 5 ms, about ten seconds, and stops as soon as ten files are
  // there. From then on all ten applies are known to be inside the plug-in.
  for (int i = 0; i < 2000 && gathered() < size_t{kWaiting}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(gathered(), size_t{kWaiting}) << client.log();

  // Meanwhile 16 plans (each with its validation) from as many threads.
  std::vector<std::future<PlanResult>> plans;
  for (int i = 0; i < 16; ++i)
    plans.push_back(std::async(std::launch::async, [&, i] {
      return client.plan("tftest_thing", Value::Null(), {{"name", Value::String("p" + std::to_string(i))}});
    }));
  for (auto& p : plans) {
    PlanResult r = p.get();
    EXPECT_TRUE(r.ok()) << r;
  }
  // A wait of zero seconds asks for the present status without blocking. As every plan has been
  // collected by now, `timeout` here proves that they were answered while the applies were still
  // held up.
  for (auto& w : waiting)
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "an apply ended before it was released";

  // The temporary stream creates an empty file and closes it within this statement. It is the
  // eleventh file and lets all ten creates return.
  std::ofstream(gatherDir_ + "/released-by-the-test");
  for (auto& w : waiting) {
    ApplyResult r = w.get();
    EXPECT_TRUE(r.ok()) << r << client.log();
  }
}

}  // namespace
}  // namespace tfclient
