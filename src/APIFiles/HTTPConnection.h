// HTTPS transport of the API client: one TLS connection, the keep-alive pool
// that lets calls reuse them, and the per-call `Client`.
//
// A server is known by the fingerprint of the chain it presents, which is
// taken at the TLS handshake so that the caller can check it before a byte of
// a request goes out on that same connection. Its chain is verified against
// trust anchors only when the client was given a CA certificate: the chain
// must then lead to that CA and name the server's host name or address, or
// the handshake fails.
//
// Every blocking step (resolving, connecting, the proxy's CONNECT, the TLS
// handshake, writing the request, reading the reply) waits in poll(2) on its
// socket beside the descriptors of the cancellations in force, and never past
// its deadline: a peer that stays silent, or drips a byte at a time, cannot
// hold a call longer than its limit, and a cancelled call ends within a poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace zcommon {
class Cancellation;
}

namespace api {

// The largest reply body the client reads: 64 MiB. A management reply is a
// page of at most a few hundred objects, far below it; beyond it a reply is
// refused, before its body is read when its declared length says so, so that
// no server can make the client hold more memory than that.
constexpr std::uint64_t kMaxReplyBodyBytes = 64ull << 20;

// What may cut a blocking step short, besides its own deadline: the client's
// cancellation (Terraform's Stop) and that of the call the thread serves.
// Either may be null.
struct Watch {
  const zcommon::Cancellation* client = nullptr;
  const zcommon::Cancellation* call = nullptr;

  bool cancelled() const;
  // Why, once cancelled() holds; empty before.
  std::string reason() const;
};

// A failed network step: its text, and whether it failed by running out of
// time or by being cancelled (the caller words those for the user).
struct NetError {
  enum class Kind { Failed, TimedOut, Cancelled } kind = Kind::Failed;
  std::string text;
  // The whole request had been written when the step failed: the server may
  // have received it and carried it out.
  bool requestSent = false;
  // Which part of the way failed: the server itself, the HTTP proxy (it
  // could not be reached, or refused the tunnel), or the verification of
  // the server's chain against the client's CA.
  enum class Where { Server, Proxy, Trust } where = Where::Server;
  // The proxy's status when it refused the tunnel (407, 403, 502, ...).
  int proxyStatus = 0;
};

// Sleeps for d unless the watch is cancelled first (false then). A call's
// deadline that comes first ends the pause as a cancellation.
bool PauseWatched(std::chrono::nanoseconds d, const Watch& watch);

// SHA-1 of each DER certificate of the chain the peer presented (leaf first on
// the client side), as 40 lower-case hex digits each, joined. Empty when the
// peer presented none.
std::string getFingerprint(SSL* ssl);

struct HttpRequest {
  std::string target;  // "/web_api/login"
  std::string host;    // Host header value
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpReply {
  std::string status;       // "200 OK"
  std::string contentType;  // as the server sent it, empty when none
  std::string body;
  bool keepAlive = false;
};

// TLS client settings shared by connections (held by pointer so that a
// connection keeps them alive). With `caPem` (one or more PEM
// certificates) the server's chain must verify against them, and its
// certificate must name the host; without, nothing is verified there and
// the caller checks the fingerprint. A CA text that holds no certificate
// verifies nothing: every handshake then fails.
struct TlsContext;
std::shared_ptr<TlsContext> newClientContext(const std::string& caPem = "");

struct ProxyAddress {
  std::string host;
  int port = -1;
  // The Proxy-Authorization value sent with CONNECT ("Basic ..."); empty
  // for a proxy that asks for none. Never written to a log or an error.
  std::string authorization;
};

// The Proxy-Authorization value for a user name and password.
std::string BasicProxyAuthorization(const std::string& user, const std::string& password);

// "host:port" as messages, logs and CONNECT write it; an IPv6 address in
// brackets ("[::1]:443"), so that its colons do not run into the port's.
std::string hostPort(const std::string& host, int port);

// One open TLS connection to a server (possibly tunnelled through a proxy).
// Used by one thread at a time: a call either owns it or it sits idle in the
// pool.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves, opens TCP (and the CONNECT tunnel when a proxy is given), then
  // completes the TLS handshake, all within `limit` (zero or negative: none)
  // and while `watch` is not cancelled. On failure returns null and the
  // underlying error in *error.
  static std::unique_ptr<Connection> open(const std::shared_ptr<TlsContext>& tls, const std::string& host,
                                          int port, const ProxyAddress* proxy, std::chrono::nanoseconds limit,
                                          const Watch& watch, NetError* error);

  const std::string& fingerprint() const { return fingerprint_; }

  // Writes the request and reads the whole reply within the limit (zero or a
  // negative limit: none) and while `watch` is not cancelled. A reply whose
  // body exceeds kMaxReplyBodyBytes fails. On failure the connection must be
  // discarded.
  bool exchange(HttpRequest req, std::chrono::nanoseconds limit, const Watch& watch, HttpReply* reply,
                NetError* error);

  // Whether an idle connection can still carry a request: the peer has not
  // closed it and sent nothing unasked.
  bool idleUsable();

  int requestsServed() const { return served_; }

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string fingerprint_;
  int served_ = 0;
};

// Idle keep-alive connections, per server, port and proxy. Closing happens
// when the pool goes away (with its ApiClient).
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t maxIdlePerKey = 32, const std::string& caPem = "");
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection that is still usable, or null.
  std::unique_ptr<Connection> take(const std::string& host, int port, const ProxyAddress* proxy);
  void put(const std::string& host, int port, const ProxyAddress* proxy, std::unique_ptr<Connection> conn);
  size_t idleCount() const;
  void clear();

  // The TLS settings every connection of this pool uses.
  const std::shared_ptr<TlsContext>& tls() const { return tls_; }

 private:
  using Key = std::tuple<std::string, int, std::string, int>;
  static Key keyOf(const std::string& host, int port, const ProxyAddress* proxy);
  mutable std::mutex mu_;
  std::map<Key, std::vector<std::unique_ptr<Connection>>> idle_;
  size_t maxIdle_;
  std::shared_ptr<TlsContext> tls_;
};

// The HTTP client of one call: the call's time limit, the proxy if any, and
// the pool it draws connections from (none: a fresh connection, closed
// after). The limit covers setting up a connection and the exchange on it
// together; the time between the two (the certificate check, which may wait
// for an answer on the terminal) does not count.
class HttpClient {
 public:
  // tls: the settings of new connections; null takes the pool's (or, with
  // no pool, unverified ones).
  HttpClient(std::chrono::nanoseconds timeout, std::optional<ProxyAddress> proxy, ConnectionPool* pool,
             std::shared_ptr<TlsContext> tls = nullptr);
  ~HttpClient();

  // A connection to host:port, reused when the pool holds a usable one.
  std::unique_ptr<Connection> connect(const std::string& host, int port, const Watch& watch, NetError* error);
  // Sends on conn within what connect() left of the limit; hands conn back
  // to the pool when the reply allows reuse.
  bool roundTrip(const std::string& host, int port, std::unique_ptr<Connection> conn, HttpRequest req,
                 const Watch& watch, HttpReply* reply, NetError* error);

  // Returns a connection that carried nothing for this call.
  void release(const std::string& host, int port, std::unique_ptr<Connection> conn);

  std::chrono::nanoseconds timeout() const { return timeout_; }
  const std::optional<ProxyAddress>& proxy() const { return proxy_; }

 private:
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds spent_{0};  // by connect(), against timeout_
  std::optional<ProxyAddress> proxy_;
  ConnectionPool* pool_;
  std::shared_ptr<TlsContext> tls_;
};

// The per-call connection holder. Only `client` sends; the rest is recorded.
struct Client {
  std::shared_ptr<HttpClient> client;
  std::string server;
  std::string sid;
  std::string fingerprint;
  std::string debugLevel;

  HttpClient* GetClient() const { return client.get(); }
  const std::string& GetServer() const { return server; }
  void SetDebugLevel(const std::string& level) { debugLevel = level; }
};

Client CreateClient(const std::string& server, const std::string& sid, std::chrono::nanoseconds timeout,
                    ConnectionPool* pool = nullptr, std::shared_ptr<TlsContext> tls = nullptr);

// The error is always none; a proxy address that does not parse gives a
// client without a proxy.
std::pair<Client, std::optional<std::string>> CreateProxyClient(
    const std::string& server, const std::string& proxyHost, const std::string& sid, int proxyPort,
    std::chrono::nanoseconds timeout, ConnectionPool* pool = nullptr,
    const std::string& proxyAuthorization = "", std::shared_ptr<TlsContext> tls = nullptr);

}  // namespace api
