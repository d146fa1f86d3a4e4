#include "tfplugin/h2_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/platform_net.h"
#include "tfplugin/grpc_wire.h"
#include "tfplugin/rpc_methods.h"

namespace tfplugin::h2 {

namespace {

using rpc::Status;

// Flow-control windows we grant: large enough that a state of megabytes
// needs no round trip of window updates, and that Terraform's small calls
// never make us send one.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;

nghttp2_nv header(const char* name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// --- nghttp2 callbacks (the Conn's mu held: they run inside mem_recv/mem_send)

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Conn* c = static_cast<Conn*>(user);
  auto s = std::make_unique<Stream>(c);
  s->id = frame->hd.stream_id;
  c->streams[s->id] = std::move(s);
  c->everStream = true;
  return 0;
}

int onHeader(nghttp2_session* h2, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = static_cast<Conn*>(user)->find(frame->hd.stream_id);
  if (!s) return 0;
  // Counted as the SETTINGS value is defined; past the limit the stream is
  // reset and nghttp2 only decodes the rest of the block (to keep HPACK's
  // table in step) without handing each field over. gRPC maps
  // ENHANCE_YOUR_CALM to RESOURCE_EXHAUSTED.
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kMaxHeaderList) {
    s->answered = true;
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers carry nothing we use
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") {
    s->path.assign(v);
  } else if (n == ":method") {
    s->post = v == "POST";
  } else if (n == "content-type") {
    s->grpcContent = wire::IsGrpcContentType(v);
  } else if (n == "grpc-encoding") {
    s->encoding.assign(v);
  } else if (n == "grpc-timeout") {
    s->timeout.assign(v);
    s->hasTimeout = true;
  }
  return 0;
}

// Gives back the budget of a request that is refused as it comes, answered
// without being run, or whose call has its bytes now; what comes for it later is dropped.
void dropRequest(Conn* c, Stream* s) {
  if (s->reserved == 0 && s->in.empty()) return;
  std::string().swap(s->in);
  c->release(s->reserved);
  s->reserved = 0;
}

// A unary request is one message: its length prefix, then exactly that many
// bytes. The prefix decides at once what the request may hold, and its
// budget is taken then; a prefix that declares too much, a message that does
// not fit the budget, and bytes beyond the message are refused as they come
// (the rest is dropped unread), so nothing is kept that was not declared.
int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Conn* c = static_cast<Conn*>(user);
  Stream* s = c->find(id);
  // A held stream's messages are not kept, nor what comes after an answer.
  if (!s || s->held || s->refused != Refusal::None || s->answered) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  if (s->in.size() < 5) {
    const size_t take = std::min(len, 5 - s->in.size());
    s->in.append(p, take);
    p += take;
    len -= take;
    if (s->in.size() == 5) {
      s->declared = wire::DeclaredLength(s->in.data());
      const size_t frame = 5 + static_cast<size_t>(s->declared);
      if (s->declared > wire::kMaxMessage) {
        s->refused = Refusal::TooLarge;
      } else if (!c->reserve(frame)) {
        s->refused = Refusal::OverBudget;
      } else {
        s->reserved = frame;
        s->in.reserve(frame);
      }
    }
  }
  if (s->refused == Refusal::None && len > 0) {
    if (len > 5 + s->declared - s->in.size())
      s->refused = Refusal::Excess;
    else
      s->in.append(p, len);
  }
  if (s->refused != Refusal::None) {
    dropRequest(c, s);
    c->ready.push_back(id);
  }
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Conn* c = static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (ends) s->remoteClosed = true;
  // The request's headers are looked at as soon as they are whole (a call
  // that cannot be served is refused before its body), and the call is
  // served once its body is.
  if (ends || (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST))
    c->ready.push_back(s->id);
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Conn* c = static_cast<Conn*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  // Closed before the call's answer went out: reset by the client (its
  // deadline passed, or it gave up). After the answer this changes nothing.
  if (it->second->cancel) it->second->cancel->cancel("the call was cancelled by its client");
  c->streams.erase(it);
  return 0;
}

// Once the answer of a request refused early is out, the client is asked to
// stop sending the rest (sent before it, the reset would discard the answer).
int onFrameSend(nghttp2_session* h2, const nghttp2_frame* frame, void* user) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Stream* s = static_cast<Conn*>(user)->find(frame->hd.stream_id);
  if (s && s->stopAfterAnswer && !s->remoteClosed)
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

// An answer's headers that could not go out leave the stream open for good
// unless it is reset; the client then sees the reset.
int onFrameNotSend(nghttp2_session* h2, const nghttp2_frame* frame, int, void*) {
  if (frame->hd.type == NGHTTP2_HEADERS)
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

ssize_t readBody(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void* user) {
  Stream* s = static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, s->out.size() - s->off);
  std::memcpy(buf, s->out.data() + s->off, n);
  s->off += n;
  static_cast<Conn*>(user)->release(n);  // counted in `pending` from here
  if (s->off == s->out.size() && !s->held) {
    std::string().swap(s->out);
    s->off = 0;
  }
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

// A socket's send and recv: Winsock's take int lengths and char buffers,
// and never raise SIGPIPE, which MSG_NOSIGNAL keeps from Linux's.
ssize_t sendSome(int fd, const char* p, size_t n) {
#ifdef _WIN32
  return ::send(static_cast<SOCKET>(fd), p, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
#else
  return ::send(fd, p, n, MSG_NOSIGNAL);
#endif
}

ssize_t recvSome(int fd, char* buf, size_t cap) {
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(fd), buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)), 0);
#else
  return ::recv(fd, buf, cap, 0);
#endif
}

// What one flush takes from nghttp2 before the socket has taken it: enough
// for the socket's buffer, so that answers wait in their streams (counted,
// and sent as the peer's windows allow) rather than here.
constexpr size_t kPendingMax = 256 * 1024;

// Raises the budget's peak to `all` (what it holds now) if that is higher;
// any thread.
void notePeak(Budget& budget, size_t all) {
  size_t peak = budget.peak.load();
  while (all > peak && !budget.peak.compare_exchange_weak(peak, all)) {
  }
}

}  // namespace

Stream::~Stream() { conn->release(reserved + (out.size() - off)); }

Conn::~Conn() {
  if (h2) nghttp2_session_del(h2);
  if (ssl) SSL_free(ssl);
  if (fd >= 0) zplatform::CloseSocket(fd);
  release(pending.size() - pendingOff);
}

bool Conn::reserve(size_t n) {
  if (!budget) {
    held += n;
    return true;
  }
  const size_t mine = held.fetch_add(n) + n;
  const size_t all = budget->held.fetch_add(n) + n;
  // One message is always taken where nothing else is held: a request of the
  // largest size is served whatever the budget.
  const bool fits = (mine <= budget->perConnection || mine == n) && (all <= budget->perProcess || all == n);
  if (!fits) {
    held -= n;
    budget->held -= n;
    return false;
  }
  notePeak(*budget, all);
  return true;
}

void Conn::charge(size_t n) {
  held += n;
  if (!budget) return;
  const size_t all = budget->held.fetch_add(n) + n;
  notePeak(*budget, all);
}

void Conn::release(size_t n) {
  if (n == 0) return;
  held -= n;
  if (budget) budget->held -= n;
}

bool Conn::overBudget(size_t own) const {
  return budget &&
         (held.load() - own > budget->perConnection || budget->held.load() - own > budget->perProcess);
}

bool Conn::start(nghttp2_session_callbacks* callbacks, nghttp2_option* options) {
  if (nghttp2_session_server_new2(&h2, callbacks, this, options) != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
  };
  nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, 3);
  nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void Conn::updateEvents() {
  const uint32_t want = (writeBlocked || readBlocked) ? Poller::kOut : readDone ? 0u : Poller::kIn;
  if (want == events) return;
  events = want;
  poller->modify(fd, want, this);
}

bool Conn::flush() {
  if (writeBlocked || readBlocked) return true;  // writable() goes on once the socket takes more
  for (;;) {
    if (pendingOff == pending.size()) {
      release(pending.size());
      pending.clear();
      pendingOff = 0;
      while (pending.size() < kPendingMax) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(h2, &data);
        if (n < 0) return false;
        if (n == 0) break;
        charge(static_cast<size_t>(n));
        pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (pending.empty()) return true;
    }
    const char* p = pending.data() + pendingOff;
    const size_t left = pending.size() - pendingOff;
    size_t wrote = 0;
    if (ssl) {
      ERR_clear_error();
      int n = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(left, 1 << 30)));
      if (n <= 0) {
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_WRITE) {
          writeBlocked = true;
          updateEvents();
          return true;
        }
        if (err == SSL_ERROR_WANT_READ) return true;  // retried after the next read
        return false;
      }
      wrote = static_cast<size_t>(n);
    } else {
      ssize_t n = sendSome(fd, p, left);
      if (n < 0) {
        const int err = zplatform::LastSocketError();
        if (zplatform::WouldBlock(err)) {
          writeBlocked = true;
          updateEvents();
          return true;
        }
        if (zplatform::Interrupted(err)) continue;
        return false;
      }
      wrote = static_cast<size_t>(n);
    }
    pendingOff += wrote;
  }
}

bool Conn::writable() {
  const bool was = writeBlocked || readBlocked;
  writeBlocked = false;
  readBlocked = false;
  const bool ok = flush();
  if (was) updateEvents();
  return ok;
}

Conn::Handshake Conn::handshake() {
  if (handshaken) return Handshake::Done;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  if (r != 1) {
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      readBlocked = err == SSL_ERROR_WANT_WRITE;
      updateEvents();
      return Handshake::Wait;
    }
    return Handshake::Fail;  // not the launcher, or not TLS
  }
  handshaken = true;
  if (readBlocked) {
    readBlocked = false;
    updateEvents();
  }
  return Handshake::Done;
}

ssize_t Conn::read(char* buf, size_t cap) {
  if (ssl) {
    ERR_clear_error();
    int r = SSL_read(ssl, buf, static_cast<int>(cap));
    if (r > 0) return r;
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ) return 0;
    if (err == SSL_ERROR_WANT_WRITE) {  // TLS has its own record to send first
      readBlocked = true;
      updateEvents();
      return 0;
    }
    // The peer's close_notify, or its end of the socket without one (the
    // context ignores an unexpected EOF, so that TLS may still write): it
    // sends no more, but may still wait for answers.
    if (err == SSL_ERROR_ZERO_RETURN) return -1;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return -1;
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return -1;
    return -2;
  }
  for (;;) {
    ssize_t n = recvSome(fd, buf, cap);
    if (n > 0) return n;
    if (n == 0) return -1;
    const int err = zplatform::LastSocketError();
    if (zplatform::Interrupted(err)) continue;
    if (zplatform::WouldBlock(err)) return 0;
    return -2;
  }
}

bool Conn::bufferedInput() const { return ssl && SSL_has_pending(ssl); }

void Conn::cancelCalls(const std::string& why) {
  for (auto& [id, s] : streams)
    if (s->cancel) s->cancel->cancel(why);
}

void Conn::closeLocked(const char* why) {
  if (closed) return;
  closed = true;
  cancelCalls(why);
  // The loop sees the hang-up and lets go of it.
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
  poller->hangUp(fd);
}

nghttp2_session_callbacks* MakeCallbacks() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, onFrameNotSend);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  return cb;
}

nghttp2_option* MakeOptions() {
  nghttp2_option* o = nullptr;
  nghttp2_option_new(&o);
  return o;
}

// --- answers ---------------------------------------------------------------

void TrailersOnly(Conn* c, Stream* s, const Status& st, const char* acceptEncoding) {
  s->answered = true;
  dropRequest(c, s);
  const std::string status200 = "200", grpcType = "application/grpc";
  const std::string code = std::to_string(static_cast<int>(st.code()));
  const std::string text = wire::StatusText(st.message());
  const std::string accept = acceptEncoding ? acceptEncoding : "";
  nghttp2_nv hdrs[5] = {header(":status", status200), header("content-type", grpcType),
                        header("grpc-status", code)};
  size_t n = 3;
  if (!text.empty()) hdrs[n++] = header("grpc-message", text);
  if (acceptEncoding) hdrs[n++] = header("grpc-accept-encoding", accept);
  nghttp2_submit_response(c->h2, s->id, hdrs, n, nullptr);
}

void AnswerMessage(Conn* c, Stream* s, std::string frame) {
  s->answered = true;
  dropRequest(c, s);
  c->release(s->out.size() - s->off);
  s->out = std::move(frame);
  s->off = 0;
  c->charge(s->out.size());
  const std::string status200 = "200", grpcType = "application/grpc";
  nghttp2_nv hdrs[2] = {header(":status", status200), header("content-type", grpcType)};
  nghttp2_data_provider body{};
  body.source.ptr = s;
  body.read_callback = readBody;
  nghttp2_submit_response(c->h2, s->id, hdrs, 2, &body);
}

void Answer(Conn* c, Stream* s, const Status& st, std::string frame) {
  if (!st.ok())
    TrailersOnly(c, s, st);
  else
    AnswerMessage(c, s, std::move(frame));
}

void AnswerHttp(Conn* c, Stream* s, int status) {
  s->answered = true;
  dropRequest(c, s);
  const std::string code = std::to_string(status);
  nghttp2_nv hdrs[1] = {header(":status", code)};
  nghttp2_submit_response(c->h2, s->id, hdrs, 1, nullptr);
}

void EndHeld(Conn* c, Stream* s) {
  if (s->ending) return;
  s->ending = true;
  if (!s->out.empty())
    nghttp2_session_resume_data(c->h2, s->id);  // the trailer follows the message
  else
    TrailersOnly(c, s, Status::OK);
}

void StopRequest(Conn*, Stream* s) { s->stopAfterAnswer = true; }

}  // namespace tfplugin::h2
