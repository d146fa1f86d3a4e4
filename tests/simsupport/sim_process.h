// Runs a zelvor-sim process for one test: start, talk to it, stop.
//
// Each SimProcess owns a private temporary directory holding the simulator's
// certificates and request log, so tests running in parallel never share
// files; give each test its own loopback host (127.0.0.2, 127.0.0.3, ...) or
// port 0 so they never share a port either.
#pragma once

#include <sys/types.h>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simtest {

struct SimOptions {
  std::string host = "127.0.0.2";
  int port = 443;  // 0 lets the simulator pick a free port
  std::string user = "admin";
  std::string password = "secret";
  std::string apiVersion = "1.6";
  int taskMs = 50;          // how long a task stays "in progress"
  bool tasksReply = false;  // task commands answer "tasks" instead of "task-id"
  std::vector<std::string> extraArgs;
};

class SimProcess {
 public:
  // Starts the binary and waits until it reports it is listening; throws
  // std::runtime_error when it cannot start or does not come up in time.
  explicit SimProcess(SimOptions opts);
  ~SimProcess();  // SIGTERM, wait, remove the temporary directory
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Directory holding ca.pem, leaf.pem and leaf-key.pem.
  const std::string& certDir() const { return certDir_; }
  const SimOptions& options() const { return opts_; }

  // The request log so far, one parsed object per logged request.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests(const std::string& command) const;
  void clearRequests();

  // POST /sim/<cmd>; returns the reply body. Throws on transport failure or
  // a non-200 status.
  nlohmann::json admin(const std::string& cmd, const nlohmann::json& body = nlohmann::json::object());

  // A management command ("/web_api/<command>") in the harness's own
  // administrator session, logged in on first use (again after the session
  // is dropped). Safe to call from several threads. *status receives the
  // HTTP status code and reason ("200 OK"). These calls are logged by the
  // simulator like any other request.
  nlohmann::json call(const std::string& command, const nlohmann::json& body, std::string* status = nullptr);

  // The same for the appliance ("/orvo_api/<command>"), in its own session.
  nlohmann::json applianceCall(const std::string& command, const nlohmann::json& body,
                               std::string* status = nullptr);

  // One raw POST of `body` to `path` with the given headers, no session
  // handling: for tests of malformed requests. Returns the reply body text.
  std::string post(const std::string& path, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string* status = nullptr);

 private:
  SimOptions opts_;
  std::string host_;
  int port_ = 0;
  std::string tmpDir_;
  std::string certDir_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::mutex sidMu_;  // call() may run on several threads at once
  std::string sid_;
  std::string orvoSid_;

  nlohmann::json sessionCall(const std::string& context, std::string& sid, const std::string& command,
                             const nlohmann::json& body, std::string* status);
};

}  // namespace simtest
