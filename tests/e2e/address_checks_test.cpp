// Addresses and mask lengths are checked while Terraform validates and plans:
// a value the server could only refuse at apply fails before anything is sent.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

using e2e::Attrs;
using e2e::Value;
using ::testing::HasSubstr;

Value block(std::map<std::string, Value> attrs) { return Value::Object(std::move(attrs)); }
// A map with one entry, which is why errors inside it are expected under a dotted path such as
// "nat_settings.ipv4_address".
Value natMap(const char* key, const char* v) { return Value::StringMap({{key, v}}); }
Value num(int64_t n) { return Value::Number(n); }
Value str(const char* s) { return Value::String(s); }

// One row of the validation table: a block of the given type, and the single error it must
// produce. An empty text marks a row that must pass, and its attribute is then not looked at.
struct Case {
  const char* type;
  Attrs attrs;
  const char* text;       // the whole error text; "" when the block is valid
  const char* attribute;  // where it points
};

class AddressCheckTest : public e2e::ProviderTest {};

// Builds each row's block, validates it and compares the complete error text and the attribute
// path, so a change of wording in the provider has to be matched here.
TEST_F(AddressCheckTest, ValidationNamesTheAttributeAndTheValue) {
  ASSERT_TRUE(newRun().ok());
  const Case cases[] = {
      {"zelvor_management_network",
       {{"subnet4", str("10.1.0.300")}},
       "subnet4: \"10.1.0.300\" is not an IPv4 address",
       "subnet4"},
      {"zelvor_management_network",
       {{"subnet4", str("10.1.0.0/24")}},
       "subnet4: \"10.1.0.0/24\" is not an IPv4 address",
       "subnet4"},
      {"zelvor_management_network",
       {{"subnet6", str("fd00::1::2")}},
       "subnet6: \"fd00::1::2\" is not an IPv6 address",
       "subnet6"},
      {"zelvor_management_network",
       {{"subnet6", str("10.1.0.0")}},
       "subnet6: \"10.1.0.0\" is not an IPv6 address",
       "subnet6"},
      {"zelvor_management_network",
       {{"mask_length4", num(33)}},
       "mask_length4: 33 is not an IPv4 mask length (0 to 32)",
       "mask_length4"},
      {"zelvor_management_network",
       {{"mask_length4", num(-1)}},
       "mask_length4: -1 is not an IPv4 mask length (0 to 32)",
       "mask_length4"},
      {"zelvor_management_network",
       {{"mask_length6", num(129)}},
       "mask_length6: 129 is not an IPv6 mask length (0 to 128)",
       "mask_length6"},
      {"zelvor_management_network",
       {{"nat_settings", natMap("ipv4_address", "192.0.2.256")}},
       "nat_settings.ipv4_address: \"192.0.2.256\" is not an IPv4 address",
       "nat_settings.ipv4_address"},
      {"zelvor_management_host",
       {{"ipv4_address", str(" 10.0.0.1")}},
       "ipv4_address: \" 10.0.0.1\" is not an IPv4 address",
       "ipv4_address"},
      {"zelvor_management_host",
       {{"ipv6_address", str("fe80::1%eth0")}},
       "ipv6_address: \"fe80::1%eth0\" is not an IPv6 address",
       "ipv6_address"},
      {"zelvor_management_host",
       {{"interfaces", Value::List({block({{"name", str("a")}, {"subnet4", str("10.0.0.0")}}),
                                    block({{"name", str("b")}, {"mask_length6", num(200)}})})}},
       "interfaces.1.mask_length6: 200 is not an IPv6 mask length (0 to 128)",
       "interfaces.1.mask_length6"},
      {"zelvor_management_address_range",
       {{"ipv4_address_last", str("10.0.0")}},
       "ipv4_address_last: \"10.0.0\" is not an IPv4 address",
       "ipv4_address_last"},
      {"zelvor_management_address_range",
       {{"ipv6_address_first", str("fd00::g")}},
       "ipv6_address_first: \"fd00::g\" is not an IPv6 address",
       "ipv6_address_first"},
      // Ports: one from 1 to 65535, or a range of two, the lower first.
      {"zelvor_management_service_tcp",
       {{"port", str("0")}},
       "port: \"0\" is not a port (1 to 65535) or a range of two joined by \"-\"",
       "port"},
      {"zelvor_management_service_tcp",
       {{"port", str("65536")}},
       "port: \"65536\" is not a port (1 to 65535) or a range of two joined by \"-\"",
       "port"},
      {"zelvor_management_service_udp",
       {{"port", str("53 ")}},
       "port: \"53 \" is not a port (1 to 65535) or a range of two joined by \"-\"",
       "port"},
      {"zelvor_management_service_tcp",
       {{"port", str("1000-70000")}},
       "port: \"1000-70000\" is not a port range: both ends must be ports from 1 to 65535, as in \"44-55\"",
       "port"},
      {"zelvor_management_service_udp",
       {{"port", str("80-")}},
       "port: \"80-\" is not a port range: both ends must be ports from 1 to 65535, as in \"44-55\"",
       "port"},
      {"zelvor_management_service_tcp",
       {{"port", str("55-44")}},
       "port: \"55-44\" is not a port range: its first port is above its last",
       "port"},
      {"zelvor_management_service_tcp",
       {{"port", str("80")}, {"source_port", str("-1")}},
       "source_port: \"-1\" is not a port range: both ends must be ports from 1 to 65535, as in \"44-55\"",
       "source_port"},
      // A range's first address above its last, in either family.
      {"zelvor_management_address_range",
       {{"ipv4_address_first", str("10.0.0.9")},
        {"ipv4_address_last", str("10.0.0.10")},
        {"ipv6_address_first", str("fd00::1:0")},
        {"ipv6_address_last", str("fd00::ffff")}},
       "ipv6_address_first: \"fd00::1:0\" is above ipv6_address_last \"fd00::ffff\": a range's first address "
       "must not lie above its last",
       "ipv6_address_first"},
      {"zelvor_management_address_range",
       {{"ipv4_address_first", str("10.0.1.0")}, {"ipv4_address_last", str("10.0.0.255")}},
       "ipv4_address_first: \"10.0.1.0\" is above ipv4_address_last \"10.0.0.255\": a range's first address "
       "must not lie above its last",
       "ipv4_address_first"},
      // What passes: both forms, the edges of the ranges, and the empty text
      // (never sent).
      {"zelvor_management_service_tcp", {{"port", str("1")}, {"source_port", str("1-65535")}}, "", ""},
      {"zelvor_management_service_udp", {{"port", str("44-44")}, {"source_port", str("")}}, "", ""},
      {"zelvor_management_address_range",
       {{"ipv4_address_first", str("10.0.0.1")},
        {"ipv4_address_last", str("10.0.0.1")},
        {"ipv6_address_first", str("fd00::1")}},
       "",
       ""},
      {"zelvor_management_network",
       {{"subnet4", str("0.0.0.0")},
        {"mask_length4", num(32)},
        {"subnet6", str("::ffff:10.0.0.0")},
        {"mask_length6", num(0)}},
       "",
       ""},
      {"zelvor_management_host",
       {{"ipv4_address", str("")},
        {"ipv6_address", str("2001:db8::1")},
        {"nat_settings", natMap("ipv6_address", "2001:db8::2")}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    // The table is const, so the common name goes into a copy; rows list only the attributes they
    // are about.
    Attrs attrs = c.attrs;
    attrs["name"] = str("n");
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.type) + " " + (*c.text ? c.text : "valid"));
    auto built = tf().config(c.type, attrs);
    // A block that cannot be built is a mistake in the table and not a validation result, so the
    // test stops here instead of going on with a useless value.
    ASSERT_TRUE(built.failure.empty()) << built.failure;
    auto r = tf().validateResourceTypeConfig(c.type, built.value);
    // Valid rows must give no error at all; the checks on the diagnostic below do not apply to
    // them.
    if (!*c.text) {
      EXPECT_TRUE(r.ok()) << r;
      continue;
    }
    // Exactly one: a second message about the same value, or about its valid neighbours, fails
    // too. It is an ASSERT because the next lines index the first diagnostic.
    ASSERT_EQ(r.diagnostics.size(), 1u) << r;
    EXPECT_EQ(r.diagnostics[0].summary, c.text);
    EXPECT_EQ(r.diagnostics[0].attribute, c.attribute);
  }
}

// A value that was unknown while Terraform validated (it came from another
// resource) is checked again when the plan knows it; nothing is created.
TEST_F(AddressCheckTest, PlanRefusesTooAndSendsNothing) {
  ASSERT_TRUE(newRun().ok());
  // The address is well formed and only the mask length, 40 against a limit of 32, is wrong, so
  // the refusal can be tied to that attribute.
  auto plan = tf().plan("zelvor_management_network", Value(),
                        {{"name", str("n")}, {"subnet4", str("10.0.0.1")}, {"mask_length4", num(40)}});
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(e2e::errorText(plan), HasSubstr("mask_length4: 40 is not an IPv4 mask length"));
  // The refusal has to come from the provider's own check: had the command gone out, the server
  // would have been the one to judge the value.
  EXPECT_TRUE(sent("add-network").empty());

  // The order of a range's ends too: its two values may come from elsewhere.
  auto range = tf().plan(
      "zelvor_management_address_range", Value(),
      {{"name", str("r")}, {"ipv4_address_first", str("10.0.0.9")}, {"ipv4_address_last", str("10.0.0.1")}});
  // Each address is valid alone; only the comparison of the two, 9 above 1 in the last byte, can
  // make this plan fail.
  ASSERT_FALSE(range.ok());
  EXPECT_THAT(e2e::errorText(range),
              HasSubstr("ipv4_address_first: \"10.0.0.9\" is above ipv4_address_last"));
}

// A type the server does not know lists nothing; asking for one is refused
// while Terraform validates, before anything is sent.
TEST_F(AddressCheckTest, ObjectsOfATypeTheServerDoesNotKnowAreRefused) {
  ASSERT_TRUE(newRun().ok());
  // Drops whatever was recorded while the run was set up, so the later check on show-objects sees
  // only what this read causes.
  sim().clearRequests();
  auto r = tf().readData("zelvor_management_objects", {{"type", str("netwrok")}});
  ASSERT_FALSE(r.ok());
  // Guards the indexing of the first diagnostic below.
  ASSERT_FALSE(r.diagnostics.empty()) << r;
  // Only the start is compared: the message goes on to list the known types, and that list may
  // grow without breaking this test.
  EXPECT_THAT(r.diagnostics[0].summary,
              ::testing::StartsWith("type: \"netwrok\" is not an object type the "
                                    "management server knows; it knows \"network\", "));
  EXPECT_EQ(r.diagnostics[0].attribute, "type");
  // Without this check a refusal that came back from the server would pass as well, since the read
  // fails either way.
  EXPECT_TRUE(sent("show-objects").empty());
  // Every type the docs and the server name is known: each lists.
  for (const char* type : {"network", "simple-gateway", "access-layer", "tag", "CpmiAnyObject"}) {
    // Shows which type failed. The names mix plain words, hyphens and capitals, so a check that
    // knew only lower-case names would stop at the last one.
    SCOPED_TRACE(type);
    auto ok = tf().readData("zelvor_management_objects", {{"type", str(type)}});
    // An EXPECT, so one refused type does not hide the result for those after it.
    EXPECT_TRUE(ok.ok()) << ok;
  }
}

}  // namespace
