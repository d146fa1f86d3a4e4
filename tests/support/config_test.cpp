// The test client's configuration builder: other tests trust it to send what
// Terraform sends, so a slip here would quietly weaken all of them.
#include <gtest/gtest.h>

#include "tfclient.h"

namespace tfclient {
namespace {

// A schema with one attribute for each conversion the tests need, plus a list block. The trailing
// booleans of each Attribute are required, optional and computed in that order, so "id" is
// computed only and "server" is both optional and computed.
Block thingBlock() {
  Block inner;
  inner.attributes["name"] = Attribute{Type::String(), "\"string\"", "", true};
  inner.attributes["port"] = Attribute{Type::Number(), "\"number\"", "", false, true};
  Block b;
  b.attributes["id"] = Attribute{Type::String(), "\"string\"", "", false, false, true};
  b.attributes["name"] = Attribute{Type::String(), "\"string\"", "", true};
  b.attributes["count"] = Attribute{Type::Number(), "\"number\"", "", false, true};
  b.attributes["enabled"] = Attribute{Type::Bool(), "\"bool\"", "", false, true};
  b.attributes["tags"] = Attribute{Type::Set(Type::String()), "[\"set\",\"string\"]", "", false, true};
  b.attributes["labels"] = Attribute{Type::Map(Type::String()), "[\"map\",\"string\"]", "", false, true};
  b.attributes["server"] = Attribute{Type::String(), "\"string\"", "", false, true, true};
  NestedBlock nb;
  nb.nesting = NestedBlock::Nesting::List;
  nb.block = std::make_shared<Block>(inner);
  b.blocks["rule"] = nb;
  return b;
}

// Gives values in looser forms than the schema asks for and leaves several names out, so that one
// call covers conversion, null filling and nested blocks.
TEST(BuildConfig, FillsWhatTerraformWouldAndConvertsToSchemaTypes) {
  Built c =
      BuildConfig(thingBlock(), {{"name", Value::String("a")},
                                 {"count", Value::String("12345678901234567890")},
                                 {"enabled", Value::String("true")},
                                 {"tags", Value::StringList({"y", "x", "y"})},
                                 {"rule", Value::List({Value::Object({{"name", Value::String("r")}})})}});
  ASSERT_EQ(c.failure, "");
  const auto& e = c.value.entries();
  EXPECT_TRUE(e.at("id").isNull());
  EXPECT_TRUE(e.at("labels").isNull());
  // This number is above both 2^53 and the largest signed 64-bit integer, so the comparison guards
  // against a detour through a double or int64_t.
  EXPECT_EQ(e.at("count"), Value::NumberText("12345678901234567890"));
  EXPECT_EQ(e.at("enabled"), Value::Bool(true));
  // The input was a list with "y" twice, in another order; as a set it must equal the two distinct
  // elements.
  EXPECT_EQ(e.at("tags"), Value::StringSet({"x", "y"}));
  ASSERT_EQ(e.at("rule").kind(), Value::Kind::List);
  const auto& rule = e.at("rule").elements().at(0).entries();
  EXPECT_EQ(rule.at("name"), Value::String("r"));
  EXPECT_TRUE(rule.at("port").isNull());  // completed with null

  // An absent list block is an empty list, never null.
  Built bare = BuildConfig(thingBlock(), {{"name", Value::String("a")}});
  ASSERT_EQ(bare.failure, "");
  EXPECT_EQ(bare.value.entries().at("rule"), Value::List({}));
}

// Each case holds one fault and the text its message must contain. The required "name" is missing
// from all of them, which the builder does not object to, so the failure comes from the listed
// entry alone. "inf" matters because strtod accepts it: only the character check in isNumberText
// refuses it.
TEST(BuildConfig, RefusesWhatTheSchemaCannotHold) {
  struct Case {
    const char* what;
    std::map<std::string, Value> attrs;
    const char* mentions;
  } cases[] = {
      {"unknown name", {{"nmae", Value::String("a")}}, "nmae"},
      {"text for a number", {{"count", Value::String("12abc")}}, "count"},
      {"infinity for a number", {{"count", Value::String("inf")}}, "count"},
      {"text for a bool", {{"enabled", Value::String("yes")}}, "enabled"},
      {"scalar for a set", {{"tags", Value::String("x")}}, "tags"},
      {"unknown block field",
       {{"rule", Value::List({Value::Object({{"nope", Value::String("r")}})})}},
       "rule.0.nope"},
  };
  for (const auto& c : cases) {
    Built b = BuildConfig(thingBlock(), c.attrs);
    // Also catches input that was wrongly accepted: the failure is then empty and cannot contain
    // the expected text.
    EXPECT_NE(b.failure.find(c.mentions), std::string::npos) << c.what << ": " << b.failure;
  }
}

// One prior state and one configuration that sets only "name" cover the three outcomes: a computed
// attribute keeps its prior value, a configured one takes the new value, and an optional one left
// out becomes null.
TEST(ProposedNew, KeepsPriorComputedValuesAndTakesTheConfigElsewhere) {
  Block b = thingBlock();
  // BuildConfig serves to build the prior state too. It ignores the computed flag, so "id" and
  // "server" can be set as if a provider had returned them.
  Value prior = BuildConfig(b, {{"id", Value::String("17")},
                                {"name", Value::String("old")},
                                {"server", Value::String("from-server")},
                                {"count", Value::Number(int64_t(3))}})
                    .value;
  Value config = BuildConfig(b, {{"name", Value::String("new")}}).value;
  Value p = ProposedNew(b, prior, config);
  EXPECT_EQ(p.entries().at("id"), Value::String("17"));               // computed, config null
  EXPECT_EQ(p.entries().at("server"), Value::String("from-server"));  // optional+computed, config null
  EXPECT_EQ(p.entries().at("name"), Value::String("new"));
  EXPECT_TRUE(p.entries().at("count").isNull());  // optional only: the config's null wins

  // On create there is no prior: computed attributes stay null.
  Value fresh = ProposedNew(b, Value::Null(), config);
  EXPECT_TRUE(fresh.entries().at("id").isNull());
  // Unknown configuration values travel as they are.
  Value withUnknown = BuildConfig(b, {{"name", Value::Unknown()}}).value;
  // The unknown must survive both steps: conversion to the schema's string type, then the merge
  // with a prior that holds "old".
  EXPECT_TRUE(ProposedNew(b, prior, withUnknown).entries().at("name").isUnknown());
}

}  // namespace
}  // namespace tfclient
