#include "tfplugin/rpc_server.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "common/logger.h"
#include "common/platform_net.h"
#include "common/wake.h"
#include "tfplugin/call_dispatch.h"
#include "tfplugin/h2_connection.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/rpc_methods.h"
#include "tfplugin/tls.h"
#include "tfplugin5.pb.h"

namespace tfplugin {

namespace {

using Clock = std::chrono::steady_clock;
using h2::Conn;

// How long accepting pauses when the process or the system is out of
// descriptors: the listening socket stays readable, and retrying at once
// would spin the loop.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Reads a connection takes in one turn of the loop before the others get
// theirs (a request of 100 MB must not hold up a Stop on another one).
constexpr int kReadTurns = 16;

// What one read takes at most.
constexpr size_t kReadBuf = 64 * 1024;

#ifdef _WIN32
// A connection's send buffer: more than Terraform's answers need to go out
// at full speed over loopback, and what a peer that does not read makes the
// endpoint answer before it stops reading (the Linux endpoint's unix socket
// is bounded likewise by the system).
constexpr int kSendBuffer = 32 * 1024;
#endif

// After the grace and the cancellation of what still runs, how long calls
// get to notice it.
constexpr std::chrono::milliseconds kAfterCancel{200};

// The ports of a TCP listener when the launcher names none: go-plugin's.
constexpr int kDefaultMinPort = 10000;
constexpr int kDefaultMaxPort = 25000;

// Winsock's socket calls take a SOCKET, which the endpoint holds as an int
// (common/platform_net.h).
#ifdef _WIN32
SOCKET native(int fd) { return static_cast<SOCKET>(fd); }
#else
int native(int fd) { return fd; }
#endif

// Whether an accept failed for want of descriptors or memory: the
// listening socket then stays readable, and accepting pauses.
bool outOfResources(int err) {
#ifdef _WIN32
  return err == WSAEMFILE || err == WSAENOBUFS;
#else
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
#endif
}

// A port number in decimal (leading zeros too, as go-plugin reads it), 1 to
// 65535, nothing else.
bool parsePort(const char* text, int* port) {
  if (!text || !*text) return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 65535) return false;
  }
  if (v < 1 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

}  // namespace

// Locking: the members from `conns` down belong to the loop's thread;
// cmdMu guards the commands the main thread leaves for it. The
// connections' own locks are described in h2_connection.h, the calls' in
// call_dispatch.h.
struct RpcServer::Impl {
  std::function<std::unique_ptr<ProviderServer>()> makeProvider;
  std::function<void()> onShutdownCall;
  std::unique_ptr<ProviderServer> provider;
  rpc::MethodTable methods;
  std::unique_ptr<CallDispatch> calls;
  RpcServerOptions opts;
  std::promise<void> armed;
  std::shared_future<void> armedFuture = armed.get_future().share();

  SSL_CTX* tls = nullptr;
  std::string clientDer;
  int listenFd = -1;
  bool tcp = false;     // the listener is TCP (its connections want TCP_NODELAY)
  std::string address;  // where it listens, as the handshake line names it
  Poller poller;
  zcommon::Wake wakeup;  // commands for the loop
  std::thread loopThread;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* h2options = nullptr;

  // Set by the main thread (an interrupt by the signal thread), seen by the
  // loop when woken.
  std::mutex cmdMu;
  bool cmdGoaway = false, cmdFinish = false, cmdInterrupt = false;

  // Keyed by the pointer the poller hands back, so that an event is matched
  // without touching the connection it names.
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  std::vector<Conn*> revisit;  // TLS holds bytes for them that the poller does not see
  bool shuttingDown = false;
  bool listening = false;  // the listening socket is in the poller
  Clock::time_point acceptResume = Clock::time_point::max();
  uint64_t accepted = 0;  // connections so far: each one's serial
  h2::Budget budget;
  std::unique_ptr<char[]> readBuf{new char[kReadBuf]};

  // The poller's tags besides connections.
  char listenTag = 0, wakeTag = 0;

  ~Impl() {
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    if (h2options) nghttp2_option_del(h2options);
    if (tls) SSL_CTX_free(tls);
    if (listenFd >= 0) zplatform::CloseSocket(listenFd);
  }

  void wake() { wakeup.signal(); }

  // What Terraform's Stop does: the provider ends its waits on the server.
  // On the loop's thread for an interrupt, on shutdown()'s caller for a
  // shutdown, so the two may overlap.
  void stopProvider() {
    tfplugin5::Stop::Request req;
    tfplugin5::Stop::Response resp;
    provider->Stop(CallContext(), &req, &resp);
  }

  void listenOn(bool on) {
    if (listenFd < 0 || listening == on) return;
    listening = on;
    if (on)
      poller.add(listenFd, Poller::kIn, &listenTag);
    else
      poller.remove(listenFd);
  }

  void accept() {
    for (;;) {
      int fd = zplatform::AcceptSocket(listenFd);
      if (fd < 0) {
        const int err = zplatform::LastSocketError();
        if (outOfResources(err)) {
          zlog::Line("tfplugin: cannot accept a connection (" + zplatform::SocketErrorText(err) +
                     "); accepting again shortly");
          listenOn(false);
          acceptResume = Clock::now() + kAcceptPause;
        }
        return;  // EAGAIN, or nothing more to take
      }
      if (!makeRoom()) {
        zplatform::CloseSocket(fd);
        continue;
      }
      if (tcp) {
        // HTTP/2's small frames (a window update, an answer's trailers)
        // would otherwise wait for the peer's delayed acknowledgement.
        int on = 1;
        setsockopt(native(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
#ifdef _WIN32
        // A send buffer of a fixed size, instead of the one the system
        // grows on its own (on loopback to megabytes at once): a peer that
        // does not read would otherwise have its answers taken for as long
        // as that lasts, and the loop would go on reading and answering it.
        int sndbuf = kSendBuffer;
        setsockopt(native(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
#endif
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->poller = &poller;
      c->serial = ++accepted;
      c->budget = &budget;
      c->deadline = Clock::now() + opts.limits.handshakeTimeout;
      if (tls) {
        c->ssl = SSL_new(tls);
        if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) continue;
        SSL_set_accept_state(c->ssl);
      } else {
        c->handshaken = true;
        c->deadline = Clock::now() + opts.limits.firstStreamTimeout;
      }
      if (!c->start(callbacks, h2options)) continue;
      if (!poller.add(fd, Poller::kIn, c.get())) continue;
      c->events = Poller::kIn;
      conns[c.get()] = c;
      if (!c->ssl) {
        std::lock_guard<std::mutex> lock(c->mu);
        c->flush();
      }
    }
  }

  // Whether a connection has shown it is a client: TLS done and a stream
  // opened. Loop's thread (both are set there).
  static bool proven(const Conn& c) { return c.handshaken && c.everStream; }

  // Room for one more connection: the oldest that has not proven itself
  // goes when those are at their cap, or when all connections are; else,
  // when all are, the oldest idle one. False when every connection is busy.
  bool makeRoom() {
    size_t unproven = 0;
    for (const auto& [key, c] : conns)
      if (!proven(*c)) ++unproven;
    const bool full = conns.size() >= opts.limits.maxConnections;
    if (unproven < opts.limits.maxUnproven && !full) return true;
    Conn* oldest = nullptr;
    if (unproven > 0) {
      for (const auto& [key, c] : conns)
        if (!proven(*c) && (!oldest || c->serial < oldest->serial)) oldest = key;
    } else {
      for (const auto& [key, c] : conns) {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->idle() && (!oldest || c->serial < oldest->serial)) oldest = key;
      }
    }
    if (!oldest) return false;
    drop(oldest);
    return true;
  }

  // Reads what the socket holds, serves what it completes and answers.
  // False when the connection is done.
  bool readable(const std::shared_ptr<Conn>& conn) {
    Conn* c = conn.get();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closed) return false;
    if (!c->handshaken) {
      switch (c->handshake()) {
        case Conn::Handshake::Fail:
          return false;
        case Conn::Handshake::Wait:
          return true;
        case Conn::Handshake::Done:
          c->deadline = Clock::now() + opts.limits.firstStreamTimeout;
          break;
      }
    }
    char* buf = readBuf.get();
    bool more = false;
    for (int turn = 0; turn < kReadTurns && !c->readDone && !c->writeBlocked && !c->readBlocked; ++turn) {
      const ssize_t n = c->read(buf, kReadBuf);
      if (n == -2) return false;
      if (n == -1) {
        c->readDone = true;  // the peer sends no more; it may still wait for answers
        c->updateEvents();
        break;
      }
      if (n == 0) break;
      if (nghttp2_session_mem_recv(c->h2, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0)
        return false;
      if (!c->ready.empty()) calls->dispatch(conn);
      if (c->closed) return false;
      // Answers go out before more is read: a peer that does not take them
      // is not read any further (the socket is then waited on for writing).
      if (!c->flush()) return false;
      // What the last read took has been used up: rather than read again to
      // hear EAGAIN, wait for the poller (level-triggered, so bytes that came
      // meanwhile wake it at once).
      more = c->bufferedInput();
      if (!more && (c->ssl || static_cast<size_t>(n) < kReadBuf)) break;
    }
    if (more && !c->revisit) {
      c->revisit = true;
      revisit.push_back(c);
    }
    if (c->everStream) c->deadline = Clock::time_point::max();
    if (!c->flush()) return false;
    if (c->readDone && c->drained()) return false;
    return nghttp2_session_want_read(c->h2) || nghttp2_session_want_write(c->h2) || !c->drained();
  }

  // The socket takes more: what waits goes out, and a connection that was
  // not read meanwhile is read again (TLS may hold bytes that the poller
  // does not see). False when the connection is done.
  bool writable(const std::shared_ptr<Conn>& conn) {
    Conn* c = conn.get();
    bool readAgain;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closed) return false;
      const bool wasBlocked = c->writeBlocked || c->readBlocked;
      if (!c->writable()) return false;
      if (c->readDone && c->drained()) return false;
      readAgain = wasBlocked && !c->writeBlocked && !c->readBlocked && !c->readDone;
    }
    return readAgain ? readable(conn) : true;
  }

  void drop(Conn* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    poller.remove(c->fd);
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->closed = true;
      c->cancelCalls("the connection to the client closed");
    }
    if (c->revisit) {
      for (auto& r : revisit)
        if (r == c) r = nullptr;
    }
    conns.erase(it);
  }

  // Runs what interrupt() and shutdown() asked for; true once the finish has
  // been carried out (its held streams ended and flushed), which is when the
  // loop may end. The flags are read once, here: a finish asked for after
  // this read wakes the loop again and is carried out then.
  bool commands() {
    wakeup.clear();
    bool goaway, finish, interrupt;
    {
      std::lock_guard<std::mutex> lock(cmdMu);
      goaway = cmdGoaway;
      finish = cmdFinish;
      interrupt = cmdInterrupt;
      cmdGoaway = false;
      cmdInterrupt = false;
    }
    if (interrupt) stopProvider();
    if (goaway && !shuttingDown) {
      shuttingDown = true;
      calls->refuseNew();
      // Closed, not only left unread: a client that connects now is refused
      // at once instead of waiting in the backlog for a handshake that never
      // comes.
      listenOn(false);
      if (listenFd >= 0) zplatform::CloseSocket(listenFd);
      listenFd = -1;
      std::vector<Conn*> unfinished;
      for (auto& [key, c] : conns) {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->closed || !c->handshaken) {
          unfinished.push_back(key);
          continue;
        }
        nghttp2_submit_goaway(c->h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c->h2),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        c->flush();
      }
      for (Conn* c : unfinished) drop(c);
    }
    if (finish) {
      for (auto& [key, c] : conns) {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->closed || !c->handshaken) continue;
        for (auto& [id, s] : c->streams)
          if (s->held) h2::EndHeld(c.get(), s.get());
        c->flush();
      }
    }
    return finish;
  }

  // Milliseconds the poller may sleep: until the next connection deadline or
  // the end of an accept pause; -1 when none.
  int sleepMs(Clock::time_point now) const {
    if (!revisit.empty()) return 0;
    Clock::time_point next = acceptResume;
    for (const auto& [key, c] : conns)
      if (c->deadline < next) next = c->deadline;
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
  }

  void timers(Clock::time_point now) {
    if (acceptResume <= now) {
      acceptResume = Clock::time_point::max();
      if (!shuttingDown) listenOn(true);
    }
    std::vector<Conn*> late;
    for (const auto& [key, c] : conns)
      if (c->deadline <= now) late.push_back(key);
    for (Conn* c : late) drop(c);
  }

  void event(Conn* key, uint32_t e) {
    auto it = conns.find(key);
    if (it == conns.end()) return;
    std::shared_ptr<Conn> c = it->second;
    // Until the TLS handshake is done, either readiness drives it on.
    const bool handshaking = !c->handshaken;  // changed on this thread only
    // Both ways shut (a half-close is kIn with EOF): no answer can reach
    // the peer any more, and its calls are cancelled.
    if (e & (Poller::kHup | Poller::kErr)) {
      drop(c.get());
      return;
    }
    bool keep = true;
    if ((e & Poller::kOut) && !handshaking)
      keep = writable(c);
    else if (e & (Poller::kIn | Poller::kOut))
      keep = readable(c);
    if (!keep) drop(c.get());
  }

  void loop() {
    provider = makeProvider();
    methods = rpc::BuildMethods(provider.get());
    calls->setMethods(&methods);
    listenOn(true);
    poller.add(wakeup.fd(), Poller::kIn, &wakeTag);
    armed.set_value();

    Poller::Event events[64];
    for (;;) {
      int n = poller.wait(events, 64, sleepMs(Clock::now()));
      if (n < 0) break;
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].tag;
        if (tag == &listenTag) {
          if (!shuttingDown) accept();
          continue;
        }
        if (tag == &wakeTag) {
          stop = commands() || stop;
          continue;
        }
        event(static_cast<Conn*>(tag), events[i].events);
      }
      if (stop) break;
      if (!revisit.empty()) {
        std::vector<Conn*> again;
        again.swap(revisit);
        for (Conn* c : again) {
          if (!c) continue;
          c->revisit = false;
          event(c, Poller::kIn);
        }
      }
      timers(Clock::now());
    }
    // What is still open is closed now; answers were flushed above.
    std::vector<Conn*> open;
    for (auto& [key, c] : conns) open.push_back(key);
    for (Conn* c : open) drop(c);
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
  s.opts = o;
  s.calls = std::make_unique<CallDispatch>(o.limits, s.onShutdownCall);
  s.budget.perConnection = o.limits.connectionBudget;
  s.budget.perProcess = o.limits.processBudget;
  if (o.cert) {
    s.clientDer = o.clientDer;
    s.tls = MakeTlsContext(o.cert.get(), o.key.get(), &s.clientDer, error);
    if (!s.tls) return false;
  }
  s.callbacks = h2::MakeCallbacks();
  s.h2options = h2::MakeOptions();

  if (!s.poller.ok() || s.wakeup.fd() < 0) {
    *error = "cannot set up the event loop: " + zplatform::SocketErrorText(zplatform::LastSocketError());
    return false;
  }
  return o.socketPath.empty() ? listenTcp(o.minPort, o.maxPort, error) : listenUnix(o.socketPath, error);
}

bool RpcServer::listenUnix(const std::string& path, std::string* error) {
#ifdef _WIN32
  *error = "cannot listen on " + path + ": no unix sockets here";
  return false;
#else
  Impl& s = *impl_;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  s.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0 || bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || ::listen(s.listenFd, SOMAXCONN) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  s.address = path;
  return true;
#endif
}

// The first port of the range that binds, in order, as go-plugin's own
// servers take them: several plug-ins start at once, and each goes on past
// the ports the others hold (or that the system keeps for itself).
bool RpcServer::listenTcp(int minPort, int maxPort, std::string* error) {
  Impl& s = *impl_;
  const std::string range = std::to_string(minPort) + " to " + std::to_string(maxPort);
  int lastError = 0;
  for (int port = minPort; port <= maxPort && port > 0 && port <= 65535; ++port) {
    const int fd = zplatform::StreamSocket(AF_INET);
    if (fd < 0) {
      *error = "cannot listen on 127.0.0.1: " + zplatform::SocketErrorText(zplatform::LastSocketError());
      return false;
    }
#ifdef _WIN32
    // Without it a program that binds the same port with SO_REUSEADDR
    // could take connections meant for the plug-in.
    BOOL exclusive = TRUE;
    setsockopt(native(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(native(fd), SOMAXCONN) == 0) {
      s.listenFd = fd;
      s.tcp = true;
      s.address = "127.0.0.1:" + std::to_string(port);
      return true;
    }
    lastError = zplatform::LastSocketError();
    zplatform::CloseSocket(fd);
  }
  *error = "cannot listen on 127.0.0.1 at any port from " + range +
           (lastError ? ": " + zplatform::SocketErrorText(lastError) : std::string(": no port in the range"));
  return false;
}

const std::string& RpcServer::address() const { return impl_->address; }

bool PluginPortRange(const char* min, const char* max, int* lo, int* hi, std::string* error) {
  int from = kDefaultMinPort, to = kDefaultMaxPort;
  if (min && *min && !parsePort(min, &from)) {
    *error = std::string("PLUGIN_MIN_PORT is not a port number: ") + min;
    return false;
  }
  if (max && *max && !parsePort(max, &to)) {
    *error = std::string("PLUGIN_MAX_PORT is not a port number: ") + max;
    return false;
  }
  if (from > to) {
    *error = "PLUGIN_MIN_PORT (" + std::to_string(from) + ") is greater than PLUGIN_MAX_PORT (" +
             std::to_string(to) + ")";
    return false;
  }
  *lo = from;
  *hi = to;
  return true;
}

size_t RpcServer::heldPeak() const { return impl_->budget.peak.load(); }

void RpcServer::start() {
  impl_->loopThread = std::thread([impl = impl_.get()] { impl->loop(); });
}

void RpcServer::interrupt() {
  {
    std::lock_guard<std::mutex> lock(impl_->cmdMu);
    impl_->cmdInterrupt = true;
  }
  impl_->wake();
}

bool RpcServer::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (!s.loopThread.joinable()) return true;
  s.armedFuture.wait();
  {
    std::lock_guard<std::mutex> lock(s.cmdMu);
    s.cmdGoaway = true;
  }
  s.wake();
  s.stopProvider();
  bool idle = s.calls->waitIdle(Clock::now() + grace);
  if (!idle) {
    s.calls->cancelAll("the plug-in is shutting down");
    idle = s.calls->waitIdle(Clock::now() + kAfterCancel);
  }
  if (idle)
    s.calls->stop();
  else
    s.calls->abandon();
  {
    std::lock_guard<std::mutex> lock(s.cmdMu);
    s.cmdFinish = true;
  }
  s.wake();
  s.loopThread.join();
  return idle;
}

}  // namespace tfplugin
