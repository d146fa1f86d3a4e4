// Runs a real Terraform (or OpenTofu) CLI in a working directory of its own,
// as a user would, and reads what the run left behind: its output, its trace
// log and the CPU its plug-in processes used.
//
// Thread safety: a Workspace belongs to one test thread; run() blocks that
// thread until the command has ended (or was killed at its time limit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace acc {

// The CLI to run: $ZELVOR_TERRAFORM when set (a path, or a name looked up on
// PATH), else `terraform` on PATH; "" when there is none.
std::string FindCli();
// The line a test that needs a CLI prints when it skips.
std::string HowToEnable();

// One command's outcome.
struct CliRun {
  std::vector<std::string> args;
  int status = -1;        // exit status; 128 + signal when killed by one
  bool timedOut = false;  // killed at its time limit
  std::string output;     // stdout and stderr as they interleaved
  std::string trace;      // the TF_LOG=trace log of this command alone
  double wallSeconds = 0;
  // CPU (user + system) of the CLI process itself and of the plug-in
  // processes it started and reaped, read from the CLI's own accounting
  // just before it is reaped.
  double cliCpuSeconds = 0;
  double pluginCpuSeconds = 0;

  std::string command() const;  // "terraform plan -detailed-exitcode ..."
};
std::ostream& operator<<(std::ostream& os, const CliRun& r);

struct RunOptions {
  std::chrono::seconds limit{600};
  // Called every few milliseconds while the command runs, with its pid (the
  // leader of its own process group) and the time since it started.
  std::function<void(pid_t, std::chrono::milliseconds)> whileRunning;
  std::map<std::string, std::string> env;  // added to the workspace's
};

// A whileRunning callback that presses Ctrl-C as a terminal does (SIGINT to
// the CLI's process group, its plug-ins included) 500 ms after `waiting`
// first holds (asked every 50 ms): for a run that must be stopped while the
// provider waits on the server. *signalled is when it was sent, negative
// until then.
std::function<void(pid_t, std::chrono::milliseconds)> InterruptOnceWaiting(
    std::function<bool()> waiting, std::chrono::milliseconds* signalled);

// A working directory with its own CLI configuration, whose filesystem
// mirror holds the plug-in under both registries' host names (Terraform
// reads "zelvor/zelvor" as registry.terraform.io/zelvor/zelvor, OpenTofu as
// registry.opentofu.org/zelvor/zelvor).
class Workspace {
 public:
  // `root` is a fresh directory owned by the test: the configuration goes in
  // root/work, the mirror and CLI configuration beside it. The mirror's
  // archives are those of `packed` ("": the release's packing of this
  // machine's plug-in).
  Workspace(std::string cli, std::string root, std::map<std::string, std::string> env,
            const std::string& packed = "");

  const std::string& cli() const { return cli_; }
  const std::string& dir() const { return work_; }
  std::string file(const std::string& name) const { return work_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;  // "" when missing
  void remove(const std::string& name) const;

  // Runs the CLI with `args` in the working directory. Its environment is
  // the test's without any TF_* or ZELVOR_* variable, plus the workspace's
  // (TF_CLI_CONFIG_FILE, TF_IN_AUTOMATION, CHECKPOINT_DISABLE, TF_LOG=trace,
  // TF_LOG_PATH, ...) and opts.env.
  CliRun run(const std::vector<std::string>& args, const RunOptions& opts = {});
  // Runs a bash script (set -euo pipefail) in the working directory, with
  // the same environment and `terraform` on PATH being the CLI under test;
  // the trace log holds every command of the script.
  CliRun script(const std::string& text, RunOptions opts = {});

  // Every command run so far, in order.
  const std::vector<CliRun>& history() const { return history_; }

  // The trace log of the command running now, as far as it is written ("" when
  // none runs): for a whileRunning callback that waits for a step of the run.
  std::string traceSoFar() const;

 private:
  CliRun launch(const std::vector<std::string>& command, const std::vector<std::string>& shown,
                const RunOptions& opts);

  std::string cli_, root_, work_, config_;
  std::string runningTrace_;  // the trace log's path while a command runs
  std::map<std::string, std::string> env_;
  std::vector<CliRun> history_;
};

// The plug-in processes a run's trace log shows: every one started also
// exited, and every exit was a normal one (no signal, no panic, no abort, no
// error status). With `started`, the log must show at least one (so that a
// log that lost its lines cannot pass).
::testing::AssertionResult PluginsExitedNormally(const CliRun& r, bool started = false);
// None of `secrets` occurs in the run's trace log.
::testing::AssertionResult TraceHoldsNone(const CliRun& r, const std::vector<std::string>& secrets);

// "Plan: 1 to add, 0 to change, 1 to destroy." of a plan or apply, as
// {add, change, destroy}; {-1,-1,-1} when the output holds no such line.
struct PlanCounts {
  int add = -1, change = -1, destroy = -1;
  bool operator==(const PlanCounts&) const = default;
};
PlanCounts CountsOf(const std::string& output);

// The CLI's output with every run of blanks and line breaks as one blank:
// Terraform wraps an error's detail at its own width, wherever a phrase
// falls.
std::string Unwrapped(const std::string& output);
std::ostream& operator<<(std::ostream& os, const PlanCounts& c);

}  // namespace acc
