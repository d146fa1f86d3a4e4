// Sessions through the real CLI: two management servers in one working
// directory, each with its provider block (an alias), keep their own
// sessions across applies and plans; appliance runs leave no session open.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;

class SessionsTest : public acc::AcceptanceTest {
 protected:
  std::vector<json> requests(simtest::SimProcess& s, const std::string& context, const std::string& command) {
    std::vector<json> out;
    for (const auto& r : s.requests(command)) {
      if (r.value("path", "").rfind("/" + context + "/", 0) == 0) out.push_back(r);
    }
    return out;
  }
};

TEST_F(SessionsTest, AliasedProvidersForTwoServersKeepTheirSessions) {
  auto second = e2e::StartSimOnFreeLoopback(sim().options());
  writeProviderBlocks("provider \"zelvor\" {}\n\nprovider \"zelvor\" {\n  alias  = \"dr\"\n  server = \"" +
                      second->host() + "\"\n}\n");
  ws().write(
      "main.tf",
      "resource \"zelvor_management_network\" \"lan\" {\n  name = \"lan\"\n  subnet4 = \"10.1.0.0\"\n"
      "  mask_length4 = 16\n}\n\n"
      "resource \"zelvor_management_network\" \"dr_lan\" {\n  provider = zelvor.dr\n  name = \"dr-lan\"\n"
      "  subnet4 = \"10.2.0.0\"\n  mask_length4 = 16\n}\n");
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  const std::string saved = ws().read("sid.json");
  const json file = json::parse(saved);
  ASSERT_EQ(file["sessions"].size(), 2u) << saved;
  for (int plan = 1; plan <= 2; ++plan) {
    SCOPED_TRACE("plan " + std::to_string(plan));
    ASSERT_TRUE(planChangesNothing());
    EXPECT_EQ(ws().read("sid.json"), saved);
  }
  // One login on each server in all: every later run continued its session,
  // in which its network still is (unpublished, so only that session sees it).
  for (auto* s : {&sim(), second.get()}) {
    SCOPED_TRACE(s->host());
    EXPECT_EQ(requests(*s, "web_api", "login").size(), 1u);
    EXPECT_GE(requests(*s, "web_api", "show-session").size(), 2u);
  }
  EXPECT_EQ(stateList(),
            (std::vector<std::string>{"zelvor_management_network.dr_lan", "zelvor_management_network.lan"}));
}

// Each publish resource counts the session of its own provider block: a
// change left unpublished on one server plans that server's publish alone.
TEST_F(SessionsTest, EachPublishCountsTheSessionOfItsOwnServer) {
  auto second = e2e::StartSimOnFreeLoopback(sim().options());
  writeProviderBlocks("provider \"zelvor\" {}\n\nprovider \"zelvor\" {\n  alias  = \"dr\"\n  server = \"" +
                      second->host() + "\"\n}\n");
  auto config = [](const std::string& comment) {
    return "resource \"zelvor_management_network\" \"lan\" {\n  name = \"lan\"\n  subnet4 = \"10.1.0.0\"\n"
           "  mask_length4 = 16\n  comments = \"" +
           comment +
           "\"\n}\n\n"
           "resource \"zelvor_management_network\" \"dr_lan\" {\n  provider = zelvor.dr\n  name = "
           "\"dr-lan\"\n"
           "  subnet4 = \"10.2.0.0\"\n  mask_length4 = 16\n}\n\n"
           "resource \"zelvor_management_publish\" \"this\" {\n  depends_on = "
           "[zelvor_management_network.lan]\n}\n\n"
           "resource \"zelvor_management_publish\" \"dr\" {\n  provider = zelvor.dr\n"
           "  depends_on = [zelvor_management_network.dr_lan]\n}\n";
  };
  ws().write("main.tf", config("one"));
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  ASSERT_TRUE(planClean());
  // Only the first server's network changes, and its publish is left out.
  ws().write("main.tf", config("two"));
  ASSERT_TRUE(apply({"-target=zelvor_management_network.lan"}));
  ASSERT_TRUE(planPublishesOnly("zelvor_management_publish.this", 1));
  ASSERT_TRUE(apply());
  ASSERT_TRUE(planClean());
  std::string status;
  EXPECT_EQ(sim().call("show-network", {{"name", "lan"}}, &status).value("comments", ""), "two");
}

TEST_F(SessionsTest, ApplianceRunsLogOutWhatTheyLoggedIn) {
  writeProvider("orvo_api");
  ws().write("main.tf", "resource \"zelvor_hostname\" \"gw\" {\n  name = \"gw-1\"\n}\n");
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  ASSERT_TRUE(planClean());
  ASSERT_TRUE(planClean());
  const auto logins = requests(sim(), "orvo_api", "login");
  const auto logouts = requests(sim(), "orvo_api", "logout");
  EXPECT_GE(logins.size(), 3u);
  ASSERT_EQ(logouts.size(), logins.size());
  std::string status;
  for (const auto& out : logouts) {
    const std::string sid = out["headers"].value("X-zlvr-sid", "");
    sim().post("/orvo_api/show-hostname", "{}", {{"Content-Type", "application/json"}, {"X-zlvr-sid", sid}},
               &status);
    EXPECT_EQ(status.substr(0, 3), "403") << "an appliance session outlived its run";
  }
  EXPECT_FALSE(ws().read("sid.json").size());
}

}  // namespace
