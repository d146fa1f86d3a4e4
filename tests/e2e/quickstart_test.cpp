// examples/quickstart as scripts/demo.sh runs it without Terraform: applied
// through the test client, planned again with no change, and published, so
// that another administrator sees the objects.
#include <cstdlib>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

using ::testing::HasSubstr;

class QuickstartTest : public e2e::ProviderTest {};

TEST_F(QuickstartTest, AppliesPlansCleanAndPublishes) {
  const auto quote = [](const std::string& s) { return "'" + s + "'"; };
  const std::string cmd = "cd " + quote(work().path()) +
                          " && env -u ZELVOR_CONTEXT ZELVOR_SERVER=" + quote(sim().host()) +
                          " ZELVOR_USERNAME=" + quote(sim().options().user) +
                          " ZELVOR_PASSWORD=" + quote(sim().options().password) + " " +
                          quote(ZELVOR_DEMO_BINARY) + " " + quote(ZELVOR_QUICKSTART) + " . >demo.out 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string out = work().read("demo.out");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("No changes."));

  std::string status;
  nlohmann::json group = sim().call("show-group", {{"name", "qs-servers"}}, &status);
  ASSERT_EQ(status, "200 OK") << "not published: " << group.dump();
  std::set<std::string> members;
  for (const auto& m : group["members"]) members.insert(m.value("name", ""));
  EXPECT_EQ(members, (std::set<std::string>{"qs-lan", "qs-web"}));
}

}  // namespace
