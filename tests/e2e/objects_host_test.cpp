// zelvor_management_host end to end: nested interface and server blocks on
// create and update, their removal forms, and the read-back of the reply.
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

// Drives host configurations through create, update, refresh and plan, and compares the request
// body that results with one written out by hand. Small helpers build the configurations, so a
// table row states its attributes on one side and their wire form on the other, with underscores
// in attribute names and hyphens on the wire. A host's address is remembered by name, which lets
// the before and after of one host agree on it. Rows whose configuration does not read back as
// written are marked and skip the check for an empty plan.
constexpr const char* kType = "zelvor_management_host";
// The uid expected for protected-by when a web server config leaves it out. The tests use it as
// the value sent, the value read back and the key of the look-up by uid.
constexpr const char* kDefaultProtector = "97aeb368-9aea-11d5-bd16-0090272ccb30";

// Lays a row's own members over the defaults expected in an add-host body; on equal keys the row's
// value wins. The address is not among them, because the test loop copies it in from the
// attributes.
json createBody(const json& own) {
  json b = {{"color", "black"}, {"ignore-errors", false}, {"ignore-warnings", false}};
  b.update(own);
  return b;
}

// A nested block is an object inside a list, even where a test gives just one, so callers wrap the
// result in Value::List.
Value block(const Attrs& fields) { return Value::Object(fields); }

// The three fixed fields are assigned after extra arrives, so a name, subnet4 or mask_length4
// inside extra loses to the arguments.
Value iface(const std::string& name, const std::string& subnet, int64_t mask, Attrs extra = {}) {
  extra["name"] = Value::String(name);
  extra["subnet4"] = Value::String(subnet);
  extra["mask_length4"] = Value::Number(mask);
  return block(extra);
}

// A host of its own address: the server warns about two hosts sharing one.
Attrs host(const std::string& name, Attrs extra = {}) {
  // Static, so a name keeps its address across calls and tests. An update row calls host twice
  // with the same name, and the two results then differ only in what the row changes.
  static std::map<std::string, int> addresses;
  auto it = addresses.emplace(name, int(addresses.size()) + 10).first;
  extra["name"] = Value::String(name);
  // Unlike the assignment above, emplace keeps an ipv4_address already in extra; that is how the
  // h1 row holds on to 192.0.2.1.
  extra.emplace("ipv4_address", Value::String("192.0.2." + std::to_string(it->second)));
  return extra;
}

class HostTest : public ObjectTest {};

// Comparing the whole body catches a member sent needlessly as well as a missing one. That covers
// the ignore_warnings of if0, which is given as false and must not appear.
TEST_F(HostTest, CreatePayloads) {
  struct Case {
    const char* what;
    Attrs attrs;
    json body;
    bool stable = true;  // a second plan shows no change
  };
  // The rows share one fixture and no host is destroyed between them, so each uses a name of its
  // own. In the bodies a braced list becomes a JSON object when each of its elements is a pair
  // starting with a string, and an array otherwise. So interfaces is an array, while host-servers
  // is a plain object although it is configured as a list.
  const Case cases[] = {
      {"no blocks", host("h1", {{"ipv4_address", Value::String("192.0.2.1")}}), createBody({{"name", "h1"}})},
      {"interfaces: set fields, true flags only",
       host("h2", {{"interfaces",
                    Value::List({iface("if0", "10.0.0.0", 24, {{"ignore_warnings", Value::Bool(false)}}),
                                 block({{"name", Value::String("if1")},
                                        {"subnet6", Value::String("fd00::")},
                                        {"mask_length6", Value::Number(int64_t{64})},
                                        {"ignore_errors", Value::Bool(true)},
                                        {"comments", Value::String("second")}})})}}),
       createBody({{"name", "h2"},
                   {"interfaces",
                    {{{"name", "if0"}, {"subnet4", "10.0.0.0"}, {"mask-length4", 24}, {"color", "black"}},
                     {{"name", "if1"},
                      {"subnet6", "fd00::"},
                      {"mask-length6", 64},
                      {"ignore-errors", true},
                      {"color", "black"},
                      {"comments", "second"}}}}}),
       // An interface flag is a request flag: it reads back false.
       false},
      {"web server: listen-standard-port as text, the defaults sent",
       host("h3",
            {{"host_servers", Value::List({block({{"web_server", Value::Bool(true)},
                                                  {"web_server_config", Value::List({block({})})}})})}}),
       createBody({{"name", "h3"},
                   {"host-servers",
                    {{"web-server", true},
                     {"web-server-config",
                      {{"listen-standard-port", "true"},
                       {"operating-system", "other"},
                       {"protected-by", kDefaultProtector}}}}}}),
       // protected_by left at its default uid reads back as that uid.
       true},
      {"roles without a web server config",
       host("h4", {{"host_servers", Value::List({block({{"dns_server", Value::Bool(true)},
                                                        {"mail_server", Value::Bool(false)}})})}}),
       createBody({{"name", "h4"}, {"host-servers", {{"dns-server", true}}}}),
       // The server reports its default web server config all the same; a
       // configuration without the block keeps none.
       true},
      {"a web server without its config",
       host("h5", {{"host_servers", Value::List({block({{"web_server", Value::Bool(true)}})})}}),
       createBody({{"name", "h5"}, {"host-servers", {{"web-server", true}}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value state = create(kType, c.attrs);
    json expected = c.body;
    // Taken from the row's own attributes, so the expectation holds whether host assigned the
    // address or the row gave it.
    expected["ipv4-address"] = c.attrs.at("ipv4_address").asString();
    EXPECT_EQ(lastBody("add-host"), expected);
    // Only the interfaces row skips this: if1 asks for ignore_errors true, and the false read back
    // would show as a change.
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(kType, state, c.attrs));
    }
  }
  // Every successful read logs the reply.
  EXPECT_THAT(pluginLog(), HasSubstr("Read Host - Show JSON =  map["));
}

// Walks the state block by block. Beside the configured values it checks ones the configuration
// leaves out, color, listen_standard_port and protected_by, which must come back filled in.
TEST_F(HostTest, ReadBackOfNestedBlocks) {
  Attrs attrs = host(
      "r1",
      {{"interfaces", Value::List({iface("if0", "10.1.0.0", 16)})},
       {"host_servers",
        Value::List({block({{"web_server", Value::Bool(true)},
                            {"web_server_config",
                             Value::List({block({{"operating_system", Value::String("linux")}})})}})})}});
  Value state = create(kType, attrs);
  const auto& items = attr(state, "interfaces").elements();
  // An ASSERT, because the next lines index the list and must not run when it is empty.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(attr(items[0], "subnet4").asString(), "10.1.0.0");
  EXPECT_EQ(attr(items[0], "mask_length4").asInt(), 16);
  EXPECT_EQ(attr(items[0], "color").asString(), "black");

  const auto& servers = attr(state, "host_servers").elements();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(attr(servers[0], "web_server").asBool());
  const auto& web = attr(servers[0], "web_server_config").elements();
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(attr(web[0], "operating_system").asString(), "linux");
  // A bool in the state, although the add request carries it as the text "true".
  EXPECT_TRUE(attr(web[0], "listen_standard_port").asBool());
  // protected_by at its default uid is the uid the server answers: kept as
  // written, with no look-up.
  EXPECT_TRUE(sent("show-object").empty());
  EXPECT_EQ(attr(web[0], "protected_by").asString(), kDefaultProtector);
  // The state now holds a protected_by that attrs never mentions, and the plan must not count that
  // as a change.
  EXPECT_TRUE(planIsEmpty(kType, state, attrs));

  // A plain host has no server block and no NAT settings.
  Value plain = create(kType, host("r2"));
  EXPECT_TRUE(attr(plain, "host_servers").elements().empty());
  EXPECT_TRUE(attr(plain, "interfaces").elements().empty());
  EXPECT_TRUE(attr(plain, "nat_settings").entries().empty());
}

// protected_by given by name: the server answers the uid, and the read looks
// up its name.
TEST_F(HostTest, ProtectorLookUpFailureFailsTheRead) {
  const Attrs attrs = host(
      "p1", {{"host_servers",
              Value::List({block({{"web_server", Value::Bool(true)},
                                  {"web_server_config",
                                   Value::List({block({{"protected_by", Value::String("mgmt-gw")}})})}})})}});
  Value state = create(kType, attrs);
  // The look-up goes by the uid the server answered, not by the configured name. The empty plan
  // that follows shows that the name found is what the state keeps.
  EXPECT_EQ(lastBody("show-object"), json({{"uid", kDefaultProtector}}));
  EXPECT_TRUE(planIsEmpty(kType, state, attrs));
  // Set only after the create, whose own read needs the look-up too. The fault hits show-object
  // alone, so the refresh still gets its show-host reply and fails in the second half of the read.
  sim().admin("fault", {{"kind", "status-500"}, {"command", "show-object"}});
  auto r = tf().refresh(kType, state);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errorText(r), ::testing::StartsWith("failed to execute API call\nStatus: 500"));
  // One read from the create and one from the refresh; trying the failed read again would make it
  // three.
  EXPECT_EQ(sent("show-host").size(), 2u);
}

// Each row creates a host from before, applies after and compares the whole set-host body, which
// names the host and holds just what changed plus the request flags.
TEST_F(HostTest, UpdatePayloads) {
  // The server reports a web server config on every host with roles, and
  // names its protector; configured by that name, the config reads back as
  // it was written.
  const std::string protector =
      sim().call("show-object", {{"uid", kDefaultProtector}})["object"]["name"].get<std::string>();
  // Only os varies inside the web server config, so two calls with the same os give an unchanged
  // config, whatever the roles are.
  auto servers = [&](Attrs roles, const char* os) {
    roles["web_server_config"] = Value::List(
        {block({{"operating_system", Value::String(os)}, {"protected_by", Value::String(protector)}})});
    return Value::List({block(roles)});
  };
  const Value twoIfaces = Value::List(
      {iface("if0", "10.2.0.0", 24), iface("if1", "10.3.0.0", 24, {{"comments", Value::String("a")}})});
  // The form in which an update repeats the unchanged if0: without the color that a create sends
  // for each interface.
  const json if0Sent = {{"name", "if0"}, {"subnet4", "10.2.0.0"}, {"mask-length4", 24}};
  struct Case {
    const char* what;
    Attrs before;
    Attrs after;
    json body;
    // The server keeps reporting a server block that was removed, and the
    // NAT entries beside an auto-rule turned false.
    bool stable = true;
  };
  // Removal looks different for each attribute: interfaces go by a list of their prior names, host
  // servers by three false roles, an address by an empty string. In the u3 row dns_server is
  // missing from after and is sent as false, mail_server is new and sent as true, and the equal
  // web config stays out. In the u4 row the protector is the same on both sides, so protected-by
  // is left out while the changed operating-system goes.
  const Case cases[] = {
      {"one interface's comments: the whole list, the change on its item",
       host("u1", {{"interfaces", twoIfaces}}),
       host("u1", {{"interfaces",
                    Value::List({iface("if0", "10.2.0.0", 24),
                                 iface("if1", "10.3.0.0", 24, {{"comments", Value::String("b")}})})}}),
       withRequestFlags(
           {{"name", "u1"},
            {"interfaces",
             {if0Sent,
              {{"name", "if1"}, {"subnet4", "10.3.0.0"}, {"mask-length4", 24}, {"comments", "b"}}}}})},
      {"interfaces emptied: removed by the prior names", host("u2", {{"interfaces", twoIfaces}}), host("u2"),
       withRequestFlags({{"name", "u2"}, {"interfaces", {{"remove", {"if0", "if1"}}}}})},
      {"roles changed, web config unchanged",
       host("u3", {{"host_servers", servers({{"dns_server", Value::Bool(true)}}, "linux")}}),
       host("u3", {{"host_servers", servers({{"mail_server", Value::Bool(true)}}, "linux")}}),
       withRequestFlags({{"name", "u3"}, {"host-servers", {{"dns-server", false}, {"mail-server", true}}}})},
      {"web config changed: web-server again, listen-standard-port as a bool",
       host("u4", {{"host_servers", servers({{"web_server", Value::Bool(true)}}, "linux")}}),
       host("u4", {{"host_servers", servers({{"web_server", Value::Bool(true)}}, "windows")}}),
       withRequestFlags(
           {{"name", "u4"},
            {"host-servers",
             {{"web-server", true},
              {"web-server-config", {{"listen-standard-port", true}, {"operating-system", "windows"}}}}}})},
      {"host servers removed: the all-false form",
       host("u5", {{"host_servers", servers({{"dns_server", Value::Bool(true)}}, "linux")}}), host("u5"),
       withRequestFlags(
           {{"name", "u5"},
            {"host-servers", {{"dns-server", false}, {"mail-server", false}, {"web-server", false}}}}),
       false},
      {"address and NAT removed",
       host("u6", {{"ipv6_address", Value::String("fd00::6")},
                   {"nat_settings", Value::StringMap({{"auto_rule", "true"}})}}),
       host("u6"),
       withRequestFlags({{"name", "u6"}, {"ipv6-address", ""}, {"nat-settings", {{"auto-rule", "false"}}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value before = create(kType, c.before);
    // The start must be settled, or the set-host body below could carry a difference left over
    // from the create instead of the row's change.
    EXPECT_TRUE(planIsEmpty(kType, before, c.before));
    Value after = update(kType, before, c.after);
    EXPECT_EQ(lastBody("set-host"), c.body);
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(kType, after, c.after));
    }
  }
}

}  // namespace
