// What docs/index.md promises a user, through the real CLI: the publishing
// workflow (its configuration and its commands as the page gives them,
// checked from another administrator's session), and Ctrl-C during a wait
// for the server's task.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;
using namespace std::chrono_literals;

std::string readDoc(const std::string& rel) {
  std::ifstream in(std::string(ZELVOR_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fenced blocks of one language in the section that `heading` opens.
std::vector<std::string> fenced(const std::string& page, const std::string& heading,
                                const std::string& lang) {
  auto from = page.find("\n" + heading + "\n");
  if (from == std::string::npos) return {};
  auto to = page.find("\n## ", from + heading.size() + 1);
  const std::string section = page.substr(from, to == std::string::npos ? std::string::npos : to - from);
  std::vector<std::string> out;
  const std::regex block("```" + lang + "\\n([\\s\\S]*?)```");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), block); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

class PublishingTest : public acc::AcceptanceTest {
 protected:
  // Whether another administrator's session sees the network `name`, and
  // with which comments.
  bool published(const std::string& kind, const std::string& name, std::string* comments = nullptr) {
    std::string status;
    json r = asOtherAdmin("show-" + kind, {{"name", name}}, &status);
    if (comments) *comments = r.value("comments", "");
    return status == "200 OK";
  }
};

TEST_F(PublishingTest, DocsWorkflowPublishesEveryApplyAndTheDeletions) {
  const std::string page = readDoc("docs/index.md");
  const auto hcl = fenced(page, "## Publishing changes", "hcl");
  ASSERT_FALSE(hcl.empty()) << "docs/index.md has no configuration under \"## Publishing changes\"";
  // The page's configuration as main.tf, the provider in provider.tf, as
  // the page's recipe expects.
  std::string main = hcl.front();
  writeProvider();
  ws().write("main.tf", main);
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  EXPECT_TRUE(published("network", "lan"));
  EXPECT_TRUE(published("host", "web1"));
  ASSERT_TRUE(planClean());

  // A changed object is published in the same apply.
  const std::string opener = "resource \"zelvor_management_network\" \"lan\" {\n";
  ASSERT_NE(main.find(opener), std::string::npos);
  main.insert(main.find(opener) + opener.size(), "  comments = \"edited\"\n");
  ws().write("main.tf", main);
  ASSERT_TRUE(apply());
  std::string comments;
  EXPECT_TRUE(published("network", "lan", &comments));
  EXPECT_EQ(comments, "edited");
  ASSERT_TRUE(planClean());

  // Destroying: the page's commands when it gives some, else a plain
  // destroy; either way the deletions end up published.
  const auto sh = fenced(page, "## Publishing changes", "sh");
  if (sh.empty()) {
    ASSERT_TRUE(destroy());
  } else {
    acc::RunOptions o;
    // The page's interactive `terraform destroy`, confirmed.
    o.env["TF_CLI_ARGS_destroy"] = "-auto-approve";
    acc::CliRun r = ws().script(sh.front(), o);
    EXPECT_TRUE(acc::PluginsExitedNormally(r, true));
    EXPECT_TRUE(acc::TraceHoldsNone(r, secrets()));
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(stateList().empty());
  }
  EXPECT_FALSE(published("network", "lan")) << "the destroyed network is still published";
  EXPECT_FALSE(published("host", "web1")) << "the destroyed host is still published";
  // Their names are free again: the same configuration applies anew.
  ASSERT_TRUE(apply());
  EXPECT_TRUE(published("network", "lan"));
  ASSERT_TRUE(destroy());
}

// Objects taken out of the configuration together with a publish that has
// publish_on_destroy: the apply that deletes them also publishes that.
TEST_F(PublishingTest, PublishOnDestroyPublishesTheDeletionsOfObjectsTakenOut) {
  writeProvider();
  ws().write("main.tf", R"(
resource "zelvor_management_publish" "deletions" {
  publish_on_destroy = true
}

resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.70.0.0"
  mask_length4 = 24
  depends_on   = [zelvor_management_publish.deletions]
}

resource "zelvor_management_publish" "this" {
  triggers = {
    objects = sha1(jsonencode([zelvor_management_network.lan]))
  }
}
)");
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  EXPECT_TRUE(published("network", "lan"));
  ASSERT_TRUE(planClean());
  ws().write("main.tf", "");
  acc::CliRun r;
  ASSERT_TRUE(apply({}, &r));
  EXPECT_EQ(acc::CountsOf(r.output), (acc::PlanCounts{0, 0, 3})) << r;
  EXPECT_FALSE(published("network", "lan")) << "the network taken out is still published";
}

// Ctrl-C while the provider waits for a publish task that takes a minute:
// the run ends within 2 s with the provider's message, whether the signal
// reaches Terraform alone or (as at a terminal) its plug-ins too.
class InterruptTest : public acc::AcceptanceTest, public ::testing::WithParamInterface<bool> {
 protected:
  simtest::SimOptions simOptions() const override {
    auto o = AcceptanceTest::simOptions();
    o.taskMs = 60000;
    return o;
  }
};

TEST_P(InterruptTest, CtrlCDuringATaskWaitEndsTheRunWithin2s) {
  const bool wholeGroup = GetParam();
  writeProvider();
  ws().write("main.tf", R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.50.0.0"
  mask_length4 = 24
}

resource "zelvor_management_publish" "this" {
  depends_on = [zelvor_management_network.lan]
}
)");
  ASSERT_TRUE(init());
  std::chrono::milliseconds signalled{-1};
  std::chrono::milliseconds lastLook{-1000};
  acc::RunOptions o;
  o.limit = 120s;
  o.whileRunning = [&](pid_t pid, std::chrono::milliseconds elapsed) {
    if (signalled.count() >= 0 || elapsed - lastLook < 50ms) return;
    lastLook = elapsed;
    // The wait is running once the provider has asked about the task.
    if (sim().requests("show-task").empty()) return;
    ::kill(wholeGroup ? -pid : pid, SIGINT);
    signalled = elapsed;
  };
  acc::CliRun r = tf({"apply", "-auto-approve", "-input=false", "-no-color"}, o);
  ASSERT_GE(signalled.count(), 0) << "the provider never waited for the task: " << r;
  const double afterSignal = r.wallSeconds - signalled.count() / 1000.0;
  EXPECT_LE(afterSignal, 2.0) << r;
  EXPECT_NE(r.status, 0) << r;
  EXPECT_NE(r.output.find("Waiting for the server's tasks was cancelled"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Signal, InterruptTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ToItsProcessGroup" : "ToTerraformAlone";
                         });

}  // namespace
