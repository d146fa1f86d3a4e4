// A small HTTPS server on loopback for the API client's tests: generated
// certificate chains, a reply chosen per request, and faults (slow replies,
// a connection dropped mid-reply, raw bytes, a reply written a piece at a
// time or without end, a connection held open and silent), and a listener
// that never answers TLS.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <sstream>

namespace apitest {

using json = nlohmann::json;

// A chain as the server presents it, leaf first, with the leaf's key.
struct CertChain {
  std::vector<std::shared_ptr<X509>> certs;
  std::shared_ptr<EVP_PKEY> key;
  // SHA-1 of each certificate's DER, lower-case hex, joined leaf first.
  std::string fingerprint() const;
};
// length 1: a self-signed leaf; 3: leaf, intermediate and root.
CertChain makeChain(int length, const std::string& commonName = "localhost");

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& header) const { return headers.count(header) != 0; }
  json payload() const { return json::parse(body, nullptr, false); }
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // before anything is written
  bool dropMidBody = false;            // promise the whole body, send half, close
  std::string raw;                     // when set, written instead of a response, then closed
  bool close = false;                  // "Connection: close"
  std::string contentType = "application/json";
  // When set, called instead of writing a response: it writes what it likes
  // with `send`, which answers false once the client has gone (or the server
  // is going). The connection closes after.
  std::function<void(const std::function<bool(const std::string&)>& send)> stream;
  // After raw (or stream, or nothing when neither is set), keep the
  // connection open, silent, until the client closes it.
  bool hold = false;
};
Reply jsonReply(int status, const json& body, const std::string& reason = "");

using Handler = std::function<Reply(const Request&)>;

class TlsServer {
 public:
  explicit TlsServer(Handler handler, const CertChain& chain = makeChain(1),
                     const std::string& address = "127.0.0.1");
  ~TlsServer();

  int port() const { return port_; }
  // New connections present this chain; open ones are closed.
  void setChain(const CertChain& chain);
  void setHandler(Handler handler);
  void closeConnections();
  // Holds each new connection this long before the TLS handshake.
  void setHandshakeDelay(std::chrono::milliseconds d) { handshakeDelayMs_ = int(d.count()); }

  std::vector<Request> requests() const;
  int connectionsAccepted() const { return accepted_; }

 private:
  void acceptLoop();
  void serve(int fd);
  Reply handle(const Request& req);
  // Reads and drops whatever arrives until the peer closes or the server
  // stops.
  void holdUntilClosed(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakeDelayMs_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::vector<Request> requests_;
  std::vector<int> liveFds_;
  int active_ = 0;  // workers still running, guarded by mu_
  std::condition_variable idle_;
};

// Takes TCP connections and never answers them: it never accepts, so the
// kernel completes each connection from the backlog and the client's TLS
// hello waits there unread.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address = "127.0.0.1");
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain HTTP CONNECT proxy that tunnels to whatever it is asked for.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  int port() const { return port_; }
  std::vector<std::string> targets() const;

 private:
  void acceptLoop();
  void tunnel(int fd);
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<int> liveFds_;
  int active_ = 0;
  std::condition_variable idle_;
};

// Runs a test in a fresh temporary working directory; restores the old one.
class TempCwd {
 public:
  TempCwd();
  ~TempCwd();
  const std::string& path() const { return dir_; }
  static std::string read(const std::string& name);
  static void write(const std::string& name, const std::string& content);
  static bool exists(const std::string& name);

 private:
  std::string dir_;
  std::string old_;
};

// Feeds std::cin from a string for the life of the object.
class FakeStdin {
 public:
  explicit FakeStdin(const std::string& text);
  ~FakeStdin();

 private:
  std::unique_ptr<std::istringstream> in_;
  std::streambuf* old_;
};

}  // namespace apitest
