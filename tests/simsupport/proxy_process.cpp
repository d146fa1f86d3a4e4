/*
 * Starts a tinyproxy child on a free port and keeps its configuration, log and error output in one
 * temporary directory. The constructor probes a port, writes the configuration, forks and polls
 * with real connections. It records pid_ only once a connection succeeds, so a non-negative pid_
 * means a child that stop() must end. The CONNECT targets are read back from the log file, which
 * stays readable after stop() until the destructor removes the directory.
 */
#include "proxy_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace simtest {

namespace {

// Returns the first of the two paths that is executable, or an empty string, which Missing() and
// the constructor take as not installed.
std::string tinyproxyBinary() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// One blocking connection attempt, closed at once. It proves that something accepts on the port
// without sending a request.
bool canConnect(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Leaves the port at 0, so the kernel picks one at bind, and getsockname then tells which. The
// port is free again on return, not reserved.
int FreePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + address);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string ProxyProcess::Missing() {
  if (!tinyproxyBinary().empty()) return "";
  return "tinyproxy is not installed: the proxy tests run through a real HTTP proxy "
         "(scripts/setup.sh installs it, or apt-get install tinyproxy)";
}

ProxyProcess::ProxyProcess(ProxyOptions opts) : opts_(std::move(opts)) {
  const std::string binary = tinyproxyBinary();
  if (binary.empty()) throw std::runtime_error(Missing());
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/zelvor-proxy-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  logPath_ = dir_ + "/tinyproxy.log";
  // A free port can be taken by someone else between the look and the
  // proxy's bind: a few tries.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort(opts_.address);
    const std::string conf = dir_ + "/tinyproxy.conf";
    {
      // The inner scope closes the stream, so the configuration is completely on disk before the
      // child reads it.
      std::ofstream f(conf);
      f << "Port " << port_ << "\nListen " << opts_.address << "\nTimeout 30\nMaxClients 50\n"
        << "Allow 127.0.0.0/8\nLogLevel Connect\nLogFile \"" << logPath_ << "\"\n";
      // Without a user no BasicAuth line is written, and the proxy asks for no credentials.
      if (!opts_.user.empty()) f << "BasicAuth " << opts_.user << " " << opts_.password << "\n";
      for (int p : opts_.connectPorts) f << "ConnectPort " << p << "\n";
    }
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const std::string errPath = dir_ + "/stderr.log";
      FILE* err = std::fopen(errPath.c_str(), "w");
      if (err) {
        ::dup2(::fileno(err), 1);
        ::dup2(::fileno(err), 2);
      }
      ::execl(binary.c_str(), binary.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool up = false;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // ended: port taken, or a bad config
      if (canConnect(opts_.address, port_)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Read the error output before deleting the directory that holds it. The destructor does not run
  // when a constructor throws, so the directory is removed here.
  if (pid_ < 0) {
    std::ifstream e(dir_ + "/stderr.log");
    std::ostringstream text;
    text << e.rdbuf();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("tinyproxy did not start: " + text.str());
  }
}

ProxyProcess::~ProxyProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Does nothing when no child is recorded, so the destructor may follow an explicit stop().
void ProxyProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ProxyProcess::url() const { return "http://" + opts_.address + ":" + std::to_string(port_); }

std::string ProxyProcess::urlWithCredentials() const {
  return "http://" + opts_.user + ":" + opts_.password + "@" + opts_.address + ":" + std::to_string(port_);
}

std::vector<std::string> ProxyProcess::connects() const {
  std::vector<std::string> out;
  std::ifstream f(logPath_);
  std::string line;
  const std::string mark = "): CONNECT ";
  while (std::getline(f, line)) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string target = line.substr(at + mark.size());
    target = target.substr(0, target.find(' '));
    out.push_back(target);
  }
  return out;
}

}  // namespace simtest
