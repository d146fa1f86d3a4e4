// An add whose reply never arrives: the server may have made the object, so
// the add is not sent again, and the error says so, names the object and
// gives the import that adopts it.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using LostReplyTest = ObjectTest;

// Builds the opening of the expected error, for example: The network "lost-net" may have been
// created: add-network was sent, but its reply was lost. It stops after "Cause: ", so a StartsWith
// match leaves the cause itself open, which differs between a dropped connection and an unreadable
// reply.
std::string claim(const std::string& what, const std::string& command) {
  return what + " may have been created: " + command + " was sent, but its reply was lost\nCause: ";
}

// Ends in the middle of the import command, with a space after the resource address. Each case's
// idPart is appended directly, so advice and id are matched as one unbroken piece of text.
const char* const kNotResent =
    "\nIt is not in the Terraform state, and the add is not sent again, as that could create it twice. If "
    "the "
    "server holds it (in this session until it is published), adopt it with\n  terraform import <resource "
    "address> ";

TEST_F(LostReplyTest, CreateIsNotResentAndTheErrorGivesTheImport) {
  struct Case {
    const char* what;
    std::string type;
    Attrs attrs;
    // Both kinds used here spoil the reply and not the add: the connection is dropped before it,
    // or its body is not JSON.
    const char* fault;
    std::string command;
    std::string object;  // how the error names it
    // Depends on how the type is imported: the bare uid for network and host, "<layer>/<uid>" for
    // an access rule, and for the threat indicator its quoted name, which is known without any
    // lookup.
    std::string idPart;  // what follows the import command
  };
  const Case cases[] = {
      {"network, connection dropped",
       "zelvor_management_network",
       {{"name", Value::String("lost-net")},
        {"subnet4", Value::String("10.9.0.0")},
        {"mask_length4", Value::Number(int64_t{16})}},
       "drop-before-reply",
       "add-network",
       "The network \"lost-net\"",
       "<id>\nwhere <id> is the object's uid (a data source \"zelvor_management_network\" looks it up by "
       "name)."},
      {"host, reply that is no JSON",
       "zelvor_management_host",
       {{"name", Value::String("lost-host")}, {"ipv4_address", Value::String("192.0.2.7")}},
       "malformed-json",
       "add-host",
       "The host \"lost-host\"",
       "<id>\nwhere <id> is the object's uid (a data source \"zelvor_management_host\" looks it up by "
       "name)."},
      {"access rule: its import id names the layer",
       "zelvor_management_access_rule",
       {{"name", Value::String("lost-rule")},
        {"layer", Value::String("Network")},
        {"position", Value::StringMap({{"bottom", "bottom"}})}},
       "drop-before-reply",
       "add-access-rule",
       "The access-rule \"lost-rule\"",
       "<id>\nwhere <id> is \"<layer>/<uid>\": the rule's layer"},
      {"threat indicator: imported by its name",
       "zelvor_management_threat_indicator",
       {{"name", Value::String("lost-ind")}},
       "drop-before-reply",
       "add-threat-indicator",
       "The threat-indicator \"lost-ind\"",
       "\"lost-ind\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the request log, so that the count at the end of the round covers this case alone.
    sim().clearRequests();
    // Set before the create and limited to the one command, so other requests the provider makes
    // are answered as usual.
    sim().admin("fault", {{"kind", c.fault}, {"command", c.command}});
    auto r = tf().create(c.type, c.attrs);
    ASSERT_FALSE(r.ok());
    const std::string text = errorText(r);
    EXPECT_THAT(text, StartsWith(claim(c.object, c.command)));
    EXPECT_THAT(text, HasSubstr(kNotResent + c.idPart));
    // Exactly one: the add did reach the server, and it was not repeated after the reply was lost.
    EXPECT_EQ(sent(c.command).size(), 1u);
  }

  // Doing as it says adopts the object the lost reply made.
  auto found = tf().readData("zelvor_management_network", {{"name", Value::String("lost-net")}});
  ASSERT_TRUE(found.ok()) << found;
  // Gets the uid the way the error advises, from the data source by name. It relies on the first
  // case above having created "lost-net".
  const std::string uid = found.newState.entries().at("uid").asString();
  auto adopted = tf().importResource("zelvor_management_network", uid);
  ASSERT_TRUE(adopted.ok()) << adopted;
  EXPECT_EQ(idOf(adopted.newState), uid);
  // The subnet is the one the first case sent, which shows that the import adopted that object.
  EXPECT_EQ(adopted.newState.entries().at("subnet4").asString(), "10.9.0.0");
}

// A server that answers that the add failed made nothing: the error is its
// answer alone.
TEST_F(LostReplyTest, RefusedCreateMakesNoSuchClaim) {
  sim().admin("fault", {{"kind", "status-500"}, {"command", "add-network"}});
  auto refused = tf().create("zelvor_management_network", {{"name", Value::String("n")},
                                                           {"subnet4", Value::String("10.8.0.0")},
                                                           {"mask_length4", Value::Number(int64_t{16})}});
  ASSERT_FALSE(refused.ok());
  // StartsWith leaves no room for the claim in front of the server's answer, and the check below
  // rules it out further on in the text.
  EXPECT_THAT(errorText(refused), StartsWith("failed to execute API call\nStatus: 500"));
  EXPECT_THAT(errorText(refused), Not(HasSubstr("may have been created")));
}

}  // namespace
