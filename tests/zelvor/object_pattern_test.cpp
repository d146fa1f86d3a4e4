// The object pattern without a server: how payloads are written to the log,
// and how reply shapes, documented and not, come back into state.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text_limits.h"
#include "tfplugin/resource_state.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace {

using nlohmann::json;
using tfplugin::ResourceState;
using tfplugin::SchemaMap;
using tfplugin::Value;
using zelvor::object::ObjectKind;

// The planned value of a configuration: the given attributes, defaults for
// the others, null elsewhere; list blocks filled the same way item by item.
Value planned(const SchemaMap& schema, const std::map<std::string, Value>& attrs) {
  // The walk follows the schema and not attrs, so the result has an entry for each schema
  // attribute, while a name in attrs that the schema does not know leaves no trace. Spell names in
  // test configurations as the schema does.
  std::map<std::string, Value> out;
  for (const auto& [name, s] : schema) {
    auto it = attrs.find(name);
    if (it != attrs.end()) {
      // Items of a list block go through planned again with the block's own schema. An interface
      // given as just a name comes out with its other attributes at their defaults or null.
      if (s.kind == tfplugin::AttrKind::List && s.elemBlock) {
        std::vector<Value> items;
        for (const auto& item : it->second.elements())
          items.push_back(planned(s.elemBlock->attributes, item.entries()));
        out[name] = Value::List(items);
      } else {
        out[name] = it->second;
      }
    } else if (s.defaultValue) {
      out[name] = *s.defaultValue;
    } else if (s.kind == tfplugin::AttrKind::List && s.elemBlock) {
      // An unconfigured block list is planned as an empty list and not as null. The update test
      // relies on this for its next state, where the interfaces are gone.
      out[name] = Value::List({});
    } else {
      out[name] = Value::Null();
    }
  }
  return Value::Object(out);
}

// The state after storing `reply` into an instance planned from `config`.
Value readBack(const ObjectKind& kind, const std::map<std::string, Value>& config, const json& reply,
               tfplugin::Diagnostics* result = nullptr) {
  // The prior state is null, as for a new object, and the plan supplies the starting values.
  // storeReply then overwrites what it accepts from the reply, so a value that comes out unchanged
  // was either skipped or equal to the plan. Where a test wants to see a value read, the reply
  // should differ from the plan.
  Value p = planned(kind.schema, config);
  ResourceState state(&kind.schema, Value::Null(), p);
  auto r = zelvor::object::storeReply(kind, reply, state, nullptr);
  if (result) *result = r;
  return state.newState();
}

// A missing entry and a null one look the same to the caller. Tests that need to tell null from an
// empty map or list check isNull on the result.
Value attr(const Value& state, const std::string& name) {
  auto it = state.entries().find(name);
  return it == state.entries().end() ? Value::Null() : it->second;
}

TEST(LogForm, RendersPayloadsAsTheLogShowsThem) {
  struct Case {
    json value;
    std::string text;
  };
  // Maps print as map[key:value ...] and arrays as [a b], with single spaces between entries.
  // Strings are not quoted, so "two words" looks the same as two neighbouring entries and the form
  // cannot be parsed back. 1e20 is beyond 64-bit integers, so its 21 digits have to come from the
  // double.
  const Case cases[] = {
      {json{{"name", "net1"},
            {"color", "black"},
            {"broadcast", "allow"},
            {"ignore-warnings", false},
            {"ignore-errors", false}},
       "map[broadcast:allow color:black ignore-errors:false ignore-warnings:false name:net1]"},
      // Keys in byte order (upper case first), nested objects and arrays.
      {json{{"groups", {{"remove", {"a", "b"}}}}, {"Z", 1}, {"mask-length4", 24}},
       "map[Z:1 groups:map[remove:[a b]] mask-length4:24]"},
      {json{{"nat-settings", {{"auto-rule", "true"}}}}, "map[nat-settings:map[auto-rule:true]]"},
      {json::object(), "map[]"},
      {json::array(), "[]"},
      {json("two words"), "two words"},
      // Reply numbers are doubles: plain decimal, never an exponent.
      {json(24.0), "24"},
      {json(1.5), "1.5"},
      {json(1e20), "100000000000000000000"},
      {json(-7), "-7"},
      {json{{"k", nullptr}}, "map[k:null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelvor::object::logForm(c.value), c.text) << c.value.dump();
  }
}

TEST(ReadBack, NatSettingsRules) {
  const auto& kind = zelvor::networkKind();
  const Value configured = Value::StringMap({{"auto_rule", "false"}});
  struct Case {
    const char* what;
    bool natConfigured;
    json reply;  // the reply's "nat-settings"; null: the key is absent
    Value expected;
  };
  // A reply holding just auto-rule false counts as the default form: it is stored as an empty map
  // when nothing was configured, but keeps auto_rule "false" when the configuration has the map.
  // Booleans are stored as the strings "true" and "false". What happens to an odd shape depends on
  // where it sits: an odd entry is dropped, while a nat-settings that is no object leaves the
  // planned map.
  const Case cases[] = {
      {"all-default, not configured", false, {{"auto-rule", false}}, Value::StringMap({})},
      {"all-default, configured", true, {{"auto-rule", false}}, Value::StringMap({{"auto_rule", "false"}})},
      {"empty addresses dropped, empty method kept",
       false,
       {{"auto-rule", true}, {"ipv4-address", ""}, {"method", ""}},
       Value::StringMap({{"auto_rule", "true"}, {"method", ""}})},
      {"every key",
       false,
       {{"auto-rule", true},
        {"ipv4-address", "1.1.1.1"},
        {"ipv6-address", "::1"},
        {"hide-behind", "gateway"},
        {"install-on", "gw1"},
        {"method", "hide"},
        {"other", "x"}},
       Value::StringMap({{"auto_rule", "true"},
                         {"ipv4_address", "1.1.1.1"},
                         {"ipv6_address", "::1"},
                         {"hide_behind", "gateway"},
                         {"install_on", "gw1"},
                         {"method", "hide"}})},
      {"null entries count as absent",
       false,
       {{"auto-rule", true}, {"method", nullptr}},
       Value::StringMap({{"auto_rule", "true"}})},
      {"no nat-settings in the reply", true, nullptr, Value::Null()},
      // Shapes the server does not document: the odd value is skipped.
      {"auto-rule as text",
       false,
       {{"auto-rule", "true"}, {"method", "static"}},
       Value::StringMap({{"method", "static"}})},
      {"not an object", true, json::array({1}), configured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, Value> config{{"name", Value::String("n")}};
    if (c.natConfigured) config["nat_settings"] = configured;
    json reply{{"name", "n"}};
    if (!c.reply.is_null()) reply["nat-settings"] = c.reply;
    tfplugin::Diagnostics r;
    Value state = readBack(kind, config, reply, &r);
    EXPECT_FALSE(r.hasError());
    Value got = attr(state, "nat_settings");
    // Null and an empty map both pass here. What counts is that the configured auto_rule is gone
    // although the reply said nothing about nat-settings.
    if (c.expected.isNull()) {
      EXPECT_TRUE(got.isNull() || got.entries().empty()) << "kept entries";
    } else {
      EXPECT_EQ(got.asStringMap(), c.expected.asStringMap());
    }
  }
}

TEST(ReadBack, PlainAttributesAndReferenceSets) {
  const auto& kind = zelvor::networkKind();
  // Color and broadcast are left to their schema defaults. The values given here differ from the
  // reply's, so the checks below show which side won.
  const std::map<std::string, Value> config{
      {"name", Value::String("n")},
      {"subnet4", Value::String("10.0.0.0")},
      {"mask_length4", Value::Number(int64_t{24})},
      {"comments", Value::String("planned")},
      {"groups", Value::StringSet({"g1"})},
      {"tags", Value::StringSet({"t1"})},
  };
  // Present values are stored, empty strings included; numbers come as
  // doubles; absent, null and odd-kinded values leave the planned value.
  json reply = {
      {"name", "renamed"},
      {"subnet4", nullptr},
      {"mask-length4", 16.0},
      {"comments", ""},
      {"color", 7},
      {"broadcast", "disallow"},
      {"groups",
       json::array({{{"name", "g2"}, {"uid", "u2"}}, "stray", {{"uid", "no-name"}}, {{"name", "g1"}}})},
      {"ignore-errors", true}};
  Value state = readBack(kind, config, reply);
  EXPECT_EQ(attr(state, "name").asString(), "renamed");
  EXPECT_EQ(attr(state, "subnet4").asString(), "10.0.0.0");
  EXPECT_EQ(attr(state, "mask_length4").asInt(), 16);
  EXPECT_EQ(attr(state, "comments").asString(), "");
  // The reply's color is the number 7 and not text, so the default planned for the network stays.
  EXPECT_EQ(attr(state, "color").asString(), "black");
  EXPECT_EQ(attr(state, "broadcast").asString(), "disallow");
  // Of the four elements, the bare string and the object without a name drop out. g2 and g1 are
  // left and come out sorted, not in the reply's order.
  EXPECT_EQ(attr(state, "groups").asStringList(), (std::vector<std::string>{"g1", "g2"}));
  // A set the reply lacks becomes empty; request flags are never read.
  EXPECT_TRUE(attr(state, "tags").asStringList().empty());
  EXPECT_FALSE(attr(state, "ignore_errors").asBool());

  // A reference set of another kind than an array is skipped.
  Value odd = readBack(kind, config, {{"groups", "g9"}, {"tags", {{"name", "t"}}}});
  // An array and a missing key both replace the planned set, but a string or a single object in
  // its place does not: g1 and t1 survive.
  EXPECT_EQ(attr(odd, "groups").asStringList(), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(attr(odd, "tags").asStringList(), (std::vector<std::string>{"t1"}));
}

TEST(ReadBack, AggressiveAgingRules) {
  const auto& kind = zelvor::serviceTcpKind();
  // Just one of the four keys is configured, so the cases can show the filter: entries the
  // configuration does not name are left out.
  const Value configured = Value::StringMap({{"timeout", "300"}});
  struct Case {
    const char* what;
    bool agingConfigured;
    json reply;  // the reply's "aggressive-aging"; null: the key is absent
    Value expected;
  };
  // With nothing configured, the values 0, true, 600 and true together count as the default form
  // and are stored as an empty map. The match has to be complete: enable true and timeout 600
  // alone are kept as entries. With timeout configured, the same full reply gives timeout "600",
  // the server's value under the configured key. A reply of enable false alone then gives an empty
  // map, since it has no timeout.
  const Case cases[] = {
      {"all-default, not configured",
       false,
       {{"default-timeout", 0}, {"enable", true}, {"timeout", 600}, {"use-default-timeout", true}},
       Value::StringMap({})},
      // A configured map keeps the entries the configuration holds, with
      // the server's values; the rest are the server's defaults.
      {"all-default, configured",
       true,
       {{"default-timeout", 0}, {"enable", true}, {"timeout", 600}, {"use-default-timeout", true}},
       Value::StringMap({{"timeout", "600"}})},
      {"configured, the entry missing from the reply", true, {{"enable", false}}, Value::StringMap({})},
      {"numbers as doubles",
       false,
       {{"default-timeout", 0.0}, {"enable", true}, {"timeout", 120.0}, {"use-default-timeout", false}},
       Value::StringMap({{"default_timeout", "0"},
                         {"enable", "true"},
                         {"timeout", "120"},
                         {"use_default_timeout", "false"}})},
      {"part of the form is no all-default form",
       false,
       {{"enable", true}, {"timeout", 600}},
       Value::StringMap({{"enable", "true"}, {"timeout", "600"}})},
      // Shapes the server does not document: text is kept as it is, other
      // kinds and other keys are skipped.
      {"text, null, an object and an unknown key",
       false,
       {{"timeout", "300"}, {"enable", nullptr}, {"default-timeout", json::object()}, {"other", 1}},
       Value::StringMap({{"timeout", "300"}})},
      {"not an object", true, "fast", configured},
      {"no aggressive-aging in the reply", true, nullptr, Value::Null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, Value> config{{"name", Value::String("s")}};
    if (c.agingConfigured) config["aggressive_aging"] = configured;
    json reply{{"name", "s"}, {"color", "red"}};
    if (!c.reply.is_null()) reply["aggressive-aging"] = c.reply;
    tfplugin::Diagnostics r;
    Value state = readBack(kind, config, reply, &r);
    EXPECT_FALSE(r.hasError());
    Value got = attr(state, "aggressive_aging");
    if (c.expected.isNull()) {
      // Stricter than the nat_settings test: without the key the attribute has to be null, and an
      // empty map does not pass.
      EXPECT_TRUE(got.isNull()) << "kept entries";
    } else {
      EXPECT_EQ(got.asStringMap(), c.expected.asStringMap());
    }
    // The colour is never read back.
    EXPECT_EQ(attr(state, "color").asString(), "black");
  }
}

TEST(ReadBack, InstallationTargetsRules) {
  const auto& kind = zelvor::packageKind();
  using Names = std::vector<std::string>;
  const json gateways = json::array({{{"name", "gw1"}, {"uid", "u1"}}, {{"name", "gw2"}, {"uid", "u2"}}});
  struct Case {
    const char* what;
    Value configured;               // installation_targets; null: not configured
    json reply;                     // the reply's "installation-targets"; null: absent
    std::optional<Names> expected;  // nothing: stored null
  };
  // What the string "all" becomes depends on the configuration: with none the set is stored empty,
  // with one it becomes {"all"}, even where the configuration names gw9. An array is stored by the
  // names of its elements. The exception is an unconfigured one that starts with an object named
  // all: it is stored empty, and gw1 behind it is dropped as well.
  const Case cases[] = {
      {"all, not configured", Value::Null(), "all", Names{}},
      {"all, configured as all", Value::StringSet({"all"}), "all", Names{"all"}},
      {"all, configured with a gateway", Value::StringSet({"gw9"}), "all", Names{"all"}},
      {"two gateway objects", Value::Null(), gateways, Names{"gw1", "gw2"}},
      {"an empty array", Value::StringSet({"gw1"}), json::array(), Names{}},
      {"an all object first, not configured", Value::Null(),
       json::array({{{"name", "all"}}, {{"name", "gw1"}}}), Names{}},
      {"absent", Value::StringSet({"gw1"}), nullptr, std::nullopt},
      // Shapes the server does not document: another string is skipped
      // (the planned value stays); elements without a name are left out.
      {"another string", Value::StringSet({"gw1"}), "gw1", Names{"gw1"}},
      {"stray elements", Value::Null(), json::array({"gw1", {{"uid", "u"}}, {{"name", "gw2"}}}),
       Names{"gw2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, Value> config{{"name", Value::String("p")}};
    if (!c.configured.isNull()) config["installation_targets"] = c.configured;
    json reply{{"name", "p"}};
    if (!c.reply.is_null()) reply["installation-targets"] = c.reply;
    Value got = attr(readBack(kind, config, reply), "installation_targets");
    if (!c.expected) {
      EXPECT_TRUE(got.isNull());
    } else {
      EXPECT_EQ(got.asStringList(), *c.expected);
    }
  }
}

TEST(ReadBack, HostNestedBlocks) {
  const auto& kind = zelvor::hostKind();
  // ignore_errors is true here so that the false expected later has to come from storing the reply
  // and not from the plan.
  const std::map<std::string, Value> config{
      {"name", Value::String("h")},
      {"interfaces",
       Value::List({Value::Object({{"name", Value::String("if0")}, {"ignore_errors", Value::Bool(true)}})})},
  };
  // The second element of interfaces is a string and has to vanish, which the size check of one
  // item shows. web-server is null, so no web_server_config block may appear.
  json reply = {
      {"name", "h"},
      {"interfaces", json::array({{{"name", "if0"},
                                   {"subnet4", "10.1.0.0"},
                                   {"mask-length4", 24.0},
                                   {"color", "red"},
                                   {"comments", nullptr}},
                                  "not an object"})},
      {"host-servers", {{"dns-server", true}, {"mail-server", false}, {"web-server", nullptr}}},
  };
  tfplugin::Diagnostics r;
  Value state = readBack(kind, config, reply, &r);
  ASSERT_FALSE(r.hasError()) << r.firstError()->text;

  const auto& items = attr(state, "interfaces").elements();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(attr(items[0], "subnet4").asString(), "10.1.0.0");
  EXPECT_EQ(attr(items[0], "mask_length4").asInt(), 24);
  EXPECT_EQ(attr(items[0], "color").asString(), "red");
  // Interface flags are request flags: false whatever was configured.
  EXPECT_FALSE(attr(items[0], "ignore_errors").asBool());
  EXPECT_FALSE(attr(items[0], "ignore_warnings").asBool());

  const auto& servers = attr(state, "host_servers").elements();
  // The reply has one host-servers object, but the schema models it as a list block, so it is read
  // back as a list with a single item.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(attr(servers[0], "dns_server").asBool());
  EXPECT_FALSE(attr(servers[0], "mail_server").asBool());
  EXPECT_TRUE(attr(servers[0], "web_server_config").elements().empty());

  // Without the keys, the blocks and the map become empty.
  Value bare = readBack(kind, config, {{"name", "h"}});
  // The configuration has one interface, so an empty list here shows that a missing key clears the
  // planned items and does not keep them.
  EXPECT_TRUE(attr(bare, "interfaces").elements().empty());
  EXPECT_TRUE(attr(bare, "host_servers").elements().empty());
  EXPECT_TRUE(attr(bare, "nat_settings").entries().empty());

  // An empty interfaces array empties the list.
  Value none = readBack(kind, config, {{"interfaces", json::array()}});
  EXPECT_TRUE(attr(none, "interfaces").elements().empty());
}

TEST(UpdatePayload, EmptiedInterfacesAreRemovedByTheirPriorNames) {
  const auto& kind = zelvor::hostKind();
  // The prior state as read back: one named interface, one without a name.
  Value prior = planned(
      kind.schema, {{"name", Value::String("h")},
                    {"interfaces", Value::List({Value::Object({{"name", Value::String("if0")}}),
                                                Value::Object({{"subnet4", Value::String("10.0.0.0")}})})}});
  Value next = planned(kind.schema, {{"name", Value::String("h")}});
  ResourceState state(&kind.schema, prior, next);
  json payload = zelvor::object::updatePayload(kind, state);
  // The whole payload is compared, so nothing else may be in it. The name goes along although it
  // is unchanged, the two request flags go along as false, and other unchanged attributes are left
  // out. The unnamed interface is sent as an empty string, so the remove list has one entry per
  // prior interface.
  EXPECT_EQ(payload, json({{"name", "h"},
                           {"interfaces", {{"remove", {"if0", ""}}}},
                           {"ignore-errors", false},
                           {"ignore-warnings", false}}));
}

TEST(ReadBack, AccessRuleRepliesOfOtherShapes) {
  const auto& kind = zelvor::accessRuleKind();
  // vpn is not configured, so the "Any" expected after an unusable vpn reply is the schema's
  // default.
  const std::map<std::string, Value> config{
      {"name", Value::String("r")},
      {"action", Value::String("Accept")},
      {"source", Value::StringSet({"s"})},
      {"destination", Value::StringSet({"d"})},
      {"content", Value::StringSet({"PDF File"})},
      {"track", Value::StringMap({{"type", "Log"}, {"per_session", "false"}})},
  };
  struct Case {
    const char* what;
    json reply;
    std::map<std::string, Value> expect;  // null: the attribute is null
  };
  // In the first case user-check is an object, so its block is created, but none of the three
  // values in it has a usable kind and its entries stay null. In the second, per-session true is
  // stored as "true", while accounting and alert are not configured and drop out. Missing keys are
  // treated differently by attribute: content and track turn null, destination keeps its planned
  // value.
  const Case cases[] = {
      {"kinds that are not the documented ones are skipped",
       {{"action", "Drop"},
        {"source", "s2"},
        {"track", "Log"},
        {"vpn", "Any"},
        {"user-check", {{"interaction", "Ask User"}, {"frequency", 3}, {"custom-frequency", "daily"}}}},
       {{"action", Value::String("Accept")},
        {"source", Value::StringSet({"s"})},
        {"track", Value::StringMap({{"type", "Log"}, {"per_session", "false"}})},
        {"vpn", Value::String("Any")},
        {"user_check", Value::List({Value::Object({})})}}},
      {"elements without a name are left out; odd flags and types too",
       {{"source", json::array({1, {{"uid", "x"}}, {{"name", "n1"}}})},
        {"track", {{"accounting", "true"}, {"per-session", true}, {"type", "Log"}, {"alert", "none"}}},
        {"vpn", json::array({"MyIntranet"})}},
       // A configured map keeps its own keys only: the odd type is gone (the
       // plan then sets it again), the alert the configuration leaves out is
       // not kept.
       {{"source", Value::StringSet({"n1"})},
        {"track", Value::StringMap({{"per_session", "true"}})},
        {"vpn", Value::String("Any")}}},
      {"an empty array empties a list; an empty vpn array leaves vpn",
       {{"destination", json::array()}, {"vpn", json::array()}},
       {{"destination", Value::StringSet({})}, {"vpn", Value::String("Any")}}},
      {"without content the list is null, without destination it stays",
       {{"name", "r"}},
       {{"content", Value::Null()}, {"destination", Value::StringSet({"d"})}, {"track", Value::Null()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tfplugin::Diagnostics r;
    Value state = readBack(kind, config, c.reply, &r);
    ASSERT_FALSE(r.hasError()) << r.firstError()->text;
    // Attributes that a case does not list are not checked, so a new rule needs its own entry in
    // expect.
    for (const auto& [name, want] : c.expect) {
      Value got = attr(state, name);
      if (want.isNull()) {
        EXPECT_TRUE(got.isNull() || got.elements().empty()) << name;
      } else if (name == "user_check") {
        // The wanted value is an object without entries, so comparing it whole would fail as soon
        // as the stored item lists its keys with null values. The check is for one item that holds
        // nothing but nulls.
        ASSERT_EQ(got.elements().size(), 1u);
        for (const auto& [f, v] : got.elements()[0].entries()) EXPECT_TRUE(v.isNull()) << f;
      } else if (want.kind() == Value::Kind::Set) {
        EXPECT_EQ(got.asStringList(), want.asStringList()) << name;
      } else {
        EXPECT_EQ(got, want) << name;
      }
    }
  }
}

TEST(ReadBack, ThreatIndicatorOverridesAndName) {
  const auto& kind = zelvor::threatIndicatorKind();
  const std::map<std::string, Value> config{
      {"name", Value::String("ti")},
      {"profile_overrides",
       Value::List({Value::Object({{"action", Value::String("Ask")}, {"profile", Value::String("P")}})})},
      {"tags", Value::StringSet({"t"})},
  };
  // The name is never read back; overrides of another kind than an array
  // are skipped, elements that are not objects left out.
  Value odd = readBack(kind, config, {{"name", "other"}, {"profile-overrides", "P"}});
  EXPECT_EQ(attr(odd, "name").asString(), "ti");
  EXPECT_EQ(attr(odd, "profile_overrides").elements().size(), 1u);
  EXPECT_TRUE(attr(odd, "tags").elements().empty());

  Value items = readBack(kind, config, {{"profile-overrides", json::array({"x", {{"profile", "Q"}}})}});
  const auto& list = attr(items, "profile_overrides").elements();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(attr(list[0], "profile").asString(), "Q");
  // Items from the reply replace the planned ones and are not merged with them: the planned action
  // "Ask" does not carry over to the item that has just a profile.
  EXPECT_TRUE(attr(list[0], "action").isNull());

  EXPECT_TRUE(attr(readBack(kind, config, {{"profile-overrides", json::array()}}), "profile_overrides")
                  .elements()
                  .empty());
  // The check is for null and not for emptiness: a missing key gives null, an empty array gives an
  // empty list, and another kind keeps the plan. The three results must stay apart.
  EXPECT_TRUE(attr(readBack(kind, config, json::object()), "profile_overrides").isNull());
}

// A number the attribute cannot hold is an error naming both, never another
// number in its place (a wrapped one, or undefined behaviour on the way).
TEST(ReadBack, NumbersBeyondTheirAttributeAreErrors) {
  struct Case {
    const ObjectKind& kind;
    std::map<std::string, Value> config;
    std::function<std::string(const std::string&)> reply;  // holding the number
    std::string number;                                    // parsed as the client parses replies
    std::string path;                                      // of the number, through lists
    std::optional<int64_t> stored;                         // nothing: the error
  };
  const std::map<std::string, Value> net{{"name", Value::String("n")}};
  const std::map<std::string, Value> host{{"name", Value::String("h")}};
  const std::map<std::string, Value> rule{{"name", Value::String("r")}};
  // The replies are built as text so that the number goes through the parser in the spelling given
  // in the table. A C++ integer literal could not hold 18446744073709551616.
  auto mask = [](const std::string& n) { return R"({"name":"n","mask-length4":)" + n + "}"; };
  auto iface = [](const std::string& n) {
    return R"({"name":"h","interfaces":[{"name":"if0","mask-length4":)" + n + "}]}";
  };
  auto every = [](const std::string& n) {
    return R"({"name":"r","user-check":{"custom-frequency":{"every":)" + n + R"(,"unit":"hours"}}})";
  };
  // custom-frequency is a single object in the reply but a list of one item in the state, as
  // user-check is, which is why the path has a 0 after both names.
  const std::string kEvery = "user_check.0.custom_frequency.0.every";
  // The limits are those of int64_t: 9223372036854775807 is stored and the next number is an
  // error. 18446744073709551615 fits an unsigned 64-bit integer and would turn into -1 if it were
  // cast to a signed one. On the negative side -9223372036854775808 still fits and -9.3e18 does
  // not. The nested cases repeat this inside list items, where the path has to carry the index.
  const Case cases[] = {
      {zelvor::networkKind(), net, mask, "24", "mask_length4", 24},
      {zelvor::networkKind(), net, mask, "24.0", "mask_length4", 24},
      {zelvor::networkKind(), net, mask, "9223372036854775807", "mask_length4", INT64_MAX},
      {zelvor::networkKind(), net, mask, "-9223372036854775808", "mask_length4", INT64_MIN},
      {zelvor::networkKind(), net, mask, "9223372036854775808", "mask_length4", std::nullopt},
      {zelvor::networkKind(), net, mask, "18446744073709551615", "mask_length4", std::nullopt},
      {zelvor::networkKind(), net, mask, "18446744073709551616", "mask_length4", std::nullopt},
      {zelvor::networkKind(), net, mask, "-9.3e18", "mask_length4", std::nullopt},
      {zelvor::networkKind(), net, mask, "1e308", "mask_length4", std::nullopt},
      {zelvor::networkKind(), net, mask, "-1e308", "mask_length4", std::nullopt},
      {zelvor::hostKind(), host, iface, "24", "interfaces.0.mask_length4", 24},
      {zelvor::hostKind(), host, iface, "1e308", "interfaces.0.mask_length4", std::nullopt},
      {zelvor::accessRuleKind(), rule, every, "5", kEvery, 5},
      {zelvor::accessRuleKind(), rule, every, "1e308", kEvery, std::nullopt},
      {zelvor::accessRuleKind(), rule, every, "18446744073709551615", kEvery, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = c.reply(c.number);
    SCOPED_TRACE(text);
    tfplugin::Diagnostics r;
    Value state = readBack(c.kind, c.config, zcommon::ParseJsonBounded(text, 256), &r);
    if (c.stored) {
      ASSERT_FALSE(r.hasError()) << r.firstError()->text;
      // The value at the path, through list items.
      Value v = state;
      // For "interfaces.0.mask_length4" the steps are interfaces, 0 and mask_length4, with from at
      // 0, 11 and 13. On the last step find returns npos, min cuts it to the length 25, and from
      // becomes 26, which ends the loop.
      size_t from = 0;
      while (from <= c.path.size()) {
        const size_t dot = std::min(c.path.find('.', from), c.path.size());
        const std::string step = c.path.substr(from, dot - from);
        // The kind of the current value decides how a step is read: in a list it is an index,
        // elsewhere an attribute name. An index past the end throws from at.
        v = v.kind() == Value::Kind::List ? v.elements().at(std::stoul(step)) : attr(v, step);
        from = dot + 1;
      }
      // Compared as text so that large values are checked digit by digit; a double would round
      // 9223372036854775807 up to 9223372036854775808.
      EXPECT_EQ(v.asString(), std::to_string(*c.stored));
      continue;
    }
    // The test stops here without an error, because the pointer from firstError is dereferenced
    // below.
    ASSERT_TRUE(r.hasError());
    const tfplugin::Diagnostic* e = r.firstError();
    // The number as the reply's JSON holds it: 1e308 shows as 1e+308.
    const std::string number = zcommon::ParseJsonBounded(c.number, 256).dump();
    EXPECT_EQ(e->text, "The server's " + c.path + " is " + number + ", which " + c.path + " cannot hold");
    EXPECT_EQ(e->attribute, c.path);
  }
}

}  // namespace
