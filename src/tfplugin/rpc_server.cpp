#include "tfplugin/rpc_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/logger.h"
#include "grpc_broker.pb.h"
#include "grpc_controller.pb.h"
#include "grpc_stdio.pb.h"
#include "health.pb.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/worker_pool.h"
#include "tfplugin5.pb.h"

namespace tfplugin {

namespace {

// Terraform runs ten calls at once by default; a user may raise that. Idle
// workers cost a stack and nothing else, and they are started only when
// that many calls wait at the same time.
constexpr size_t kMaxWorkers = 32;

// Flow-control windows we grant: large enough that a state of megabytes
// needs no round trip of window updates, and that Terraform's small calls
// never make us send one.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;


// The message of a status, as the grpc-message trailer carries it.
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

nghttp2_nv header(const char* name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

using grpc::Status;
using grpc::StatusCode;

// How a method is served.
enum class Kind {
  Unary,       // one request, one answer
  HeldStream,  // one request; the answer stream stays open until shutdown
  Broker,      // the launcher's broker: read until the client closes
};
enum class Where { Inline, Worker };

// The largest message either way (Terraform's own limit).
constexpr size_t kMaxMessage = 256u << 20;

// `m` as one gRPC message frame (flag byte, big-endian length, message),
// serialised straight into the frame.
Status frameOf(const google::protobuf::MessageLite& m, std::string* frame) {
  const size_t n = m.ByteSizeLong();
  if (n > kMaxMessage)
    return Status(StatusCode::RESOURCE_EXHAUSTED, "grpc: trying to send message larger than max (" + std::to_string(n) +
                                                      " vs. " + std::to_string(kMaxMessage) + ")");
  frame->assign(5 + n, '\0');
  (*frame)[1] = static_cast<char>(n >> 24);
  (*frame)[2] = static_cast<char>(n >> 16);
  (*frame)[3] = static_cast<char>(n >> 8);
  (*frame)[4] = static_cast<char>(n);
  if (!m.SerializeToArray(frame->data() + 5, static_cast<int>(n)))
    return Status(StatusCode::INTERNAL, "grpc: error marshalling answer");
  return Status::OK;
}

struct Method {
  Kind kind = Kind::Unary;
  Where where = Where::Inline;
  // Unary: the request message in, the answer's frame out. HeldStream: the
  // frame of the stream's first message (none when it returns false).
  std::function<Status(std::string_view in, std::string* frame)> unary;
  std::function<bool(std::string_view in, std::string* frame)> first;
  bool shutdownCall = false;  // the controller's Shutdown
};

template <class Req, class Resp, class Obj>
Method unary(Obj* obj, Status (Obj::*fn)(grpc::ServerContext*, const Req*, Resp*), Where where) {
  Method m;
  m.where = where;
  m.unary = [obj, fn](std::string_view in, std::string* frame) -> Status {
    Req req;
    if (!req.ParseFromArray(in.data(), static_cast<int>(in.size())))
      return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request");
    Resp resp;
    Status st;
    try {
      st = (obj->*fn)(nullptr, &req, &resp);
    } catch (...) {
      return Status(StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    return st.ok() ? frameOf(resp, frame) : st;
  };
  return m;
}

bool knownHealthService(const std::string& service) { return service.empty() || service == "plugin"; }

// One HTTP/2 stream: a call.
struct Stream {
  int32_t id = 0;
  std::string path;
  bool post = false;
  bool grpcContent = false;
  std::string in;  // the request's gRPC frames
  bool tooBig = false;
  // The answer's message frame, handed to nghttp2 from `off`.
  std::string out;
  size_t off = 0;
  const Method* held = nullptr;  // a held stream, open until shutdown
  bool ending = false;           // a held stream's trailers are due
};

}  // namespace

struct RpcServer::Impl {
  std::function<std::unique_ptr<ProviderServer>()> makeProvider;
  std::function<void()> onShutdownCall;
  std::unique_ptr<ProviderServer> provider;
  std::unordered_map<std::string, Method> methods;
  std::promise<void> armed;
  std::shared_future<void> armedFuture = armed.get_future().share();

  SSL_CTX* tls = nullptr;
  std::string clientDer;
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;
  std::thread loopThread;
  WorkerPool pool{kMaxWorkers};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* h2options = nullptr;

  // Set by the main thread, seen by the loop when woken.
  std::mutex cmdMu;
  bool cmdGoaway = false, cmdFinish = false;
  bool shuttingDown = false;  // the loop's thread only

  // Calls running on workers.
  std::mutex runMu;
  std::condition_variable runCv;
  int running = 0;

  struct Conn;
  // Keyed by the pointer epoll hands back, so that an event is matched
  // without touching the connection it names. The loop's thread only.
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;

  // What a read takes at most; the loop's thread only.
  static constexpr size_t kReadBuf = 64 * 1024;
  std::unique_ptr<char[]> readBuf{new char[kReadBuf]};

  // Tags in epoll_event.data.ptr besides connections.
  char listenTag = 0, wakeTag = 0;

  ~Impl() {
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    if (h2options) nghttp2_option_del(h2options);
    if (tls) SSL_CTX_free(tls);
    if (listenFd >= 0) close(listenFd);
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  void wake() {
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;
  }

  // --- connections -------------------------------------------------------

  struct Conn {
    Impl* srv = nullptr;
    int fd = -1;
    SSL* ssl = nullptr;
    nghttp2_session* h2 = nullptr;
    std::mutex mu;  // everything below; taken by the loop and by workers answering
    bool handshaken = false;
    bool closed = false;
    bool wantOut = false;  // EPOLLOUT armed
    std::map<int32_t, std::unique_ptr<Stream>> streams;
    std::vector<int32_t> ready;  // requests completed by the bytes just read
    std::string pending;         // plaintext not yet taken by the socket
    size_t pendingOff = 0;

    ~Conn() {
      if (h2) nghttp2_session_del(h2);
      if (ssl) SSL_free(ssl);
      if (fd >= 0) close(fd);
    }
    Stream* find(int32_t id) {
      auto it = streams.find(id);
      return it == streams.end() ? nullptr : it->second.get();
    }
  };

  void setWantOut(Conn* c, bool want) {
    if (c->wantOut == want) return;
    c->wantOut = want;
    epoll_event ev{};
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev);
  }

  // Hands what nghttp2 has to send to the socket, as far as it takes it.
  // False when the connection failed. c->mu held.
  bool flush(Conn* c) {
    for (;;) {
      if (c->pendingOff == c->pending.size()) {
        c->pending.clear();
        c->pendingOff = 0;
        for (;;) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(c->h2, &data);
          if (n < 0) return false;
          if (n == 0) break;
          c->pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (c->pending.empty()) {
          setWantOut(c, false);
          return true;
        }
      }
      const char* p = c->pending.data() + c->pendingOff;
      const size_t left = c->pending.size() - c->pendingOff;
      if (c->ssl) {
        ERR_clear_error();
        int n = SSL_write(c->ssl, p, static_cast<int>(std::min<size_t>(left, 1 << 30)));
        if (n <= 0) {
          int err = SSL_get_error(c->ssl, n);
          if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            setWantOut(c, true);
            return true;
          }
          return false;
        }
        c->pendingOff += static_cast<size_t>(n);
      } else {
        ssize_t n = send(c->fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            setWantOut(c, true);
            return true;
          }
          if (errno == EINTR) continue;
          return false;
        }
        c->pendingOff += static_cast<size_t>(n);
      }
    }
  }

  // --- answers -------------------------------------------------------------

  static ssize_t readBody(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    Stream* s = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, s->out.size() - s->off);
    std::memcpy(buf, s->out.data() + s->off, n);
    s->off += n;
    if (s->off < s->out.size()) return static_cast<ssize_t>(n);
    if (s->held && !s->ending) {
      if (n == 0) return NGHTTP2_ERR_DEFERRED;  // open until shutdown
      return static_cast<ssize_t>(n);
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const std::string ok = "0";
    nghttp2_nv trailer = header("grpc-status", ok);
    nghttp2_submit_trailer(h2, id, &trailer, 1);
    return static_cast<ssize_t>(n);
  }

  // A call answered by one HEADERS frame that carries the status (gRPC's
  // trailers-only form): failed calls, and held streams that sent nothing.
  // c->mu held.
  void trailersOnly(Conn* c, Stream* s, const Status& st) {
    const std::string status200 = "200", grpcType = "application/grpc";
    const std::string code = std::to_string(static_cast<int>(st.error_code()));
    const std::string text = percentEncode(st.error_message());
    nghttp2_nv hdrs[4] = {header(":status", status200), header("content-type", grpcType), header("grpc-status", code),
                          header("grpc-message", text)};
    nghttp2_submit_response(c->h2, s->id, hdrs, st.error_message().empty() ? 3 : 4, nullptr);
  }

  // Headers, then the message frame and the OK trailer as nghttp2 takes
  // them. c->mu held.
  void answerMessage(Conn* c, Stream* s, std::string frame) {
    s->out = std::move(frame);
    s->off = 0;
    const std::string status200 = "200", grpcType = "application/grpc";
    nghttp2_nv hdrs[2] = {header(":status", status200), header("content-type", grpcType)};
    nghttp2_data_provider body{};
    body.source.ptr = s;
    body.read_callback = readBody;
    nghttp2_submit_response(c->h2, s->id, hdrs, 2, &body);
  }

  void answer(Conn* c, Stream* s, const Status& st, std::string frame) {
    if (!st.ok())
      trailersOnly(c, s, st);
    else
      answerMessage(c, s, std::move(frame));
  }

  // Ends a held stream with the OK status. c->mu held.
  void endHeld(Conn* c, Stream* s) {
    if (s->ending) return;
    s->ending = true;
    if (!s->out.empty())
      nghttp2_session_resume_data(c->h2, s->id);  // the trailer follows the message
    else
      trailersOnly(c, s, Status::OK);
  }

  // --- requests ------------------------------------------------------------

  // Where the one message of a unary request's body starts in s->in, after
  // its 5-byte prefix; the error when the body is not one message. c->mu held.
  static Status checkMessage(const Stream* s) {
    if (s->tooBig)
      return Status(StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                        std::to_string(s->in.size()) + " vs. " +
                                                        std::to_string(kMaxMessage) + ")");
    if (s->in.size() < 5) return Status(StatusCode::INTERNAL, "grpc: the request holds no message");
    const auto* b = reinterpret_cast<const unsigned char*>(s->in.data());
    const size_t n = (size_t(b[1]) << 24) | (size_t(b[2]) << 16) | (size_t(b[3]) << 8) | size_t(b[4]);
    if (b[0] != 0) return Status(StatusCode::UNIMPLEMENTED, "grpc: compressed messages are not accepted");
    if (s->in.size() != 5 + n) return Status(StatusCode::INTERNAL, "grpc: a unary request must hold exactly one message");
    return Status::OK;
  }

  // Serves the requests the last bytes completed. c->mu held.
  void dispatch(const std::shared_ptr<Conn>& conn) {
    Conn* c = conn.get();
    std::vector<int32_t> ready;
    ready.swap(c->ready);
    for (int32_t id : ready) {
      Stream* s = c->find(id);
      if (!s) continue;
      if (s->held) {  // the broker's client closed its side: the stream ends
        if (s->held->kind == Kind::Broker) endHeld(c, s);
        continue;
      }
      if (shuttingDown) {
        trailersOnly(c, s, Status(StatusCode::UNAVAILABLE, "the plug-in is shutting down"));
        continue;
      }
      auto it = methods.find(s->path);
      if (!s->post || !s->grpcContent) {
        trailersOnly(c, s, Status(StatusCode::INTERNAL, "not a gRPC request"));
        continue;
      }
      if (it == methods.end()) {
        trailersOnly(c, s, Status(StatusCode::UNIMPLEMENTED, "unknown method " + s->path));
        continue;
      }
      const Method& m = it->second;
      if (m.kind == Kind::Broker) {  // bidirectional: opened before any message
        s->held = &m;
        continue;
      }
      if (Status error = checkMessage(s); !error.ok()) {
        trailersOnly(c, s, error);
        continue;
      }
      // The request's bytes leave the stream, which may be gone before a
      // worker answers; the message is read where it lies, after its prefix.
      std::string in = std::move(s->in);
      const std::string_view msg = std::string_view(in).substr(5);
      if (m.kind == Kind::HeldStream) {
        s->held = &m;
        std::string first;
        if (m.first && m.first(msg, &first)) answerMessage(c, s, std::move(first));
        continue;
      }
      if (m.where == Where::Inline) {
        std::string frame;
        Status st = m.unary(msg, &frame);
        answer(c, s, st, std::move(frame));
        if (m.shutdownCall) {
          flush(c);
          onShutdownCall();
        }
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(runMu);
        ++running;
      }
      const int32_t sid = s->id;
      const Method* mp = &m;
      bool posted = pool.post([this, conn, sid, mp, in = std::move(in)] {
        std::string frame;
        Status st = mp->unary(std::string_view(in).substr(5), &frame);
        {
          std::lock_guard<std::mutex> lock(conn->mu);
          if (!conn->closed) {
            if (Stream* s = conn->find(sid)) {
              answer(conn.get(), s, st, std::move(frame));
              if (!flush(conn.get())) closeLocked(conn.get());
            }
          }
        }
        std::lock_guard<std::mutex> lock(runMu);
        if (--running == 0) runCv.notify_all();
      });
      if (!posted) {
        trailersOnly(c, s, Status(StatusCode::UNAVAILABLE, "the plug-in is shutting down"));
        std::lock_guard<std::mutex> lock(runMu);
        if (--running == 0) runCv.notify_all();
      }
    }
  }

  // Marks the connection failed; the loop drops it. c->mu held.
  void closeLocked(Conn* c) {
    if (c->closed) return;
    c->closed = true;
    ::shutdown(c->fd, SHUT_RDWR);  // the loop sees the hang-up and lets go of it
  }

  // --- nghttp2 callbacks (c->mu held: they run inside mem_recv/mem_send) ---

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Conn* c = static_cast<Conn*>(user);
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    c->streams[s->id] = std::move(s);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = static_cast<Conn*>(user)->find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":path") {
      s->path.assign(v);
    } else if (n == ":method") {
      s->post = v == "POST";
    } else if (n == "content-type") {
      s->grpcContent = v.substr(0, 16) == "application/grpc" && (v.size() == 16 || v[16] == '+' || v[16] == ';');
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Conn* c = static_cast<Conn*>(user);
    Stream* s = c->find(id);
    if (!s || s->held || s->tooBig) return 0;  // a held stream's messages are not kept
    if (s->in.size() + len > kMaxMessage + 5) {
      s->tooBig = true;
      s->in.clear();
      s->in.shrink_to_fit();
      return 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Conn* c = static_cast<Conn*>(user);
    const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !ends) {
          // The broker's stream is bidirectional: it opens without a message.
          Stream* s = c->find(frame->hd.stream_id);
          if (s && s->path == "/plugin.GRPCBroker/StartStream") c->ready.push_back(s->id);
          break;
        }
        [[fallthrough]];
      case NGHTTP2_DATA:
        if (ends && c->find(frame->hd.stream_id)) c->ready.push_back(frame->hd.stream_id);
        break;
      default:
        break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Conn*>(user)->streams.erase(id);
    return 0;
  }

  // --- the loop ------------------------------------------------------------

  void accept() {
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or nothing more to take
      auto c = std::make_shared<Conn>();
      c->srv = this;
      c->fd = fd;
      if (tls) {
        c->ssl = SSL_new(tls);
        if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) continue;
        SSL_set_accept_state(c->ssl);
      } else {
        c->handshaken = true;
      }
      if (nghttp2_session_server_new2(&c->h2, callbacks, c.get(), h2options) != 0) continue;
      nghttp2_settings_entry settings[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      };
      nghttp2_submit_settings(c->h2, NGHTTP2_FLAG_NONE, settings, 2);
      nghttp2_session_set_local_window_size(c->h2, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
      if (shuttingDown) nghttp2_submit_goaway(c->h2, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
      conns[c.get()] = c;
      if (!c->ssl) {
        std::lock_guard<std::mutex> lock(c->mu);
        flush(c.get());
      }
    }
  }

  // Reads what the socket holds, serves what it completes and answers.
  // False when the connection is done.
  bool readable(const std::shared_ptr<Conn>& conn) {
    Conn* c = conn.get();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closed) return false;
    if (!c->handshaken) {
      ERR_clear_error();
      int r = SSL_do_handshake(c->ssl);
      if (r != 1) {
        int err = SSL_get_error(c->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          setWantOut(c, err == SSL_ERROR_WANT_WRITE);
          return true;
        }
        return false;  // not the launcher, or not TLS
      }
      c->handshaken = true;
    }
    char* buf = readBuf.get();
    for (;;) {
      ssize_t n;
      if (c->ssl) {
        ERR_clear_error();
        int r = SSL_read(c->ssl, buf, kReadBuf);
        if (r <= 0) {
          int err = SSL_get_error(c->ssl, r);
          if (err == SSL_ERROR_WANT_READ) break;
          if (err == SSL_ERROR_WANT_WRITE) {
            setWantOut(c, true);
            break;
          }
          return false;  // closed or broken
        }
        n = r;
      } else {
        n = recv(c->fd, buf, kReadBuf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      if (nghttp2_session_mem_recv(c->h2, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0)
        return false;
      if (!c->ready.empty()) dispatch(conn);
      if (c->closed) return false;
      // What the last read took has been used up: rather than read again to
      // hear EAGAIN, wait for epoll (level-triggered, so bytes that came
      // meanwhile wake it at once).
      if (c->ssl ? !SSL_has_pending(c->ssl) : static_cast<size_t>(n) < kReadBuf) break;
    }
    if (!flush(c)) return false;
    return nghttp2_session_want_read(c->h2) || nghttp2_session_want_write(c->h2) || !c->pending.empty();
  }

  bool writable(Conn* c) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closed) return false;
    return flush(c);
  }

  void drop(Conn* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    {
      std::lock_guard<std::mutex> lock(it->second->mu);
      it->second->closed = true;
    }
    conns.erase(it);
  }

  void commands() {
    uint64_t n;
    ssize_t r = read(wakeFd, &n, sizeof n);
    (void)r;
    bool goaway, finish;
    {
      std::lock_guard<std::mutex> lock(cmdMu);
      goaway = cmdGoaway;
      finish = cmdFinish;
      cmdGoaway = false;
    }
    if (goaway && !shuttingDown) {
      shuttingDown = true;
      if (listenFd >= 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
      }
      for (auto& [key, c] : conns) {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->closed || !c->handshaken) continue;
        nghttp2_submit_goaway(c->h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c->h2),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        flush(c.get());
      }
    }
    if (finish) {
      for (auto& [key, c] : conns) {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->closed || !c->handshaken) continue;
        for (auto& [id, s] : c->streams)
          if (s->held) endHeld(c.get(), s.get());
        flush(c.get());
      }
    }
  }

  void loop() {
    provider = makeProvider();
    buildMethods();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listenTag;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);
    ev.data.ptr = &wakeTag;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
    armed.set_value();

    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epollFd, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listenTag) {
          if (!shuttingDown) accept();
          continue;
        }
        if (tag == &wakeTag) {
          commands();
          std::lock_guard<std::mutex> lock(cmdMu);
          stop = cmdFinish;
          continue;
        }
        auto it = conns.find(static_cast<Conn*>(tag));
        if (it == conns.end()) continue;
        std::shared_ptr<Conn> c = it->second;
        // Until the TLS handshake is done, either readiness drives it on.
        const uint32_t e = events[i].events;
        const bool handshaking = !c->handshaken;  // changed on this thread only
        bool keep = true;
        if ((e & EPOLLOUT) && !handshaking) keep = writable(c.get());
        if (keep && ((e & (EPOLLIN | EPOLLHUP | EPOLLERR)) || ((e & EPOLLOUT) && handshaking))) keep = readable(c);
        if (!keep) drop(c.get());
      }
      if (stop) break;
    }
    // What is still open is closed now; answers were flushed above.
    std::vector<Conn*> open;
    for (auto& [key, c] : conns) open.push_back(key);
    for (Conn* c : open) drop(c);
  }

  // --- the methods ----------------------------------------------------------

  void buildMethods() {
    using P = ProviderServer;
    P* p = provider.get();
    auto add = [this](const char* name, Method m) { methods.emplace(std::string("/tfplugin5.Provider/") + name, std::move(m)); };
    add("GetMetadata", unary(p, &P::GetMetadata, Where::Inline));
    add("GetSchema", unary(p, &P::GetSchema, Where::Inline));
    add("PrepareProviderConfig", unary(p, &P::PrepareProviderConfig, Where::Inline));
    add("ValidateResourceTypeConfig", unary(p, &P::ValidateResourceTypeConfig, Where::Inline));
    add("ValidateDataSourceConfig", unary(p, &P::ValidateDataSourceConfig, Where::Inline));
    add("UpgradeResourceState", unary(p, &P::UpgradeResourceState, Where::Inline));
    add("GetResourceIdentitySchemas", unary(p, &P::GetResourceIdentitySchemas, Where::Inline));
    add("PlanResourceChange", unary(p, &P::PlanResourceChange, Where::Inline));
    add("GetFunctions", unary(p, &P::GetFunctions, Where::Inline));
    // Stop must get through while applies wait on the server: it is what
    // ends their waits.
    add("Stop", unary(p, &P::Stop, Where::Inline));
    add("Configure", unary(p, &P::Configure, Where::Worker));
    add("ReadResource", unary(p, &P::ReadResource, Where::Worker));
    add("ApplyResourceChange", unary(p, &P::ApplyResourceChange, Where::Worker));
    add("ImportResourceState", unary(p, &P::ImportResourceState, Where::Worker));
    add("ReadDataSource", unary(p, &P::ReadDataSource, Where::Worker));

    Method shutdownM;
    shutdownM.shutdownCall = true;
    shutdownM.unary = [](std::string_view, std::string* frame) {
      zlog::Line("tfplugin: shutdown requested by the launcher");
      return frameOf(plugin::Empty(), frame);
    };
    methods.emplace("/plugin.GRPCController/Shutdown", std::move(shutdownM));

    Method check;
    check.unary = [](std::string_view in, std::string* frame) -> Status {
      grpc::health::v1::HealthCheckRequest req;
      if (!req.ParseFromArray(in.data(), static_cast<int>(in.size())))
        return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request");
      if (!knownHealthService(req.service())) return Status(StatusCode::NOT_FOUND, "unknown service");
      grpc::health::v1::HealthCheckResponse resp;
      resp.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      return frameOf(resp, frame);
    };
    methods.emplace("/grpc.health.v1.Health/Check", std::move(check));

    Method watch;
    watch.kind = Kind::HeldStream;
    watch.first = [](std::string_view in, std::string* frame) {
      grpc::health::v1::HealthCheckRequest req;
      req.ParseFromArray(in.data(), static_cast<int>(in.size()));
      grpc::health::v1::HealthCheckResponse resp;
      resp.set_status(knownHealthService(req.service()) ? grpc::health::v1::HealthCheckResponse::SERVING
                                                        : grpc::health::v1::HealthCheckResponse::SERVICE_UNKNOWN);
      return frameOf(resp, frame).ok();
    };
    methods.emplace("/grpc.health.v1.Health/Watch", std::move(watch));

    // Logs go to the real stderr, so the stream carries nothing.
    Method stdio;
    stdio.kind = Kind::HeldStream;
    methods.emplace("/plugin.GRPCStdio/StreamStdio", std::move(stdio));

    // No sub-connections are offered; the stream is read until the host
    // closes it.
    Method broker;
    broker.kind = Kind::Broker;
    methods.emplace("/plugin.GRPCBroker/StartStream", std::move(broker));
  }

  // --- TLS -------------------------------------------------------------------

  // Accepts the handshake only from the peer that presented exactly the
  // launcher's certificate: TLS alone would let through any certificate the
  // launcher's key signed. Once per connection; calls on it cost nothing more.
  static int verifyLauncher(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // the leaf decides
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!cert || !ssl) return 0;
    const auto* want = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    bool same = len > 0 && want && !want->empty() && static_cast<size_t>(len) == want->size() &&
                std::memcmp(der, want->data(), want->size()) == 0;
    OPENSSL_free(der);
    return same ? 1 : 0;
  }

  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
        *out = in + i + 1;
        *outlen = 2;
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  bool makeTls(const RpcServerOptions& o, std::string* error) {
    tls = SSL_CTX_new(TLS_server_method());
    if (!tls) {
      *error = "cannot set up TLS";
      return false;
    }
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_options(tls, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_num_tickets(tls, 0);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(tls, 1);
    // The context takes its own references to both.
    const bool ok = o.key && SSL_CTX_use_certificate(tls, o.cert.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(tls, o.key.get()) == 1 && SSL_CTX_check_private_key(tls) == 1;
    if (!ok) {
      *error = "cannot use the server certificate";
      return false;
    }
    clientDer = o.clientDer;
    SSL_CTX_set_app_data(tls, &clientDer);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyLauncher);
    SSL_CTX_set_alpn_select_cb(tls, selectAlpn, nullptr);
    return true;
  }
};

RpcServer::RpcServer(std::function<std::unique_ptr<ProviderServer>()> makeProvider,
                     std::function<void()> onShutdownCall)
    : impl_(new Impl) {
  impl_->makeProvider = std::move(makeProvider);
  impl_->onShutdownCall = std::move(onShutdownCall);
}

RpcServer::~RpcServer() {
  if (impl_->loopThread.joinable()) shutdown(std::chrono::milliseconds(0));
}

bool RpcServer::listen(const RpcServerOptions& o, std::string* error) {
  Impl& s = *impl_;
  if (o.cert && !s.makeTls(o, error)) return false;

  nghttp2_session_callbacks_new(&s.callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(s.callbacks, Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(s.callbacks, Impl::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(s.callbacks, Impl::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(s.callbacks, Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(s.callbacks, Impl::onStreamClose);
  nghttp2_option_new(&s.h2options);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (o.socketPath.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + o.socketPath;
    return false;
  }
  std::memcpy(addr.sun_path, o.socketPath.c_str(), o.socketPath.size() + 1);
  s.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0 || bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(o.socketPath.c_str(), 0600) != 0 || ::listen(s.listenFd, SOMAXCONN) != 0) {
    *error = "cannot listen on " + o.socketPath + ": " + std::strerror(errno);
    return false;
  }
  s.epollFd = epoll_create1(EPOLL_CLOEXEC);
  s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.epollFd < 0 || s.wakeFd < 0) {
    *error = std::string("cannot set up the event loop: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void RpcServer::start() {
  impl_->loopThread = std::thread([impl = impl_.get()] { impl->loop(); });
}

void RpcServer::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (!s.loopThread.joinable()) return;
  s.armedFuture.wait();
  {
    std::lock_guard<std::mutex> lock(s.cmdMu);
    s.cmdGoaway = true;
  }
  s.wake();
  {
    std::unique_lock<std::mutex> lock(s.runMu);
    s.runCv.wait_for(lock, grace, [&] { return s.running == 0; });
  }
  s.pool.stop();  // what still runs ends first: the Stop call is what cuts long waits short
  {
    std::lock_guard<std::mutex> lock(s.cmdMu);
    s.cmdFinish = true;
  }
  s.wake();
  s.loopThread.join();
}

}  // namespace tfplugin
