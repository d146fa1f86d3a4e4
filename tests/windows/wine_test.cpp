// The windows_amd64 release under wine, with a real Terraform for Windows:
// Terraform installs the plug-in from the release's packed mirror (a zip:
// wine's symbolic links are a stub, so an unpacked mirror would not do),
// applies a network and a host against the simulator (running natively on a
// loopback address of its own), plans clean and destroys; Ctrl-C ends an
// apply whose create the server answers slowly; and zelvor-export, the
// Windows build under wine too, adopts the server, after which the plan of
// what it wrote imports every object and changes nothing.
//
// Needs the windows_amd64 binaries (a build with -DZELVOR_CROSS_WINDOWS=ON
// after scripts/setup.sh --windows), wine64 (on PATH, or in Debian's
// /usr/lib/wine, or named by ZELVOR_WINE) and a Terraform for Windows named
// by ZELVOR_TERRAFORM_WINDOWS; without any of them every test skips, saying
// what is missing. Every run shares one wine prefix under the build
// directory.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using acc::json;
using namespace std::chrono_literals;

const std::string kPluginExe = std::string("terraform-provider-zelvor_v") + ZELVOR_VERSION + ".exe";

bool isFile(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// A Windows executable starts with "MZ".
bool isWindowsExecutable(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  char mz[2] = {};
  return in.read(mz, 2) && mz[0] == 'M' && mz[1] == 'Z';
}

using winetest::ShellQuoted;

// What the tests run, and what of it is missing.
struct Toolset {
  std::string wine, terraform, plugin, exporter;
  std::vector<std::string> missing;
};

Toolset FindTools() {
  Toolset t;
  t.plugin = ZELVOR_WINDOWS_PLUGIN;
  t.exporter = ZELVOR_WINDOWS_EXPORT;
  if (!isFile(t.plugin) || !isFile(t.exporter))
    t.missing.push_back(
        "the windows_amd64 plug-in and zelvor-export (configure this build with -DZELVOR_CROSS_WINDOWS=ON "
        "after scripts/setup.sh --windows)");

  std::string why;
  t.wine = winetest::FindWine(&why);
  if (t.wine.empty()) t.missing.push_back(why);

  const char* tf = std::getenv("ZELVOR_TERRAFORM_WINDOWS");
  if (tf == nullptr || *tf == 0) {
    t.missing.push_back(
        "a Terraform for Windows: set ZELVOR_TERRAFORM_WINDOWS to its terraform.exe (0.13 or later; "
        "Terraform's source builds one with GOOS=windows)");
  } else if (!isFile(tf) || !isWindowsExecutable(tf)) {
    t.missing.push_back(std::string("a Terraform for Windows: ZELVOR_TERRAFORM_WINDOWS=") + tf +
                        " is not a Windows executable");
  } else {
    t.terraform = tf;
  }
  return t;
}

// The wine prefix every run shares.
void EnsurePrefix(const std::string& wine) {
  winetest::PrefixLock lock;
  ASSERT_TRUE(lock.held());
  const winetest::PrefixBoot boot = winetest::BootPrefix(wine);
  EXPECT_EQ(boot.status, 0) << boot.command;
}

// A shell script that runs the Windows program `exe` under wine with this
// build's prefix, passing its arguments on. Wine reads the environment and
// the arguments in the character set of the Unix locale: in UTF-8 they
// reach the program as they were written, whatever locale runs the tests.
void WriteWineWrapper(const std::string& path, const std::string& wine, const std::string& exe) {
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/sh\nexport WINEPREFIX=" << ShellQuoted(ZELVOR_WINEPREFIX)
      << "\nexport WINEDEBUG=-all\nexport LC_ALL=C.UTF-8\nexec " << ShellQuoted(wine) << " "
      << ShellQuoted(exe) << " \"$@\"\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

constexpr const char* kObjects = R"(
resource "zelvor_management_network" "lan" {
  name         = "win-lan"
  subnet4      = "10.70.0.0"
  mask_length4 = 24
}

resource "zelvor_management_host" "web" {
  name         = "win-web"
  ipv4_address = "10.70.0.10"
}
)";

class WineTest : public acc::AcceptanceTest {
 protected:
  std::string chooseCli(std::string* whyNot) override {
    tools_ = FindTools();
    if (!tools_.missing.empty()) {
      std::string why = "under wine; missing:";
      for (const std::string& m : tools_.missing) why += "\n  " + m;
      *whyNot = why;
      return "";
    }
    EnsurePrefix(tools_.wine);
    // The windows_amd64 archives exactly as the release packs them.
    const std::string pack = scratch_.path() + "/release";
    const std::string cmd = ShellQuoted(ZELVOR_RELEASE_SCRIPT) + " " + ZELVOR_VERSION + " " +
                            ShellQuoted(pack) +
                            " registry.terraform.io zelvor windows_amd64=" + ShellQuoted(tools_.plugin) +
                            " --export windows_amd64=" + ShellQuoted(tools_.exporter) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "packing the windows_amd64 release failed: " << cmd;
      return "";
    }
    mirror_ = pack + "/mirror/registry.terraform.io/zelvor/zelvor";
    const std::string unpack = "unzip -q -o " +
                               ShellQuoted(pack + "/zelvor-export_" ZELVOR_VERSION "_windows_amd64.zip") +
                               " -d " + ShellQuoted(scratch_.path() + "/bin");
    if (std::system(unpack.c_str()) != 0) {
      ADD_FAILURE() << unpack;
      return "";
    }
    const std::string cli = scratch_.path() + "/terraform";
    WriteWineWrapper(cli, tools_.wine, tools_.terraform);
    exporter_ = scratch_.path() + "/zelvor-export";
    WriteWineWrapper(exporter_, tools_.wine, scratch_.path() + "/bin/zelvor-export.exe");
    return cli;
  }
  std::string packedMirror() const override { return mirror_; }

  e2e::WorkDir scratch_;
  Toolset tools_;
  std::string mirror_, exporter_;
};

TEST_F(WineTest, InstallsFromThePackedMirrorAppliesPlansCleanAndDestroys) {
  writeProvider();
  ws().write("main.tf", kObjects);
  ASSERT_TRUE(init());
  const fs::path installed = fs::path(ws().dir()) / ".terraform/plugins/registry.terraform.io/zelvor/zelvor" /
                             ZELVOR_VERSION / "windows_amd64" / kPluginExe;
  EXPECT_TRUE(fs::exists(installed)) << installed << " is not where Terraform unpacked the plug-in";

  // go-plugin on Windows takes a plug-in on TCP loopback alone (it logs no
  // address): that the plug-in serves is that handshake.
  ASSERT_TRUE(apply());
  auto state = resources();
  const std::string netId = state["zelvor_management_network.lan"].value("id", "");
  const std::string hostId = state["zelvor_management_host.web"].value("id", "");
  EXPECT_FALSE(netId.empty());
  EXPECT_FALSE(hostId.empty());
  EXPECT_EQ(sim().requests("add-network").size(), 1u);
  EXPECT_EQ(sim().requests("add-host").size(), 1u);
  EXPECT_TRUE(planClean());

  ASSERT_TRUE(destroy());
  EXPECT_EQ(sim().requests("delete-network").size(), 1u);
  EXPECT_EQ(sim().requests("delete-host").size(), 1u);
}

// A password outside ASCII, as a shell or a Terraform variable in UTF-8
// gives it ("\u00e9" is in the usual Windows code page, "\u4e2d" in none of
// the single-byte ones): the plug-in and the exporter read it from the
// environment as it was set, or the login is refused.
class WineNonAsciiPasswordTest : public WineTest {
 protected:
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o = WineTest::simOptions();
    o.password += "-\u00e9-\u4e2d";
    return o;
  }
};

TEST_F(WineNonAsciiPasswordTest, ThePluginAndTheExporterLogInWithIt) {
  writeProvider();
  ws().write("main.tf", kObjects);
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  EXPECT_EQ(sim().requests("add-network").size(), 1u);

  acc::CliRun r = ws().script(ShellQuoted(exporter_) + " --types network adopted\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.output.find("objects written to adopted"), std::string::npos) << r;
  EXPECT_TRUE(acc::TraceHoldsNone(r, secrets()));
}

TEST_F(WineTest, CtrlCEndsAnApplyWhoseCreateTheServerAnswersSlowly) {
  writeProvider("", "timeout = 60");
  ws().write("main.tf", kObjects);
  ASSERT_TRUE(init());
  // Far beyond the test's patience, inside the provider's timeout: only
  // Ctrl-C ends the exchange early.
  sim().admin("latency", {{"commands", {{"add-host", 30000}}}});

  std::chrono::milliseconds signalled{-1};
  acc::RunOptions o;
  o.limit = 180s;
  // A console's Ctrl-C reaches every process attached to it: here the
  // CLI's process group, which holds its plug-ins.
  o.whileRunning = acc::InterruptOnceWaiting([&] { return !sim().requests("add-host").empty(); }, &signalled);
  acc::CliRun r = tf({"apply", "-auto-approve", "-input=false", "-no-color"}, o);
  ASSERT_GE(signalled.count(), 0) << "the create never reached the server: " << r;
  const double afterSignal = r.wallSeconds - signalled.count() / 1000.0;
  std::cout << "[ measured ] under wine, `terraform apply` exited " << afterSignal << " s after SIGINT\n";
  EXPECT_LE(afterSignal, 10.0) << r;
  EXPECT_FALSE(r.timedOut) << r;
  // The plug-in heard the console's Ctrl-C itself, and the create ended on
  // the stop. (Terraform 0.13 ends a stopped apply with status 0 and shows
  // the create's error only in its log; later versions exit 1 and show it.)
  EXPECT_NE(r.trace.find("tfplugin: interrupted"), std::string::npos) << r;
  EXPECT_NE(acc::Unwrapped(r.output + r.trace).find("Terraform asked the provider to stop"),
            std::string::npos)
      << "the create did not end on the stop: " << r;
  // The host's create was cut short and is not recorded as done; the
  // network's, which was done, is.
  EXPECT_EQ(stateList(), std::vector<std::string>{"zelvor_management_network.lan"});
}

TEST_F(WineTest, ExporterAdoptsTheServerAndThePlanImportsWithNoChanges) {
  std::string status;
  asOtherAdmin("add-network", {{"name", "adopted-lan"}, {"subnet4", "10.71.0.0"}, {"mask-length4", 24}},
               &status);
  ASSERT_EQ(status, "200 OK");
  asOtherAdmin("add-host", {{"name", "adopted-web"}, {"ipv4-address", "10.71.0.10"}}, &status);
  ASSERT_EQ(status, "200 OK");
  publishAsOtherAdmin();

  // Terraform 0.13 has no import blocks: what the exporter writes for it
  // is import.sh, run with this CLI as `terraform`.
  acc::CliRun r = ws().script(ShellQuoted(exporter_) +
                              " --types network,host adopted\n"
                              "cd adopted\n"
                              "rm imports.tf\n"
                              "terraform init -input=false -no-color\n"
                              "sh ./import.sh\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.output.find("2 objects written to adopted"), std::string::npos) << r;
  EXPECT_NE(ws().read("adopted/network.tf").find("\"adopted-lan\""), std::string::npos)
      << ws().read("adopted/network.tf");
  EXPECT_NE(ws().read("adopted/host.tf").find("\"adopted-web\""), std::string::npos)
      << ws().read("adopted/host.tf");
  EXPECT_TRUE(acc::PluginsExitedNormally(r, true));
  EXPECT_TRUE(acc::TraceHoldsNone(r, secrets()));

  const size_t before = sim().requests().size();
  acc::CliRun plan = ws().script("cd adopted\nterraform plan -detailed-exitcode -input=false -no-color\n");
  EXPECT_EQ(plan.status, 0) << plan;
  EXPECT_TRUE(writesSince(before).empty()) << "the plan changed the server: " << plan;
  EXPECT_TRUE(acc::PluginsExitedNormally(plan, true));
}

// Ctrl-C while the server is slow to answer a page: zelvor-export under wine
// hears the console's event, says what it was doing, logs out, and leaves
// no directory behind, not even its staging one (Windows removes no file
// that is still open).
TEST_F(WineTest, AnInterruptedExportLogsOutAndLeavesNoDirectory) {
  std::string status;
  asOtherAdmin("add-network", {{"name", "slow-lan"}, {"subnet4", "10.72.0.0"}, {"mask-length4", 24}},
               &status);
  ASSERT_EQ(status, "200 OK");
  publishAsOtherAdmin();
  sim().admin("latency", {{"commands", {{"show-networks", 30000}}}});

  std::chrono::milliseconds signalled{-1}, lastLook{-1000};
  acc::RunOptions o;
  o.limit = 120s;
  o.whileRunning = [&](pid_t pid, std::chrono::milliseconds elapsed) {
    if (signalled.count() >= 0 || elapsed - lastLook < 50ms) return;
    lastLook = elapsed;
    if (sim().requests("show-networks").empty()) return;
    ::kill(-pid, SIGINT);  // as a console's Ctrl-C, to the whole command line
    signalled = elapsed;
  };
  acc::CliRun r = ws().script(ShellQuoted(exporter_) + " --types network out\n", o);
  ASSERT_GE(signalled.count(), 0) << "the listing never reached the server: " << r;
  EXPECT_FALSE(r.timedOut) << r;
  EXPECT_LE(r.wallSeconds - signalled.count() / 1000.0, 10.0) << r;
  EXPECT_NE(r.status, 0) << r;
  EXPECT_NE(r.output.find("interrupted while reading networks; the session was logged out"),
            std::string::npos)
      << r;
  EXPECT_NE(r.output.find("Nothing was written to out."), std::string::npos) << r;
  EXPECT_EQ(sim().requests("logout").size(), 1u);
  for (const auto& entry : fs::directory_iterator(ws().dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != "out" && name.rfind(".out.partial-", 0) != 0) << name << " was left behind";
  }
}

}  // namespace
