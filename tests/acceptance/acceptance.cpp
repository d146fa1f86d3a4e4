/*
 * Drives the CLI in a fresh workspace against a simulator of the test's own and turns each outcome
 * into a gtest result. Set-up goes from the CLI to the password, the directory, the simulator and
 * then the workspace, since the later ones need the earlier. The command helpers all go through
 * one runner, which checks the trace log after the command. Their verdicts rest on the exit
 * status, the printed plan, the simulator's request log and sessions, and the text of "sid.json".
 */
#include "acceptance.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace acc {

namespace {

// Each digit carries 4 random bits, so the 16 digits of a password make 64.
std::string randomHex(size_t n) {
  std::random_device rd;
  std::string s;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}

}  // namespace

// Reads password_, so SetUp must choose the password before it calls this.
simtest::SimOptions AcceptanceTest::simOptions() const {
  simtest::SimOptions o;
  o.password = password_;
  return o;
}

std::string AcceptanceTest::chooseCli(std::string* whyNot) {
  const std::string cli = FindCli();
  if (cli.empty()) *whyNot = HowToEnable();
  return cli;
}

// A skip returns from SetUp with the three pointers still null. gtest runs TearDown even then,
// where resetting a null pointer does nothing.
void AcceptanceTest::SetUp() {
  std::string whyNot;
  const std::string cli = chooseCli(&whyNot);
  if (cli.empty()) GTEST_SKIP() << whyNot;
  // A random password cannot plausibly turn up in a trace log by chance, so a hit there means that
  // it leaked.
  password_ = "acc-pw-" + randomHex(16);
  root_ = std::make_unique<e2e::WorkDir>();
  sim_ = e2e::StartSimOnFreeLoopback(simOptions());
  // Host, user and password are read back from the running simulator, so an override of
  // simOptions() that changes them still reaches the provider.
  ws_ = std::make_unique<Workspace>(
      cli, root_->path(),
      std::map<std::string, std::string>{{"ZELVOR_SERVER", sim_->host()},
                                         {"ZELVOR_USERNAME", sim_->options().user},
                                         {"ZELVOR_PASSWORD", sim_->options().password}},
      packedMirror());
}

// The reverse of the order in SetUp: the directory goes last because the workspace's files lie in
// it.
void AcceptanceTest::TearDown() {
  ws_.reset();
  sim_.reset();
  root_.reset();
}

// `context` is written between quotes without escaping, so it must hold no quote or backslash.
void AcceptanceTest::writeProvider(const std::string& context, const std::string& settings) {
  std::string block = "provider \"zelvor\" {\n";
  if (!context.empty()) block += "  context = \"" + context + "\"\n";
  if (!settings.empty()) block += "  " + settings + "\n";
  block += "}\n";
  writeProviderBlocks(block);
}

// Replaces provider.tf whole: after two calls only the second call's blocks remain.
void AcceptanceTest::writeProviderBlocks(const std::string& blocks) {
  ws().write("provider.tf",
             "terraform {\n  required_providers {\n    zelvor = {\n      source = \"zelvor/zelvor\"\n    }\n "
             " }\n}\n\n" +
                 blocks);
}

CliRun AcceptanceTest::tf(const std::vector<std::string>& args, const RunOptions& opts) {
  CliRun r = ws().run(args, opts);
  // These commands always start the plug-in (whatever their outcome).
  static const std::set<std::string> starting = {"plan", "apply", "destroy", "import"};
  EXPECT_TRUE(PluginsExitedNormally(r, !args.empty() && starting.count(args[0])));
  // The secrets are collected after the run, so a session id that this very command obtained is
  // looked for too.
  EXPECT_TRUE(TraceHoldsNone(r, secrets()));
  return r;
}

::testing::AssertionResult AcceptanceTest::init() {
  CliRun r = tf({"init", "-input=false", "-no-color"});
  if (r.status != 0) return ::testing::AssertionFailure() << r;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AcceptanceTest::apply(const std::vector<std::string>& extra, CliRun* run) {
  std::vector<std::string> args = {"apply", "-auto-approve", "-input=false", "-no-color"};
  args.insert(args.end(), extra.begin(), extra.end());
  CliRun r = tf(args);
  // Filled before the status is judged, so a caller can examine a failed run as well.
  if (run) *run = r;
  if (r.status != 0) return ::testing::AssertionFailure() << r;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AcceptanceTest::planClean() {
  CliRun r = tf({"plan", "-detailed-exitcode", "-input=false", "-no-color"});
  // With -detailed-exitcode, 0 means no changes, 1 an error and 2 a plan with changes; only 2 gets
  // the extra words.
  if (r.status != 0)
    return ::testing::AssertionFailure() << (r.status == 2 ? "the plan is not empty: " : "") << r;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AcceptanceTest::planPublishesOnly(const std::string& address, int changes) {
  CliRun r = tf({"plan", "-detailed-exitcode", "-input=false", "-no-color"});
  if (r.status != 2) return ::testing::AssertionFailure() << "the plan does not plan a publish: " << r;
  // A replacement counts as one add and one destroy, hence 1, 0, 1; any further change alters the
  // counts.
  if (CountsOf(r.output) != PlanCounts{1, 0, 1})
    return ::testing::AssertionFailure() << "the plan does more than replace the publish: " << r;
  const std::string replaced = "# " + address + " must be replaced";
  // With `changes` 3 the plan must say "~ unpublished_changes = 3 -> 0 # forces replacement". The
  // match is literal, which is why the plan runs with -no-color.
  const std::string why = "~ unpublished_changes = " + std::to_string(changes) + " -> 0 # forces replacement";
  for (const auto& want : {replaced, why})
    if (r.output.find(want) == std::string::npos)
      return ::testing::AssertionFailure() << "the plan does not say \"" << want << "\": " << r;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AcceptanceTest::planChangesNothing(const std::vector<std::string>& extra) {
  // These three baselines must be taken before the plan runs, as the checks below compare against
  // them.
  const size_t before = sim().requests().size();
  const size_t sessionsBefore = sim().admin("state").value("sessions", json::array()).size();
  const std::string savedBefore = ws().read("sid.json");
  // A refresh-only plan is always "applyable" to Terraform: with
  // -detailed-exitcode it exits 2 even when it found nothing.
  const bool refreshOnly = std::find(extra.begin(), extra.end(), "-refresh-only") != extra.end();
  std::vector<std::string> args = {"plan", "-input=false", "-no-color"};
  if (!refreshOnly) args.push_back("-detailed-exitcode");
  args.insert(args.end(), extra.begin(), extra.end());
  CliRun r = tf(args);
  if (r.status != 0)
    return ::testing::AssertionFailure() << (r.status == 2 ? "the plan is not empty: " : "") << r;
  auto writes = writesSince(before);
  if (!writes.empty()) {
    auto f = ::testing::AssertionFailure() << "`" << r.command() << "` changed the server:";
    for (const auto& w : writes) f << "\n  " << w.value("path", "") << " " << w["body"].dump();
    return f;
  }
  // A plan may log in for the provider's own session when the saved one is
  // gone (and then saves the new one); any other session it opens is one
  // that no one closes.
  const size_t opened = sim().admin("state").value("sessions", json::array()).size() - sessionsBefore;
  // A changed "sid.json" accounts for one new session. One opened with the file changed passes;
  // one opened with it unchanged, or two with it changed, fails.
  const size_t own = ws().read("sid.json") != savedBefore ? 1 : 0;
  if (opened > own)
    return ::testing::AssertionFailure()
           << "`" << r.command() << "` opened " << opened << " management sessions on the server (" << own
           << " of them the provider's own, saved in sid.json)";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AcceptanceTest::destroy() {
  CliRun r = tf({"destroy", "-auto-approve", "-input=false", "-no-color"});
  if (r.status != 0) return ::testing::AssertionFailure() << r;
  // Exit status 0 alone is not enough: the state must list nothing afterwards.
  if (auto left = stateList(); !left.empty())
    return ::testing::AssertionFailure() << "the state still holds " << left.front() << " after " << r;
  return ::testing::AssertionSuccess();
}

std::map<std::string, json> AcceptanceTest::resources() {
  std::map<std::string, json> out;
  CliRun r = tf({"show", "-json", "-no-color"});
  EXPECT_EQ(r.status, 0) << r;
  // The JSON document is the output's one line that starts with "{".
  std::istringstream lines(r.output);
  // The output holds stdout and stderr together, so the document is picked out line by line. A
  // line that starts with "{" but does not parse is skipped, since parse is told not to throw.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    for (const auto& res : doc["values"]["root_module"].value("resources", json::array()))
      out[res.value("address", "")] = res.value("values", json::object());
  }
  return out;
}

std::vector<std::string> AcceptanceTest::stateList() {
  CliRun r = tf({"state", "list"});
  std::vector<std::string> out;
  if (r.status != 0) return out;  // no state yet
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> AcceptanceTest::secrets() const {
  std::vector<std::string> out = {sim_->options().password};
  for (const auto& req : sim_->requests()) {
    // Ids come from the request headers as well as from the file, so one that "sid.json" no longer
    // holds is still looked for.
    const std::string sid = req["headers"].value("X-zlvr-sid", "");
    if (!sid.empty() && std::find(out.begin(), out.end(), sid) == out.end()) out.push_back(sid);
  }
  // A missing or empty file parses to a discarded value, which is no object, so it adds nothing.
  json saved = json::parse(ws_->read("sid.json"), nullptr, false);
  if (saved.is_object() && saved.contains("sid") && saved["sid"].is_string()) out.push_back(saved["sid"]);
  return out;
}

std::vector<json> AcceptanceTest::writesSince(size_t from) const {
  std::vector<json> out;
  auto all = sim_->requests();
  for (size_t i = from; i < all.size(); ++i) {
    const std::string cmd = all[i].value("command", "");
    const std::string path = all[i].value("path", "");
    // rfind with position 0 tests the prefix only. A login is left out here; planChangesNothing
    // counts the sessions instead.
    if (cmd == "login" || cmd.rfind("show-", 0) == 0) continue;
    // Only a logout under this path is left out; a logout on another path counts as a write.
    if (cmd == "logout" && path.rfind("/orvo_api/", 0) == 0) continue;
    out.push_back(all[i]);
  }
  return out;
}

json AcceptanceTest::asOtherAdmin(const std::string& command, const json& body, std::string* status) {
  return sim_->call(command, body, status);
}

void AcceptanceTest::publishAsOtherAdmin() {
  json task = sim_->call("publish", json::object());
  // 500 rounds of 20 ms give the task at least 10 seconds. The wait ends as soon as the reply
  // nowhere says "in progress", whatever the outcome of the task.
  for (int i = 0; i < 500; ++i) {
    json t = sim_->call("show-task", {{"task-id", task.value("task-id", "")}});
    if (t.dump().find("in progress") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "the other administrator's publish did not end";
}

}  // namespace acc
