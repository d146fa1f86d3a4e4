#include "APIFiles/HTTPConnection.h"
#include "APIFiles/resolver.h"
#include "APIFiles/socket_wait.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>

#include "common/cancel.h"
#include "common/text_limits.h"

namespace api {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Interim replies passed over before a final one: a server sends one or two;
// an endless stream of them is a fault, refused before the deadline.
constexpr int kMaxInterimReplies = 32;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadlineAfter(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

// "10s", "1.5s", "200ms": the limit as a user set it, for messages.
std::string shownLimit(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms < 1000 || ms % 100 != 0) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000) s += "." + std::to_string(ms % 1000 / 100);
  return s + "s";
}

#ifdef _WIN32
// The Windows build's OpenSSL keeps the directory of the machine that built
// it as its own, a Linux path that Windows reads as one on the current
// drive, where any user may make it: an openssl.cnf there could load
// modules into a process that holds an administrator's password. The
// client trusts only what its settings give (a pinned fingerprint or
// ca_certificate) and has no use for a configuration file, so OpenSSL is
// told there is none before anything else of it runs.
[[maybe_unused]] const bool kOpenSslWithoutConfig =
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#endif

// Marks a step ended by a cancellation (as opposed to the step's own
// deadline, which reports beast::error::timeout).
const beast::error_code kCancelled = net::error::operation_aborted;

// Waits until fd is ready for `events`, the deadline passes (timeout) or a
// cancellation of the watch fires (operation_aborted). The descriptors of the
// cancellations are polled beside fd, and the wait never outlasts the call's
// own deadline, so that ending a call needs no help from the peer.
bool awaitReady(NativeSocket fd, short events, const Deadline& deadline, const Watch& watch,
                beast::error_code& ec) {
  for (;;) {
    if (watch.cancelled()) {
      ec = kCancelled;
      return false;
    }
    std::chrono::nanoseconds left = std::chrono::nanoseconds::max();
    if (deadline) {
      left = *deadline - Clock::now();
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
    }
    // The call's deadline ends the wait as a cancellation; remaining() caps
    // at what the step has left.
    if (watch.call) left = watch.call->remaining(left);
    int waitMs = -1;
    if (left != std::chrono::nanoseconds::max())
      waitMs = static_cast<int>(
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    pollfd p[3] = {};
    p[0].fd = fd;
    p[0].events = events;
    std::size_t n = 1;
    if (watch.client && watch.client->fd() >= 0) p[n++] = WatchFor(watch.client->fd(), POLLIN);
    if (watch.call && watch.call->fd() >= 0) p[n++] = WatchFor(watch.call->fd(), POLLIN);
    int r = WaitSockets(p, n, waitMs);
    if (r > 0 && p[0].revents != 0) {
      ec = {};
      return true;
    }
    if (r < 0) {
      const int err = zplatform::LastSocketError();
      if (!zplatform::Interrupted(err)) {
        ec = beast::error_code(err, boost::system::system_category());
        return false;
      }
    }
    // A cancellation fired or a limit passed: the top of the loop says which.
  }
}

// A TCP socket whose reads and writes give up at a deadline or when the
// watch is cancelled. The exchange is driven synchronously on the caller's
// thread; waiting in poll(2) with what is left of the deadline costs no
// reactor or timer round trips per call.
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit DeadlineSocket(net::io_context& ioc) : sock_(ioc) {}
  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  tcp::socket& socket() { return sock_; }

  // In force until the next call; the watch must outlive the step.
  void limit(const Deadline& d, const Watch* watch) {
    deadline_ = d;
    watch_ = watch;
  }

  // A non-blocking connect to one endpoint, under the same limits.
  void connect(const tcp::endpoint& ep, beast::error_code& ec) {
    beast::error_code ignored;
    if (sock_.is_open()) sock_.close(ignored);
    sock_.open(ep.protocol(), ec);
    if (ec) return;
    sock_.non_blocking(true, ec);
    if (ec) return;
    if (::connect(sock_.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) return;
#ifdef _WIN32
    // Winsock's non-blocking connect in progress is a would-block.
    if (const int started = WSAGetLastError(); started != WSAEWOULDBLOCK) {
      ec = beast::error_code(started, boost::system::system_category());
      return;
    }
#else
    if (errno != EINPROGRESS && errno != EINTR) {
      ec = beast::error_code(errno, boost::system::system_category());
      return;
    }
#endif
    if (!await(POLLOUT, ec)) return;
    int err = 0;
#ifdef _WIN32
    int len = sizeof err;
    if (::getsockopt(sock_.native_handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
      err = WSAGetLastError();
#else
    socklen_t len = sizeof err;
    if (::getsockopt(sock_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
#endif
    if (err != 0) ec = beast::error_code(err, boost::system::system_category());
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
    for (;;) {
      std::size_t n = sock_.read_some(b, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!await(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, beast::error_code& ec) {
    for (;;) {
      std::size_t n = sock_.write_some(b, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!await(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    beast::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    beast::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool await(short events, beast::error_code& ec) {
    static const Watch none;
    return awaitReady(sock_.native_handle(), events, deadline_, watch_ ? *watch_ : none, ec);
  }

  tcp::socket sock_;
  Deadline deadline_;
  const Watch* watch_ = nullptr;
};

// The error of a step, worded for the user: a deadline names the limit, a
// cancellation its reason.
NetError stepError(const std::string& what, const beast::error_code& ec, std::chrono::nanoseconds limit,
                   const Watch& watch) {
  if (ec == kCancelled && watch.cancelled())
    return {NetError::Kind::Cancelled, what + "cancelled: " + watch.reason()};
  if (ec == beast::error::timeout)
    return {NetError::Kind::TimedOut, what + "no answer within the timeout of " + shownLimit(limit)};
  return {NetError::Kind::Failed, what + ec.message()};
}

}  // namespace

bool PauseWatched(std::chrono::nanoseconds d, const Watch& watch) {
  if (d.count() <= 0) return !watch.cancelled();
  beast::error_code ec;
  // No descriptor of its own: only the limit or a cancellation ends it.
  awaitReady(kNoSocket, POLLIN, deadlineAfter(d), watch, ec);
  return ec != kCancelled;
}

bool Watch::cancelled() const { return (client && client->cancelled()) || (call && call->cancelled()); }

std::string Watch::reason() const {
  if (client && client->cancelled()) return client->reason();
  if (call && call->cancelled()) return call->reason();
  return std::string();
}

struct TlsContext {
  ssl::context ctx{ssl::context::tls_client};
  // Whether the chain is verified against the given CA (and the host
  // checked) during the handshake.
  bool verifying = false;
  explicit TlsContext(const std::string& caPem) {
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (caPem.empty()) {
      // The peer is authenticated by its pinned fingerprint, not by anchors.
      ctx.set_verify_mode(ssl::verify_none);
      return;
    }
    // Only the given CA is trusted, never the system's store: the setting
    // names the one authority this server's certificate comes from.
    verifying = true;
    ctx.set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    if (bio) BIO_free(bio);
    ERR_clear_error();
  }
};

std::shared_ptr<TlsContext> newClientContext(const std::string& caPem) {
  return std::make_shared<TlsContext>(caPem);
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string BasicProxyAuthorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Basic " + out;
}

std::string getFingerprint(SSL* ssl) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  if (ssl == nullptr) return out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return std::string();  // a chain we cannot encode pins nothing
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) return std::string();
    for (unsigned int j = 0; j < mdLen; ++j) {
      out.push_back(hex[md[j] >> 4]);
      out.push_back(hex[md[j] & 15]);
    }
  }
  return out;
}

struct Connection::Impl {
  std::shared_ptr<TlsContext> tls;
  net::io_context ioc{1};
  beast::ssl_stream<DeadlineSocket> stream;
  beast::flat_buffer buffer;

  explicit Impl(std::shared_ptr<TlsContext> t) : tls(std::move(t)), stream(ioc, tls->ctx) {}
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->stream).socket().close(ec);
}

std::unique_ptr<Connection> Connection::open(const std::shared_ptr<TlsContext>& tls, const std::string& host,
                                             int port, const ProxyAddress* proxy,
                                             std::chrono::nanoseconds limit, const Watch& watch,
                                             NetError* error) {
  auto impl = std::make_unique<Impl>(tls);
  auto& tcpStream = beast::get_lowest_layer(impl->stream);
  const std::string& dialHost = proxy ? proxy->host : host;
  const int dialPort = proxy ? proxy->port : port;
  const std::string what = "dial tcp " + hostPort(dialHost, dialPort) + ": ";
  const Deadline deadline = deadlineAfter(limit);
  tcpStream.limit(deadline, &watch);
  beast::error_code ec;

  std::string lookupError;
  auto endpoints = Resolve(dialHost, dialPort, &lookupError, watch.client, deadline);
  if (endpoints.empty()) {
    if (watch.cancelled())
      *error = {NetError::Kind::Cancelled, what + "cancelled: " + watch.reason()};
    else if (deadline && Clock::now() >= *deadline)
      *error = {NetError::Kind::TimedOut, what + "no answer within the timeout of " + shownLimit(limit)};
    else
      *error = {NetError::Kind::Failed, what + lookupError};
    if (proxy) error->where = NetError::Where::Proxy;
    return nullptr;
  }
  // The first address that takes the connection, as net::connect would; a
  // deadline or a cancellation ends the search at once.
  ec = net::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    tcpStream.connect(endpoint, ec);
    if (!ec || ec == kCancelled || ec == beast::error::timeout) break;
  }
  if (ec) {
    *error = stepError(what, ec, limit, watch);
    if (proxy) error->where = NetError::Where::Proxy;
    return nullptr;
  }
  tcpStream.socket().set_option(tcp::no_delay(true), ec);

  if (proxy) {
    const std::string authority = hostPort(host, port);
    const std::string failed = "proxy CONNECT " + authority + ": ";
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    http::write(tcpStream, req, ec);
    auto proxyFailed = [&](NetError e) {
      e.where = NetError::Where::Proxy;
      *error = std::move(e);
      return nullptr;
    };
    if (ec) return proxyFailed(stepError(failed, ec, limit, watch));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    http::read(tcpStream, buf, parser, ec);
    if (ec) return proxyFailed(stepError(failed, ec, limit, watch));
    const int status = parser.get().result_int();
    if (status != 200) {
      NetError e{NetError::Kind::Failed, failed + std::to_string(status) + " " +
                                             zcommon::TextPrefix(std::string(parser.get().reason()))};
      e.proxyStatus = status;
      return proxyFailed(std::move(e));
    }
    if (buf.size() != 0)
      return proxyFailed({NetError::Kind::Failed, failed + "unexpected data after the proxy's reply"});
  }

  SSL* native = impl->stream.native_handle();
  if (!isIpLiteral(host)) SSL_set_tlsext_host_name(native, host.c_str());
  if (tls->verifying) {
    // The certificate must name the host as the client was told it: a name
    // by its DNS entries, an address by its IP entries.
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIpLiteral(host))
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  impl->stream.handshake(ssl::stream_base::client, ec);
  tcpStream.limit(std::nullopt, nullptr);
  if (ec) {
    const long verified = SSL_get_verify_result(native);
    if (tls->verifying && verified != X509_V_OK && ec != kCancelled && ec != beast::error::timeout) {
      std::string why = X509_verify_cert_error_string(verified);
      if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
        why = "the certificate does not name " + host + " (" + why + ")";
      *error = {NetError::Kind::Failed, "the certificate chain of " + hostPort(host, port) +
                                            " does not verify against the given CA certificate: " + why};
      error->where = NetError::Where::Trust;
      return nullptr;
    }
    *error = stepError("TLS handshake with " + hostPort(host, port) + ": ", ec, limit, watch);
    return nullptr;
  }
  std::unique_ptr<Connection> conn(new Connection(std::move(impl)));
  conn->fingerprint_ = getFingerprint(conn->impl_->stream.native_handle());
  return conn;
}

bool Connection::exchange(HttpRequest req, std::chrono::nanoseconds limit, const Watch& watch,
                          HttpReply* reply, NetError* error) {
  auto& stream = impl_->stream;
  auto& tcpStream = beast::get_lowest_layer(stream);

  http::request<http::string_body> request{http::verb::post, req.target, 11};
  request.set(http::field::host, req.host);
  for (const auto& [name, value] : req.headers) request.set(name, value);
  request.body() = std::move(req.body);
  request.prepare_payload();

  std::optional<http::response_parser<http::string_body>> parser;
  parser.emplace();
  parser->body_limit(kMaxReplyBodyBytes);

  // One deadline covers writing the request and reading the whole reply: a
  // server that sends a byte at a time does not extend it.
  tcpStream.limit(deadlineAfter(limit), &watch);
  ++served_;
  beast::error_code result;
  bool sent = false;
  if (watch.cancelled()) result = kCancelled;
  if (!result) http::write(stream, request, result);
  sent = !result;
  if (!result) http::read_header(stream, impl_->buffer, *parser, result);
  // Interim replies (100 Continue, 102 Processing, 103 Early Hints) may come
  // before the final one and are passed over; each is a header alone, read
  // within the same deadline. 101 answers an upgrade this client never asks
  // for, so it ends the exchange like any reply that cannot be read.
  for (int interim = 0; !result && parser->is_header_done() && parser->get().result_int() / 100 == 1 &&
                        parser->get().result_int() != 101;
       ++interim) {
    if (interim == kMaxInterimReplies) {
      *error = {NetError::Kind::Failed,
                "the server sent more than " + std::to_string(kMaxInterimReplies) +
                    " interim (1xx) replies and no final one",
                sent};
      tcpStream.limit(std::nullopt, nullptr);
      return false;
    }
    parser.emplace();
    parser->body_limit(kMaxReplyBodyBytes);
    http::read_header(stream, impl_->buffer, *parser, result);
  }
  if (!result && parser->get().result_int() == 101) {
    *error = {NetError::Kind::Failed, "the server switched protocols (101) unasked", sent};
    tcpStream.limit(std::nullopt, nullptr);
    return false;
  }
  // The declared length is checked here, before any of the body is taken in:
  // the parser's own limit is not reliably applied to a body whose first
  // bytes came with the header, and a body that ends at the close or comes
  // in chunks meets that limit while it is read.
  std::uint64_t declared = 0;
  if ((!result || result == http::error::body_limit) && parser->is_header_done())
    declared = parser->content_length().value_or(0);
  const bool tooLong = declared > kMaxReplyBodyBytes;
  if (!result && !tooLong) http::read(stream, impl_->buffer, *parser, result);
  tcpStream.limit(std::nullopt, nullptr);

  const std::string bodyCap = std::to_string(kMaxReplyBodyBytes >> 20) + " MiB";
  if (tooLong) {
    *error = {NetError::Kind::Failed,
              "the server declared a reply body of " + std::to_string(declared) + " bytes, more than the " +
                  bodyCap + " a reply may have",
              sent};
    return false;
  }
  if (result == http::error::body_limit) {
    *error = {NetError::Kind::Failed,
              "the server's reply body is larger than the " + bodyCap + " a reply may have", sent};
    return false;
  }
  if (result) {
    *error = stepError("", result, limit, watch);
    if (error->kind == NetError::Kind::Cancelled)
      error->text = "the exchange was cancelled: " + watch.reason();
    error->requestSent = sent;
    return false;
  }
  const auto& res = parser->get();
  reply->status = std::to_string(res.result_int());
  if (!res.reason().empty()) reply->status += " " + std::string(res.reason());
  reply->contentType = std::string(res[http::field::content_type]);
  reply->body = std::move(parser->get().body());
  reply->keepAlive = res.keep_alive() && impl_->buffer.size() == 0;
  return true;
}

bool Connection::idleUsable() {
  if (impl_->buffer.size() != 0) return false;
  auto& sock = beast::get_lowest_layer(impl_->stream).socket();
  if (!sock.is_open()) return false;
  // Any readable event on an idle connection is a close or bytes nobody asked
  // for; either way it must not carry a request.
  pollfd p{};
  p.fd = sock.native_handle();
  p.events = POLLIN;
  int n = WaitSockets(&p, 1, 0);
  return n == 0;
}

ConnectionPool::ConnectionPool(size_t maxIdlePerKey, const std::string& caPem)
    : maxIdle_(maxIdlePerKey), tls_(newClientContext(caPem)) {}

ConnectionPool::~ConnectionPool() { clear(); }

ConnectionPool::Key ConnectionPool::keyOf(const std::string& host, int port, const ProxyAddress* proxy) {
  return Key{host, port, proxy ? proxy->host : std::string(), proxy ? proxy->port : -1};
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& host, int port,
                                                 const ProxyAddress* proxy) {
  const Key key = keyOf(host, port, proxy);
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      conn = std::move(it->second.back());
      it->second.pop_back();
    }
    if (conn->idleUsable()) return conn;
    // Closed by the server while idle: drop it and look at the next one.
  }
}

void ConnectionPool::put(const std::string& host, int port, const ProxyAddress* proxy,
                         std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> excess;
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = idle_[keyOf(host, port, proxy)];
  if (list.size() < maxIdle_)
    list.push_back(std::move(conn));
  else
    excess = std::move(conn);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

void ConnectionPool::clear() {
  std::map<Key, std::vector<std::unique_ptr<Connection>>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(idle_);
  }
}

HttpClient::HttpClient(std::chrono::nanoseconds timeout, std::optional<ProxyAddress> proxy,
                       ConnectionPool* pool, std::shared_ptr<TlsContext> tls)
    : timeout_(timeout),
      proxy_(std::move(proxy)),
      pool_(pool),
      tls_(tls    ? std::move(tls)
           : pool ? pool->tls()
                  : newClientContext()) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<Connection> HttpClient::connect(const std::string& host, int port, const Watch& watch,
                                                NetError* error) {
  const ProxyAddress* proxy = proxy_ ? &*proxy_ : nullptr;
  if (pool_) {
    if (auto conn = pool_->take(host, port, proxy)) return conn;
  }
  const auto start = Clock::now();
  auto conn = Connection::open(tls_, host, port, proxy, timeout_, watch, error);
  spent_ = Clock::now() - start;
  return conn;
}

bool HttpClient::roundTrip(const std::string& host, int port, std::unique_ptr<Connection> conn,
                           HttpRequest req, const Watch& watch, HttpReply* reply, NetError* error) {
  // What the set-up left of the limit; at least a moment, so that a limit
  // spent to the last nanosecond still reports as a timeout of the exchange.
  std::chrono::nanoseconds left = timeout_;
  if (timeout_.count() > 0)
    left = std::max(timeout_ - spent_, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  if (!conn->exchange(std::move(req), left, watch, reply, error)) {
    // A timeout names the whole limit the user set, not what was left of it.
    if (error->kind == NetError::Kind::TimedOut)
      error->text = "no complete reply within the timeout of " + shownLimit(timeout_);
    return false;
  }
  if (pool_ && reply->keepAlive) pool_->put(host, port, proxy_ ? &*proxy_ : nullptr, std::move(conn));
  return true;
}

void HttpClient::release(const std::string& host, int port, std::unique_ptr<Connection> conn) {
  if (pool_ && conn) pool_->put(host, port, proxy_ ? &*proxy_ : nullptr, std::move(conn));
}

Client CreateClient(const std::string& server, const std::string& sid, std::chrono::nanoseconds timeout,
                    ConnectionPool* pool, std::shared_ptr<TlsContext> tls) {
  Client c;
  c.client = std::make_shared<HttpClient>(timeout, std::nullopt, pool, std::move(tls));
  c.server = server;
  c.sid = sid;
  return c;
}

namespace {

// The proxy URL is "http://" + host + ":" + port; an address that would not
// make a URL is no proxy at all.
std::optional<ProxyAddress> parseProxy(const std::string& host, int port) {
  if (host.empty() || port < 0 || port > 65535) return std::nullopt;
  for (unsigned char ch : host) {
    if (!std::isgraph(ch) || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\')
      return std::nullopt;
  }
  return ProxyAddress{host, port};
}

}  // namespace

std::pair<Client, std::optional<std::string>> CreateProxyClient(
    const std::string& server, const std::string& proxyHost, const std::string& sid, int proxyPort,
    std::chrono::nanoseconds timeout, ConnectionPool* pool, const std::string& proxyAuthorization,
    std::shared_ptr<TlsContext> tls) {
  Client c;
  auto proxy = parseProxy(proxyHost, proxyPort);
  if (proxy) proxy->authorization = proxyAuthorization;
  c.client = std::make_shared<HttpClient>(timeout, std::move(proxy), pool, std::move(tls));
  c.server = server;
  c.sid = sid;
  return {std::move(c), std::nullopt};
}

}  // namespace api
