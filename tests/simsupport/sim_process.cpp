/*
 * Runs a simulator binary as a child process and talks to it over verified TLS for tests. The
 * constructor makes a temporary directory, starts the child and blocks until the child prints its
 * listening line, from which the port used by later requests is taken. API calls go through one
 * session helper that logs in when needed and retries once on a stale session, while admin calls
 * post without a session. The request log is read back from the temporary directory, which the
 * destructor deletes after stopping the child.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using json = nlohmann::json;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

}  // namespace

SimProcess::SimProcess(SimOptions opts) : opts_(std::move(opts)), host_(opts_.host) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array rather
  // than a string literal.
  char tmpl[] = "/tmp/zelvor-sim-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  tmpDir_ = tmpl;
  certDir_ = tmpDir_ + "/certs";
  logPath_ = tmpDir_ + "/requests.jsonl";
  const std::string errPath = tmpDir_ + "/stderr.log";

  std::vector<std::string> args = {
      ZELVOR_SIM_BINARY, "--host",        opts_.host,       "--port",    std::to_string(opts_.port),
      "--cert-dir",      certDir_,        "--user",         opts_.user,  "--password",
      opts_.password,    "--api-version", opts_.apiVersion, "--task-ms", std::to_string(opts_.taskMs),
      "--request-log",   logPath_};
  if (opts_.tasksReply) args.push_back("--tasks-reply");
  for (const auto& a : opts_.extraArgs) args.push_back(a);

  int out[2];
  // Both pipe ends close on exec, but the dup2 copy on stdout does not inherit that flag and stays
  // open in the simulator. Once the parent closes its own write end, the child's exit shows up as
  // end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the atexit handlers and stdio flushing inherited
    // from the parent, and the closed pipe sends the parent into its failure branch.
    _exit(127);
  }
  ::close(out[1]);

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool eof = false;
  // The listening line may arrive in pieces, so chunks are appended until a newline, end of file
  // or the 20 second deadline.
  while (line.find('\n') == std::string::npos && !eof) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll only loops back; the recomputed remaining time decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0)
      eof = true;
    else
      line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "zelvor-sim listening on ";
  auto nl = line.find('\n');
  auto colon = line.rfind(':', nl);
  if (nl == std::string::npos || line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The destructor does not run when a constructor throws, so this branch cleans up itself. The
    // stderr text must be read before its directory is removed.
    std::string err = readFile(errPath);
    std::filesystem::remove_all(tmpDir_);
    throw std::runtime_error("zelvor-sim did not start on " + opts_.host + ":" + std::to_string(opts_.port) +
                             ": " + err);
  }
  port_ = std::stoi(line.substr(colon + 1, nl - colon - 1));
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Polls for up to 100 x 20 ms, about 2 seconds, for a clean exit before resorting to SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(tmpDir_, ec);
}

// Returns the logged requests in file order. A missing or empty log gives an empty vector, and
// lines that are not valid JSON are skipped.
std::vector<json> SimProcess::requests() const {
  std::vector<json> out;
  std::istringstream in(readFile(logPath_));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written has no newline yet
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<json> SimProcess::requests(const std::string& command) const {
  std::vector<json> out;
  // requests() returns a fresh vector, so its entries can be moved out. An entry without a command
  // field is treated as having an empty one.
  for (auto& r : requests())
    if (r.value("command", "") == command) out.push_back(std::move(r));
  return out;
}

void SimProcess::clearRequests() {
  if (::truncate(logPath_.c_str(), 0) != 0) throw std::runtime_error("cannot truncate the request log");
}

std::string SimProcess::post(const std::string& path, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string* status) {
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The simulator's own CA, re-read each time: a rotation rewrites it.
  ctx.load_verify_file(certDir_ + "/ca.pem");
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  // Checks the certificate against an IP address, not a DNS name. host_ must be a numeric address,
  // which make_address below also requires.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), host_.c_str());
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  asio::ip::tcp::endpoint ep(asio::ip::make_address(host_), static_cast<unsigned short>(port_));
  beast::get_lowest_layer(stream).connect(ep);
  stream.handshake(ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, host_);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Gives text such as "200 OK"; callers test for the prefix "200 ", including the space.
  if (status) *status = std::to_string(res.result_int()) + " " + std::string(res.reason());
  return res.body();
}

json SimProcess::admin(const std::string& cmd, const json& body) {
  std::string status;
  std::string text = post("/sim/" + cmd, body.dump(), {{"Content-Type", "application/json"}}, &status);
  if (status.rfind("200 ", 0) != 0)
    throw std::runtime_error("admin " + cmd + " failed: " + status + " " + text);
  return json::parse(text);
}

json SimProcess::sessionCall(const std::string& context, std::string& sid, const std::string& command,
                             const json& body, std::string* status) {
  auto once = [&](const std::string& useSid, std::string* st) {
    std::string text = post("/" + context + "/" + command, body.dump(),
                            {{"Content-Type", "application/json"}, {"X-zlvr-sid", useSid}}, st);
    json j = json::parse(text, nullptr, false);
    // A reply that is not JSON is handed back as a JSON string holding the raw text.
    return j.is_discarded() ? json(text) : j;
  };
  // Logs in unless another thread already replaced the session `stale`.
  auto fresh = [&](const std::string& stale) {
    // The lock is held through the login request, so threads that saw the same stale session wait,
    // then find sid changed and reuse it instead of logging in again.
    std::lock_guard<std::mutex> g(sidMu_);
    if (sid == stale) {
      std::string st;
      json creds = {{"user", opts_.user}, {"password", opts_.password}};
      std::string text =
          post("/" + context + "/login", creds.dump(), {{"Content-Type", "application/json"}}, &st);
      if (st.rfind("200 ", 0) != 0) throw std::runtime_error("harness login failed: " + st + " " + text);
      sid = json::parse(text).at("sid").get<std::string>();
    }
    return sid;
  };
  std::string use = fresh("");
  std::string st;
  json r = once(use, &st);
  // value() throws on anything but an object, hence the is_object check first. There is a single
  // retry; a second session error is returned to the caller as the result.
  if (r.is_object() && r.value("code", "") == "generic_err_wrong_session_id") {
    use = fresh(use);
    r = once(use, &st);
  }
  if (status) *status = st;
  return r;
}

json SimProcess::call(const std::string& command, const json& body, std::string* status) {
  return sessionCall("web_api", sid_, command, body, status);
}

json SimProcess::applianceCall(const std::string& command, const json& body, std::string* status) {
  return sessionCall("orvo_api", orvoSid_, command, body, status);
}

}  // namespace simtest
