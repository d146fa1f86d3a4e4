// A run always ends, through the real CLI: Ctrl-C (SIGINT to the CLI's
// process group, as a terminal sends it) ends a plan or an apply within 2 s
// whatever the provider waits on (a server that accepted the connection and
// never answers TLS, an exchange the server answers slowly), leaving the
// saved session and the state as they were; and without Ctrl-C a server that
// never answers ends the run at the provider's timeout.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;
using namespace std::chrono_literals;

constexpr const char* kNetwork = R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.60.0.0"
  mask_length4 = 24
}
)";

// What an apply has to create once the network above exists.
constexpr const char* kSecondNetwork = R"(
resource "zelvor_management_network" "dmz" {
  name         = "dmz"
  subnet4      = "10.61.0.0"
  mask_length4 = 24
}
)";

// Terraform's log line as it hands the provider its configuration: from then
// on the plug-in is connecting to the server.
constexpr const char* kConfiguring = "ConfigureProvider";

struct Case {
  const char* name;
  const char* command;  // "plan" or "apply"
  // The command the server answers slowly; none: every connection from the
  // run on is accepted and never answered (no TLS handshake).
  const char* slow;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class CtrlCTest : public acc::AcceptanceTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The latency of the slow command: far beyond the test's patience, inside
  // the provider's timeout (so that only Ctrl-C can end the exchange early).
  static constexpr int kSlowMs = 30000;
};

TEST_P(CtrlCTest, EndsTheRunWithin2sLeavingSessionAndStateAsTheyWere) {
  const Case& c = GetParam();
  const bool isApply = std::string(c.command) == "apply";
  writeProvider("", "timeout = 60");
  ws().write("main.tf", kNetwork);
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  const std::string savedBefore = ws().read("sid.json");
  ASSERT_FALSE(savedBefore.empty());
  const std::string lanId = resources()["zelvor_management_network.lan"].value("id", "");
  ASSERT_FALSE(lanId.empty());
  if (isApply) ws().write("main.tf", std::string(kNetwork) + kSecondNetwork);

  size_t slowBefore = 0;
  if (c.slow) {
    slowBefore = sim().requests(c.slow).size();
    sim().admin("latency", {{"commands", {{c.slow, kSlowMs}}}});
  } else {
    // One connection: the run's first, configuration's.
    sim().admin("fault", {{"kind", "stall-tls"}});
  }

  // The provider is waiting once the slow request reached the server, or
  // once configuration began (its connection then hangs in the handshake);
  // the signal comes a little later, well inside the wait.
  std::chrono::milliseconds signalled{-1};
  acc::RunOptions o;
  o.limit = 120s;
  o.whileRunning = acc::InterruptOnceWaiting(
      [&] {
        return c.slow ? sim().requests(c.slow).size() > slowBefore
                      : ws().traceSoFar().find(kConfiguring) != std::string::npos;
      },
      &signalled);
  std::vector<std::string> args = {c.command, "-input=false", "-no-color"};
  if (isApply) args.insert(args.begin() + 1, "-auto-approve");
  acc::CliRun r = tf(args, o);
  ASSERT_GE(signalled.count(), 0) << "the provider never waited on the server: " << r;
  const double afterSignal = r.wallSeconds - signalled.count() / 1000.0;
  std::cout << "[ measured ] " << c.name << ": `terraform " << c.command << "` exited " << afterSignal
            << " s after SIGINT\n";
  // 2 s is the promise; the margin is for a loaded machine.
  EXPECT_LE(afterSignal, 5.0) << r;
  EXPECT_NE(r.status, 0) << r;
  EXPECT_NE(acc::Unwrapped(r.output).find("Terraform asked the provider to stop"), std::string::npos)
      << "the provider's call did not end on the stop: " << r;

  EXPECT_EQ(ws().read("sid.json"), savedBefore) << "sid.json changed";
  if (isApply) {
    // The state is whole and holds what it held: the create that was
    // interrupted is not recorded as done.
    json state = json::parse(ws().read("terraform.tfstate"), nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << "terraform.tfstate is no longer JSON";
    EXPECT_EQ(stateList(), std::vector<std::string>{"zelvor_management_network.lan"});
    EXPECT_EQ(resources()["zelvor_management_network.lan"].value("id", ""), lanId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CtrlCTest,
    ::testing::Values(Case{"PlanConfiguringAgainstAServerThatNeverAnswersTls", "plan", nullptr},
                      Case{"ApplyConfiguringAgainstAServerThatNeverAnswersTls", "apply", nullptr},
                      Case{"PlanAskingASlowServerAboutTheSavedSession", "plan", "show-session"},
                      Case{"ApplyAskingASlowServerAboutTheSavedSession", "apply", "show-session"},
                      Case{"PlanRefreshingFromASlowServer", "plan", "show-network"},
                      Case{"ApplyCreatingOnASlowServer", "apply", "add-network"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// No Ctrl-C: a server that never answers the handshake ends the run at the
// provider's timeout, with an error that names the server.
class NeverAnsweredTest : public acc::AcceptanceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NeverAnsweredTest, EndsTheRunAtTheTimeoutNamingTheServer) {
  const std::string command = GetParam();
  writeProvider("", "timeout = 2");
  ws().write("main.tf", kNetwork);
  ASSERT_TRUE(init());
  sim().admin("fault", {{"kind", "stall-tls"}});
  std::chrono::milliseconds configuring{-1}, lastLook{-1000};
  acc::RunOptions o;
  o.limit = 120s;
  o.whileRunning = [&](pid_t, std::chrono::milliseconds elapsed) {
    if (configuring.count() >= 0 || elapsed - lastLook < 20ms) return;
    lastLook = elapsed;
    if (ws().traceSoFar().find(kConfiguring) != std::string::npos) configuring = elapsed;
  };
  std::vector<std::string> args = {command, "-input=false", "-no-color"};
  if (command == "apply") args.insert(args.begin() + 1, "-auto-approve");
  acc::CliRun r = tf(args, o);
  ASSERT_GE(configuring.count(), 0) << "the run never configured the provider: " << r;
  const double afterConfigure = r.wallSeconds - configuring.count() / 1000.0;
  std::cout << "[ measured ] `terraform " << command << "` exited " << afterConfigure
            << " s after configuration began (timeout = 2)\n";
  EXPECT_GE(afterConfigure, 1.5) << r;
  EXPECT_LE(afterConfigure, 7.0) << r;
  EXPECT_NE(r.status, 0) << r;
  EXPECT_NE(acc::Unwrapped(r.output).find("TLS handshake with " + sim().host() + ":443"), std::string::npos)
      << r;
  EXPECT_NE(acc::Unwrapped(r.output).find("no answer within the timeout of 2s"), std::string::npos) << r;
  EXPECT_TRUE(sim().requests().empty()) << "a request reached the server";
}

INSTANTIATE_TEST_SUITE_P(Commands, NeverAnsweredTest, ::testing::Values("plan", "apply"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "plan" ? "Plan" : "Apply";
                         });

}  // namespace
