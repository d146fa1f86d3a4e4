// Figures for the plug-in's endpoint under peers that send what Terraform
// never would: a same-user local process holding the launcher's client
// certificate. Each case starts a fresh plug-in process (mutual TLS, as
// Terraform starts it) under a 3 GiB address-space limit, plays the peer on
// its socket, and reports the plug-in's peak RSS (VmHWM), its CPU during
// the case and in the 2 s after it (the peer still connected, not reading),
// whether it is still alive, and what the peer saw.
//
// Last, what must not change: the launcher's Shutdown with 3,000 calls sent
// (the test provider's Configure "hold:", which waits until the provider is
// stopped), timed from the call to the process's exit.
//
//   bench-endpoint-peers [plug-in binary [test provider binary]]
//   (default: terraform-provider-zelvor and tfplugin-test-provider built here;
//   BENCH_CASE=<part of a case's name> runs only the cases that hold it)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "cert_pem.h"
#include "h2_client.h"
#include "test_provider.h"
#include "tfplugin/tls.h"
#include "tfplugin5.pb.h"

// Spawns a plug-in for each workload, drives it over HTTP/2 and prints one line of figures for the
// case. One Peer lasts the whole run, and its certificate goes to every plug-in at start, so
// start() must succeed before a client can use the socket path it read. Most cases are lambdas
// given to runCase(), which measures around them and owns the connections they open; the shutdown
// case does the same work by hand because it times the process's exit. The exit status is 0
// whatever the figures show, so a bad result is visible only in the printed text.
extern char** environ;

namespace {

using namespace std::chrono_literals;
// Being a size_t, it makes products such as 256 * MiB (268,435,456) compute in size_t rather than
// int.
constexpr size_t MiB = 1 << 20;
const char* kCookie = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";

// Owns one child process from start() to the destructor. Only alive() and the destructor reap it,
// and `exited` remembers that alive() did, because a reaped pid may be given to another process
// and must not be waited for or signalled again.
struct Plugin {
  pid_t pid = -1;
  std::string socket;
  bool exited = false;
  int status = 0;

  // Spawns the binary with stdout on a pipe and blocks until it has printed its handshake line or
  // closed stdout. False means that no pipe could be made, the spawn failed or the line had fewer
  // than six fields.
  bool start(const std::string& binary, const std::string& clientPem) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The copy made on descriptor 2 stays open across exec, while O_CLOEXEC closes the original in
    // the child.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    // This is the child's whole environment: nothing of the benchmark's own is passed on, so a
    // variable the plug-in needs has to be added here.
    std::vector<std::string> env = {std::string("TF_PLUGIN_MAGIC_COOKIE=") + kCookie,
                                    "PLUGIN_PROTOCOL_VERSIONS=5", "PLUGIN_CLIENT_CERT=" + clientPem,
                                    "TMPDIR=/tmp"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    // posix_spawn finds the end of the array by this null. The pointers lead into the strings of
    // `env`, which must stay unchanged until the spawn returns.
    envp.push_back(nullptr);
    std::string bin = binary;
    char* argv[] = {bin.data(), nullptr};
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the read loop: while it is open, a child that dies
    // without printing would never produce end of file and the loop would hang.
    close(fds[1]);
    close(devnull);
    if (rc != 0) return false;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // Starting with one empty field keeps back() valid. A line "1|5|unix|/tmp/p|grpc|cert" splits
    // into six fields, and f[3] is "/tmp/p"; empty fields are kept, so positions do not shift.
    std::vector<std::string> f(1);
    for (char ch : line) {
      if (ch == '|')
        f.emplace_back();
      else
        f.back().push_back(ch);
    }
    if (f.size() < 6) return false;
    socket = f[3];
    // What the brief's run had: the plug-in died of bad_alloc under it.
    rlimit as{3ul << 30, 3ul << 30};
    // Set from outside once the handshake line is in, so start-up itself runs without this limit.
    // 3ul << 30 is 3,221,225,472 bytes of address space, not of resident memory.
    prlimit(pid, RLIMIT_AS, &as, nullptr);
    return true;
  }
  // Waits up to `limit` for the process to end.
  bool waitExit(std::chrono::milliseconds limit) {
    // Polls each millisecond, which is also the resolution of the shutdown time measured with it.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (!alive()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool alive() {
    if (exited) return false;
    // WNOHANG returns 0 while the child runs. Once it has ended, this call reaps it, and its /proc
    // entry disappears, so figures must be read before alive() is asked.
    if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return !exited;
  }
  long statusKiB(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
      if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
    // Also the result for a process that has ended, since a zombie's status file has no Vm lines.
    return -1;
  }
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. Skipping ") " leads to field 3, where the loop starts; 14 and 15
    // are user and system time in clock ticks. With 100 ticks a second, 150 + 50 gives 2.0 s.
    size_t p = all.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream rest(all.substr(p + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  ~Plugin() {
    // alive() comes first so that a child already reaped is not signalled; the blocking waitpid
    // after the kill leaves no zombie behind.
    if (pid > 0 && alive()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The client side of mutual TLS: the same certificate is loaded into the context that the
// connections use and exported as PEM for the plug-in's environment, so both ends agree on it.
struct Peer {
  tfplugin::ServerCert cert = tfplugin::GenerateServerCert();
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  std::string certPem;
  Peer() {
    SSL_CTX_use_certificate(tls.get(), cert.cert.get());
    SSL_CTX_use_PrivateKey(tls.get(), cert.key.get());
    certPem = CertPem(cert.cert.get());
  }
};

const H2Client::Headers kSchema = H2Client::grpcHeaders("/tfplugin5.Provider/GetSchema");
const H2Client::Headers kCheck = H2Client::grpcHeaders("/grpc.health.v1.Health/Check");

// Pumps every client a little in turn until `done` holds or `limit` passes.
bool pumpAll(std::vector<std::unique_ptr<H2Client>>& cs, const std::function<bool()>& done,
             std::chrono::seconds limit) {
  // The deadline is checked between rounds, not within one. With 64 clients at up to 2 ms each, a
  // round can take about 128 ms, and the wait can overrun `limit` by that much.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    for (auto& c : cs) c->pump([] { return false; }, 2ms);
  }
  return true;
}

// Keeps three outcomes apart: a stream still open, one closed without a gRPC status, and one
// closed with a status, such as "grpc-status 8".
std::string statusOf(H2Answer& a) {
  if (!a.closed) return "no answer";
  if (a.grpcStatus() < 0) return "reset";
  return "grpc-status " + std::to_string(a.grpcStatus());
}

using Run = std::function<std::string(Peer&, Plugin&, std::vector<std::unique_ptr<H2Client>>&)>;

// BENCH_CASE=<part of a name> runs only the cases whose name holds it.
bool selected(const char* name) {
  const char* only = std::getenv("BENCH_CASE");
  // Unset or empty selects everything. The match is case-sensitive and may hit several cases:
  // "health checks" runs both of those.
  return !only || !*only || std::strstr(name, only);
}

void runCase(const std::string& binary, Peer& peer, const char* name, const Run& run) {
  if (!selected(name)) return;
  Plugin p;
  if (!p.start(binary, peer.certPem)) {
    std::printf("%-58s  FAILED to start\n", name);
    return;
  }
  // Declared after `p`, so the connections are destroyed before the plug-in is killed, and held
  // here rather than in the lambda so that they stay open through the 2 s wait.
  std::vector<std::unique_ptr<H2Client>> conns;
  // Taken after the handshake, which leaves start-up out of the case's CPU.
  const double cpu0 = p.cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::string seen = run(peer, p, conns);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = p.cpuSeconds();
  std::this_thread::sleep_for(2s);  // the peer still connected, reading nothing
  const double cpu2 = p.cpuSeconds();
  // Must precede alive(), which may reap the process and take its /proc entry away.
  const long hwm = p.statusKiB("VmHWM");
  const bool alive = p.alive();
  std::printf("%-58s  peak RSS %7.1f MiB  CPU %6.2f s in %5.1f s, %5.2f s in the 2 s after  %s  %s\n", name,
              hwm / 1024.0, cpu1 - cpu0, wall, alive ? cpu2 - cpu1 : 0.0, alive ? "alive" : "DIED",
              seen.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a plug-in that has died then fails with EPIPE instead of ending the benchmark.
  // Ignored signals stay ignored across exec, so the children start with this setting too.
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = argc > 1 ? argv[1] : BENCH_PLUGIN;
  Peer peer;
  std::printf("%s\n", binary.c_str());

  runCase(binary, peer, "one stream: prefix declares 0 bytes, 256 MiB follow",
          [](Peer& peer, Plugin& p, auto& cs) {
            cs.push_back(std::make_unique<H2Client>(p.socket, true, peer.tls.get()));
            H2Client& h = *cs.back();
            auto body =
                std::make_shared<const std::string>(H2Client::frame("") + std::string(256 * MiB, 'x'));
            const int32_t id = h.request(kSchema, body, false);
            h.pump([&] { return h.answer(id).closed; }, 60s);
            return statusOf(h.answer(id));
          });

  runCase(binary, peer, "8 streams x 200 MiB on one connection", [](Peer& peer, Plugin& p, auto& cs) {
    cs.push_back(std::make_unique<H2Client>(p.socket, true, peer.tls.get()));
    H2Client& h = *cs.back();
    auto body = std::make_shared<const std::string>(H2Client::frame(std::string(200 * MiB, 'x')));
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(h.request(kSchema, body, false));
    h.pump(
        [&] {
          // One unfinished stream settles the result: the wait goes on while the plug-in lives and
          // ends if it has died. Only when each stream is closed or fully sent does the loop fall
          // through to true.
          for (int32_t id : ids)
            if (!h.answer(id).closed && !h.sent(id)) return !p.alive();
          return true;
        },
        120s);
    size_t refused = 0;
    for (int32_t id : ids) refused += h.answer(id).grpcStatus() == 8;
    return std::to_string(refused) + " of 8 refused RESOURCE_EXHAUSTED";
  });

  runCase(binary, peer, "64 connections x 100 MiB", [](Peer& peer, Plugin& p, auto& cs) {
    auto body = std::make_shared<const std::string>(H2Client::frame(std::string(100 * MiB, 'x')));
    std::vector<int32_t> ids;
    for (int i = 0; i < 64; ++i) {
      cs.push_back(std::make_unique<H2Client>(p.socket, true, peer.tls.get()));
      // -1 keeps `ids` aligned with `cs` for a connection that failed; the loops below skip it. In
      // all, 6,400 MiB are offered, about twice the address-space limit.
      ids.push_back(cs.back()->ok() ? cs.back()->request(kSchema, body, false) : -1);
    }
    // Until every connection sent its 100 MiB or was refused.
    pumpAll(
        cs,
        [&] {
          if (!p.alive()) return true;
          for (size_t i = 0; i < cs.size(); ++i)
            if (ids[i] > 0 && !cs[i]->answer(ids[i]).closed && !cs[i]->sent(ids[i])) return false;
          return true;
        },
        120s);
    size_t refused = 0;
    for (size_t i = 0; i < cs.size(); ++i) refused += ids[i] > 0 && cs[i]->answer(ids[i]).grpcStatus() == 8;
    return std::to_string(refused) + " of 64 refused RESOURCE_EXHAUSTED";
  });

  runCase(binary, peer, "63 connections x 1,000 GetSchema, never read", [](Peer& peer, Plugin& p, auto& cs) {
    for (int i = 0; i < 63; ++i) {
      cs.push_back(std::make_unique<H2Client>(
          p.socket, true, peer.tls.get(),
          std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
      for (int k = 0; k < 1000; ++k) cs.back()->request(kSchema, H2Client::frame(""), true, false);
      cs.back()->flush();
    }
    // Read, so that the frames that need no window come (refusals, the
    // answers' headers), and grant none.
    pumpAll(
        cs, [] { return false; }, 5s);
    // Streams opened by a client have odd ids, so the 1,000 requests of a connection are 1, 3, ...
    // 1999.
    size_t refused = 0;
    for (auto& c : cs)
      for (int32_t id = 1; id < 2000; id += 2) refused += c->answer(id).grpcStatus() == 8;
    return std::to_string(refused) + " of 63,000 refused RESOURCE_EXHAUSTED";
  });

  runCase(binary, peer, "TLS 1.3 KeyUpdates from a peer that never reads (10 s)",
          [](Peer& peer, Plugin& p, auto& cs) {
            cs.push_back(std::make_unique<H2Client>(p.socket, true, peer.tls.get()));
            H2Client& h = *cs.back();
            for (int k = 0; k < 300; ++k) h.request(kSchema, H2Client::frame(""), true, false);
            h.flush();  // answers that fill the socket's buffers
            std::this_thread::sleep_for(200ms);
            // A write that cannot go on within a second ends the peer's sending: a
            // plug-in that reads no more is not waited for.
            const int updates = h.sendKeyUpdates(2s);
            // With up to 2 s of sending before it, this makes up the 10 s in the case's name.
            std::this_thread::sleep_for(8s);
            return std::to_string(updates) + " KeyUpdates sent";
          });

  runCase(binary, peer, "FIN without close_notify after a call", [](Peer& peer, Plugin& p, auto& cs) {
    cs.push_back(std::make_unique<H2Client>(p.socket, true, peer.tls.get()));
    H2Client& h = *cs.back();
    const int32_t id = h.request(kSchema, H2Client::frame(""));
    h.shutdownWrite();
    h.waitClosed(id, 5s);
    return "the call: " + statusOf(h.answer(id));
  });

  for (bool silent : {false, true}) {
    runCase(binary, peer,
            silent ? "30 health checks while 64 silent connections are held"
                   : "30 health checks while 64 idle connections are held",
            [silent](Peer& peer, Plugin& p, auto& cs) {
              for (int i = 0; i < 64; ++i) {
                cs.push_back(std::make_unique<H2Client>(p.socket, true, peer.tls.get()));
                // A silent connection never makes a call; an idle one has one health check behind
                // it and then stays open unused.
                if (silent) continue;
                H2Client& h = *cs.back();
                const int32_t id = h.request(kCheck, H2Client::frame(""));
                h.waitClosed(id, 2s);
              }
              int ok = 0;
              for (int i = 0; i < 30; ++i) {
                // A new connection for each check, closed at the end of the pass, so the plug-in
                // holds at most 65 of this case at once. One that cannot be set up counts as a
                // failed check.
                H2Client h(p.socket, true, peer.tls.get());
                if (!h.ok()) continue;
                const int32_t id = h.request(kCheck, H2Client::frame(""));
                ok += h.waitClosed(id, 2s) && h.answer(id).grpcStatus() == 0;
              }
              return std::to_string(ok) + " of 30 health checks answered SERVING";
            });
  }
  if (selected("Shutdown with 3,000 calls sent")) {
    const std::string provider = argc > 2 ? argv[2] : BENCH_TEST_PROVIDER;
    Plugin p;
    if (!p.start(provider, peer.certPem)) {
      std::printf("shutdown: FAILED to start %s\n", provider.c_str());
      return 0;
    }
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/bench-endpoint-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    H2Client h(p.socket, true, peer.tls.get());
    const auto configure = H2Client::grpcHeaders("/tfplugin5.Provider/Configure");
    size_t answered = 0;
    std::vector<int32_t> ids;
    for (int i = 0; i < 3000; ++i) {
      tfplugin5::Configure::Request req;
      req.mutable_config()->set_msgpack(TestProviderConfig("hold:" + dir + "/" + std::to_string(i)));
      ids.push_back(h.request(configure, H2Client::frame(req.SerializeAsString()), true, false));
    }
    h.flush();
    // The predicate never holds, so this pumps for the full second, giving the calls time to
    // arrive. Those closed by then are counted as refused, as a held call gets no answer yet.
    h.pump([] { return false; }, 1s);
    for (int32_t id : ids) answered += h.answer(id).closed;
    // A connection of its own, opened before the clock starts, keeps Shutdown from queueing behind
    // the 3,000 calls on `h` and its set-up out of the time.
    H2Client ctl(p.socket, true, peer.tls.get());
    const auto t0 = std::chrono::steady_clock::now();
    ctl.request(H2Client::grpcHeaders("/plugin.GRPCController/Shutdown"), H2Client::frame(""));
    const bool exited = p.waitExit(10s);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "Shutdown with 3,000 calls sent (%zu refused at once, the rest running or queued): %s in %.0f ms\n",
        answered, exited ? "exited" : "STILL RUNNING", ms);
    std::string rm = "rm -rf " + dir;
    if (std::system(rm.c_str()) != 0) std::printf("cannot remove %s\n", dir.c_str());
  }
  return 0;
}
