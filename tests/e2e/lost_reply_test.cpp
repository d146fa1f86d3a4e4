// An add whose reply never arrives: the server may have made the object, so
// the add is not sent again. The provider looks the object up by its name in
// its own session: found, it goes into the state with a warning; when the
// look-up fails too, the error says so, names the object and gives the
// import that adopts it.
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

struct Case {
  const char* what;
  std::string type;
  Attrs attrs;
  const char* fault;
  std::string command;
  std::string object;  // how messages name it
  std::string idPart;  // what follows the import command
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"network, connection dropped",
       "zelvor_management_network",
       {{"name", Value::String("lost-net")},
        {"subnet4", Value::String("10.9.0.0")},
        {"mask_length4", Value::Number(int64_t{16})}},
       "drop-before-reply",
       "add-network",
       "The network \"lost-net\"",
       "<id>\nwhere <id> is the object's uid, or its name (a data source \"zelvor_management_network\" "
       "looks it up by name)."},
      {"host, reply that is no JSON",
       "zelvor_management_host",
       {{"name", Value::String("lost-host")}, {"ipv4_address", Value::String("192.0.2.7")}},
       "malformed-json",
       "add-host",
       "The host \"lost-host\"",
       "<id>\nwhere <id> is the object's uid, or its name (a data source \"zelvor_management_host\" looks "
       "it up by name)."},
      {"access rule: looked up in its layer",
       "zelvor_management_access_rule",
       {{"name", Value::String("lost-rule")},
        {"layer", Value::String("Network")},
        {"position", Value::StringMap({{"bottom", "bottom"}})}},
       "drop-before-reply",
       "add-access-rule",
       "The access-rule \"lost-rule\"",
       "<id>\nwhere <id> is \"<layer>/<name or uid>\": the rule's layer"},
      {"threat indicator: by its name",
       "zelvor_management_threat_indicator",
       {{"name", Value::String("lost-ind")}},
       "drop-before-reply",
       "add-threat-indicator",
       "The threat-indicator \"lost-ind\"",
       "\"lost-ind\""},
  };
  return all;
}

// Objects of that name anywhere on the server: published or in any session.
size_t onServer(simtest::SimProcess& sim, const std::string& name) {
  json state = sim.admin("state");
  size_t n = 0;
  for (const auto& o : state["published"]) n += o.value("name", "") == name;
  for (const auto& s : state["sessions"])
    for (const auto& [uid, o] : s["changes"].items()) n += o.is_object() && o.value("name", "") == name;
  return n;
}

TEST_F(LostReplyTest, CreateIsNotResentAndTheObjectFoundByNameGoesIntoTheState) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    sim().clearRequests();
    sim().admin("fault", {{"kind", c.fault}, {"command", c.command}});
    auto r = tf().create(c.type, c.attrs);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(sent(c.command).size(), 1u);
    EXPECT_EQ(onServer(sim(), c.attrs.at("name").asString()), 1u);
    EXPECT_FALSE(idOf(r.newState).empty());
    bool warned = false;
    for (const auto& d : r.diagnostics)
      warned |=
          d.summary == c.object + " was created, though the reply to " + c.command + " was lost" &&
          d.detail.find("found it by name in its own session (uid " + idOf(r.newState)) != std::string::npos;
    EXPECT_TRUE(warned) << r;
    // What the state holds is what the server holds: the next plan is empty.
    if (c.type != "zelvor_management_access_rule") {
      EXPECT_TRUE(planIsEmpty(c.type, r.newState, c.attrs));
    }
  }
}

// When the look-up by name fails as well, nothing goes into the state and the
// error gives the import that adopts the object.
TEST_F(LostReplyTest, ALookUpThatFailsTooEndsInTheImportCommand) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    Attrs attrs = c.attrs;
    attrs["name"] = Value::String(c.attrs.at("name").asString() + "-2");
    std::string object = c.object;
    object.insert(object.size() - 1, "-2");
    std::string idPart = c.idPart;
    if (c.type == "zelvor_management_threat_indicator") idPart = "\"lost-ind-2\"";
    sim().clearRequests();
    // The add and the look-up that follows it both lose their replies.
    sim().admin("fault", {{"kind", "drop-before-reply"}, {"count", 2}});
    auto r = tf().create(c.type, attrs);
    ASSERT_FALSE(r.ok());
    const std::string text = errorText(r);
    EXPECT_THAT(text, StartsWith(claim(object, c.command)));
    EXPECT_THAT(text, HasSubstr(kNotResent + idPart));
    EXPECT_EQ(sent(c.command).size(), 1u);
  }
  // Doing as it says adopts the object the lost reply made: by its name.
  auto adopted = tf().importResource("zelvor_management_network", "lost-net-2");
  ASSERT_TRUE(adopted.ok()) << adopted;
  EXPECT_EQ(adopted.newState.entries().at("name").asString(), "lost-net-2");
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
