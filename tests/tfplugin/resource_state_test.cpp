/*
 * Checks how ResourceState reads and writes values by dotted path, with no server or wire format
 * involved. The fixture supplies a schema and a planned value; the tests pair these with a prior
 * state and, where presence matters, a configuration. Reads turn null, unknown and absent values
 * into the zero value of their kind, while the new state underneath keeps nulls. Calling setConfig
 * changes what presence means, so it has to come before the first question about it.
 */
#include <gtest/gtest.h>

#include "print.h"
#include "test_provider.h"
#include "tfplugin/resource_state.h"

using namespace tfplugin;

namespace {

Value S(const char* s) { return Value::String(s); }
Value N(int64_t n) { return Value::Number(n); }

class StateTest : public ::testing::Test {
 protected:
  Provider provider = MakeTestProvider();
  // Refers into provider, which must stay declared above it: members are initialized in order of
  // declaration.
  const SchemaMap& schema = provider.resources.at("tftest_thing").schema;

  // Mixes real values, zero values and unknowns. The attributes label, groups and serial are left
  // out, and tests below rely on that.
  Value planned = Value::Object({
      {"name", S("n")},
      {"size", N(0)},
      {"enabled", Value::Bool(false)},
      {"zone", Value::Unknown()},
      {"comments", S("")},
      {"tags", Value::StringSet({"b", "a", "c"})},
      {"labels", Value::StringMap({{"k.with.dots", "v"}, {"x", "y"}})},
      {"nat", Value::StringMap({{"method", "static"}})},
      {"rule", Value::List({Value::Object({{"port", N(80)}, {"proto", S("tcp")}, {"zone", Value()}})})},
      {"id", Value::Unknown()},
  });
};

TEST_F(StateTest, ValueOfFollowsDottedPathsAndAnswersZeroValues) {
  ResourceState st(&schema, Value(), planned);
  // A path into a list item that does not exist, rule.3.port, still gives a zero, but a name
  // outside the schema gives null. Everything after a map's name is one key, dots included.
  struct Case {
    const char* path;
    Value expected;
  } cases[] = {
      {"name", S("n")},
      {"rule.0.port", N(80)},
      {"rule.0.zone", S("")},
      {"rule.3.port", N(0)},
      {"nat.method", S("static")},
      {"nat.ip", S("")},
      {"labels.k.with.dots", S("v")},
      {"tags", Value::StringList({"a", "b", "c"})},  // a set yields a list, in a stable order
      {"tags.1", S("b")},
      {"zone", S("")},   // unknown
      {"label", S("")},  // unset string
      {"groups", Value::List({})},
      {"serial", S("")},
      {"nosuch", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(st.valueOf(c.path), c.expected);
  }
}

TEST_F(StateTest, SetAndPresentFlags) {
  // The configuration sets size and enabled to their zero values and leaves
  // comments out; enabled, size and rule.0.proto have defaults.
  Value config =
      Value::Object({{"name", S("n")},
                     {"size", N(0)},
                     {"enabled", Value::Bool(false)},
                     {"comments", Value()},
                     {"rule", Value::List({Value::Object({{"port", N(80)}, {"proto", Value()}})})}});
  ResourceState st(&schema, Value(), planned);
  st.setConfig(config);
  // Set means not zero in the state; present means given by the configuration or by a default. So
  // size 0 is present but not set, and tags, which only the plan has, are set but not present.
  struct Case {
    const char* path;
    bool set;
    bool present;
  } cases[] = {
      {"name", true, true},       {"size", false, true},        {"enabled", false, true},
      {"comments", false, false}, {"zone", false, false},       {"label", false, false},
      {"tags", true, false},      {"rule.0.proto", true, true}, {"rule.0.zone", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(st.valueIfSet(c.path).second, c.set);
    EXPECT_EQ(st.valueIfPresent(c.path).second, c.present);
  }
  // Without a configuration (read, delete) presence is "the state holds it".
  ResourceState read(&schema, planned, planned);
  EXPECT_TRUE(read.valueIfPresent("size").second);
  EXPECT_FALSE(read.valueIfPresent("label").second);
}

TEST_F(StateTest, ChangedComparesPriorWithPlan) {
  // The comparison works on zero values, so null equals 0 or "", and the order within a set does
  // not count.
  Value prior = Value::Object({{"name", S("old")},
                               {"size", Value()},
                               {"comments", Value()},
                               {"tags", Value::StringSet({"c", "a", "b"})}});
  ResourceState st(&schema, prior, planned);
  EXPECT_TRUE(st.changed("name"));
  EXPECT_EQ(st.oldAndNew("name"), std::make_pair(S("old"), S("n")));
  EXPECT_FALSE(st.changed("size"));      // null and 0
  EXPECT_FALSE(st.changed("comments"));  // null and ""
  EXPECT_FALSE(st.changed("tags"));
  EXPECT_TRUE(st.changed("rule"));
  EXPECT_EQ(st.oldAndNew("label"), std::make_pair(S(""), S("")));
}

TEST_F(StateTest, StoreConvertsToTheSchemaKind) {
  ResourceState st(&schema, Value(), planned);
  EXPECT_TRUE(st.store("tags", Value::StringList({"z", "y", "z"})));
  EXPECT_EQ(st.newState().entries().at("tags"), Value::StringSet({"y", "z"}));
  // Storing rounds, here 2.6 to 3, whereas a fraction in the configuration is refused.
  EXPECT_TRUE(st.store("size", Value::Number(2.6)));
  EXPECT_EQ(st.valueOf("size"), N(3));
  EXPECT_TRUE(st.store("enabled", S("true")));
  EXPECT_EQ(st.valueOf("enabled"), Value::Bool(true));
  EXPECT_TRUE(st.store("nat", Value::Object({{"method", S("hide")}, {"ip", Value::Number(int64_t{4})}})));
  EXPECT_EQ(st.newState().entries().at("nat"), Value::StringMap({{"method", "hide"}, {"ip", "4"}}));
  // A list of maps becomes blocks with every field.
  EXPECT_TRUE(st.store("rule", Value::List({Value::Map({{"port", Value::Number(443.0)}})})));
  EXPECT_EQ(st.newState().entries().at("rule"),
            Value::List({Value::Object({{"port", N(443)}, {"proto", Value()}, {"zone", Value()}})}));
  EXPECT_TRUE(st.store("rule.0.proto", S("udp")));
  EXPECT_TRUE(st.store("rule.1.port", N(22)));  // appends the next item
  EXPECT_EQ(st.valueOf("rule.1.port"), N(22));
  EXPECT_TRUE(st.store("labels.new", S("1")));
  EXPECT_EQ(st.valueOf("labels.new"), S("1"));
  EXPECT_EQ(st.valueOf("rule.0.proto"), S("udp"));
  // The list has two items by now, so index 5 would leave a gap. Only the next free index may add
  // an item.
  EXPECT_FALSE(st.store("rule.5.port", N(1)));
  EXPECT_FALSE(st.store("nosuch", S("x")));
  EXPECT_FALSE(st.store("size", Value::List({})));
  // Nested stores are recorded under their top-level attribute, and refused ones add nothing; size
  // is listed for its earlier store.
  EXPECT_EQ(st.storedAttributes(),
            (std::set<std::string>{"tags", "size", "enabled", "nat", "rule", "labels"}));
}

TEST_F(StateTest, ResourceIdPrefersNewState) {
  Value prior = Value::Object({{"id", S("old-id")}});
  ResourceState st(&schema, prior, planned);
  EXPECT_EQ(st.resourceId(), "old-id");  // planned id is unknown
  st.setResourceId("new-id");
  EXPECT_EQ(st.resourceId(), "new-id");
  EXPECT_FALSE(st.idCleared());
  // An empty id is a deliberate clearing and must not fall back to the prior "old-id".
  st.setResourceId("");
  EXPECT_EQ(st.resourceId(), "");
  EXPECT_TRUE(st.idCleared());
}

}  // namespace
