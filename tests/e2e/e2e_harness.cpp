/*
 * Runs the plug-in and a simulator as separate processes that share one temporary directory per
 * test. SetUp creates the directory and the simulator, and newRun then starts a client in that
 * directory and configures it with the host and login read from the running simulator. Starting a
 * plug-in first ends the one before, and endRun saves the old client's log, so pluginLog covers
 * the runs of a test in sequence.
 */
#include "e2e_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

std::string PluginBinary() { return ZELVOR_PLUGIN_BINARY; }

std::unique_ptr<simtest::SimProcess> StartSimOnFreeLoopback(simtest::SimOptions opts) {
  // Parallel test processes start from different addresses so they rarely
  // race for the same one; a lost race only means trying the next.
  constexpr int kFirst = 2, kLast = 254, kCount = kLast - kFirst + 1;
  const int start = static_cast<int>(::getpid() % kCount);
  std::string lastError = "no address tried";
  for (int i = 0; i < kCount; ++i) {
    opts.host = "127.0.0." + std::to_string(kFirst + (start + i) % kCount);
    try {
      return std::make_unique<simtest::SimProcess>(opts);
    } catch (const std::exception& e) {
      lastError = opts.host + ": " + e.what();
    }
  }
  throw std::runtime_error("no loopback address for the simulator: " + lastError);
}

WorkDir::WorkDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, which is why the template is a writable string that
  // then becomes the path. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvor-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // The error_code overload is used because a destructor must not throw; a failed removal is
  // ignored.
  std::filesystem::remove_all(path_, ec);
}

bool WorkDir::exists(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still exists here, whereas mode() follows
  // links.
  return ::lstat(file(name).c_str(), &st) == 0;
}

std::string WorkDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WorkDir::write(const std::string& name, const std::string& text, mode_t mode) const {
  // Unlinking first gives a new file instead of reusing the old one, so a symlink of that name is
  // replaced, not written through.
  const std::string p = file(name);
  ::unlink(p.c_str());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + p);
  // The result is held until the descriptor is closed. open() applies the umask to its mode, so
  // fchmod afterwards sets the exact bits.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + p);
}

mode_t WorkDir::mode(const std::string& name) const {
  struct stat st;
  if (::stat(file(name).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> WorkDir::entries() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    out.push_back(e.path().filename().string());
  }
  // directory_iterator has no specified order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

void ProviderTest::SetUp() {
  work_ = std::make_unique<WorkDir>();
  sim_ = StartSimOnFreeLoopback(simOptions());
}

void ProviderTest::TearDown() {
  // The plug-in ends first, while the simulator and the directory it works with are still there.
  endRun();
  sim_.reset();
  work_.reset();
}

tfclient::Outcome ProviderTest::startPlugin(const std::map<std::string, std::string>& env) {
  endRun();
  client_ = std::make_unique<tfclient::Client>();
  return client_->start(launchOptions(env));
}

tfclient::LaunchOptions ProviderTest::launchOptions(const std::map<std::string, std::string>& env) const {
  tfclient::LaunchOptions o;
  o.binary = PluginBinary();
  o.workDir = work_->path();
  o.env = env;
  o.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT"};
  return o;
}

Attrs ProviderTest::providerConfig() const {
  return {{"server", Value::String(sim_->host())},
          {"username", Value::String(sim_->options().user)},
          {"password", Value::String(sim_->options().password)}};
}

tfclient::Outcome ProviderTest::newRun(const Attrs& overrides,
                                       const std::map<std::string, std::string>& env) {
  tfclient::Outcome started = startPlugin(env);
  if (!started.ok()) return started;
  Attrs config = providerConfig();
  for (const auto& [k, v] : overrides) {
    // Overriding "password" with a null value leaves only server and username in the block.
    if (v.isNull()) {
      config.erase(k);
    } else {
      config[k] = v;
    }
  }
  return client_->configure(config);
}

void ProviderTest::endRun() {
  if (!client_) return;
  if (client_->running()) client_->stop();
  // The log lives in the client, so it must be taken before the reset, even from a process that
  // has already exited.
  pastLogs_ += client_->log();
  client_.reset();
}

std::vector<nlohmann::json> ProviderTest::sent(const std::string& command) const {
  return sim_->requests(command);
}

std::string ProviderTest::pluginLog() const { return pastLogs_ + (client_ ? client_->log() : std::string()); }

}  // namespace e2e
