/*
 * Runs loopback servers on background threads so that a client can be tested over real sockets,
 * and swaps the working directory and std::cin for a test's duration. Both accepting servers share
 * one pattern: the accept loop registers a connection under mu_, then hands it to a detached
 * worker that removes it when done. Their destructors depend on that order: stop accepting, shut
 * down live sockets, then wait until active_ is zero, because workers use the object. In the HTTPS
 * server a request goes from serve through handle to the test's handler, whose Reply selects a
 * normal response or a fault.
 */
#include "tls_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace apitest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// A null issuer makes the certificate self-signed: its own name becomes the issuer and its own key
// signs it. Otherwise issuer and issuerKey must belong together, or the signature will not verify
// against the issuer.
std::shared_ptr<X509> newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                              bool ca) {
  // Atomic because tests may build chains on several threads; each certificate in the process gets
  // its own serial, from 1000 up.
  static std::atomic<long> serial{1000};
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate,
  // and ends 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  if (ca) {
    X509V3_CTX v;
    X509V3_set_ctx_nodb(&v);
    X509V3_set_ctx(&v, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the name, dates, key and extensions set above;
  // a later change would invalidate it.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return std::shared_ptr<X509>(x, X509_free);
}

std::shared_ptr<ssl::context> serverContext(const CertChain& chain) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_use_certificate(c, chain.certs.at(0).get());
  SSL_CTX_use_PrivateKey(c, chain.key.get());
  // The add1 call takes its own reference, so the chain's shared_ptr and the context each release
  // theirs. The leaf at index 0 is already set as the server certificate and is left out here.
  for (size_t i = 1; i < chain.certs.size(); ++i) SSL_CTX_add1_chain_cert(c, chain.certs[i].get());
  return ctx;
}

// Returns a listening socket that the caller must close, and stores its port through the pointer.
int listenOn(const std::string& address, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, so parallel tests do not collide; getsockname below
  // reads back the choice.
  sa.sin_port = 0;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

std::string CertChain::fingerprint() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (const auto& c : certs) {
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
    // hashing.
    unsigned char* der = nullptr;
    int len = i2d_X509(c.get(), &der);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    for (unsigned int i = 0; i < n; ++i) {
      // High half first: byte 0x4f gives "4f". A SHA-1 digest has 20 bytes, so each certificate
      // adds 40 characters and a chain of three gives 120.
      out.push_back(hex[md[i] >> 4]);
      out.push_back(hex[md[i] & 15]);
    }
  }
  return out;
}

// Any length other than 1 yields the three-certificate chain. Only the leaf's key is kept; the
// root and intermediate keys are needed just for signing.
CertChain makeChain(int length, const std::string& commonName) {
  CertChain chain;
  if (length == 1) {
    chain.key = newKey();
    chain.certs.push_back(newCert(chain.key.get(), commonName, nullptr, nullptr, false));
    return chain;
  }
  auto rootKey = newKey();
  auto root = newCert(rootKey.get(), "Test Root", nullptr, nullptr, true);
  auto midKey = newKey();
  auto mid = newCert(midKey.get(), "Test Intermediate", root.get(), rootKey.get(), true);
  chain.key = newKey();
  auto leaf = newCert(chain.key.get(), commonName, mid.get(), midKey.get(), false);
  chain.certs = {leaf, mid, root};
  return chain;
}

Reply jsonReply(int status, const json& body, const std::string& reason) {
  Reply r;
  r.status = status;
  // A given reason wins; otherwise the standard phrase for the status is used, so 404 becomes "Not
  // Found".
  r.reason = !reason.empty() ? reason
             : status == 200 ? "OK"
                             : std::string(http::obsolete_reason(static_cast<http::status>(status)));
  r.body = body.dump();
  return r;
}

TlsServer::TlsServer(Handler handler, const CertChain& chain, const std::string& address)
    : handler_(std::move(handler)), ctx_(serverContext(chain)) {
  listenFd_ = listenOn(address, &port_);
  // The thread starts last, since acceptLoop reads listenFd_ at once. The socket already listens,
  // so a client may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above wakes a blocked accept4, and stopping_, set before it, makes the loop
  // return. After the join no new connection can be registered, so closeConnections reaches every
  // live one.
  acceptor_.join();
  ::close(listenFd_);
  closeConnections();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void TlsServer::setChain(const CertChain& chain) {
  auto ctx = serverContext(chain);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Workers hold their own shared_ptr to the context, so replacing it here does not pull the old
    // one from under a running connection.
    ctx_ = ctx;
  }
  closeConnections();
}

void TlsServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void TlsServer::closeConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only shuts the sockets down, which makes their workers' reads fail; each worker still closes
  // its own descriptor.
  for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<Request> TlsServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The handler is copied under the lock but runs outside it, so a slow handler does not block other
// connections and a handler may itself call requests or setHandler. The request is recorded before
// the handler sees it.
Reply TlsServer::handle(const Request& req) {
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    h = handler_;
  }
  return h(req);
}

void TlsServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      liveFds_.push_back(fd);
      // Counted here and not in the worker: otherwise the destructor could see zero while a new
      // thread had yet to start.
      ++active_;
    }
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void TlsServer::serve(int fd) {
  std::shared_ptr<ssl::context> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx = ctx_;
  }
  {
    net::io_context ioc;
    tcp::socket sock(ioc);
    beast::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    ssl::stream<tcp::socket&> stream(sock, *ctx);
    if (handshakeDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(handshakeDelayMs_));
    stream.handshake(ssl::stream_base::server, ec);
    beast::flat_buffer buf;
    // One pass per request on a kept-alive connection. A failed handshake leaves ec set, so the
    // loop is skipped and only the cleanup runs.
    while (!ec) {
      http::request<http::string_body> in;
      http::read(stream, buf, in, ec);
      if (ec) break;
      Request req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      for (const auto& f : in) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Lower-case names let a test look headers up in one spelling; when a header repeats, the
        // last value stays.
        req.headers[name] = std::string(f.value());
      }
      req.body = in.body();
      Reply rep = handle(req);
      if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
      if (rep.stream) {
        rep.stream([&](const std::string& bytes) {
          if (stopping_) return false;
          beast::error_code wec;
          net::write(stream, net::buffer(bytes), wec);
          return !wec;
        });
        if (rep.hold) holdUntilClosed(fd);
        break;
      }
      if (!rep.raw.empty() || rep.hold) {
        if (!rep.raw.empty()) net::write(stream, net::buffer(rep.raw), ec);
        if (rep.hold) holdUntilClosed(fd);
        break;
      }
      http::response<http::string_body> out{static_cast<http::status>(rep.status), 11};
      out.reason(rep.reason);
      if (!rep.contentType.empty()) out.set(http::field::content_type, rep.contentType);
      out.body() = rep.body;
      out.keep_alive(!rep.close && in.keep_alive());
      // Sets Content-Length from the full body, which is what dropMidBody then fails to deliver.
      out.prepare_payload();
      if (rep.dropMidBody) {
        std::ostringstream os;
        os << out;
        std::string wire = os.str();
        // The extra 1 keeps the reply incomplete even for tiny bodies: a 10-byte body loses 6
        // bytes and sends 4, a 1-byte body loses its only byte.
        wire.resize(wire.size() - rep.body.size() / 2 - 1);
        net::write(stream, net::buffer(wire), ec);
        break;
      }
      http::write(stream, out, ec);
      if (rep.close) break;
    }
    // Declared last in this block, so the lock is released before the socket closes. Removing the
    // descriptor first matters because the kernel may reuse its number, and closeConnections would
    // then shut down a stranger.
    std::lock_guard<std::mutex> lock(mu_);
    liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), fd), liveFds_.end());
  }  // the socket closes here, after it left liveFds_
  std::lock_guard<std::mutex> lock(mu_);
  --active_;
  // Notifying with mu_ held keeps the destructor from finishing, and destroying idle_, before this
  // call is done.
  idle_.notify_all();
}

void TlsServer::holdUntilClosed(int fd) {
  char scratch[4096];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ even when the peer stays silent.
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && ::read(fd, scratch, sizeof scratch) <= 0) return;
  }
}

// ---------------------------------------------------------------------------

SilentListener::SilentListener(const std::string& address) { fd_ = listenOn(address, &port_); }

SilentListener::~SilentListener() { ::close(fd_); }

// ---------------------------------------------------------------------------

ConnectProxy::ConnectProxy() {
  listenFd_ = listenOn("127.0.0.1", &port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      liveFds_.push_back(fd);
      ++active_;
    }
    std::thread([this, fd] { tunnel(fd); }).detach();
  }
}

// Serves one CONNECT request, then copies bytes both ways without looking at them, so TLS runs end
// to end between client and target.
void ConnectProxy::tunnel(int fd) {
  {
    net::io_context ioc;
    tcp::socket client(ioc);
    tcp::socket upstream(ioc);
    beast::error_code ec;
    client.assign(tcp::v4(), fd, ec);
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    http::read(client, buf, parser, ec);
    std::string target = ec ? std::string() : std::string(parser.get().target());
    if (!ec) {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(target);
    }
    auto colon = target.rfind(':');
    if (!ec && parser.get().method() == http::verb::connect && colon != std::string::npos) {
      // Splits at the last colon: "localhost:8443" gives host "localhost" and port "8443".
      tcp::resolver resolver(ioc);
      auto eps = resolver.resolve(target.substr(0, colon), target.substr(colon + 1), ec);
      if (!ec) net::connect(upstream, eps, ec);
      const std::string answer = ec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 200 Connection established\r\n\r\n";
      beast::error_code wec;
      net::write(client, net::buffer(answer), wec);
      if (!ec && !wec) {
        int a = client.native_handle(), b = upstream.native_handle();
        char data[16384];
        for (;;) {
          pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
          // Waits without a timeout; the destructor ends it by shutting down the client socket,
          // which poll reports and read then returns as 0.
          if (::poll(p, 2, -1) <= 0) break;
          bool done = false;
          for (int i = 0; i < 2 && !done; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, data, sizeof data);
            // Either side closing, or a short send, ends the whole tunnel. MSG_NOSIGNAL turns a
            // write to a closed peer into an error instead of a SIGPIPE that would kill the test
            // process.
            if (n <= 0 || ::send(i == 0 ? b : a, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
              done = true;
          }
          if (done) break;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), fd), liveFds_.end());
  }
  std::lock_guard<std::mutex> lock(mu_);
  --active_;
  idle_.notify_all();
}

// ---------------------------------------------------------------------------

TempCwd::TempCwd() {
  old_ = std::filesystem::current_path().string();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zelvor-apitest.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::current_path(dir_);
}

TempCwd::~TempCwd() {
  std::error_code ec;
  // Leaves the directory before deleting it. The error_code overloads report failure without
  // throwing, which a destructor must not do.
  std::filesystem::current_path(old_, ec);
  std::filesystem::remove_all(dir_, ec);
}

// A missing file reads as an empty string; use exists to tell the two apart.
std::string TempCwd::read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void TempCwd::write(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
}

bool TempCwd::exists(const std::string& name) { return std::filesystem::exists(name); }

FakeStdin::FakeStdin(const std::string& text)
    : in_(std::make_unique<std::istringstream>(text)), old_(std::cin.rdbuf(in_->rdbuf())) {
  std::cin.clear();
}

FakeStdin::~FakeStdin() {
  // Restores the old buffer before in_ is destroyed, or std::cin would point into freed memory.
  std::cin.rdbuf(old_);
  std::cin.clear();
}

}  // namespace apitest
