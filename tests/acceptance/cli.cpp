/*
 * Runs the CLI as a child process, records what it printed and logged, and judges the record. A
 * workspace lays out the mirror, the CLI configuration and the fixed environment once; direct
 * commands and shell scripts then meet in one launcher. That launcher forks, polls until the child
 * ends, measures it, reaps it, reads its two files and appends the result to the history, whose
 * length names the next run's files. The free functions work on such a result: they match plug-in
 * starts to exits, search for secrets and read the plan's counts.
 */
#include "cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace acc {

namespace fs = std::filesystem;

namespace {

bool executable(const std::string& p) {
  struct stat st;
  // X_OK also succeeds for a directory that may be searched, so the test for a regular file is
  // needed. stat follows links, so a link to a binary counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A name with a slash is taken as a path and not searched for. Results are made absolute because
// launch changes directory before it executes them.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? fs::absolute(name).string() : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (d.empty()) continue;
    const std::string p = d + "/" + name;
    if (executable(p)) return fs::absolute(p).string();
  }
  return "";
}

// A file that is missing or cannot be opened reads as empty text; callers use this to treat "no
// file yet" as no content.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p);
}

// The CLI's own CPU and that of the children it reaped (its plug-ins), from
// /proc/<pid>/stat while the process is a zombie that we have not reaped yet.
void cpuOf(pid_t pid, double& self, double& children) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or ")", so the fields are
  // counted from the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // After the command name: field 3 (state) is f[0]; utime, stime, cutime
  // and cstime are fields 14 to 17.
  if (f.size() < 15) return;
  // The times are in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  self = (std::stod(f[11]) + std::stod(f[12])) / tick;
  children = (std::stod(f[13]) + std::stod(f[14])) / tick;
}

// The parameter is an unsigned char because tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of `key=` in a log line of go-plugin ("pid=123", "id=123").
std::string field(const std::string& line, const std::string& key) {
  // The leading blank keeps "id" from matching inside "pid=": in " pid=12 id=34" the key "id"
  // finds 34.
  const std::string k = " " + key + "=";
  auto at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  auto end = line.find_first_of(" \t\r\n", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::string FindCli() {
  // A non-empty ZELVOR_TERRAFORM decides alone: if it names nothing executable the result is
  // empty, without falling back to "terraform" on PATH.
  if (const char* named = std::getenv("ZELVOR_TERRAFORM"); named && *named) return onPath(named);
  return onPath("terraform");
}

// Meant for when FindCli returned nothing: it reads the same variable to tell a wrong setting from
// a missing CLI.
std::string HowToEnable() {
  const char* named = std::getenv("ZELVOR_TERRAFORM");
  if (named && *named)
    return std::string("ZELVOR_TERRAFORM=") + named +
           " is not an executable: point it at a terraform or tofu binary to run the acceptance tests";
  return "no terraform on PATH: install Terraform (or set ZELVOR_TERRAFORM to a terraform or tofu binary) "
         "to run the acceptance tests";
}

std::string CliRun::command() const {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::ostream& operator<<(std::ostream& os, const CliRun& r) {
  os << "`" << r.command() << "` ";
  // A run killed at its limit also has a status, 137 for SIGKILL, but the time limit is the more
  // useful thing to report.
  if (r.timedOut)
    os << "was killed at its time limit";
  else
    os << "exited " << r.status;
  os << " after " << r.wallSeconds << " s; its output:\n" << r.output;
  return os;
}

// work_ and config_ are built from the member root_, as the parameter has been moved from by then;
// root_ must therefore be declared before them.
Workspace::Workspace(std::string cli, std::string root, std::map<std::string, std::string> env,
                     const std::string& packedMirror)
    : cli_(std::move(cli)),
      root_(std::move(root)),
      work_(root_ + "/work"),
      config_(root_ + "/cli.tfrc"),
      env_(std::move(env)) {
  fs::create_directories(work_);
  fs::create_directories(root_ + "/runs");
  // The release's packed mirror (zelvor/zelvor/<archive>.zip), under both
  // host names.
  const fs::path packed = packedMirror.empty() ? fs::path(ZELVOR_RELEASE_MIRROR) : fs::path(packedMirror);
  bool any = false;
  // Terraform looks up "zelvor/zelvor" under the first host and OpenTofu under the second, so one
  // workspace serves either CLI.
  for (const char* host : {"registry.terraform.io", "registry.opentofu.org"}) {
    const fs::path to = fs::path(root_) / "mirror" / host / "zelvor" / "zelvor";
    fs::create_directories(to);
    // With an error code a missing directory yields an empty iteration instead of an exception, so
    // the message below, which says how to build the mirror, is reached.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(packed, ec)) {
      if (e.path().extension() != ".zip") continue;
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
      any = true;
    }
  }
  if (!any)
    throw std::runtime_error("no packed mirror at " + packed.string() +
                             ": build it with `cmake --build <build> --target release-native`");
  const std::string hosts = R"("registry.terraform.io/zelvor/zelvor", "registry.opentofu.org/zelvor/zelvor")";
  // Excluding the plug-in from "direct" keeps the CLI from fetching it from a registry; other
  // providers can still come from there.
  writeFile(config_, "provider_installation {\n  filesystem_mirror {\n    path    = \"" + root_ +
                         "/mirror\"\n    include = [" + hosts + "]\n  }\n  direct {\n    exclude = [" +
                         hosts + "]\n  }\n}\n");
  env_["TF_CLI_CONFIG_FILE"] = config_;
  env_["TF_IN_AUTOMATION"] = "1";
  env_["TF_INPUT"] = "0";
  env_["CHECKPOINT_DISABLE"] = "1";
  // The checks on plug-in exits and secrets read the trace log, so they depend on this level.
  env_["TF_LOG"] = "trace";
}

void Workspace::write(const std::string& name, const std::string& text) const { writeFile(file(name), text); }

std::string Workspace::read(const std::string& name) const { return readFile(file(name)); }

// Has content only while launch is polling, so it is meant for a whileRunning callback; between
// runs it gives the empty text.
std::string Workspace::traceSoFar() const { return runningTrace_.empty() ? "" : readFile(runningTrace_); }

void Workspace::remove(const std::string& name) const {
  std::error_code ec;
  fs::remove(file(name), ec);
}

CliRun Workspace::run(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv = {cli_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> shown = {fs::path(cli_).filename().string()};
  shown.insert(shown.end(), args.begin(), args.end());
  return launch(argv, shown, opts);
}

CliRun Workspace::script(const std::string& text, RunOptions opts) {
  // `terraform` in the script is the CLI under test.
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  // exec replaces the shell with the CLI, so no extra process stands between the script and it.
  // The path is in single quotes and must hold none itself.
  writeFile(bin + "/terraform", "#!/bin/sh\nexec '" + cli_ + "' \"$@\"\n");
  fs::permissions(bin + "/terraform", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // opts is a copy, so the caller's options keep their PATH. launch applies opts.env after the
  // inherited variables, so this value wins.
  opts.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  return launch({"/bin/bash", "-euo", "pipefail", "-c", text}, {"bash", "-c", text}, opts);
}

CliRun Workspace::launch(const std::vector<std::string>& command, const std::vector<std::string>& shown,
                         const RunOptions& opts) {
  CliRun r;
  r.args = shown;
  // The first run writes "1-output.txt" and "1-trace.log". The history grows only at the end of a
  // run, so a run started from a whileRunning callback would take the same names.
  const std::string stem = root_ + "/runs/" + std::to_string(history_.size() + 1);
  const std::string outPath = stem + "-output.txt", tracePath = stem + "-trace.log";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // Nothing of the user's own Terraform set-up (TF_CLI_ARGS, TF_DATA_DIR,
    // a plug-in cache, TF_VAR_*) nor their provider settings.
    if (k.rfind("TF_", 0) == 0 || k.rfind("ZELVOR_", 0) == 0 || k == "CHECKPOINT_DISABLE") continue;
    env[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) env[k] = v;
  for (const auto& [k, v] : opts.env) env[k] = v;
  // Set last, over the inherited, workspace and per-run values, because the trace is read back
  // from this very path.
  env["TF_LOG_PATH"] = tracePath;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers lead into the strings of envStrings, which must not change until execve. All of
  // it is built before the fork, so the child need not allocate memory.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = command;
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The descriptor itself closes on exec, but the copies that dup2 makes as 1 and 2 do not carry
  // that flag and stay open.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot create " + outPath);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Child and parent both call setpgid, so the group exists before either goes on, whichever runs
  // first; the kills of -pid below rely on it.
  if (pid == 0) {
    // A process group of its own: Ctrl-C at a terminal reaches the CLI and
    // its plug-ins together, and a run killed at its limit takes its
    // plug-ins with it.
    ::setpgid(0, 0);
    // A prompt meets end of file here instead of waiting for input.
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // 126 and 127 follow the shell's convention for a command that could not be run. _exit skips
    // the exit handlers and stdio buffers copied from the parent.
    if (::chdir(work_.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out);
  runningTrace_ = tracePath;

  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child a zombie: its /proc entry stays readable for cpuOf, and its
    // pid cannot be reused before the group is killed below. While it still runs, si_pid stays 0.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
      throw std::runtime_error(std::string("waitid: ") + std::strerror(errno));
    if (info.si_pid == pid) break;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (elapsed > opts.limit && !r.timedOut) {
      // The flag makes the kill happen once; the loop then goes on until the child is seen to have
      // ended.
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
    } else if (opts.whileRunning) {
      // Runs on the polling thread, so a callback that blocks also delays the check of the time
      // limit.
      opts.whileRunning(pid, elapsed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  runningTrace_.clear();
  // Must come before waitpid, which removes the /proc entry.
  cpuOf(pid, r.cliCpuSeconds, r.pluginCpuSeconds);
  // A plug-in the CLI left running would keep the group alive: it goes now
  // (its missing exit shows in the trace log's check).
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A death by signal becomes 128 plus its number, as in a shell: SIGINT (2) gives 130.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  r.output = readFile(outPath);
  r.trace = readFile(tracePath);
  history_.push_back(r);
  return r;
}

::testing::AssertionResult PluginsExitedNormally(const CliRun& r, bool mustStart) {
  std::set<std::string> started, exited;
  std::vector<std::string> bad;
  std::istringstream lines(r.trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("terraform-provider-zelvor") == std::string::npos) continue;
    if (line.find("plugin started:") != std::string::npos) {
      started.insert(field(line, "pid"));
    } else if (line.find("plugin process exited:") != std::string::npos) {
      std::string id = field(line, "id");
      // Exit lines may carry the process id as "id" or as "pid"; either is compared with the "pid"
      // of the start line.
      exited.insert(id.empty() ? field(line, "pid") : id);
      const std::string l = lower(line);
      // A line with several of these words is listed once, hence the break.
      for (const char* word : {"[error]", "error=", "signal", "panic", "abort"})
        if (l.find(word) != std::string::npos) {
          bad.push_back(line);
          break;
        }
    }
  }
  std::vector<std::string> missing;
  // set_difference needs sorted input, which std::set provides. Started 101 and 102 with only 101
  // exited leaves 102 missing; an exit without a start is not reported.
  std::set_difference(started.begin(), started.end(), exited.begin(), exited.end(),
                      std::back_inserter(missing));
  // Without mustStart a log with no plug-in at all passes, but a bad or missing exit still fails.
  if (bad.empty() && missing.empty() && (!mustStart || !started.empty()))
    return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure() << "after `" << r.command() << "`:";
  if (started.empty()) f << "\n  the trace log shows no plug-in process started";
  for (const auto& l : bad) f << "\n  " << l;
  for (const auto& p : missing) f << "\n  plug-in process " << p << " started but the log shows no exit";
  return f;
}

::testing::AssertionResult TraceHoldsNone(const CliRun& r, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // The empty text is found in every string, so it would report a leak each time.
    if (s.empty()) continue;
    const auto at = r.trace.find(s);
    if (at == std::string::npos) continue;
    const auto from = r.trace.rfind('\n', at);
    const auto to = r.trace.find('\n', at);
    return ::testing::AssertionFailure()
           << "the trace log of `" << r.command() << "` holds a secret (" << s.substr(0, 4) << "...):\n  "
           << r.trace.substr(from == std::string::npos ? 0 : from + 1,
                             to == std::string::npos ? std::string::npos : to - from - 1);
  }
  return ::testing::AssertionSuccess();
}

PlanCounts CountsOf(const std::string& output) {
  // The import part is optional and not captured, so the groups keep their numbers: "Plan: 2 to
  // import, 1 to add, 0 to change, 1 to destroy" gives 1, 0, 1.
  static const std::regex re(R"(Plan: (?:\d+ to import, )?(\d+) to add, (\d+) to change, (\d+) to destroy)");
  std::smatch m;
  if (!std::regex_search(output, m, re)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

std::ostream& operator<<(std::ostream& os, const PlanCounts& c) {
  return os << c.add << " to add, " << c.change << " to change, " << c.destroy << " to destroy";
}

// Runs of blanks and newlines become one blank, so a phrase that the CLI broke over two lines can
// be searched for whole: "must be\n  replaced" becomes "must be replaced".
std::string Unwrapped(const std::string& output) {
  std::string out;
  for (char c : output) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The returned function fits RunOptions::whileRunning and sends one SIGINT to the whole process
// group. It writes through `signalled`, which must outlive it; -1 there means that no signal was
// sent.
std::function<void(pid_t, std::chrono::milliseconds)> InterruptOnceWaiting(
    std::function<bool()> waiting, std::chrono::milliseconds* signalled) {
  using std::chrono::milliseconds;
  *signalled = milliseconds(-1);
  // Held by shared_ptr so that copies of the std::function share one state and the lambda, whose
  // captures are const, can still change it.
  auto since = std::make_shared<milliseconds>(-1);
  // Starting at -1000 makes the very first call look: at 0 ms, 1000 ms seem to have passed.
  auto lastLook = std::make_shared<milliseconds>(-1000);
  return [waiting = std::move(waiting), signalled, since, lastLook](pid_t pid, milliseconds elapsed) {
    if (signalled->count() >= 0) return;
    if (since->count() >= 0) {
      // If waiting() first holds at 1200 ms, the signal goes out at the first poll from 1700 ms
      // on; the condition is not asked again in between.
      if (elapsed - *since >= milliseconds(500)) {
        ::kill(-pid, SIGINT);
        *signalled = elapsed;
      }
      return;
    }
    // launch polls about every 5 ms, but waiting() may be costly, so it is asked at most every 50
    // ms.
    if (elapsed - *lastLook < milliseconds(50)) return;
    *lastLook = elapsed;
    if (waiting()) *since = elapsed;
  };
}

}  // namespace acc
