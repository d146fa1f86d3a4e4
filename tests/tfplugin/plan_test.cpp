/*
 * Checks how a plan is worked out from a prior state and a configuration, by calling PlanResource,
 * PrepareProviderConfig, Equivalent and FinalizeState directly on values, with no server or wire
 * encoding between. The fixture builds whole objects from a few overrides: config() stands for
 * what the user wrote and prior() for the stored state, and both go to PlanResource. Tests then
 * read single attributes of the planned object, compare it whole with the prior state, or look at
 * the paths that ask for replacement. Table tests name the row in a trace, so a failure inside the
 * loop can be placed. The environment test changes process-wide state and clears it at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "print.h"
#include "test_provider.h"
#include "tfplugin/plan.h"
#include "tfplugin/schema_types.h"

using namespace tfplugin;

namespace {

Value S(const char* s) { return Value::String(s); }
// The int64_t parameter makes a plain literal such as N(3) pick the integer form of Value::Number;
// direct calls have to spell that out as int64_t{0}.
Value N(int64_t n) { return Value::Number(n); }

// GoogleTest builds a new fixture for each test, so no test sees another's provider.
class PlanTest : public ::testing::Test {
 protected:
  Provider provider = MakeTestProvider();
  // Both references point into provider, which therefore has to be declared above them: members
  // are initialised in the order of declaration.
  const Resource& thing = provider.resources.at("tftest_thing");
  const Resource& once = provider.resources.at("tftest_once");

  // A configuration as Terraform sends it: every attribute, null unless given.
  static Value config(const Resource& r, std::map<std::string, Value> given) {
    std::map<std::string, Value> out;
    // A list of blocks that is not written is an empty list, never null; only plain attributes are
    // null when left out.
    for (const auto& [name, s] : r.schema) out[name] = IsNestedBlock(s) ? Value::List({}) : Value();
    // The id is set apart from the loop over the schema and before the overrides, so given could
    // still replace it.
    out["id"] = Value();
    for (auto& [k, v] : given) out[k] = v;
    return Value::Object(std::move(out));
  }

  // A state after create and read-back.
  Value prior(std::map<std::string, Value> over) {
    // With name "a" configured and nothing else, these values plan no change: size 3 and enabled
    // true are what the defaults give. A row's own override is then the sole cause of any
    // difference. Zero values (comments "") and nulls (label) are mixed on purpose, since a state
    // can hold either.
    std::map<std::string, Value> base = {{"name", S("a")},
                                         {"size", N(3)},
                                         {"enabled", Value::Bool(true)},
                                         {"zone", Value()},
                                         {"label", Value()},
                                         {"comments", S("")},
                                         {"tags", Value()},
                                         {"groups", Value::Set({})},
                                         {"labels", Value()},
                                         {"nat", Value()},
                                         {"rule", Value::List({})},
                                         {"serial", S("serial-1")},
                                         {"endpoint_seen", S("e")},
                                         {"secret_wo", Value()},
                                         {"secret_length", N(-1)},
                                         {"id", S("thing-1")}};
    for (auto& [k, v] : over) base[k] = v;
    return Value::Object(std::move(base));
  }

  // Throws on a name the object lacks, so a typo fails the test instead of reading as null. The
  // reference points into obj; a temporary may be passed only if the result is used in the same
  // expression.
  static const Value& at(const Value& obj, const std::string& name) { return obj.entries().at(name); }
};

// In a configuration a null proto means left out, and the plan then holds "tcp"; a null zone stays
// null.
Value rule(int64_t port, Value proto, Value zone) {
  return Value::Object({{"port", N(port)}, {"proto", std::move(proto)}, {"zone", std::move(zone)}});
}

TEST_F(PlanTest, CreateFillsDefaultsAndLeavesComputedUnknown) {
  // A null prior state is what makes this a create.
  Plan p = PlanResource(
      thing, Value(), config(thing, {{"name", S("a")}, {"rule", Value::List({rule(80, Value(), Value())})}}));
  EXPECT_EQ(at(p.planned, "name"), S("a"));
  EXPECT_EQ(at(p.planned, "size"), N(3));
  EXPECT_EQ(at(p.planned, "enabled"), Value::Bool(true));
  // Defaults reach into block items too: the null proto becomes "tcp", while zone has no default
  // and stays null.
  EXPECT_EQ(at(p.planned, "rule"), Value::List({rule(80, S("tcp"), Value())}));
  EXPECT_TRUE(at(p.planned, "id").isUnknown());
  EXPECT_TRUE(at(p.planned, "serial").isUnknown());
  // Left out, without a default and not computed: the plan says null, neither unknown nor "".
  EXPECT_TRUE(at(p.planned, "comments").isNull());
  EXPECT_TRUE(p.requiresReplace.empty());
}

// What the server reports back as zero values must not show as a change.
TEST_F(PlanTest, ZeroValueEquivalence) {
  struct Case {
    const char* name;
    std::map<std::string, Value> prior;
    std::map<std::string, Value> config;
    // True if the plan must equal the prior state as a whole, not just in the attribute of the
    // row.
    bool noChange;
  } cases[] = {
      {"omitted string, prior empty", {{"comments", S("")}}, {}, true},
      {"omitted set, prior empty", {{"groups", Value::Set({})}}, {}, true},
      {"empty set configured, prior null", {{"tags", Value()}}, {{"tags", Value::List({})}}, true},
      {"omitted map, prior empty", {{"labels", Value::Map({})}}, {}, true},
      {"omitted map of blocks, prior empty", {{"nat", Value::Map({})}}, {}, true},
      {"empty string configured, prior null", {{"label", Value()}}, {{"label", S("")}}, true},
      {"set in another order",
       {{"tags", Value::StringSet({"a", "b"})}},
       {{"tags", Value::StringList({"b", "a"})}},
       true},
      {"map entry zero inside a block",
       {{"rule", Value::List({rule(80, S("tcp"), S(""))})}},
       {{"rule", Value::List({rule(80, Value(), Value())})}},
       true},
      {"omitted string, prior set", {{"comments", S("x")}}, {}, false},
      {"set gains an element",
       {{"tags", Value::StringSet({"a"})}},
       {{"tags", Value::StringList({"a", "b"})}},
       false},
      {"map entry changes",
       {{"labels", Value::StringMap({{"k", "1"}})}},
       {{"labels", Value::StringMap({{"k", "2"}})}},
       false},
      {"omitted default differs from prior", {{"size", N(0)}}, {}, false},
      {"block field changes",
       {{"rule", Value::List({rule(80, S("tcp"), Value())})}},
       {{"rule", Value::List({rule(81, Value(), Value())})}},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value before = prior(c.prior);
    std::map<std::string, Value> cfg = {{"name", S("a")}};
    // The row is laid over the name, which would otherwise be null and differ from the prior "a"
    // in every row.
    for (auto& [k, v] : c.config) cfg[k] = v;
    Plan p = PlanResource(thing, before, config(thing, cfg));
    if (c.noChange) {
      // The plan has to keep the prior form as well: with comments "" in the state and null
      // configured it holds "", since null would show as a change.
      EXPECT_EQ(p.planned, before);
    } else {
      // Zero is not the same as unset once there is a default: size left out over a prior 0 plans
      // 3.
      EXPECT_NE(p.planned, before);
    }
    // Also true of the rows that change: port 80 to 81 inside a block is an update in place.
    EXPECT_TRUE(p.requiresReplace.empty());
  }
}

TEST_F(PlanTest, SuppressDiffKeepsPriorValue) {
  Value before = prior({{"label", S("Hello")}});
  // What is kept is the prior spelling, not the configured one; otherwise the same configuration
  // would show a change on every run.
  EXPECT_EQ(at(PlanResource(thing, before, config(thing, {{"name", S("a")}, {"label", S("HELLO")}})).planned,
               "label"),
            S("Hello"));
  EXPECT_EQ(at(PlanResource(thing, before, config(thing, {{"name", S("a")}, {"label", S("bye")}})).planned,
               "label"),
            S("bye"));
}

// Rules that keep "leave it to the server" values out of the plan: a marker
// default and an int 0. The rule sees an int left out as "0", and on create
// a suppressed value is planned as unset.
TEST_F(PlanTest, SuppressDiffOnCreateAndForValuesLeftOut) {
  // Builds a rule that answers true to drop a change, given the old value o and the new value n as
  // text. It captures unset by copy, because the rule outlives this call.
  auto keepUnless = [](std::string unset) {
    return [unset](const std::string&, const std::string& o, const std::string& n, const ResourceState&) {
      return n == unset || n == o;
    };
  };
  Resource r;
  r.schema["mode"].kind = AttrKind::String;
  r.schema["mode"].optional = true;
  r.schema["mode"].defaultValue = S("Not-Configured");
  r.schema["mode"].diffSuppress = keepUnless("Not-Configured");
  r.schema["count"].kind = AttrKind::Int;
  r.schema["count"].optional = true;
  r.schema["count"].diffSuppress = keepUnless("0");
  // With an empty update the resource can change in place; one without update asks for replacement
  // on a change, as the "no update" rows of ReplacementPaths show.
  r.update = [](const CallContext&, const ResourceRequest&, ResourceResponse&) {};
  const Value before = Value::Object({{"mode", S("fast")}, {"count", N(1500)}, {"id", S("x")}});
  struct Case {
    const char* name;
    Value prior;
    Value mode, count;  // configured; null: left out
    // Null here means planned as unset, which is the result of a suppressed value when there is no
    // prior value to keep.
    Value plannedMode, plannedCount;
  } cases[] = {
      {"create, both left out", Value(), Value(), Value(), Value(), Value()},
      {"create, both given", Value(), S("slow"), N(5), S("slow"), N(5)},
      {"create, marker and 0 given", Value(), S("Not-Configured"), N(0), Value(), Value()},
      {"update, both left out", before, Value(), Value(), S("fast"), N(1500)},
      {"update, marker and 0 given", before, S("Not-Configured"), N(0), S("fast"), N(1500)},
      {"update, both changed", before, S("slow"), N(9000), S("slow"), N(9000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Take "update, both left out": mode gets its default marker, the rule drops it and the prior
    // "fast" stays; count reaches the rule as "0" and 1500 stays. On create the same rule leaves
    // null.
    Plan p = PlanResource(r, c.prior, Value::Object({{"mode", c.mode}, {"count", c.count}, {"id", Value()}}));
    EXPECT_EQ(at(p.planned, "mode"), c.plannedMode);
    EXPECT_EQ(at(p.planned, "count"), c.plannedCount);
  }
}

// Joins the steps with dots; an index of 0 or more marks a list position, otherwise the step has a
// name. The steps rule, 0, zone give "rule.0.zone".
std::string pathText(const AttrPath& p) {
  std::string out;
  for (const auto& s : p) out += (out.empty() ? "" : ".") + (s.index >= 0 ? std::to_string(s.index) : s.name);
  return out;
}

TEST_F(PlanTest, ReplacementPaths) {
  struct Case {
    const char* name;
    // Picks tftest_once, which has no update, in place of tftest_thing.
    bool onceResource;
    std::map<std::string, Value> prior;
    std::map<std::string, Value> config;
    std::vector<std::string> paths;
  } cases[] = {
      {"force-new attribute changes", false, {{"zone", S("z1")}}, {{"zone", S("z2")}}, {"zone"}},
      {"force-new attribute becomes unknown",
       false,
       {{"zone", S("z1")}},
       {{"zone", Value::Unknown()}},
       {"zone"}},
      {"ordinary attribute changes", false, {}, {{"comments", S("new")}}, {}},
      {"force-new field in a block",
       false,
       {{"rule", Value::List({rule(80, S("tcp"), S("z1"))})}},
       {{"rule", Value::List({rule(80, Value(), S("z2"))})}},
       {"rule.0.zone"}},
      {"block added, force-new field unset",
       false,
       {},
       {{"rule", Value::List({rule(80, Value(), Value())})}},
       {}},
      {"block added, force-new field set",
       false,
       {},
       {{"rule", Value::List({rule(80, Value(), S("z"))})}},
       {"rule.0.zone"}},
      {"no update: any attribute", true, {{"note", S("n1")}}, {{"note", S("n2")}}, {"note"}},
      {"no update: nothing changes", true, {{"note", S("n1")}}, {{"note", S("n1")}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Resource& r = c.onceResource ? once : thing;
    Value before;
    std::map<std::string, Value> cfg;
    if (c.onceResource) {
      // Written out by hand because prior() lays out the attributes of tftest_thing. The same "v"
      // in state and configuration leaves note as the only possible difference.
      std::map<std::string, Value> b = {{"value", S("v")}, {"note", Value()}, {"id", S("once-1")}};
      for (auto& [k, v] : c.prior) b[k] = v;
      before = Value::Object(b);
      cfg = {{"value", S("v")}};
    } else {
      before = prior(c.prior);
      cfg = {{"name", S("a")}};
    }
    for (auto& [k, v] : c.config) cfg[k] = v;
    Plan p = PlanResource(r, before, config(r, cfg));
    std::vector<std::string> got;
    for (const auto& path : p.requiresReplace) got.push_back(pathText(path));
    // Compares the whole list, so an extra path fails too. In an added block each field is
    // measured against unset: a null zone asks for nothing, "z" gives rule.0.zone. An unknown zone
    // counts as changed, because it may turn out different from "z1".
    EXPECT_EQ(got, c.paths);
  }
}

TEST_F(PlanTest, UpdateKeepsIdAndComputedValues) {
  Value before = prior({});
  Plan p = PlanResource(thing, before, config(thing, {{"name", S("renamed")}}));
  // The configuration holds null for id and serial, so on an update both must come from the prior
  // state; on a create they are unknown instead.
  EXPECT_EQ(at(p.planned, "id"), S("thing-1"));
  EXPECT_EQ(at(p.planned, "serial"), S("serial-1"));
  EXPECT_EQ(at(p.planned, "name"), S("renamed"));
}

TEST_F(PlanTest, UnknownConfigurationValuesPassThrough) {
  // Puts an unknown in four places: a whole attribute, one element of a set, a whole list of
  // blocks and one map entry.
  Value cfg = config(thing, {{"name", Value::Unknown()},
                             {"tags", Value::Set({S("a"), Value::Unknown()})},
                             {"rule", Value::Unknown()},
                             {"labels", Value::Map({{"k", Value::Unknown()}})}});
  // Run as a create and as an update, since only the second compares the unknowns with prior
  // values.
  for (const Value& before : {Value(), prior({})}) {
    Plan p = PlanResource(thing, before, cfg);
    EXPECT_TRUE(at(p.planned, "name").isUnknown());
    EXPECT_TRUE(at(p.planned, "rule").isUnknown());
    // The set itself is known and only an element is not, so isUnknown() would be the wrong
    // question here.
    EXPECT_FALSE(at(p.planned, "tags").isWhollyKnown());
    EXPECT_FALSE(at(p.planned, "labels").isWhollyKnown());
  }
}

TEST_F(PlanTest, ProviderEnvironmentDefaults) {
  struct Case {
    const char* name;
    // Null and "" are different rows, unset against set but empty, though both must fall back to
    // the default.
    const char* env;  // nullptr: unset
    Value configured;
    Value expected;
  } cases[] = {
      {"unset variable", nullptr, Value(), S("mem://default")},
      {"empty variable", "", Value(), S("mem://default")},
      {"variable set", "mem://env", Value(), S("mem://env")},
      {"configuration wins", "mem://env", S("mem://config"), S("mem://config")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the pointer, not the text, so "" is really set. The 1 overwrites what an earlier row
    // left behind.
    if (c.env)
      setenv("TFTEST_ENDPOINT", c.env, 1);
    else
      unsetenv("TFTEST_ENDPOINT");
    Value prepared = PrepareProviderConfig(provider.schema,
                                           Value::Object({{"endpoint", c.configured}, {"token", Value()}}));
    EXPECT_EQ(at(prepared, "endpoint"), c.expected);
    EXPECT_TRUE(at(prepared, "token").isNull());
  }
  // The variable belongs to the process and would otherwise reach tests that run later.
  unsetenv("TFTEST_ENDPOINT");
}

TEST(Equivalent, Rules) {
  EXPECT_TRUE(Equivalent(Value(), Value::String("")));
  EXPECT_TRUE(Equivalent(Value(), Value::Number(int64_t{0})));
  EXPECT_TRUE(Equivalent(Value::Bool(false), Value()));
  EXPECT_TRUE(Equivalent(Value::List({}), Value()));
  // Numbers compare by value, whichever form they were built from.
  EXPECT_TRUE(Equivalent(Value::Number(int64_t{2}), Value::Number(2.0)));
  // Order is ignored as soon as one side is a set; two lists, as in the last check, must agree in
  // order.
  EXPECT_TRUE(Equivalent(Value::StringList({"b", "a"}), Value::StringSet({"a", "b"})));
  // An unknown may still become any value, so it never counts as unset.
  EXPECT_FALSE(Equivalent(Value::Unknown(), Value()));
  EXPECT_FALSE(Equivalent(Value::String("a"), Value()));
  // A map entry holding "" is still an entry: its key makes the map differ from an empty one.
  EXPECT_FALSE(Equivalent(Value::StringMap({{"k", ""}}), Value::Map({})));
  EXPECT_FALSE(Equivalent(Value::StringList({"a", "b"}), Value::StringList({"b", "a"})));
}

}  // namespace

// A state from apply and one from refresh must be the same value, since
// configurations hash whole objects (sha1(jsonencode(...))): a list or set of
// blocks the callback left null is answered empty, as Terraform holds it.
TEST(FinalizeState, BlockCollectionsAreNeverNull) {
  Schema item;
  item.kind = AttrKind::String;
  item.optional = true;
  auto block = std::make_shared<Block>(Block{{{"name", item}}});
  Schema list;
  list.kind = AttrKind::List;
  list.optional = true;
  list.elemBlock = block;
  // The copy shares the same Block through its shared_ptr, so list and set differ only in kind.
  Schema set = list;
  set.kind = AttrKind::Set;
  Schema strings;
  strings.kind = AttrKind::List;
  strings.optional = true;
  // An elemKind in place of an elemBlock is what sets this list apart, and decides that it stays
  // null.
  strings.elemKind = AttrKind::String;
  const SchemaMap schema{{"blocks", list}, {"block_set", set}, {"strings", strings}};
  // Only id is given, so the three collections are missing altogether and must be treated as if
  // null.
  Value out = FinalizeState(schema, Value::Object({{"id", Value::String("x")}}), true);
  EXPECT_EQ(out.entries().at("blocks"), Value::List({}));
  EXPECT_EQ(out.entries().at("block_set"), Value::Set({}));
  EXPECT_TRUE(out.entries().at("strings").isNull()) << "a list of strings keeps its null";
}
