#include "APIFiles/HTTPConnection.h"
#include "APIFiles/resolver.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace api {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Replies may list thousands of objects; the limit only keeps a broken peer
// from making us allocate without end.
constexpr std::uint64_t kMaxReplyBody = 1ull << 30;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A TCP socket whose reads and writes give up at a deadline. The exchange is
// driven synchronously on the caller's thread; waiting in poll(2) with what
// is left of the deadline costs no reactor or timer round trips per call.
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit DeadlineSocket(net::io_context& ioc) : sock_(ioc) {}
  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  tcp::socket& socket() { return sock_; }

  void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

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
    for (;;) {
      int waitMs = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        waitMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      pollfd p{sock_.native_handle(), events, 0};
      int n = ::poll(&p, 1, waitMs);
      if (n > 0) {
        ec = {};
        return true;
      }
      if (n < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket sock_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

struct TlsContext {
  ssl::context ctx{ssl::context::tls_client};
  TlsContext() {
    // The peer is authenticated by its pinned fingerprint, not by anchors.
    ctx.set_verify_mode(ssl::verify_none);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  }
};

std::shared_ptr<TlsContext> newClientContext() { return std::make_shared<TlsContext>(); }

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

std::unique_ptr<Connection> Connection::open(const std::shared_ptr<TlsContext>& tls,
                                             const std::string& host, int port,
                                             const ProxyAddress* proxy, std::string* error) {
  auto impl = std::make_unique<Impl>(tls);
  auto& tcpStream = beast::get_lowest_layer(impl->stream);
  const std::string& dialHost = proxy ? proxy->host : host;
  const int dialPort = proxy ? proxy->port : port;
  const std::string what = "dial tcp " + hostPort(dialHost, dialPort) + ": ";
  beast::error_code ec;

  std::string lookupError;
  auto endpoints = Resolve(dialHost, dialPort, &lookupError);
  if (endpoints.empty()) {
    *error = what + lookupError;
    return nullptr;
  }
  net::connect(tcpStream.socket(), endpoints, ec);
  if (ec) {
    *error = what + ec.message();
    return nullptr;
  }
  tcpStream.socket().set_option(tcp::no_delay(true), ec);
  tcpStream.socket().non_blocking(true, ec);

  if (proxy) {
    const std::string authority = hostPort(host, port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    http::write(tcpStream, req, ec);
    if (ec) {
      *error = "proxy CONNECT " + authority + ": " + ec.message();
      return nullptr;
    }
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    http::read(tcpStream, buf, parser, ec);
    if (ec) {
      *error = "proxy CONNECT " + authority + ": " + ec.message();
      return nullptr;
    }
    if (parser.get().result_int() != 200) {
      *error = "proxy CONNECT " + authority + ": " + std::to_string(parser.get().result_int()) +
               " " + std::string(parser.get().reason());
      return nullptr;
    }
    if (buf.size() != 0) {
      *error = "proxy CONNECT " + authority + ": unexpected data after the proxy's reply";
      return nullptr;
    }
  }

  if (!isIpLiteral(host)) SSL_set_tlsext_host_name(impl->stream.native_handle(), host.c_str());
  impl->stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    *error = "TLS handshake with " + hostPort(host, port) + ": " + ec.message();
    return nullptr;
  }
  std::unique_ptr<Connection> conn(new Connection(std::move(impl)));
  conn->fingerprint_ = getFingerprint(conn->impl_->stream.native_handle());
  return conn;
}

bool Connection::exchange(HttpRequest req, std::chrono::nanoseconds limit, HttpReply* reply,
                          std::string* error) {
  auto& stream = impl_->stream;
  auto& tcpStream = beast::get_lowest_layer(stream);

  http::request<http::string_body> request{http::verb::post, req.target, 11};
  request.set(http::field::host, req.host);
  for (const auto& [name, value] : req.headers) request.set(name, value);
  request.body() = std::move(req.body);
  request.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);

  // One deadline covers writing the request and reading the whole reply.
  if (limit.count() > 0)
    tcpStream.setDeadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  else
    tcpStream.setDeadline(std::nullopt);

  beast::error_code result;
  http::write(stream, request, result);
  if (!result) http::read(stream, impl_->buffer, parser, result);
  tcpStream.setDeadline(std::nullopt);
  ++served_;

  if (result) {
    *error = result.message();
    return false;
  }
  const auto& res = parser.get();
  reply->status = std::to_string(res.result_int());
  if (!res.reason().empty()) reply->status += " " + std::string(res.reason());
  reply->body = std::move(parser.get().body());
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
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

ConnectionPool::ConnectionPool(size_t maxIdlePerKey)
    : maxIdle_(maxIdlePerKey), tls_(newClientContext()) {}

ConnectionPool::~ConnectionPool() { clear(); }

ConnectionPool::Key ConnectionPool::keyOf(const std::string& host, int port,
                                          const ProxyAddress* proxy) {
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
                       ConnectionPool* pool)
    : timeout_(timeout),
      proxy_(std::move(proxy)),
      pool_(pool),
      tls_(pool ? pool->tls() : newClientContext()) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<Connection> HttpClient::connect(const std::string& host, int port,
                                                std::string* error) {
  const ProxyAddress* proxy = proxy_ ? &*proxy_ : nullptr;
  if (pool_) {
    if (auto conn = pool_->take(host, port, proxy)) return conn;
  }
  return Connection::open(tls_, host, port, proxy, error);
}

bool HttpClient::roundTrip(const std::string& host, int port, std::unique_ptr<Connection> conn,
                           HttpRequest req, HttpReply* reply, std::string* error) {
  if (!conn->exchange(std::move(req), timeout_, reply, error)) return false;
  if (pool_ && reply->keepAlive) pool_->put(host, port, proxy_ ? &*proxy_ : nullptr, std::move(conn));
  return true;
}

void HttpClient::release(const std::string& host, int port, std::unique_ptr<Connection> conn) {
  if (pool_ && conn) pool_->put(host, port, proxy_ ? &*proxy_ : nullptr, std::move(conn));
}

Client CreateClient(const std::string& server, const std::string& sid,
                    std::chrono::nanoseconds timeout, ConnectionPool* pool) {
  Client c;
  c.client = std::make_shared<HttpClient>(timeout, std::nullopt, pool);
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
    const std::string& server, const std::string& proxyHost, const std::string& sid,
    int proxyPort, std::chrono::nanoseconds timeout, ConnectionPool* pool) {
  Client c;
  c.client = std::make_shared<HttpClient>(timeout, parseProxy(proxyHost, proxyPort), pool);
  c.server = server;
  c.sid = sid;
  return {std::move(c), std::nullopt};
}

}  // namespace api
