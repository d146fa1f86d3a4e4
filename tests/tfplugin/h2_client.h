// A raw HTTP/2 client (nghttp2's client side) over a unix socket or TCP,
// plain or TLS, for tests that send the plug-in's endpoint what a gRPC client never
// would: any headers, any body, resets, a half-closed socket, a peer that
// never reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

struct H2Answer {
  std::map<std::string, std::string> headers;  // response headers and trailers together
  std::string body;
  bool closed = false;
  uint32_t closeCode = 0;  // the RST_STREAM code, NO_ERROR for a clean end
  int status() const { return headers.count(":status") ? std::stoi(headers.at(":status")) : -1; }
  int grpcStatus() const { return headers.count("grpc-status") ? std::stoi(headers.at("grpc-status")) : -1; }
  std::string message() const { return headers.count("grpc-message") ? headers.at("grpc-message") : ""; }
};

class H2Client {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to `socketPath` (or "HOST:PORT"); ok() tells whether it did. Without `speak`
  // it sends nothing at all (not even the client preface).
  // With `tls`, the connection is TLS (ALPN "h2") made with that context
  // (the client certificate is the context's); ok() is false when the
  // handshake fails. `settings` are sent in the client's SETTINGS.
  explicit H2Client(const std::string& socketPath, bool speak = true, SSL_CTX* tls = nullptr,
                    std::vector<nghttp2_settings_entry> settings = {}) {
    int connected;
    const size_t colon = socketPath.rfind(':');
    if (!socketPath.empty() && socketPath[0] != '/' && colon != std::string::npos) {
      // "127.0.0.1:PORT", as a TCP listener names itself.
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(std::stoi(socketPath.substr(colon + 1))));
      inet_pton(AF_INET, socketPath.substr(0, colon).c_str(), &in.sin_addr);
      connected = connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
      connected = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (connected != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
      if (SSL_connect(ssl_) != 1) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    if (!speak) return;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_client_new(&h2_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    flush();
  }
  ~H2Client() {
    if (h2_) nghttp2_session_del(h2_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  nghttp2_session* session() { return h2_; }
  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }

  // The headers of a gRPC call to `path`, to change or add to.
  static Headers grpcHeaders(const std::string& path) {
    return {{":method", "POST"},
            {":scheme", "http"},
            {":path", path},
            {":authority", "localhost"},
            {"content-type", "application/grpc"},
            {"te", "trailers"}};
  }
  // A gRPC message frame around `msg`.
  static std::string frame(const std::string& msg, uint8_t flag = 0) {
    std::string f(5, '\0');
    f[0] = static_cast<char>(flag);
    const uint32_t n = static_cast<uint32_t>(msg.size());
    f[1] = static_cast<char>(n >> 24);
    f[2] = static_cast<char>(n >> 16);
    f[3] = static_cast<char>(n >> 8);
    f[4] = static_cast<char>(n);
    return f + msg;
  }

  // Opens a stream with `headers` and `body`, ended by END_STREAM unless
  // `end` is false, and sends it unless `now` is false (flush() then sends
  // what was submitted in one write). Answers the stream id.
  int32_t request(const Headers& headers, std::string body, bool end = true, bool now = true) {
    return request(headers, std::make_shared<const std::string>(std::move(body)), end, now);
  }
  // The same with a body that many streams share (hundreds of megabytes).
  int32_t request(const Headers& headers, std::shared_ptr<const std::string> body, bool end = true,
                  bool now = true) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [k, v] : headers)
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    auto src = std::make_unique<Body>(Body{std::move(body), 0, end});
    const bool none = src->data->empty() && end;
    nghttp2_data_provider dp{};
    dp.source.ptr = src.get();
    dp.read_callback = readBody;
    int32_t id = nghttp2_submit_request(h2_, nullptr, nv.data(), nv.size(), none ? nullptr : &dp, nullptr);
    bodies_[id] = std::move(src);
    if (now) flush();
    return id;
  }
  void reset(int32_t id) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }
  // Bytes straight onto the connection, after what the session sent.
  void sendRaw(const std::string& bytes) {
    flush();
    put(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Ends the client's side of the socket; with TLS without close_notify,
  // as a process that exits or a proxy that closes does.
  void shutdownWrite() {
    flush();
    ::shutdown(fd_, SHUT_WR);
    writeShut_ = true;
  }
  void closeSocket() {
    ::close(fd_);
    fd_ = -1;
  }

  // Reads and answers until `done` holds, the peer closes, or `limit`
  // passes; answers `done()`.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (fd_ < 0 || eof_) return done();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (!(ssl_ && SSL_pending(ssl_) > 0) && poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      if (!h2_) continue;
      if (nghttp2_session_mem_recv(h2_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0)
        eof_ = true;
      flush();
    }
    return true;
  }
  bool waitClosed(int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pump([&] { return answers_[id].closed; }, limit);
  }
  // Whether the server ended the connection (EOF) within `limit`.
  bool waitEof(std::chrono::milliseconds limit) {
    pump([&] { return eof_; }, limit);
    return eof_;
  }
  H2Answer& answer(int32_t id) { return answers_[id]; }
  // Whether the whole body of stream `id` went out.
  bool sent(int32_t id) const {
    auto it = bodies_.find(id);
    return it == bodies_.end() || it->second->off == it->second->data->size();
  }

  // Sends what the session has queued (frames submitted on session()), in
  // one write.
  void flush() {
    std::string out;
    while (h2_) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) put(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  }

  // TLS 1.3 KeyUpdates, each asking for one back, sent (each with a PING
  // frame to carry it) for up to `limit` or until a write waits a second;
  // returns how many went. From a peer that does not read, the other
  // side's answers to them cannot go out.
  int sendKeyUpdates(std::chrono::milliseconds limit) {
    timeval wait{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::string ping(
        "\0\0\x08\x06\0\0\0\0\0"
        "12345678",
        17);
    int updates = 0;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         ++updates) {
      SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
      if (SSL_write(ssl_, ping.data(), static_cast<int>(ping.size())) <= 0) break;
    }
    return updates;
  }

 private:
  struct Body {
    std::shared_ptr<const std::string> data;
    size_t off;
    bool end;
  };
  void put(const uint8_t* data, size_t n) {
    if (fd_ < 0 || writeShut_) return;
    if (ssl_)
      SSL_write(ssl_, data, static_cast<int>(n));
    else
      ::send(fd_, data, n, MSG_NOSIGNAL);
  }
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* b = static_cast<Body*>(src->ptr);
    const size_t n = std::min(len, b->data->size() - b->off);
    std::memcpy(buf, b->data->data() + b->off, n);
    b->off += n;
    if (b->off == b->data->size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!b->end) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    static_cast<H2Client*>(user)
        ->answers_[f->hd.stream_id]
        .headers[std::string(reinterpret_cast<const char*>(name), namelen)] =
        std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    static_cast<H2Client*>(user)->answers_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& a = static_cast<H2Client*>(user)->answers_[id];
    a.closed = true;
    a.closeCode = code;
    return 0;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool eof_ = false;
  bool writeShut_ = false;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
  std::map<int32_t, H2Answer> answers_;
};
