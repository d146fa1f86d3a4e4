// Configurations as users write them (a setting alone, a map with some of
// its keys, a change made on the server by someone else, a publish that
// follows its objects) plan clean after their apply, through the real CLI:
// a perpetual diff or "Provider produced inconsistent final plan" fails here.
#include <string>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;

struct ConfigCase {
  const char* name;
  const char* first;  // applied first
  // Then, before the next apply: another administrator's change (a command
  // and its body, published), and/or the configuration as the user edits it.
  const char* otherCommand;
  json otherBody;
  const char* then;
  // A known provider fault that fails this case: it is disabled until the
  // fault is mended (drop the text to re-enable it).
  const char* fault = nullptr;
};

const ConfigCase kCases[] = {
    {"WebServerWithoutProtectedBy", R"(
resource "zelvor_management_host" "web" {
  name         = "web"
  ipv4_address = "10.60.0.5"
  host_servers {
    web_server = true
  }
}
)",
     "", json(), ""},
    {"RuleTrackTypeAlone", R"(
resource "zelvor_management_access_rule" "r" {
  layer    = "Network"
  position = { top = "top" }
  name     = "r"
  action   = "Accept"
  track    = { type = "Log" }
}
)",
     "", json(), ""},
    {"PartialAggressiveAging", R"(
resource "zelvor_management_service_tcp" "s" {
  name             = "s"
  port             = "8080"
  aggressive_aging = { enable = "true" }
}
)",
     "", json(), ""},
    {"NatSettingsKeyRemoved", R"(
resource "zelvor_management_network" "n" {
  name         = "n"
  subnet4      = "10.60.1.0"
  mask_length4 = 24
  nat_settings = { auto_rule = "true", method = "hide" }
}
)",
     "", json(), R"(
resource "zelvor_management_network" "n" {
  name         = "n"
  subnet4      = "10.60.1.0"
  mask_length4 = 24
  nat_settings = { auto_rule = "true" }
}
)"},
    {"PublishTriggersOverANetworkAndItsGroup", R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.60.2.0"
  mask_length4 = 24
}

resource "zelvor_management_group" "g" {
  name    = "g"
  members = [zelvor_management_network.lan.name]
}

resource "zelvor_management_publish" "this" {
  triggers = {
    objects = sha1(jsonencode([zelvor_management_network.lan, zelvor_management_group.g]))
  }
}
)",
     "", json(), ""},
    // Membership declared by the member alone (the group lists none), then
    // both edited: neither side plans the other's declaration away.
    {"MembershipDeclaredByTheMember", R"(
resource "zelvor_management_group" "g" {
  name = "g"
}

resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.60.3.0"
  mask_length4 = 24
  groups       = [zelvor_management_group.g.name]
}
)",
     "", json(), R"(
resource "zelvor_management_group" "g" {
  name     = "g"
  comments = "edited"
}

resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.60.3.0"
  mask_length4 = 24
  groups       = [zelvor_management_group.g.name]
  comments     = "edited"
}
)"},
    // The member is edited while the group lists it: the update's read-back
    // must not bring in the group (Terraform would call the result
    // inconsistent with the plan).
    {"MemberEditedWhileItsGroupListsIt", R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.60.4.0"
  mask_length4 = 24
}

resource "zelvor_management_group" "g" {
  name    = "g"
  members = [zelvor_management_network.lan.name]
}
)",
     "", json(), R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.60.4.0"
  mask_length4 = 24
  comments     = "edited"
}

resource "zelvor_management_group" "g" {
  name    = "g"
  members = [zelvor_management_network.lan.name]
}
)"},
    {"HostChangedOnTheServerUnderAPublishTrigger",
     R"(
resource "zelvor_management_host" "web" {
  name         = "web"
  ipv4_address = "10.60.0.5"
}

resource "zelvor_management_publish" "this" {
  triggers = {
    objects = sha1(jsonencode([zelvor_management_host.web]))
  }
}
)",
     "set-host", json{{"name", "web"}, {"comments", "edited elsewhere"}}, ""},
};

// The cases whose second apply only sets back what another administrator
// changed: no trigger changes, so the fix is left unpublished by that apply,
// and the next plan publishes it.
bool fixLeftUnpublished(const ConfigCase& c) {
  return std::string(c.name) == "HostChangedOnTheServerUnderAPublishTrigger";
}

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationTest : public acc::AcceptanceTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigurationTest, PlansCleanAfterApply) {
  const ConfigCase& c = GetParam();
  writeProvider();
  ws().write("main.tf", c.first);
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  if (*c.otherCommand || *c.then) {
    ASSERT_TRUE(planClean());
    if (*c.otherCommand) {
      // The objects are published (the configuration's publish) or another
      // session could not change them.
      std::string status;
      json r = asOtherAdmin(c.otherCommand, c.otherBody, &status);
      ASSERT_EQ(status, "200 OK") << r.dump();
      ASSERT_NO_FATAL_FAILURE(publishAsOtherAdmin());
    }
    if (*c.then) ws().write("main.tf", c.then);
    ASSERT_TRUE(apply());
    if (fixLeftUnpublished(c)) {
      ASSERT_TRUE(planPublishesOnly("zelvor_management_publish.this", 1));
      ASSERT_TRUE(apply());
      // Another administrator sees the configured host, published.
      std::string status;
      json seen = asOtherAdmin("show-host", {{"name", "web"}}, &status);
      ASSERT_EQ(status, "200 OK") << seen.dump();
      EXPECT_EQ(seen.value("comments", "?"), "") << seen.dump();
    }
  }
  ASSERT_TRUE(planClean());
}

std::vector<ConfigCase> withFault(bool fault) {
  std::vector<ConfigCase> out;
  for (const auto& c : kCases)
    if ((c.fault != nullptr) == fault) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(AsWritten, ConfigurationTest, ::testing::ValuesIn(withFault(false)),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });
// The cases that fail for a known fault (see ConfigCase::fault).
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownFault, ConfigurationTest, ::testing::ValuesIn(withFault(true)),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

}  // namespace
