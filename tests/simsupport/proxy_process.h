// Runs a real HTTP proxy (Debian's tinyproxy) for one test, on a loopback
// address of the test's own, with a configuration file of its own: the
// proxy a user puts between the client and the server, CONNECT and all.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace simtest {

struct ProxyOptions {
  std::string address = "127.0.40.1";
  // Proxy authentication: both set, the proxy answers 407 to a CONNECT
  // without these credentials.
  std::string user;
  std::string password;
  // The only ports CONNECT may reach (403 for any other); empty: any.
  std::vector<int> connectPorts;
};

class ProxyProcess {
 public:
  // Why proxy tests cannot run here ("tinyproxy is not installed ..."), or
  // empty when they can.
  static std::string Missing();

  // Starts tinyproxy and waits until it takes connections; throws
  // std::runtime_error when it does not come up.
  explicit ProxyProcess(ProxyOptions opts);
  ~ProxyProcess();  // SIGTERM, wait, remove its directory
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  const std::string& address() const { return opts_.address; }
  int port() const { return port_; }
  // "http://address:port", without credentials.
  std::string url() const;
  // The same with the user and password of the options.
  std::string urlWithCredentials() const;
  // The CONNECT targets the proxy was asked for so far ("127.0.0.2:8443").
  std::vector<std::string> connects() const;
  // Stops the proxy; its port then refuses connections.
  void stop();

 private:
  ProxyOptions opts_;
  std::string dir_;
  std::string logPath_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A port on `address` that nothing listens on (bound once, then closed).
int FreePort(const std::string& address);

}  // namespace simtest
