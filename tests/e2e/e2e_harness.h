// End-to-end fixture: the plug-in, driven as Terraform drives it, against a
// simulated management server.
//
// Every test gets a fresh working directory (the plug-in keeps "sid.json" and
// "fingerprints.json" there) and its own simulator on 127.0.0.N:443, N being
// the first free address from a per-process starting point, so tests run in
// parallel without sharing ports or files.
//
//   class PublishTest : public e2e::ProviderTest {};
//   TEST_F(PublishTest, Publishes) {
//     ASSERT_TRUE(newRun().ok());
//     auto r = tf().create("zelvor_management_publish", {});
//     ASSERT_TRUE(r.ok()) << r;
//     EXPECT_EQ(sent("publish").size(), 1u);
//   }
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim_process.h"
#include "tfclient.h"

namespace e2e {

using tfplugin::Value;
using Attrs = std::map<std::string, Value>;

// The plug-in binary under test.
std::string PluginBinary();

// The id of an instance's state; "" for a null state.
inline std::string idOf(const Value& state) {
  auto it = state.entries().find("id");
  return it == state.entries().end() ? "" : it->second.asString();
}

// The text a failed call shows the user: its first error diagnostic (the
// summary, and the detail on the lines below it), else the client's own
// failure.
inline std::string errorText(const tfclient::Outcome& o) {
  for (const auto& d : o.diagnostics) {
    if (d.severity == tfclient::Diagnostic::Severity::Error)
      return d.detail.empty() ? d.summary : d.summary + "\n" + d.detail;
  }
  return o.failure;
}

// Starts a simulator on the first loopback address 127.0.0.N (port
// opts.port) that it can bind, trying every N from 2 to 254 once. Throws
// std::runtime_error with the last failure when none works.
std::unique_ptr<simtest::SimProcess> StartSimOnFreeLoopback(simtest::SimOptions opts);

// A fresh temporary directory, removed with everything in it.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool exists(const std::string& name) const;
  std::string read(const std::string& name) const;  // "" when missing
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) const;
  mode_t mode(const std::string& name) const;  // permission bits; 0 when missing
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the simulator is started with; override to change it.
  virtual simtest::SimOptions simOptions() const { return {}; }

  // Starts a new plug-in process (one Terraform run) in the working
  // directory, after stopping the previous one. `env` adds variables; the
  // ZELVOR_* variables of the test's own environment are never passed on.
  tfclient::Outcome startPlugin(const std::map<std::string, std::string>& env = {});
  // How startPlugin starts one, for a test that runs plug-in processes of
  // its own beside the fixture's.
  tfclient::LaunchOptions launchOptions(const std::map<std::string, std::string>& env = {}) const;
  // The provider block that reaches the simulator: server, username, password.
  Attrs providerConfig() const;
  // Starts a plug-in and configures it with providerConfig() updated by
  // `overrides` (a null value removes an attribute from the block).
  tfclient::Outcome newRun(const Attrs& overrides = {}, const std::map<std::string, std::string>& env = {});
  // Ends the current plug-in process the way Terraform does.
  void endRun();

  tfclient::Client& tf() { return *client_; }
  simtest::SimProcess& sim() { return *sim_; }
  WorkDir& work() { return *work_; }

  // Requests the simulator logged for one command, in order.
  std::vector<nlohmann::json> sent(const std::string& command) const;
  // Everything the plug-in processes of this test wrote on stderr so far.
  std::string pluginLog() const;

 private:
  std::unique_ptr<WorkDir> work_;
  std::unique_ptr<simtest::SimProcess> sim_;
  std::unique_ptr<tfclient::Client> client_;
  std::string pastLogs_;
};

}  // namespace e2e
