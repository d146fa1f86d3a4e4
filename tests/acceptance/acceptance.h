// Acceptance fixture: the real CLI, the plug-in installed from the release's
// packed mirror, and a simulator of its own, per test.
//
// Every test gets a fresh directory (the configuration, "sid.json",
// "fingerprints.json", the state, each command's output and trace log) and a
// simulator on 127.0.0.N:443, so tests run alone or in parallel. Without a
// CLI every test reports SKIPPED with one line saying how to enable it.
//
// After every command the fixture checks what a user never wants to see in
// any run: a plug-in process that did not exit normally, and the password or
// a session id in the trace log.
//
// Thread safety: one fixture per test thread, like any gtest fixture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "e2e_harness.h"
#include "sim_process.h"

namespace acc {

using nlohmann::json;

class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the simulator is started with; override to change it (the
  // password is chosen per test: it is one of the secrets looked for).
  virtual simtest::SimOptions simOptions() const;
  // The CLI to run, or "" with *whyNot saying how to get one (the test then
  // skips with it); override to run another (a CLI under an emulator).
  virtual std::string chooseCli(std::string* whyNot);
  // The packed mirror to install the plug-in from; "" is the release's
  // packing of this machine's plug-in.
  virtual std::string packedMirror() const { return ""; }

  Workspace& ws() { return *ws_; }
  simtest::SimProcess& sim() { return *sim_; }

  // provider.tf: the provider's requirement and a provider block for
  // `context` ("" leaves the default) with `settings` (lines of the block,
  // such as "timeout = 2"); server, username and password come from
  // ZELVOR_SERVER, ZELVOR_USERNAME and ZELVOR_PASSWORD, as the examples
  // expect.
  void writeProvider(const std::string& context = "", const std::string& settings = "");
  // provider.tf: the provider's requirement, then `blocks` as they are (for
  // more than one provider block, as aliases need).
  void writeProviderBlocks(const std::string& blocks);

  // Runs one command and checks it afterwards (plug-ins exited normally, no
  // secret in its trace log; non-fatal failures naming the command).
  CliRun tf(const std::vector<std::string>& args, const RunOptions& opts = {});

  ::testing::AssertionResult init();
  // apply -auto-approve [extra...]; *run receives the command's outcome.
  ::testing::AssertionResult apply(const std::vector<std::string>& extra = {}, CliRun* run = nullptr);
  // plan -detailed-exitcode exits 0: nothing to change.
  ::testing::AssertionResult planClean();
  // The same [with extra arguments, as -refresh-only], and the plan sent the
  // server nothing that changes it and opened no session but the
  // provider's own.
  ::testing::AssertionResult planChangesNothing(const std::vector<std::string>& extra = {});
  // plan -detailed-exitcode exits 2, and all it plans is to replace the
  // publish resource `address` because the session holds `changes`
  // unpublished changes ("unpublished_changes = N -> 0 # forces replacement").
  ::testing::AssertionResult planPublishesOnly(const std::string& address, int changes);
  ::testing::AssertionResult destroy();
  // `show -json`: the state's root-module resources by address ("values").
  std::map<std::string, json> resources();
  // `state list`, one address a line.
  std::vector<std::string> stateList();

  // The password and every session id the server handed out that the log
  // of requests or "sid.json" shows.
  std::vector<std::string> secrets() const;

  // The requests the simulator logged from index `from` on whose command
  // may change the server (anything but login, show-*, and an appliance
  // logout).
  std::vector<json> writesSince(size_t from) const;

  // Another administrator's session: a management command in the
  // simulator harness's own session.
  json asOtherAdmin(const std::string& command, const json& body, std::string* status = nullptr);
  // Publishes that session and waits for the task to end.
  void publishAsOtherAdmin();

 private:
  std::unique_ptr<e2e::WorkDir> root_;
  std::unique_ptr<simtest::SimProcess> sim_;
  std::unique_ptr<Workspace> ws_;
  std::string password_;
};

}  // namespace acc
