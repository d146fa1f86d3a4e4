// Data sources end to end: one object of each kind looked up by name or uid,
// and the paged list of objects of a type.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

// What a data source read of `type` answers.
tfclient::ReadResult readData(tfclient::Client& tf, const std::string& type, const Attrs& attrs) {
  return tf.readData(type, attrs);
}

// The data source's value agrees with the resource's wherever the data
// source has it (its blocks may hold fewer fields: no request flags). The
// resource keeps null where its configuration leaves out what the server
// answers as a zero value, and of a map only the entries it configures.
::testing::AssertionResult agrees(const Value& data, const Value& resource, const std::string& path) {
  // Makes up for the difference between unset and zero: a comment left out of the configuration is
  // null in the resource, while the data source has the server's empty string. The reverse, a null
  // on the data side against a set value, does not pass here.
  if (resource.isNull() && data.isZero()) return ::testing::AssertionSuccess();
  if (data.kind() == Value::Kind::Map && resource.kind() == Value::Kind::Map) {
    // Walks the resource's entries, so keys that only the data source has are ignored. If the
    // configuration set auto_rule and method, an extra entry filled in by the server does no harm,
    // but a different method does.
    for (const auto& [k, v] : resource.entries()) {
      auto it = data.entries().find(k);
      if (it == data.entries().end() || it->second != v)
        return ::testing::AssertionFailure()
               << path << "." << k << ": data source lacks the resource's " << tfplugin::DebugString(v);
    }
    return ::testing::AssertionSuccess();
  }
  if (data.kind() == Value::Kind::Object && resource.kind() == Value::Kind::Object) {
    // Walks the data source's fields this time, since its blocks may lack some that the resource
    // has. The path grows with each level, so a failure deep inside names its place, such as
    // interfaces.0.subnet4.
    for (const auto& [k, v] : data.entries()) {
      if (auto r = agrees(v, attr(resource, k), path + "." + k); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Elements are compared pairwise only when both sides are the same kind of collection and
  // equally long. Otherwise the code falls through to the plain comparison, which fails and prints
  // both values whole.
  const bool lists =
      (data.kind() == Value::Kind::List || data.kind() == Value::Kind::Set) && data.kind() == resource.kind();
  if (lists && data.elements().size() == resource.elements().size()) {
    for (size_t i = 0; i < data.elements().size(); ++i) {
      if (auto r = agrees(data.elements()[i], resource.elements()[i], path + "." + std::to_string(i)); !r)
        return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Everything that no rule above has settled must match exactly, including its kind.
  if (data == resource) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": data source " << tfplugin::DebugString(data)
                                       << ", resource " << tfplugin::DebugString(resource);
}

class DataSourceTest : public ObjectTest {};

// Turns an attribute list into the object value that one element of a nested block list has, such
// as a host's interface.
Value block(const Attrs& a) { return Value::Object(std::map<std::string, Value>(a.begin(), a.end())); }

TEST_F(DataSourceTest, EachKindByNameAndByUid) {
  // One server serves all the cases and the objects stay on it, so the order counts: the group
  // needs ds-net and ds-host, the service group needs ds-tcp and ds-udp, and the rule refers to
  // ds-net and ds-tcp.
  struct Case {
    const char* type;
    const char* word;
    Attrs attrs;
    Attrs scope = {};   // further arguments of every lookup (a rule's layer)
    // When false, the case expects a required name and no uid argument at all, and the lookups by
    // uid and the "exactly one of" failures are skipped.
    bool byUid = true;  // false: looked up by name only
  } cases[] = {
      {"zelvor_management_network",
       "network",
       {{"name", Value::String("ds-net")},
        {"subnet4", Value::String("10.80.0.0")},
        {"mask_length4", Value::Number(int64_t{24})},
        {"comments", Value::String("looked up")},
        {"tags", Value::StringList({"ds"})}}},
      {"zelvor_management_host",
       "host",
       {{"name", Value::String("ds-host")},
        {"ipv4_address", Value::String("10.80.1.1")},
        {"interfaces", Value::List({block({{"name", Value::String("if0")},
                                           {"subnet4", Value::String("10.80.2.0")},
                                           {"mask_length4", Value::Number(int64_t{24})}})})},
        {"host_servers",
         Value::List({block({{"web_server", Value::Bool(true)},
                             {"web_server_config",
                              Value::List({block({{"protected_by", Value::String("mgmt-gw")}})})}})})}}},
      {"zelvor_management_address_range",
       "address-range",
       {{"name", Value::String("ds-range")},
        {"ipv4_address_first", Value::String("10.80.3.1")},
        {"ipv4_address_last", Value::String("10.80.3.9")},
        {"nat_settings", Value::StringMap({{"auto_rule", "true"}, {"method", "static"}})}}},
      {"zelvor_management_group",
       "group",
       {{"name", Value::String("ds-group")}, {"members", Value::StringList({"ds-net", "ds-host"})}}},
      {"zelvor_management_service_tcp",
       "service-tcp",
       {{"name", Value::String("ds-tcp")},
        {"port", Value::String("8080")},
        {"aggressive_aging", Value::StringMap({{"enable", "true"}, {"timeout", "60"}})}}},
      {"zelvor_management_service_udp",
       "service-udp",
       {{"name", Value::String("ds-udp")},
        {"port", Value::String("5353")},
        {"session_timeout", Value::Number(int64_t{90})}}},
      {"zelvor_management_service_group",
       "service-group",
       {{"name", Value::String("ds-services")},
        {"color", Value::String("red")},
        {"members", Value::StringList({"ds-tcp", "ds-udp"})}}},
      {"zelvor_management_package",
       "package",
       {{"name", Value::String("ds-package")}, {"installation_targets", Value::StringList({"gw1"})}}},
      {"zelvor_management_access_rule",
       "access-rule",
       {{"name", Value::String("ds-rule")},
        {"layer", Value::String("Network")},
        {"position", Value::StringMap({{"top", "top"}})},
        {"source", Value::StringList({"ds-net"})},
        {"service", Value::StringList({"ds-tcp"})},
        {"install_on", Value::StringList({"gw1"})},
        {"action", Value::String("Accept")},
        {"track", Value::StringMap({{"type", "Log"}})}},
       {{"layer", Value::String("Network")}}},
      {"zelvor_management_threat_indicator",
       "threat-indicator",
       {{"name", Value::String("ds-indicator")},
        {"observables", Value::List({block({{"name", Value::String("bad-host")},
                                            {"ip_address", Value::String("198.51.100.7")}})})},
        {"comments", Value::String("seen on the edge")}},
       {},
       false},
  };
  auto schema = tf().getSchema();
  ASSERT_TRUE(schema.ok()) << schema;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Arguments: name, uid and the scope; everything else is filled in, and
    // what is only ever sent (the ignore flags, also an interface's, a rule's
    // position) is no part of it.
    const auto& attrs = schema.dataSources.at(c.type).block.attributes;
    for (const auto& [name, a] : attrs) {
      // For the access rule this makes the layer required and leaves name and uid optional. For
      // the threat indicator the name itself is required, as there is no uid to use in its place.
      const bool required = c.scope.count(name) || (name == "name" && !c.byUid);
      const bool optional = !required && (name == "name" || name == "uid");
      EXPECT_EQ(a.required, required) << name;
      EXPECT_EQ(a.optional, optional) << name;
      // The name and uid are optional and computed at once: whichever is not given is filled in by
      // the read.
      EXPECT_EQ(a.computed, !required) << name;
      // The type text spells out the field names of nested objects, so this one check also finds a
      // flag inside a list of blocks.
      EXPECT_THAT(a.typeJson, ::testing::Not(HasSubstr("ignore"))) << name;
    }
    EXPECT_EQ(attrs.count("uid"), c.byUid ? 1u : 0u);
    EXPECT_FALSE(attrs.count("ignore_warnings") || attrs.count("position"));
    // Nested data such as interfaces must be plain attributes with an object type, so that it can
    // be computed like the rest.
    EXPECT_TRUE(schema.dataSources.at(c.type).block.blocks.empty());

    Value resource = create(c.type, c.attrs);
    const std::string uid = idOf(resource);
    const std::string name = c.attrs.at("name").asString();
    auto lookup = [&](Attrs args) {
      // The scope goes into every lookup, the failing ones included, so that each fails for the
      // reason under test and not for a missing layer.
      for (const auto& [k, v] : c.scope) args[k] = v;
      return readData(tf(), c.type, args);
    };
    auto sentLookup = [&](json body) {
      // Builds the request body expected for a lookup. The scope's attribute name is used as the
      // payload key unchanged, which holds for "layer", the one scope in the table.
      for (const auto& [k, v] : c.scope) body[k] = v.asString();
      return body;
    };
    std::string scopeText;
    // For the rule this gives the words in layer "Network", which the not-found messages put
    // before "exists". For the other kinds it stays empty.
    for (const auto& [k, v] : c.scope) scopeText += " in " + k + " \"" + v.asString() + "\"";

    auto byName = lookup({{"name", Value::String(name)}});
    ASSERT_TRUE(byName.ok()) << byName;
    // The whole body is compared, so a lookup that also sent an empty uid would fail here.
    EXPECT_EQ(lastBody(std::string("show-") + c.word), sentLookup({{"name", name}}));
    EXPECT_EQ(idOf(byName.newState), uid);
    if (c.byUid) {
      EXPECT_EQ(attr(byName.newState, "uid").asString(), uid);
    }
    for (const auto& [k, v] : byName.newState.entries()) {
      // The uid was already compared with the resource's id above, so it is left out of the
      // comparison with the resource's attributes.
      if (k != "uid") {
        EXPECT_TRUE(agrees(v, attr(resource, k), k));
      }
    }

    struct Failure {
      Attrs args;
      std::string error;
    };
    // The full texts are expected. For the rule the first one reads: no access-rule with name
    // "no-such" in layer "Network" exists.
    std::vector<Failure> failures = {
        {{{"name", Value::String("no-such")}},
         std::string("no ") + c.word + " with name \"no-such\"" + scopeText + " exists"},
    };
    if (c.byUid) {
      auto byUid = lookup({{"uid", Value::String(uid)}});
      ASSERT_TRUE(byUid.ok()) << byUid;
      EXPECT_EQ(lastBody(std::string("show-") + c.word), sentLookup({{"uid", uid}}));
      // Both lookups must give the same state in full, so it cannot depend on which argument was
      // used to find the object.
      EXPECT_EQ(byUid.newState, byName.newState);
      // Has the form of a uid but belongs to none of the objects, so the request is well formed
      // and what fails is the lookup.
      failures.push_back({{{"uid", Value::String("00000000-0000-4000-8000-00000000ffff")}},
                          std::string("no ") + c.word + " with uid \"00000000-0000-4000-8000-00000000ffff\"" +
                              scopeText + " exists"});
      failures.push_back({{{"name", Value::String(name)}, {"uid", Value::String(uid)}},
                          "exactly one of \"name\" or \"uid\" must be set; both are"});
      failures.push_back({{}, "exactly one of \"name\" or \"uid\" must be set; none is"});
    }
    for (const auto& f : failures) {
      auto r = lookup(f.args);
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(errorText(r), f.error);
    }
  }
}

// The server's list of a type over every page, with and without a search text.
TEST_F(DataSourceTest, ObjectsOfATypeOverEveryPage) {
  std::string status;
  for (int i = 0; i < 120; ++i) {
    char name[16];
    // Padding to three digits makes the order of the names the same as the order of creation,
    // which the check over all pages relies on. The buffer needs 9 bytes, with the terminator.
    std::snprintf(name, sizeof name, "bulk-%03d", i);
    sim().call("add-network",
               {{"name", name}, {"subnet4", "10.90." + std::to_string(i) + ".0"}, {"mask-length4", 24}},
               &status);
    ASSERT_EQ(status, "200 OK");
  }
  // The networks were added outside the plug-in's session, which sees them only once they are
  // published.
  sim().call("publish", json::object(), &status);
  ASSERT_EQ(status, "200 OK");
  sim().clearRequests();

  struct Case {
    std::string type, filter;
    std::vector<std::string> names;  // empty: check the count only
    size_t count;
    // The number of requests at 50 objects a page: 120 objects take three, of 50, 50 and 20. An
    // empty result still takes one, since the server has to be asked.
    size_t pages;
  } cases[] = {
      {"network", "", {}, 120, 3},
      {"network",
       "BULK-11",
       {"bulk-110", "bulk-111", "bulk-112", "bulk-113", "bulk-114", "bulk-115", "bulk-116", "bulk-117",
        "bulk-118", "bulk-119"},
       10,
       1},
      {"simple-gateway", "gw1", {"gw1"}, 1, 1},
      {"network", "no object has this", {}, 0, 1},
      {"host", "", {}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " / " + c.filter);
    sim().clearRequests();
    Attrs args{{"type", Value::String(c.type)}};
    // An unset filter is tested by leaving the argument out, and the expected request body below
    // leaves its key out as well.
    if (!c.filter.empty()) args["filter"] = Value::String(c.filter);
    auto r = readData(tf(), "zelvor_management_objects", args);
    ASSERT_TRUE(r.ok()) << r;
    const Value objects = attr(r.newState, "objects");
    ASSERT_EQ(objects.kind(), Value::Kind::List);
    ASSERT_EQ(objects.elements().size(), c.count);
    std::vector<std::string> names;
    // A set, so its size shows whether an object came twice. Pages that overlapped could still add
    // up to the right number of names while others were missing.
    std::set<std::string> uids;
    for (const auto& o : objects.elements()) {
      names.push_back(attr(o, "name").asString());
      uids.insert(attr(o, "uid").asString());
      EXPECT_EQ(attr(o, "type").asString(), c.type);
    }
    EXPECT_EQ(uids.size(), c.count);
    if (!c.names.empty()) {
      // The filter in capitals finds the lower-case names, so the search ignores case. It matches
      // bulk-110 to bulk-119 but not bulk-011, where a 0 follows the hyphen.
      EXPECT_EQ(names, c.names);
    }
    // Just the unfiltered network case has this count. Checking each name against its index shows
    // that the pages were joined in order, including across the borders at 50 and 100.
    if (c.count == 120) {
      for (size_t i = 0; i < names.size(); ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "bulk-%03zu", i);
        EXPECT_EQ(names[i], want);
      }
    }
    auto pages = sent("show-objects");
    // The exact number also rules out a further request after the last page, which would return
    // nothing.
    ASSERT_EQ(pages.size(), c.pages);
    for (size_t i = 0; i < pages.size(); ++i) {
      // The offsets run 0, 50, 100. The filter must be repeated on each page, or the later pages
      // would belong to another list.
      json expected = {{"type", c.type}, {"limit", 50}, {"offset", 50 * i}, {"details-level", "standard"}};
      if (!c.filter.empty()) expected["filter"] = c.filter;
      EXPECT_EQ(pages[i]["body"], expected);
    }

    // The same arguments, the same id; other arguments, another.
    auto again = readData(tf(), "zelvor_management_objects", args);
    ASSERT_TRUE(again.ok()) << again;
    EXPECT_EQ(idOf(again.newState), idOf(r.newState));
    EXPECT_FALSE(idOf(r.newState).empty());
  }
  auto a = readData(tf(), "zelvor_management_objects", {{"type", Value::String("network")}});
  auto b = readData(tf(), "zelvor_management_objects",
                    {{"type", Value::String("network")}, {"filter", Value::String("bulk")}});
  ASSERT_TRUE(a.ok() && b.ok()) << a << b;
  // The id is built from the arguments alone: the type, followed by a slash and the filter when
  // there is one. It stays the same between reads even if the objects change.
  EXPECT_EQ(idOf(a.newState), "network");
  EXPECT_EQ(idOf(b.newState), "network/bulk");
}

// A list the server refused or never answered is an error, never an empty
// list: on the first page and on a later one.
TEST_F(DataSourceTest, ObjectsFailWhenAPageFails) {
  std::string status;
  // Sixty objects make two pages of 50 and 10, so a fault after one good page hits a request that
  // is really sent.
  for (int i = 0; i < 60; ++i) {
    sim().call("add-network",
               {{"name", "page-" + std::to_string(i)},
                {"subnet4", "10.91." + std::to_string(i) + ".0"},
                {"mask-length4", 24}},
               &status);
    ASSERT_EQ(status, "200 OK");
  }
  sim().call("publish", json::object(), &status);
  ASSERT_EQ(status, "200 OK");
  struct Case {
    const char* fault;
    // With 1, fifty objects have already arrived when the fault strikes. They must not be passed
    // off as the complete list.
    int pagesFirst;  // good pages before the fault
  } cases[] = {{"status-500", 0}, {"drop-before-reply", 0}, {"status-500", 1}, {"drop-before-reply", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " after " + std::to_string(c.pagesFirst) + " page(s)");
    // A delay holds the good pages; the fault takes the next request.
    if (c.pagesFirst > 0)
      sim().admin("fault",
                  {{"kind", "delay"}, {"ms", 1}, {"count", c.pagesFirst}, {"command", "show-objects"}});
    // Queued after the delay. In the cases without a good page it is the only fault and takes the
    // first request.
    sim().admin("fault", {{"kind", c.fault}, {"command", "show-objects"}});
    auto r = readData(tf(), "zelvor_management_objects", {{"type", Value::String("network")}});
    // If the read wrongly succeeds, the message prints the objects it returned, which tells a
    // partial list from an empty one.
    EXPECT_FALSE(r.ok()) << "objects: " << tfplugin::DebugString(attr(r.newState, "objects"));
    EXPECT_FALSE(errorText(r).empty());
  }
}

// A data block that names a resource of the same apply: its argument is
// unknown at plan time, which validation accepts; the read that follows the
// create finds the new (still unpublished) object in the plug-in's session.
TEST_F(DataSourceTest, ReadsAfterACreateOfTheSameApply) {
  constexpr const char* kType = "zelvor_management_network";
  auto schema = tf().getSchema();
  ASSERT_TRUE(schema.ok()) << schema;
  // The unknown value stands for a reference to an attribute that is not computed yet. The
  // configuration is validated but not read, since there is nothing to look up with it.
  auto unknown = tfclient::BuildConfig(schema.dataSources.at(kType).block, {{"name", Value::Unknown()}});
  ASSERT_EQ(unknown.failure, "");
  auto v = tf().validateDataSourceConfig(kType, unknown.value);
  EXPECT_TRUE(v.ok()) << v;
  // The same read fails before the create, so its success afterwards can only come from the new
  // object.
  EXPECT_FALSE(readData(tf(), kType, {{"name", Value::String("fresh")}}).ok());

  Value created = create(kType, {{"name", Value::String("fresh")},
                                 {"subnet4", Value::String("10.81.0.0")},
                                 {"mask_length4", Value::Number(int64_t{16})}});
  auto r = readData(tf(), kType, {{"name", attr(created, "name")}});
  ASSERT_TRUE(r.ok()) << r;
  // The equal id ties the read to the very object just created, not merely to one with the same
  // name.
  EXPECT_EQ(idOf(r.newState), idOf(created));
  EXPECT_EQ(attr(r.newState, "subnet4").asString(), "10.81.0.0");
  EXPECT_EQ(attr(r.newState, "mask_length4").asInt(), 16);

  // A new run (the apply after the plan) continues the session and still finds it.
  ASSERT_TRUE(newRun().ok());
  // The network is still unpublished, so this read succeeds only because the new run continued the
  // saved session. A fresh login would not see the object. The lookup is by uid this time, and the
  // name is what gets filled in.
  auto later = readData(tf(), kType, {{"uid", Value::String(idOf(created))}});
  ASSERT_TRUE(later.ok()) << later;
  EXPECT_EQ(attr(later.newState, "name").asString(), "fresh");
}

}  // namespace
