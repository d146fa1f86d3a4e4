// Secrets through the real CLI: write-only arguments and the provider
// block's password from an ephemeral variable reach the server and never the
// state, a saved plan or the trace log; the ephemeral login's session is
// kept alive while the run uses it and logged out when the run ends, and its
// id is nowhere but in the server's request log.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::CliRun;
using acc::json;

std::string randomHex(size_t n) {
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rd() % 16];
  return s;
}

class SecretsTest : public acc::AcceptanceTest {
 protected:
  const std::string fileText = "file-secret-" + randomHex(16);

  // Every run gets the ephemeral variables as a user gives them, and a
  // ZELVOR_PASSWORD that would fail the login, so that only the provider
  // block's password (from the ephemeral variable) can configure it.
  CliRun run(const std::vector<std::string>& args) {
    acc::RunOptions o;
    o.env = {{"TF_VAR_admin_password", sim().options().password},
             {"TF_VAR_file_text", fileText},
             {"ZELVOR_PASSWORD", "not-the-password"}};
    return tf(args, o);
  }
  ::testing::AssertionResult ok(const std::vector<std::string>& args, CliRun* out = nullptr) {
    CliRun r = run(args);
    if (out) *out = r;
    if (r.status != 0) return ::testing::AssertionFailure() << r;
    return ::testing::AssertionSuccess();
  }

  // Neither the password, the file's content nor any session id the server
  // saw in use occurs in `text`.
  ::testing::AssertionResult holdsNoSecret(const std::string& what, const std::string& text) {
    std::vector<std::string> all = secrets();
    all.push_back(fileText);
    for (const auto& s : all)
      if (!s.empty() && text.find(s) != std::string::npos)
        return ::testing::AssertionFailure() << what << " holds the secret " << s.substr(0, 12) << "...";
    return ::testing::AssertionSuccess();
  }

  static std::string passwordVariables() {
    return R"(variable "admin_password" {
  type      = string
  sensitive = true
  ephemeral = true
}

variable "file_text" {
  type      = string
  ephemeral = true
}
)";
  }
};

TEST_F(SecretsTest, WriteOnlyArgumentsReachTheServerAndNeverTheStatePlanOrLog) {
  writeProviderBlocks(R"(provider "zelvor" {
  password = var.admin_password
}

provider "zelvor" {
  alias    = "box"
  context  = "orvo_api"
  password = var.admin_password
}
)");
  auto writeMain = [&](int version) {
    const std::string v = std::to_string(version);
    ws().write("main.tf", passwordVariables() + R"(
resource "zelvor_management_login" "wo" {
  user                = "admin"
  password_wo         = var.admin_password
  password_wo_version = )" + v +
                              R"(
  session_name        = "wo-)" +
                              v + R"("
}

resource "zelvor_put_file" "secret" {
  provider                = zelvor.box
  file_name               = "/tmp/wo-secret.txt"
  text_content_wo         = var.file_text
  text_content_wo_version = )" +
                              v + R"(
  override                = true
}
)");
  };
  // The server's log shows a login's password redacted; that it was the
  // right one shows in the apply, which a refused login would fail.
  auto sentToServer = [&](const std::string& sessionName) {
    int logins = 0, files = 0;
    for (const auto& r : sim().requests("login"))
      if (r["body"].value("session-name", "") == sessionName &&
          r["body"].value("password", "") == "(redacted)")
        ++logins;
    for (const auto& r : sim().requests("put-file"))
      if (r["body"].value("text-content", "") == fileText) ++files;
    return std::make_pair(logins, files);
  };

  writeMain(1);
  ASSERT_TRUE(init());
  ASSERT_TRUE(ok({"plan", "-out=tfplan", "-input=false", "-no-color"}));
  CliRun shown;
  ASSERT_TRUE(ok({"show", "-json", "tfplan"}, &shown));
  EXPECT_NE(shown.output.find("\"password_wo\""), std::string::npos) << shown.output;
  EXPECT_TRUE(holdsNoSecret("the saved plan", shown.output));
  ASSERT_TRUE(ok({"apply", "-input=false", "-no-color", "tfplan"}));
  EXPECT_EQ(sentToServer("wo-1"), std::make_pair(1, 1));
  EXPECT_TRUE(holdsNoSecret("terraform.tfstate", ws().read("terraform.tfstate")));
  EXPECT_NE(ws().read("terraform.tfstate").find("zelvor_put_file"), std::string::npos);

  // The write-only values are in the configuration and not in the state:
  // that is no change.
  CliRun clean;
  ASSERT_TRUE(ok({"plan", "-detailed-exitcode", "-input=false", "-no-color"}, &clean));

  // A new version replaces both, with the values configured now.
  writeMain(2);
  CliRun replaced;
  ASSERT_TRUE(ok({"apply", "-auto-approve", "-input=false", "-no-color"}, &replaced));
  EXPECT_EQ(acc::CountsOf(replaced.output), (acc::PlanCounts{2, 0, 2})) << replaced.output;
  EXPECT_EQ(sentToServer("wo-2"), std::make_pair(1, 2));
  EXPECT_TRUE(holdsNoSecret("terraform.tfstate", ws().read("terraform.tfstate")));
  EXPECT_TRUE(holdsNoSecret("terraform.tfstate.backup", ws().read("terraform.tfstate.backup")));

  for (const CliRun& r : ws().history()) {
    EXPECT_TRUE(holdsNoSecret("the trace log of `" + r.command() + "`", r.trace));
    EXPECT_TRUE(holdsNoSecret("the output of `" + r.command() + "`", r.output));
  }
}

// The simulator ends a session unused for 2 s: a run that uses the
// ephemeral session longer than that works only if the provider renews it.
class EphemeralLoginTest : public SecretsTest {
 protected:
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o = SecretsTest::simOptions();
    o.extraArgs = {"--idle-timeout-s", "2"};
    return o;
  }
};

TEST_F(EphemeralLoginTest, IsRenewedWhileTheRunUsesItAndLoggedOutAtItsEnd) {
  writeProviderBlocks("provider \"zelvor\" {\n  password = var.admin_password\n}\n");
  // The script waits past the idle timeout and then uses the session, as a
  // script handed a session does; it leaves the session id where the test
  // can find it in the server's request log.
  ws().write(
      "main.tf",
      passwordVariables() + R"(
ephemeral "zelvor_management_login" "script" {
  user         = "admin"
  password     = var.admin_password
  session_name = "eph"
}

resource "terraform_data" "use" {
  provisioner "local-exec" {
    command     = <<-EOT
      sleep 3.5
      curl -sf --cacert ")" +
          sim().certDir() +
          R"(/ca.pem" -H "Content-Type: application/json"         -H "X-zlvr-sid: $SID" -d '{}' "https://)" +
          sim().host() + R"(/web_api/show-session" > /dev/null
      printf %s "$SID" > used-sid
    EOT
    environment = {
      SID = ephemeral.zelvor_management_login.script.sid
    }
  }
}
)");
  ASSERT_TRUE(init());
  ASSERT_TRUE(ok({"apply", "-auto-approve", "-input=false", "-no-color"}));
  const std::string sid = ws().read("used-sid");
  ASSERT_FALSE(sid.empty());

  // That session: used by the script after the idle timeout, kept alive
  // before it, logged out last.
  std::vector<std::string> commands;
  for (const auto& r : sim().requests())
    if (r["headers"].value("X-zlvr-sid", "") == sid) commands.push_back(r.value("command", ""));
  ASSERT_FALSE(commands.empty());
  EXPECT_GE(std::count(commands.begin(), commands.end(), "keepalive"), 2)
      << ::testing::PrintToString(commands);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "show-session"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "logout"), 1);
  EXPECT_EQ(commands.back(), "logout");

  // The plan and the apply each opened one, and each was logged out (the
  // provider's own session is never logged out here).
  size_t opened = 0;
  for (const auto& r : sim().requests("login")) opened += r["body"].value("session-name", "") == "eph";
  EXPECT_EQ(opened, 2u);
  EXPECT_EQ(sim().requests("logout").size(), opened);

  ASSERT_TRUE(ok({"plan", "-out=tfplan", "-input=false", "-no-color"}));
  CliRun shown;
  ASSERT_TRUE(ok({"show", "-json", "tfplan"}, &shown));
  EXPECT_TRUE(holdsNoSecret("the saved plan", shown.output));
  EXPECT_TRUE(holdsNoSecret("terraform.tfstate", ws().read("terraform.tfstate")));
  for (const CliRun& r : ws().history()) {
    EXPECT_TRUE(holdsNoSecret("the trace log of `" + r.command() + "`", r.trace));
    EXPECT_TRUE(holdsNoSecret("the output of `" + r.command() + "`", r.output));
  }
}

}  // namespace
