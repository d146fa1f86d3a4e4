// The launcher side of the plug-in: the handshake Terraform's plug-in
// launcher expects, and the small services it talks to besides the provider.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "common/win32.h"
#else
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/environment.h"
#include "common/interrupts.h"
#include "common/logger.h"
#include "tfplugin/provider.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/rpc_server.h"
#include "tfplugin/tls.h"

namespace tfplugin {

namespace {

constexpr const char* kCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
constexpr const char* kCookieValue = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";
constexpr int kProtocolVersion = 5;
constexpr int kCoreProtocolVersion = 1;

// How long the calls still running at shutdown get to finish (the provider
// was stopped as by Terraform's Stop) before they are cancelled.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

// Set once by the controller's Shutdown or a termination signal.
class ShutdownLatch {
 public:
  void trigger() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Where SIGINT goes: the server once it listens; an interrupt before that
// is kept for it. Lives to the process's end, as the signal thread does.
class InterruptRelay {
 public:
  void interrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    if (server_)
      server_->interrupt();
    else
      pending_ = true;
  }
  void attach(RpcServer* server) {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = server;
    if (server_ && pending_) server_->interrupt();
    pending_ = false;
  }

 private:
  std::mutex mu_;
  RpcServer* server_ = nullptr;
  bool pending_ = false;
};

bool offersProtocol(const char* list) {
  if (!list || !*list) return true;  // an old launcher that does not say: it speaks 5
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos && item.substr(b, e - b + 1) == std::to_string(kProtocolVersion)) return true;
  }
  return false;
}

#ifndef _WIN32
std::string makeSocketDir() {
  std::string base = zplatform::GetEnv("PLUGIN_UNIX_SOCKET_DIR").value_or("");
  if (base.empty()) base = zplatform::GetEnv("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/plugin-XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  chmod(tmpl.c_str(), 0700);  // mkdtemp already does; make the intent explicit
  return tmpl;
}
#endif

// Ends the process at once: no static destructors, no atexit handlers, and
// no waiting for threads (a worker may be stuck in a call).
[[noreturn]] void quickExit(int status) {
  std::fflush(nullptr);
#ifdef _WIN32
  // ExitProcess would still run the C runtime's and the DLLs' detach
  // routines, which may wait on a lock a terminated worker held.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  _exit(status);
}

// After a clean stop nothing is left to do but exit. The static destructors
// of the libraries (OpenSSL's clean-up above all) would only cost CPU in
// every plug-in process Terraform starts: 1.6 M instructions, 5% of a
// process that answers GetSchema. Sanitizer builds exit normally, as their
// leak and race reports come from there.
int endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return status;
#endif
#endif
  quickExit(status);
}

}  // namespace

int Serve(const ProviderFunc& providerFunc) {
  const std::optional<std::string> cookie = zplatform::GetEnv(kCookieKey);
  if (!cookie || *cookie != kCookieValue) {
    std::fprintf(stderr,
                 "This binary is a plug-in and is not meant to be executed directly.\n"
                 "Run Terraform, which starts it when a configuration uses the provider.\n");
    return 1;
  }
  const std::optional<std::string> versionsSet = zplatform::GetEnv("PLUGIN_PROTOCOL_VERSIONS");
  const char* versions = versionsSet ? versionsSet->c_str() : nullptr;
  if (!offersProtocol(versions)) {
    std::fprintf(stderr,
                 "This plug-in speaks plug-in protocol version %d, but the host offers only version(s) %s.\n"
                 "Use Terraform 0.12 or later.\n",
                 kProtocolVersion, versions);
    return 1;
  }

  // A malloc arena for each worker would cost resident memory for little.
  // Too few, though, and the workers serving Terraform's ten parallel calls
  // queue on the arena locks: with 2, a create cost about 15% more plug-in
  // CPU than with 8, while 16 gained nothing and cost more memory. (glibc's
  // arenas: the Windows heap has none to bound.)
#ifndef _WIN32
  mallopt(M_ARENA_MAX, 8);
  // A node of an object's attribute map takes a 144-byte chunk, just above
  // what malloc keeps in its fast bins by default (128): every value built,
  // copied and dropped then went through the slow path of malloc and free,
  // which coalesces neighbours each time. The largest fast-bin size takes
  // them in (the peak RSS of an apply of 1,000 networks is unchanged).
  mallopt(M_MXFAST, 160);
#endif

  // Ctrl-C at a terminal signals the CLI's whole process group, its plug-ins
  // included (a Windows console sends CTRL_C_EVENT to every process attached
  // to it). Terraform also asks them to stop over the protocol, but not in
  // every phase: while `terraform apply` plans it sends no Stop, and halts
  // only once the plan is done, so a plug-in that ignored the interrupt
  // would hold the run for as long as a server kept it waiting. An interrupt
  // therefore stops the provider as the Stop call does; the plug-in serves
  // on (the provider fails what it is then asked) until Terraform shuts it
  // down. A terminate (SIGTERM) shuts down. Watched before any thread of
  // Serve starts (common/interrupts.h).
#ifdef _WIN32
  // Winsock has no SIGPIPE: a send to a closed peer fails. The handshake
  // line ends in "\n" as on Linux, not in the "\r\n" of a text stream.
  _setmode(_fileno(stdout), _O_BINARY);
#else
  signal(SIGPIPE, SIG_IGN);
#endif

  static ShutdownLatch* const latch = new ShutdownLatch;  // the watching thread outlives Serve
  static InterruptRelay* const relay = new InterruptRelay;
  zcommon::WatchInterrupts([](const zcommon::InterruptEvent& e) {
    if (e.kind == zcommon::InterruptKind::Interrupt) {
      zlog::Line(std::string("tfplugin: interrupted (") + e.name + "), stopping the provider");
      relay->interrupt();
      return;
    }
    latch->trigger();
  });

  // The provider's tables and the schema answers built from them are not
  // needed before the handshake line; they are built meanwhile and the
  // first call waits for them.
  std::future<std::unique_ptr<ProviderServer>> pendingProvider = std::async(
      std::launch::async, [&providerFunc] { return std::make_unique<ProviderServer>(providerFunc()); });

  RpcServerOptions options;
#ifdef _WIN32
  // go-plugin's launcher on Windows connects over TCP on loopback, to a
  // port within the range it gives.
  {
    std::string error;
    const std::optional<std::string> min = zplatform::GetEnv("PLUGIN_MIN_PORT");
    const std::optional<std::string> max = zplatform::GetEnv("PLUGIN_MAX_PORT");
    if (!PluginPortRange(min ? min->c_str() : nullptr, max ? max->c_str() : nullptr, &options.minPort,
                         &options.maxPort, &error)) {
      std::fprintf(stderr, "tfplugin: %s\n", error.c_str());
      return 1;
    }
  }
  const char* network = "tcp";
  auto cleanup = [] {};
#else
  std::string dir = makeSocketDir();
  if (dir.empty()) {
    std::fprintf(stderr, "tfplugin: cannot create a socket directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string socketPath = dir + "/plugin.sock";
  options.socketPath = socketPath;
  const char* network = "unix";
  auto cleanup = [&] {
    unlink(socketPath.c_str());
    rmdir(dir.c_str());
  };
#endif

  const std::string clientCert = zplatform::GetEnv("PLUGIN_CLIENT_CERT").value_or("");
  const bool mtls = !clientCert.empty();
  std::future<TlsMaterial> pendingTls = TakeEarlyTls();
  if (mtls && !pendingTls.valid()) pendingTls = std::async(std::launch::async, MakeTlsMaterial, clientCert);
  std::string certField;
  if (mtls) {
    TlsMaterial tls = pendingTls.get();
    if (tls.clientDer.empty() || !tls.server.cert || !tls.server.key) {
      std::fprintf(stderr, "tfplugin: %s\n",
                   tls.clientDer.empty() ? "PLUGIN_CLIENT_CERT holds no PEM certificate"
                                         : "cannot generate the server certificate");
      cleanup();
      return 1;
    }
    options.cert = std::move(tls.server.cert);
    options.key = std::move(tls.server.key);
    options.clientDer = std::move(tls.clientDer);
    certField = "|" + Base64NoPad(tls.server.certDer);
  }

  {
    RpcServer server([&pendingProvider] { return pendingProvider.get(); }, [] { latch->trigger(); });
    std::string error;
    if (!server.listen(options, &error)) {
      std::fprintf(stderr, "tfplugin: %s\n", error.c_str());
      cleanup();
      return 1;
    }
    relay->attach(&server);
    server.start();

    std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kProtocolVersion) + "|" +
                       network + "|" + server.address() + "|grpc" + certField + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    latch->wait();
    const bool drained = server.shutdown(kShutdownGrace);
    relay->attach(nullptr);
    if (!drained) {
      // A call that ignores its cancellation holds a worker: the server and
      // the provider it uses cannot be destroyed under it, so the process
      // ends here, whatever the build.
      cleanup();
      zlog::Line("tfplugin: stopped with a call still running");
      quickExit(0);
    }
    cleanup();
    zlog::Line("tfplugin: stopped");
  }  // the server, the calls and the provider are gone here
  return endProcess(0);
}

}  // namespace tfplugin
