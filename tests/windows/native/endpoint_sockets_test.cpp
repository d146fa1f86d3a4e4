// The plug-in endpoint's sockets on Windows, run under wine (or on Windows
// itself): what WSAPoll reports and the poller makes of it (a peer's
// half-close is readable and then leaves the loop asleep, a reset and a
// shutdown on this side end the connection, a change from another thread
// ends a wait at once), the wake-up and cancellation sockets, the TCP
// listener that takes the first free port of its range for itself alone,
// and a TLS peer that never reads, which the endpoint soon stops reading.
//
// A program of its own (the cross build has no test framework): each case
// prints "ok" or what failed, and the exit status is the number of failed
// cases.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "common/cancel.h"
#include "common/platform_net.h"
#include "common/wake.h"
#include "native_check.h"
#include "tfplugin/poller.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/rpc_server.h"
#include "tfplugin/tls.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tfplugin::Poller;

void run(const char* name, const std::function<void()>& body) {
  wintest::beginCase(name);
  body();
  wintest::endCase();
}

bool readable(int fd, int waitMs = 0) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, waitMs) == 1 && (p.revents & POLLRDNORM);
}

// A listening socket on 127.0.0.1 at a port the system picks.
struct Listener {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { closesocket(s); }
};

// A connected pair: `client` blocking, `server` non-blocking as the
// endpoint accepts them.
struct Pair {
  Listener l;
  SOCKET client = INVALID_SOCKET;
  int server = -1;
  Pair() {
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(l.port));
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      server = zplatform::AcceptSocket(l.s);
  }
  ~Pair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server >= 0) zplatform::CloseSocket(server);
  }
};

int tag1 = 0;

// One wait: the events reported for tag1, or 0; `took` how long it waited.
uint32_t waitOnce(Poller& p, int timeoutMs, Clock::duration* took = nullptr) {
  Poller::Event ev[8];
  const auto start = Clock::now();
  const int n = p.wait(ev, 8, timeoutMs);
  if (took) *took = Clock::now() - start;
  uint32_t got = 0;
  for (int i = 0; i < n; ++i)
    if (ev[i].tag == &tag1) got |= ev[i].events;
  return got;
}

std::string bits(uint32_t e) {
  std::string s;
  if (e & Poller::kIn) s += " in";
  if (e & Poller::kOut) s += " out";
  if (e & Poller::kErr) s += " err";
  if (e & Poller::kHup) s += " hup";
  return s.empty() ? " none" : s;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

int main() {
  zplatform::EnsureSockets();

  run("a wake-up socket is readable from its signal until cleared; a cancellation's from its cancel", [] {
    zcommon::Wake w;
    CHECK(w.fd() >= 0, "no socket pair");
    CHECK(!readable(w.fd()), "readable before a signal");
    w.signal();
    w.signal();
    CHECK(readable(w.fd()), "not readable after a signal");
    w.clear();
    CHECK(!readable(w.fd()), "readable after clear");
    std::thread t([&w] {
      std::this_thread::sleep_for(50ms);
      w.signal();
    });
    CHECK(readable(w.fd(), 10000), "a signal from another thread did not end the poll");
    t.join();

    zcommon::Cancellation c;
    CHECK(c.fd() >= 0 && !readable(c.fd()), "readable before cancel");
    c.cancel("the call was cancelled by its client");
    CHECK(readable(c.fd()), "not readable after cancel");
  });

  run("bytes, then the peer's half-close, are readable; then the loop sleeps", [] {
    Pair pair;
    CHECK(pair.server >= 0, "no connection");
    Poller p;
    CHECK(p.ok() && p.add(pair.server, Poller::kIn, &tag1), "add");
    Clock::duration took{};
    CHECK(waitOnce(p, 100, &took) == 0, "events before any byte");
    send(pair.client, "abc", 3, 0);
    uint32_t e = waitOnce(p, 5000);
    CHECK(e == Poller::kIn, "bytes:" + bits(e));
    char buf[16];
    CHECK(recv(static_cast<SOCKET>(pair.server), buf, sizeof buf, 0) == 3, "recv");
    shutdown(pair.client, SD_SEND);
    e = waitOnce(p, 5000);
    CHECK(e == Poller::kIn, "half-close:" + bits(e));
    CHECK(recv(static_cast<SOCKET>(pair.server), buf, sizeof buf, 0) == 0, "EOF");
    // Read to its end and watched for nothing (the endpoint's readDone):
    // the wait sleeps its time instead of hearing the hang-up again.
    p.modify(pair.server, 0, &tag1);
    e = waitOnce(p, 300, &took);
    CHECK(e == 0, "watched for nothing:" + bits(e));
    CHECK(took >= 250ms, "woke after " + std::to_string(ms(took)) + " ms");
    // Answers still go out to a peer that half-closed.
    p.modify(pair.server, Poller::kOut, &tag1);
    e = waitOnce(p, 5000);
    CHECK(e == Poller::kOut, "writable:" + bits(e));
    CHECK(send(static_cast<SOCKET>(pair.server), "answer", 6, 0) == 6, "send");
    CHECK(recv(pair.client, buf, sizeof buf, 0) == 6, "the peer's recv");
  });

  run("a reset, and a shutdown on this side, are hang-ups", [] {
    {
      Pair pair;
      Poller p;
      p.add(pair.server, Poller::kIn, &tag1);
      linger abort{1, 0};
      setsockopt(pair.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
      closesocket(pair.client);
      pair.client = INVALID_SOCKET;
      const uint32_t e = waitOnce(p, 5000);
      CHECK(e & (Poller::kErr | Poller::kHup), "reset:" + bits(e));
    }
    for (uint32_t watched : {Poller::kIn, 0u}) {
      Pair pair;
      Poller p;
      p.add(pair.server, watched, &tag1);
      // From another thread while the loop waits without a limit, as a
      // worker that failed to write closes the connection.
      std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        shutdown(static_cast<SOCKET>(pair.server), SD_BOTH);
        p.hangUp(pair.server);
      });
      Clock::duration took{};
      const uint32_t e = waitOnce(p, -1, &took);
      t.join();
      CHECK(e & Poller::kHup, "shutdown, watched for" + bits(watched) + ":" + bits(e));
      CHECK(took < 5s, "the wait went on for " + std::to_string(ms(took)) + " ms");
      p.remove(pair.server);
      CHECK(waitOnce(p, 100) == 0, "removed, and still reported");
    }
  });

  run("a change from another thread ends a wait at once", [] {
    Pair pair;
    Poller p;
    p.add(pair.server, Poller::kIn, &tag1);
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      p.modify(pair.server, Poller::kOut, &tag1);  // a worker's answer did not fit
    });
    Clock::duration took{};
    uint32_t e = waitOnce(p, -1, &took);
    if (e == 0) e = waitOnce(p, 5000);  // the change may end a wait before it is polled for
    t.join();
    CHECK(e == Poller::kOut, bits(e));
    CHECK(took < 5s, "the wait went on for " + std::to_string(ms(took)) + " ms");
  });

  run("the listener takes the first free port of its range, for itself alone", [] {
    Listener held;  // someone else's port: the first of the range
    CHECK(held.port > 0 && held.port < 65535 - 20, "no port to hold");
    tfplugin::RpcServer server([] { return std::unique_ptr<tfplugin::ProviderServer>(); }, [] {});
    tfplugin::RpcServerOptions o;
    o.minPort = held.port;
    o.maxPort = held.port + 20;
    std::string error;
    CHECK(server.listen(o, &error), error);
    const std::string addr = server.address();
    CHECK(addr.rfind("127.0.0.1:", 0) == 0, addr);
    const int port = addr.size() > 10 ? std::stoi(addr.substr(10)) : 0;
    CHECK(port > held.port && port <= held.port + 20, addr);
    // Not even a socket that asks to share addresses gets it.
    SOCKET thief = socket(AF_INET, SOCK_STREAM, 0);
    BOOL on = TRUE;
    setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    CHECK(bind(thief, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0, "another socket bound the same port");
    closesocket(thief);

    tfplugin::RpcServer full([] { return std::unique_ptr<tfplugin::ProviderServer>(); }, [] {});
    o.minPort = o.maxPort = held.port;
    error.clear();
    CHECK(!full.listen(o, &error), "listened on a port someone holds");
    CHECK(error.find("at any port from " + std::to_string(held.port)) != std::string::npos, error);
  });

  run("a TLS peer that asks for KeyUpdates and never reads is soon not read", [] {
    // Each KeyUpdate and PING read costs an answer that the peer never
    // takes; the endpoint stops reading once its socket takes no more.
    // Loopback TCP would take megabytes of them (under wine, Linux grows a
    // send buffer to 4 MiB at once), that is tens of thousands of reads and
    // answers for nothing. The peer's own buffers are kept small, so that
    // what it manages to send is about what the endpoint read.
    tfplugin::InitOpenSsl();
    const tfplugin::ServerCert server = tfplugin::GenerateServerCert();
    const tfplugin::ServerCert client = tfplugin::GenerateServerCert();
    CHECK(server.cert && client.cert, "no certificates");
    int from = 0;
    {
      Listener probe;  // a port the system hands out: the range starts there
      from = probe.port;
    }
    tfplugin::RpcServer rpc([] { return std::make_unique<tfplugin::ProviderServer>(tfplugin::Provider{}); },
                            [] {});
    tfplugin::RpcServerOptions o;
    o.minPort = from;
    o.maxPort = std::min(from + 50, 65535);
    o.cert = server.cert;
    o.key = server.key;
    o.clientDer = client.certDer;
    std::string error;
    if (from <= 0 || !rpc.listen(o, &error)) {
      wintest::fail(__LINE__, "cannot listen: " + error);
      return;
    }
    rpc.start();
    const std::string addr = rpc.address();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 16 * 1024;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(std::stoi(addr.substr(addr.find(':') + 1))));
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx.get(), client.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), client.key.get());
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           SSL_set_fd(ssl.get(), static_cast<int>(s)) == 1 && SSL_connect(ssl.get()) == 1;
    CHECK(connected, "no TLS connection to " + addr);
    const std::string preface =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    const std::string ping(
        "\0\0\x08\x06\0\0\0\0\0"
        "12345678",
        17);
    // A write that cannot go on within a second: the endpoint reads no more.
    const DWORD limitMs = 1000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
    // Well above what the buffers on both sides hold when the endpoint
    // stops in time, well below what loopback's send buffer takes.
    constexpr int kMost = 20000;
    int updates = 0;
    bool stopped = false;
    int err = 0;
    if (connected && SSL_write(ssl.get(), preface.data(), static_cast<int>(preface.size())) > 0) {
      for (; updates < kMost && !stopped; ++updates) {
        SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED);
        stopped = SSL_write(ssl.get(), ping.data(), static_cast<int>(ping.size())) <= 0;
      }
      err = WSAGetLastError();
    }
    std::printf("  %d KeyUpdates sent before a write waited a second\n", updates);
    CHECK(stopped, "the endpoint read " + std::to_string(kMost) + " KeyUpdates and PINGs and went on");
    // Not read, rather than cut off: the connection is still there.
    CHECK(!stopped || err == WSAETIMEDOUT, "the write failed with " + zplatform::SocketErrorText(err));
    rpc.shutdown(std::chrono::milliseconds(0));
    closesocket(s);
  });

  std::printf("%d failed\n", wintest::failures);
  return wintest::failures;
}
