// The plug-in's gRPC endpoint in-process (plain HTTP/2 on a unix socket,
// the test provider behind it) against a raw HTTP/2 client: what a hostile
// or careless peer sends, and what a call's client giving up must do to it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "h2_client.h"
#include "test_provider.h"
#include "tfplugin/codec.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/rpc_server.h"
#include "tfplugin/schema_types.h"
#include "tfplugin/tls.h"
#include "tfplugin5.pb.h"

#include <openssl/ssl.h>

using namespace tfplugin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigure = "/tfplugin5.Provider/Configure";

class Endpoint {
 public:
  explicit Endpoint(const std::function<void(RpcServerOptions&)>& tune = {}) {
    char tmpl[] = "/tmp/endpoint-test-XXXXXX";
    dir = mkdtemp(tmpl);
    socket = dir + "/plugin.sock";
    RpcServerOptions o;
    o.socketPath = socket;
    o.limits.workers = 2;
    o.limits.queued = 2;
    if (tune) tune(o);
    server_ = std::make_unique<RpcServer>([] { return std::make_unique<ProviderServer>(MakeTestProvider()); },
                                          [] {});
    std::string error;
    ok = server_->listen(o, &error);
    EXPECT_TRUE(ok) << error;
    if (ok) {
      socket = server_->address();  // the path, or 127.0.0.1:PORT when tuned to TCP
      server_->start();
    }
  }
  ~Endpoint() {
    if (ok) server_->shutdown(2s);
    server_.reset();
    fs::remove_all(dir);
  }
  size_t heldPeak() const { return server_->heldPeak(); }
  std::string dir, socket;
  bool ok = false;

 private:
  std::unique_ptr<RpcServer> server_;
};

// A Configure request's message whose endpoint selects the test provider's
// behaviour ("hold:<prefix>", "stuck:<ms>").
std::string configure(const std::string& endpoint) {
  tfplugin5::Configure::Request req;
  req.mutable_config()->set_msgpack(TestProviderConfig(endpoint));
  return H2Client::frame(req.SerializeAsString());
}

// An OpenEphemeralResource request's message for the test provider's lease
// named `name` ("hold:<prefix>" waits as Configure's hold does).
std::string openLease(const std::string& name) {
  tfplugin5::OpenEphemeralResource::Request req;
  req.set_type_name("tftest_lease");
  req.mutable_config()->set_msgpack(
      EncodeMsgpack(Value::Object({{"name", Value::String(name)}, {"ttl_ms", Value()}, {"token", Value()}}),
                    BlockType(MakeTestProvider().ephemeralResources.at("tftest_lease").schema)));
  return H2Client::frame(req.SerializeAsString());
}

std::optional<std::string> waitFile(const std::string& path, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (fs::exists(path)) {
      std::this_thread::sleep_for(5ms);  // written whole
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return std::nullopt;
}

// However the client gives up on a call (a configuration, or the opening of
// an ephemeral resource), the handler's cancellation says so, and the
// handler (which waits on it, as the API client does) ends.
TEST(Endpoint, CancelsACallItsClientGaveUp) {
  struct Case {
    const char* name;
    const char* timeout;  // grpc-timeout sent, or none
    std::function<void(H2Client&, int32_t)> giveUp;
    const char* reason;
  } cases[] = {
      {"deadline passed", "300m", [](H2Client&, int32_t) {}, "the call's deadline passed"},
      {"stream reset", nullptr, [](H2Client& h, int32_t id) { h.reset(id); },
       "the call was cancelled by its client"},
      {"connection closed", nullptr, [](H2Client& h, int32_t) { h.closeSocket(); },
       "the connection to the client closed"},
  };
  const struct {
    const char* path;
    std::string (*message)(const std::string& hold);
  } calls[] = {
      {kConfigure, [](const std::string& hold) { return configure(hold); }},
      {"/tfplugin5.Provider/OpenEphemeralResource", [](const std::string& hold) { return openLease(hold); }},
  };
  Endpoint e;
  for (const auto& call : calls) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(call.path) + ", " + c.name);
      const std::string prefix =
          e.dir + "/" + std::to_string(&call - calls) + "-" + std::to_string(&c - cases);
      H2Client h(e.socket);
      ASSERT_TRUE(h.ok());
      auto headers = H2Client::grpcHeaders(call.path);
      if (c.timeout) headers.push_back({"grpc-timeout", c.timeout});
      int32_t id = h.request(headers, call.message("hold:" + prefix));
      h.pump([] { return false; }, 50ms);
      ASSERT_TRUE(waitFile(prefix + ".started"));
      c.giveUp(h, id);
      if (c.timeout) h.pump([] { return false; }, 400ms);
      EXPECT_EQ(waitFile(prefix + ".cancelled"), std::optional<std::string>(c.reason));
    }
  }
}

// Calls beyond the workers and their queue are refused at once; a queued
// call whose client reset it never runs.
TEST(Endpoint, BoundsTheQueueAndDropsResetCallsUnrun) {
  Endpoint e;  // 2 workers, 2 queued
  H2Client h(e.socket);
  ASSERT_TRUE(h.ok());
  auto call = [&](const std::string& name) {
    return h.request(H2Client::grpcHeaders(kConfigure), configure("hold:" + e.dir + "/" + name));
  };
  const int32_t a = call("a"), b = call("b");
  h.pump([] { return false; }, 50ms);
  ASSERT_TRUE(waitFile(e.dir + "/a.started"));
  ASSERT_TRUE(waitFile(e.dir + "/b.started"));
  const int32_t c = call("c"), d = call("d"), refused = call("e");
  ASSERT_TRUE(h.waitClosed(refused));
  EXPECT_EQ(h.answer(refused).grpcStatus(), 8);  // RESOURCE_EXHAUSTED
  EXPECT_NE(h.answer(refused).message().find("busy"), std::string::npos) << h.answer(refused).message();
  EXPECT_FALSE(h.answer(c).closed);

  h.reset(d);
  h.reset(a);
  h.reset(b);
  ASSERT_TRUE(waitFile(e.dir + "/c.started"));
  h.reset(c);
  // Queued after d: once it is answered, d was taken from the queue.
  const int32_t after = h.request(H2Client::grpcHeaders(kConfigure), configure("stuck:0"));
  ASSERT_TRUE(h.waitClosed(after));
  EXPECT_EQ(h.answer(after).grpcStatus(), 0);
  EXPECT_FALSE(fs::exists(e.dir + "/d.started"));
}

// Every stream gets an answer the client can read, and at once when its
// headers or its message's prefix already decide it.
TEST(Endpoint, AnswersWhatItCannotServe) {
  const std::string longPath = "/tfplugin5.Provider/" + std::string(4000, '%');
  struct Case {
    const char* name;
    H2Client::Headers headers;
    std::string body;
    bool end;
    int httpStatus;
    int grpcStatus;       // -1: none expected
    std::string message;  // a part of grpc-message
    const char* acceptEncoding;
    int resetCode;  // -1: closed cleanly
  };
  auto with = [](H2Client::Headers h, const char* k, const char* v) {
    for (auto& [name, value] : h)
      if (name == k) {
        value = v;
        return h;
      }
    h.push_back({k, v});
    return h;
  };
  const auto check = H2Client::grpcHeaders("/grpc.health.v1.Health/Check");
  const std::string prefix4G("\x00\xff\xff\xff\xff", 5);
  const std::string prefix257M = std::string("\x00\x10\x10\x00\x00", 5);
  std::vector<Case> cases = {
      {"not gRPC", with(check, "content-type", "text/plain"), H2Client::frame(""), true, 415, -1, "", nullptr,
       -1},
      {"compressed by header", with(check, "grpc-encoding", "gzip"), H2Client::frame(""), true, 200, 12,
       "compressed", "identity", -1},
      {"compressed message", check, H2Client::frame("", 1), true, 200, 12, "compressed", "identity", -1},
      {"4 GiB prefix, body never sent", check, std::string(prefix4G.data(), 5), false, 200, 8,
       "(4294967295 vs. 268435456)", nullptr, -1},
      {"257 MiB prefix, body never sent", check, prefix257M, false, 200, 8, "(269484032 vs. 268435456)",
       nullptr, -1},
      {"malformed grpc-timeout", with(check, "grpc-timeout", "soon"), H2Client::frame(""), true, 200, 13,
       "grpc-timeout", nullptr, -1},
      {"unknown method, long path", H2Client::grpcHeaders(longPath), H2Client::frame(""), true, 200, 12,
       "unknown method /tfplugin5.Provider/%25%25", nullptr, -1},
      {"broker opened with END_STREAM", H2Client::grpcHeaders("/plugin.GRPCBroker/StartStream"), "", true,
       200, 0, "", nullptr, -1},
      {"header list beyond the advertised limit", with(check, "x-big", std::string(20000, 'x').c_str()),
       H2Client::frame(""), true, -1, -1, "", nullptr, NGHTTP2_ENHANCE_YOUR_CALM},
      // Refused as the first byte beyond the declared message comes, the
      // rest never sent: nothing is kept that the prefix did not declare.
      {"prefix declares 0, a megabyte follows, never ended", check,
       H2Client::frame("") + std::string(1 << 20, 'x'), false, 200, 13, "exactly one message", nullptr, -1},
      {"a second message after the first", check, H2Client::frame("") + H2Client::frame(""), true, 200, 13,
       "exactly one message", nullptr, -1},
  };
  Endpoint e;
  H2Client h(e.socket);
  ASSERT_TRUE(h.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = h.request(c.headers, c.body, c.end);
    ASSERT_TRUE(h.waitClosed(id, 5s));
    const H2Answer& a = h.answer(id);
    EXPECT_EQ(a.status(), c.httpStatus);
    EXPECT_EQ(a.grpcStatus(), c.grpcStatus);
    EXPECT_NE(a.message().find(c.message), std::string::npos) << a.message();
    EXPECT_LE(a.message().size(), 3200u);
    EXPECT_EQ(a.headers.count("grpc-accept-encoding") ? a.headers.at("grpc-accept-encoding") : "",
              c.acceptEncoding ? c.acceptEncoding : "");
    if (c.resetCode >= 0) {
      EXPECT_EQ(a.closeCode, static_cast<uint32_t>(c.resetCode));
    }
  }
  EXPECT_EQ(nghttp2_session_get_remote_settings(h.session(), NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 16384u);
  EXPECT_LT(e.heldPeak(), 64u * 1024);  // the megabyte beyond a 0-byte message was never kept
  // The connection still serves after all of that.
  const int32_t ok = h.request(check, H2Client::frame(""));
  ASSERT_TRUE(h.waitClosed(ok));
  EXPECT_EQ(h.answer(ok).grpcStatus(), 0);
}

// A status text quoting a long method name fits the answer's headers, so
// that such streams end and do not use up the connection's 1,000.
TEST(Endpoint, EndsEveryStreamOfLongUnknownMethods) {
  Endpoint e;
  H2Client h(e.socket);
  ASSERT_TRUE(h.ok());
  const auto headers = H2Client::grpcHeaders("/x/" + std::string(12000, '%'));
  for (int i = 0; i < 1100; ++i) {
    const int32_t id = h.request(headers, H2Client::frame(""));
    ASSERT_TRUE(h.waitClosed(id, 5s)) << i;
    ASSERT_EQ(h.answer(id).grpcStatus(), 12) << i;
  }
}

// A TLS client that presents the endpoint's own certificate (which the
// endpoint then takes as the launcher's).
struct Tls {
  ServerCert cert = GenerateServerCert();
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> client{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  Tls() {
    signal(SIGPIPE, SIG_IGN);  // TLS writes its alerts with write(), which the plug-in's process ignores too
    SSL_CTX_use_certificate(client.get(), cert.cert.get());
    SSL_CTX_use_PrivateKey(client.get(), cert.key.get());
  }
  void serve(RpcServerOptions& o) const {
    o.cert = cert.cert;
    o.key = cert.key;
    o.clientDer = cert.certDer;
  }
};

// A worker's answer still goes out when the client shut its side of the
// socket right after sending: plainly, and under TLS without close_notify
// (which OpenSSL would otherwise take as a broken connection).
TEST(Endpoint, AnswersAClientThatHalfClosed) {
  Tls tls;
  for (bool withTls : {false, true}) {
    SCOPED_TRACE(withTls ? "TLS, no close_notify" : "plain");
    Endpoint e([&](RpcServerOptions& o) {
      if (withTls) tls.serve(o);
    });
    H2Client h(e.socket, true, withTls ? tls.client.get() : nullptr);
    ASSERT_TRUE(h.ok());
    const int32_t id = h.request(H2Client::grpcHeaders(kConfigure), configure("stuck:200"));
    h.shutdownWrite();
    ASSERT_TRUE(h.waitClosed(id, 5s));
    EXPECT_EQ(h.answer(id).grpcStatus(), 0) << h.answer(id).message();
    EXPECT_TRUE(h.waitEof(2s));  // and then the connection ends
  }
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What peers can make the endpoint hold for their calls stays within its
// budgets (or one message, where nothing else is held): a request that
// does not fit is refused as its prefix comes, answers a peer does not take
// stop further calls until it takes them, and the budget is given back as
// calls end. Each case ends with every stream answered.
TEST(Endpoint, HoldsNoMoreThanItsBudgets) {
  const auto plan = [](size_t size) {
    tfplugin5::PlanResourceChange::Request req;
    req.set_type_name(std::string(size, 'x'));
    return H2Client::frame(req.SerializeAsString());
  };
  const auto planHeaders = H2Client::grpcHeaders("/tfplugin5.Provider/PlanResourceChange");
  const auto schemaHeaders = H2Client::grpcHeaders("/tfplugin5.Provider/GetSchema");
  constexpr size_t KiB = 1024;
  struct Case {
    const char* name;
    size_t connection, process;  // the budgets
    std::function<void(Endpoint&)> run;
    size_t bound;  // the most held at once
  };
  const std::vector<Case> cases = {
      {"streams of one connection beyond its budget", 1024 * KiB, 4096 * KiB,
       [&](Endpoint& e) {
         H2Client h(e.socket);
         const std::string big = plan(700 * KiB);
         const int32_t partial = h.request(planHeaders, big.substr(0, 100 * KiB), false);
         const int32_t refused = h.request(planHeaders, big);
         ASSERT_TRUE(h.waitClosed(refused));
         EXPECT_EQ(h.answer(refused).grpcStatus(), 8);
         EXPECT_NE(h.answer(refused).message().find("busy"), std::string::npos)
             << h.answer(refused).message();
         EXPECT_FALSE(h.answer(partial).closed);
         h.reset(partial);  // its budget comes back
         const int32_t served = h.request(planHeaders, big);
         ASSERT_TRUE(h.waitClosed(served));
         EXPECT_EQ(h.answer(served).grpcStatus(), 0) << h.answer(served).message();
       },
       1024 * KiB},
      {"connections beyond the plug-in's budget", 1024 * KiB, 2048 * KiB,
       [&](Endpoint& e) {
         const std::string big = plan(900 * KiB);
         H2Client a(e.socket), b(e.socket), c(e.socket);
         a.request(planHeaders, big.substr(0, 1000), false);
         b.request(planHeaders, big.substr(0, 1000), false);
         a.pump([] { return false; }, 100ms);
         const int32_t refused = c.request(planHeaders, big);
         ASSERT_TRUE(c.waitClosed(refused));
         EXPECT_EQ(c.answer(refused).grpcStatus(), 8);
       },
       2048 * KiB},
      {"one message above both budgets, nothing else held", 64 * KiB, 128 * KiB,
       [&](Endpoint& e) {
         H2Client h(e.socket);
         const int32_t id = h.request(planHeaders, plan(900 * KiB));
         ASSERT_TRUE(h.waitClosed(id));
         EXPECT_EQ(h.answer(id).grpcStatus(), 0) << h.answer(id).message();
       },
       1024 * KiB},
      {"answers left in their streams by a peer that grants no window", 32 * KiB, 1024 * KiB,
       [&](Endpoint& e) {
         H2Client h(e.socket, true, nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
         std::vector<int32_t> ids;
         for (int i = 0; i < 200; ++i) ids.push_back(h.request(schemaHeaders, H2Client::frame("")));
         auto settled = [&] {
           for (int32_t id : ids)
             if (!h.answer(id).closed && !h.answer(id).headers.count(":status")) return false;
           return true;
         };
         ASSERT_TRUE(h.pump(settled));
         size_t refused = 0;
         for (int32_t id : ids) refused += h.answer(id).closed && h.answer(id).grpcStatus() == 8;
         EXPECT_GT(refused, 0u);
         EXPECT_LT(refused, ids.size());
         // Once the peer takes its answers, it is served again.
         nghttp2_settings_entry open{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20};
         nghttp2_submit_settings(h.session(), NGHTTP2_FLAG_NONE, &open, 1);
         h.flush();
         auto allClosed = [&] {
           for (int32_t id : ids)
             if (!h.answer(id).closed) return false;
           return true;
         };
         ASSERT_TRUE(h.pump(allClosed));
         for (int32_t id : ids) EXPECT_TRUE(h.answer(id).grpcStatus() == 0 || h.answer(id).grpcStatus() == 8);
         const int32_t later = h.request(schemaHeaders, H2Client::frame(""));
         ASSERT_TRUE(h.waitClosed(later));
         EXPECT_EQ(h.answer(later).grpcStatus(), 0);
       },
       32 * KiB + 64 * KiB},
      {"a peer that does not read its socket", 32 * KiB, 1024 * KiB,
       [&](Endpoint& e) {
         H2Client h(e.socket);
         std::vector<int32_t> ids;
         for (int i = 0; i < 3000; ++i) ids.push_back(h.request(schemaHeaders, H2Client::frame("")));
         std::this_thread::sleep_for(300ms);
         auto allClosed = [&] {
           for (int32_t id : ids)
             if (!h.answer(id).closed) return false;
           return true;
         };
         ASSERT_TRUE(h.pump(allClosed));
         size_t served = 0;
         for (int32_t id : ids) served += h.answer(id).grpcStatus() == 0;
         EXPECT_GT(served, 0u);
       },
       32 * KiB + 256 * KiB + 64 * KiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e([&](RpcServerOptions& o) {
      o.limits.connectionBudget = c.connection;
      o.limits.processBudget = c.process;
    });
    c.run(e);
    EXPECT_GT(e.heldPeak(), 0u);
    EXPECT_LE(e.heldPeak(), c.bound);
  }
}

// A TLS peer that asks for KeyUpdates and does not read: TLS's own answers
// cannot go out, and the loop waits for the socket instead of retrying
// what needs it; it serves others meanwhile.
TEST(Endpoint, WaitsWithoutSpinningForAPeerThatDoesNotRead) {
  Tls tls;
  Endpoint e([&](RpcServerOptions& o) { tls.serve(o); });
  H2Client h(e.socket, true, tls.client.get());
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(SSL_version(h.ssl()), TLS1_3_VERSION);
  const auto schema = H2Client::grpcHeaders("/tfplugin5.Provider/GetSchema");
  for (int i = 0; i < 1000; ++i) h.request(schema, H2Client::frame(""), true, false);
  h.flush();  // in one write; answers that fill the socket's buffers
  std::this_thread::sleep_for(200ms);
  // KeyUpdates for half a second, until a write waits a second (the
  // endpoint is right to read no more from a peer that does not read).
  h.sendKeyUpdates(500ms);
  const double before = cpuSeconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuSeconds() - before, 0.2);
  H2Client other(e.socket, true, tls.client.get());
  const int32_t id =
      other.request(H2Client::grpcHeaders("/grpc.health.v1.Health/Check"), H2Client::frame(""));
  ASSERT_TRUE(other.waitClosed(id));
  EXPECT_EQ(other.answer(id).grpcStatus(), 0);
}

// A request above the inline limit runs on a worker whatever its method:
// with every worker and queue place taken it is refused, where a small one
// is served on the loop.
TEST(Endpoint, RunsLargeRequestsOnWorkers) {
  Endpoint e([](RpcServerOptions& o) { o.limits.queued = 0; });
  H2Client h(e.socket);
  ASSERT_TRUE(h.ok());
  for (const char* n : {"a", "b"})
    h.request(H2Client::grpcHeaders(kConfigure), configure(std::string("hold:") + e.dir + "/" + n));
  h.pump([] { return false; }, 50ms);
  ASSERT_TRUE(waitFile(e.dir + "/a.started"));
  ASSERT_TRUE(waitFile(e.dir + "/b.started"));
  for (size_t size : {size_t(100), size_t(2) << 20}) {
    SCOPED_TRACE(size);
    tfplugin5::PlanResourceChange::Request req;
    req.set_type_name(std::string(size, 'x'));
    const int32_t id = h.request(H2Client::grpcHeaders("/tfplugin5.Provider/PlanResourceChange"),
                                 H2Client::frame(req.SerializeAsString()));
    ASSERT_TRUE(h.waitClosed(id, 5s));
    EXPECT_EQ(h.answer(id).grpcStatus(), size > 1000 ? 8 : 0);
  }
}

// Connections that never get going are dropped, and those that opened a
// stream stay however long they are idle. At the caps a newcomer is let in:
// the oldest connection that has not opened a stream goes first, then the
// oldest idle one; one with a stream open (Terraform keeps its stdio stream
// open) never goes.
TEST(Endpoint, MakesRoomForNewConnections) {
  Endpoint e([](RpcServerOptions& o) {
    o.limits.firstStreamTimeout = 1s;
    o.limits.maxUnproven = 2;
    o.limits.maxConnections = 3;
  });
  const auto check = H2Client::grpcHeaders("/grpc.health.v1.Health/Check");
  auto served = [&](H2Client& h) {
    const int32_t id = h.request(check, H2Client::frame(""));
    return h.waitClosed(id, 2s) && h.answer(id).grpcStatus() == 0;
  };
  auto gone = [](H2Client& h) { return h.waitEof(1s); };
  auto stays = [](H2Client& h) { return !h.waitEof(100ms); };

  H2Client busy(e.socket);
  busy.request(H2Client::grpcHeaders("/plugin.GRPCBroker/StartStream"), "", false);  // held open
  ASSERT_TRUE(served(busy));
  H2Client silent1(e.socket), silent2(e.socket);
  ASSERT_TRUE(stays(silent1) && stays(silent2));
  H2Client third(e.socket);  // beyond two silent ones: the older goes
  EXPECT_TRUE(gone(silent1));
  EXPECT_TRUE(served(third));
  H2Client fourth(e.socket);  // all three places taken: the silent one goes
  EXPECT_TRUE(gone(silent2));
  H2Client fifth(e.socket);  // and again, the silent one (fourth, newer than the idle third)
  EXPECT_TRUE(gone(fourth));
  EXPECT_TRUE(served(fifth));
  H2Client sixth(e.socket);  // none silent: the oldest idle one goes, never the busy one
  EXPECT_TRUE(gone(third));
  EXPECT_TRUE(stays(busy) && stays(fifth));
  EXPECT_TRUE(sixth.waitEof(2s));  // opened no stream: dropped once its time is up
  busy.pump([] { return false; }, 400ms);
  EXPECT_TRUE(served(busy));
  EXPECT_TRUE(served(fifth));
}

TEST(Endpoint, DropsAConnectionThatNeverShakesHands) {
  ServerCert cert = GenerateServerCert();
  ASSERT_TRUE(cert.cert);
  Endpoint e([&](RpcServerOptions& o) {
    o.cert = cert.cert;
    o.key = cert.key;
    o.clientDer = cert.certDer;
    o.limits.handshakeTimeout = 300ms;
  });
  H2Client silent(e.socket, false);  // connects, then says nothing
  ASSERT_TRUE(silent.ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.waitEof(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

// The descriptor of a call's cancellation is made only when asked for (most
// calls never wait on the network); asked before or after the cancellation,
// it polls readable once the call is cancelled, and not before.
TEST(Endpoint, CancellationDescriptorIsReadableHoweverLateItIsMade) {
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  for (bool askFirst : {true, false}) {
    SCOPED_TRACE(askFirst ? "asked before" : "asked after");
    zcommon::Cancellation c;
    if (askFirst) {
      ASSERT_GE(c.fd(), 0);
      EXPECT_FALSE(readable(c.fd()));
    }
    c.cancel("the call was cancelled by its client");
    ASSERT_GE(c.fd(), 0);
    EXPECT_TRUE(readable(c.fd()));
    EXPECT_EQ(c.fd(), c.fd());
    EXPECT_EQ(c.reason(), "the call was cancelled by its client");
  }
}

// A listening socket on 127.0.0.1 at a port the system picks, held for the
// test's length: a port of the range that someone else has.
struct HeldPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd); }
};

// Without a socket path the endpoint listens on TCP at 127.0.0.1 (as
// go-plugin's launcher has it on Windows), at the first port of its range
// that is free, and serves there, plainly and with mutual TLS; with every
// port of the range taken, listen() says which range.
TEST(Endpoint, ListensOnTheFirstFreePortOfItsTcpRange) {
  HeldPort held;
  ASSERT_GT(held.port, 0);
  ASSERT_LT(held.port, 65535 - 20);
  Tls tls;
  for (bool withTls : {false, true}) {
    SCOPED_TRACE(withTls ? "TLS" : "plain");
    Endpoint e([&](RpcServerOptions& o) {
      o.socketPath.clear();
      o.minPort = held.port;
      o.maxPort = held.port + 20;
      if (withTls) tls.serve(o);
    });
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(e.socket.rfind("127.0.0.1:", 0), 0u) << e.socket;
    const int port = std::stoi(e.socket.substr(10));
    EXPECT_GT(port, held.port);  // the next free one: usually held.port + 1
    EXPECT_LE(port, held.port + 20);
    H2Client h(e.socket, true, withTls ? tls.client.get() : nullptr);
    ASSERT_TRUE(h.ok());
    const int32_t id = h.request(H2Client::grpcHeaders(kConfigure), configure("stuck:1"));
    ASSERT_TRUE(h.waitClosed(id, 5s));
    EXPECT_EQ(h.answer(id).grpcStatus(), 0) << h.answer(id).message();
  }

  RpcServer server([] { return std::make_unique<ProviderServer>(MakeTestProvider()); }, [] {});
  RpcServerOptions o;
  o.minPort = o.maxPort = held.port;
  std::string error;
  EXPECT_FALSE(server.listen(o, &error));
  const std::string p = std::to_string(held.port);
  EXPECT_NE(error.find("127.0.0.1 at any port from " + p + " to " + p), std::string::npos) << error;
}

// The launcher's port range: go-plugin's defaults when it names none; what
// is not a port number, or a range upside down, is an error naming the
// variable.
TEST(PluginPortRange, TakesTheLaunchersRangeOrTheDefaults) {
  struct Case {
    const char* min;
    const char* max;
    int lo, hi;         // when taken
    const char* error;  // part of the error, else taken
  } cases[] = {
      {nullptr, nullptr, 10000, 25000, nullptr},
      {"", "", 10000, 25000, nullptr},
      {"12000", "12010", 12000, 12010, nullptr},
      {"12000", nullptr, 12000, 25000, nullptr},
      {nullptr, "10000", 10000, 10000, nullptr},
      {"1", "65535", 1, 65535, nullptr},
      {"30000", nullptr, 0, 0, "PLUGIN_MIN_PORT (30000) is greater than PLUGIN_MAX_PORT (25000)"},
      {"20000", "10000", 0, 0, "is greater than PLUGIN_MAX_PORT"},
      {"abc", nullptr, 0, 0, "PLUGIN_MIN_PORT is not a port number: abc"},
      {nullptr, "0", 0, 0, "PLUGIN_MAX_PORT is not a port number: 0"},
      {"65536", nullptr, 0, 0, "PLUGIN_MIN_PORT is not a port number"},
      {"-1", nullptr, 0, 0, "PLUGIN_MIN_PORT is not a port number"},
      {"12000 ", nullptr, 0, 0, "PLUGIN_MIN_PORT is not a port number"},
      {nullptr, "0000012000", 10000, 12000, nullptr},
      {nullptr, "99999999999999999999", 0, 0, "PLUGIN_MAX_PORT is not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min ? c.min : "(unset)") + ".." + (c.max ? c.max : "(unset)"));
    int lo = -1, hi = -1;
    std::string error;
    const bool ok = PluginPortRange(c.min, c.max, &lo, &hi, &error);
    if (!c.error) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
