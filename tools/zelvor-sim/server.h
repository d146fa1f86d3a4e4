// The HTTPS front: accepts connections, routes "/web_api", "/orvo_api" and
// "/sim" requests, writes the request log and applies injected faults.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "appliance.h"
#include "certs.h"
#include "mgmt.h"

namespace zsim {

namespace http = boost::beast::http;

struct Fault {
  std::string kind;  // delay, drop-before-reply, drop-mid-reply, status-500, status-500-empty,
                     // malformed-json, stall-tls (the next `count` connections, whatever command)
  int count = 1;
  std::string command;  // empty: any command
  int ms = 0;
  int after = 0;  // matching requests that pass untouched first
};

// The pause before every API reply, as a slow server takes: `ms` for any
// command, or the command's own figure where `perCommand` names it.
struct Latency {
  // The longest latency a command may be given, on the command line or
  // through the admin call, so that a typo cannot hang a run.
  static constexpr int kMaxMs = 60000;
  int ms = 0;
  std::map<std::string, int> perCommand;
  int forCommand(const std::string& command) const {
    auto it = perCommand.find(command);
    return it == perCommand.end() ? ms : it->second;
  }
};

// How a reply leaves: whole, after a pause, or cut off.
struct Outcome {
  http::response<http::string_body> res;
  enum class Cut { None, BeforeReply, MidReply } cut = Cut::None;
  int delayMs = 0;
};

class Server {
 public:
  Server(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& ep, CertStore& certs,
         Domains& mgmt, Appliance& appliance, const std::string& requestLog, Latency latency = {});
  ~Server();
  unsigned short port() const;
  void start();

  Outcome process(const http::request<http::string_body>& req);
  CertStore& certs() { return certs_; }

 private:
  void accept();
  Outcome admin(const std::string& cmd, const http::request<http::string_body>& req);
  void logRequest(const http::request<http::string_body>& req, const std::string& command, const json* body);
  // The next fault for the command, and the latency it is answered with.
  std::optional<Fault> takeFault(const std::string& command, int* latencyMs);
  // Whether the connection just accepted is to be held without an answer.
  bool takeStall();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptPause_;
  CertStore& certs_;
  Domains& mgmt_;
  Appliance& appliance_;
  std::mutex logMu_;
  std::FILE* log_ = nullptr;
  std::mutex faultMu_;
  std::vector<Fault> faults_;
  Latency latency_;  // guarded by faultMu_
};

}  // namespace zsim
