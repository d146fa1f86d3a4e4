// The API client's Windows build (api_wine_check) under wine against the
// simulator, which runs natively on a loopback address of its own: TLS
// verified against the simulator's CA (from a file whose name is outside
// the code page too), a server and a proxy found by name
// in the Windows hosts file, the CONNECT tunnel of a real proxy
// (tinyproxy), a refused port that fails at once, a client cancelled while
// it waits for a slow reply, directly and through the proxy, and the
// pinned "fingerprints.json" read again after it changed.
//
// Needs the windows_amd64 cross-build (-DZELVOR_CROSS_WINDOWS=ON after
// scripts/setup.sh --windows), wine64 (on PATH, in Debian's /usr/lib/wine,
// or named by ZELVOR_WINE) and tinyproxy; without one of them every test
// skips saying what is missing. The wine prefix is the one the other wine
// tests of this build share.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy_process.h"
#include "sim_process.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;

const char* const kSimHost = "127.0.71.1";
const char* const kProxyHost = "127.0.71.2";
// Names only the Windows hosts file of the prefix knows.
const char* const kSimName = "zelvor-sim.wine.test";
const char* const kProxyName = "zelvor-proxy.wine.test";
// How long the simulator takes to answer show-hosts: far beyond any wait
// below, so that only a cancellation ends it early.
const int kSlowReplyMs = 20000;

using winetest::ShellQuoted;

// Makes the prefix if no test has yet, and gives the two names their
// addresses in its hosts file (the file c-ares reads on Windows, where the
// registry's DataBasePath points).
void PreparePrefix(const std::string& wine) {
  const std::string prefix = ZELVOR_WINEPREFIX;
  winetest::PrefixLock lock;
  const winetest::PrefixBoot boot = winetest::BootPrefix(wine);
  ASSERT_EQ(boot.status, 0) << boot.command;
  const fs::path hosts = fs::path(prefix) / "drive_c/windows/system32/drivers/etc/hosts";
  ASSERT_TRUE(fs::exists(hosts)) << hosts;
  std::string text;
  {
    std::ifstream in(hosts);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  std::ofstream out(hosts, std::ios::app);
  for (auto [address, name] : {std::pair{kSimHost, kSimName}, std::pair{kProxyHost, kProxyName}}) {
    const std::string line = std::string(address) + " " + name;
    if (text.find(line) == std::string::npos)
      out << (text.empty() || text.back() == '\n' ? "" : "\n") << line << "\n";
  }
}

// What one run printed: key=value lines.
struct CheckRun {
  int status = -1;
  std::map<std::string, std::string> out;
  std::string text;

  std::string operator[](const std::string& key) const {
    auto it = out.find(key);
    return it == out.end() ? std::string() : it->second;
  }
  long ms(const std::string& step) const {
    const std::string v = (*this)[step + "_ms"];
    return v.empty() ? -1 : std::stol(v);
  }
};

std::ostream& operator<<(std::ostream& os, const CheckRun& r) {
  return os << "exit " << r.status << ", printed:\n" << r.text;
}

class WineApiClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> missing;
    if (!fs::is_regular_file(ZELVOR_WINDOWS_API_CHECK))
      missing.push_back(
          "the windows_amd64 api_wine_check (configure this build with -DZELVOR_CROSS_WINDOWS=ON after "
          "scripts/setup.sh --windows)");
    std::string why;
    wine_ = winetest::FindWine(&why);
    if (wine_.empty()) missing.push_back(why);
    if (std::string proxy = simtest::ProxyProcess::Missing(); !proxy.empty()) missing.push_back(proxy);
    for (const std::string& m : missing) skip_ += "\n  " + m;
    if (!skip_.empty()) return;
    PreparePrefix(wine_);
    simtest::SimOptions o;
    o.host = kSimHost;
    o.port = 0;
    o.extraArgs = {"--latency-ms-for", "show-hosts=" + std::to_string(kSlowReplyMs)};
    sim_ = std::make_unique<simtest::SimProcess>(o);
    simtest::ProxyOptions p;
    p.address = kProxyHost;
    proxy_ = std::make_unique<simtest::ProxyProcess>(p);
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    sim_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "under wine; missing:" << skip_;
    dir_ = fs::temp_directory_path() / ("api_wine_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs api_wine_check in the test's own directory (its working
  // directory, where "fingerprints.json" is), stdin closed: a question on
  // the terminal is answered no. In a UTF-8 locale, whatever locale runs
  // the tests: wine reads the arguments in the Unix locale's character set.
  CheckRun check(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::string cmd = "cd " + ShellQuoted((cwd.empty() ? dir_ : cwd).string()) +
                      " && WINEPREFIX=" + ShellQuoted(ZELVOR_WINEPREFIX) + " WINEDEBUG=-all LC_ALL=C.UTF-8 " +
                      ShellQuoted(wine_) + " " + ShellQuoted(ZELVOR_WINDOWS_API_CHECK);
    for (const std::string& a : args) cmd += " " + ShellQuoted(a);
    cmd += " </dev/null 2>/dev/null";
    CheckRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) r.text += buf;
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream lines(r.text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto eq = line.find('=');
      if (eq != std::string::npos) r.out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }
  static std::vector<std::string> server(const std::string& host) {
    return {"--server", host, "--port", std::to_string(sim_->port())};
  }
  static std::string ca() { return sim_->certDir() + "/ca.pem"; }
  static std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  static inline std::string skip_, wine_;
  static inline std::unique_ptr<simtest::SimProcess> sim_;
  static inline std::unique_ptr<simtest::ProxyProcess> proxy_;
  fs::path dir_;
};

TEST_F(WineApiClient, ConnectsVerifiedDirectlyAndThroughTheProxyFoundByName) {
  const std::string proxy = std::string(kProxyName) + ":" + std::to_string(proxy_->port());
  // A name outside any single-byte code page, as a configuration in UTF-8
  // may give it.
  const std::string unicodeCa = "\u00e7a-\u00fc-\u4e2d/ca.pem";
  fs::create_directories(dir_ / fs::path(unicodeCa).parent_path());
  fs::copy_file(ca(), dir_ / fs::path(unicodeCa));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool tunnelled;
  } cases[] = {
      {"by address, verified against the CA", plus(server(kSimHost), {"--ca", ca()}), false},
      {"the CA from a file whose name is not in the code page", plus(server(kSimHost), {"--ca", unicodeCa}),
       false},
      {"through the proxy, named in the hosts file",
       plus(server(kSimHost), {"--ca", ca(), "--proxy", proxy, "--command", "show-session"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = proxy_->connects().size();
    CheckRun r = check(c.args);
    EXPECT_EQ(r["result"], "ok") << r;
    EXPECT_EQ(r["login"], "ok") << r;
    EXPECT_EQ(r["fingerprint"].size(), 80u) << r;  // SHA-1 of leaf and CA, in hex
    const std::vector<std::string> connects = proxy_->connects();
    if (c.tunnelled) {
      EXPECT_EQ(r["command"], "ok") << r;
      ASSERT_GT(connects.size(), before) << r;
      EXPECT_EQ(connects.back(), std::string(kSimHost) + ":" + std::to_string(sim_->port()));
    } else {
      EXPECT_EQ(connects.size(), before) << "went through the proxy unasked";
    }
  }
}

TEST_F(WineApiClient, ServerFoundByNameIsPinnedAndAChangedRecordIsReadAgain) {
  // A working directory whose name no single-byte code page holds: the
  // refusal names it as it is.
  const std::string name = "wd-\u00e7-\u4e2d";
  const fs::path wd = dir_ / name;
  fs::create_directories(wd);
  CheckRun r = check(plus(server(kSimName), {"--pins-change"}), wd);
  EXPECT_EQ(r["result"], "ok") << r;
  EXPECT_EQ(r["login"], "ok") << r;
  // Another writer's replacement is a new file; the rewrite in place keeps
  // the file and its size, and only its times differ.
  EXPECT_EQ(r["after_replace"], "refused") << r;
  EXPECT_NE(r["refused_call_error"].find("\\" + name + ")"), std::string::npos) << r;
  EXPECT_EQ(r["after_rewrite"], "accepted") << r;
  std::ifstream in(wd / "fingerprints.json");
  nlohmann::json pins = nlohmann::json::parse(in, nullptr, false);
  const std::string key = std::string(kSimName) + ":" + std::to_string(sim_->port());
  ASSERT_TRUE(pins.is_object() && pins.contains(key)) << pins.dump();
  EXPECT_EQ(pins[key], r["fingerprint"]);
}

TEST_F(WineApiClient, ARefusedPortAndACancelledWaitEndAtOnce) {
  const std::string proxy = std::string(kProxyHost) + ":" + std::to_string(proxy_->port());
  const int closedPort = simtest::FreePort(kSimHost);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* step;    // the step that must fail
    const char* reason;  // in its error
  } cases[] = {
      {"a port nobody listens on", {"--server", kSimHost, "--port", std::to_string(closedPort)}, "login", ""},
      {"cancelled while the server takes its time",
       plus(server(kSimHost), {"--command", "show-hosts", "--cancel-after-ms", "1500"}), "command",
       "stopped by api_wine_check"},
      {"the same through the proxy",
       plus(server(kSimHost), {"--proxy", proxy, "--command", "show-hosts", "--cancel-after-ms", "1500"}),
       "command", "stopped by api_wine_check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckRun r = check(plus(c.args, {"--timeout-ms", std::to_string(kSlowReplyMs * 2)}));
    EXPECT_EQ(r["result"], "failed") << r;
    EXPECT_EQ(r[c.step], "error") << r;
    EXPECT_NE(r[std::string(c.step) + "_error"].find(c.reason), std::string::npos) << r;
    // Well before the server's answer or the client's timeout: the wait
    // ended on the failed connect or on the cancellation's socket.
    EXPECT_GE(r.ms(c.step), 0) << r;
    EXPECT_LT(r.ms(c.step), 8000) << r;
  }
}

}  // namespace
