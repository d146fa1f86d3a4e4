// The launcher side of the plug-in: the handshake Terraform's plug-in
// launcher expects, and the small services it talks to besides the provider.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "common/logger.h"
#include "tfplugin/async_server.h"
#include "tfplugin/provider.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/tls.h"

namespace tfplugin {

namespace {

constexpr const char* kCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
constexpr const char* kCookieValue = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";
constexpr int kProtocolVersion = 5;
constexpr int kCoreProtocolVersion = 1;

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

// Accepts a connection only from the peer that presented exactly the
// launcher's certificate: TLS alone would let through any certificate the
// launcher's key signed. It runs once per connection, at the TLS handshake,
// so calls on an accepted connection cost nothing more.
class LauncherOnly final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit LauncherOnly(std::string der) : der_(std::move(der)) {}
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* status) override {
    const grpc::string_ref pem = request->peer_cert();
    *status = !der_.empty() && PemToDer(std::string(pem.data(), pem.size())) == der_
                  ? grpc::Status::OK
                  : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "client certificate is not the launcher's");
    return true;  // decided at once
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::string der_;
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

std::string makeSocketDir() {
  const char* base = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string tmpl = std::string(base) + "/plugin-XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  chmod(tmpl.c_str(), 0700);  // mkdtemp already does; make the intent explicit
  return tmpl;
}

// After a clean stop nothing is left to do but exit. The static destructors
// of gRPC, abseil and OpenSSL would only cost CPU in every plug-in process
// Terraform starts, and they run while gRPC's own threads are still alive:
// with fewer of those threads, the exit crashed in a destructor now and
// then. Sanitizer builds exit normally, as their leak and race reports
// come from there.
int endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return status;
#endif
#endif
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int Serve(const ProviderFunc& providerFunc) {
  const char* cookie = std::getenv(kCookieKey);
  if (!cookie || std::strcmp(cookie, kCookieValue) != 0) {
    std::fprintf(stderr,
                 "This binary is a plug-in and is not meant to be executed directly.\n"
                 "Run Terraform, which starts it when a configuration uses the provider.\n");
    return 1;
  }
  const char* versions = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  if (!offersProtocol(versions)) {
    std::fprintf(stderr,
                 "This plug-in speaks plug-in protocol version %d, but the host offers only version(s) %s.\n"
                 "Use Terraform 0.12 or later.\n",
                 kProtocolVersion, versions);
    return 1;
  }

  // gRPC keeps a few dozen mostly idle threads; a malloc arena for each
  // would cost resident memory for nothing. Too few, though, and the
  // workers serving Terraform's ten parallel calls queue on the arena locks:
  // with 2, a create cost about 15% more plug-in CPU than with 8, while 16
  // gained nothing and cost more memory.
  mallopt(M_ARENA_MAX, 8);

  // Terraform interrupts its plug-ins with the whole process group on Ctrl-C
  // and then asks them to stop over the protocol; the signal itself is noise.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // inherited by every thread started below

  ShutdownLatch latch;
  std::thread([&latch, term] {
    int sig = 0;
    if (sigwait(&term, &sig) == 0) latch.trigger();
  }).detach();

  // The provider's tables and the schema answers built from them are not
  // needed before the handshake line; they are built meanwhile and the
  // first call waits for them.
  std::future<std::unique_ptr<ProviderServer>> pendingProvider =
      std::async(std::launch::async, [&providerFunc] { return std::make_unique<ProviderServer>(providerFunc()); });

  std::string dir = makeSocketDir();
  if (dir.empty()) {
    std::fprintf(stderr, "tfplugin: cannot create a socket directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string socketPath = dir + "/plugin.sock";
  auto cleanup = [&] {
    unlink(socketPath.c_str());
    rmdir(dir.c_str());
  };

  const char* clientCert = std::getenv("PLUGIN_CLIENT_CERT");
  const bool mtls = clientCert && *clientCert;
  std::future<TlsMaterial> pendingTls = TakeEarlyTls();
  if (mtls && !pendingTls.valid()) pendingTls = std::async(std::launch::async, MakeTlsMaterial, std::string(clientCert));
  // Debian builds abseil with its mutex deadlock detector on; gRPC's locks
  // are not ours to debug, and the detector's graph costs at start and on
  // every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc_init();  // overlaps the key generation

  std::shared_ptr<grpc::ServerCredentials> creds;
  std::string certField;
  if (mtls) {
    TlsMaterial tls = pendingTls.get();
    const std::string& clientDer = tls.clientDer;
    const ServerCert& cert = tls.server;
    if (clientDer.empty() || cert.certPem.empty()) {
      std::fprintf(stderr, "tfplugin: %s\n",
                   clientDer.empty() ? "PLUGIN_CLIENT_CERT holds no PEM certificate" : "cannot generate the server certificate");
      cleanup();
      return 1;
    }
    // The launcher's certificate is the only trust anchor, so the chain is
    // checked as before; the verifier then insists on that very certificate.
    auto certs = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        clientCert, std::vector<grpc::experimental::IdentityKeyCertPair>{{cert.keyPem, cert.certPem}});
    grpc::experimental::TlsServerCredentialsOptions opts(certs);
    opts.watch_root_certs();
    opts.watch_identity_key_cert_pairs();
    opts.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<LauncherOnly>(clientDer));
    creds = grpc::experimental::TlsServerCredentials(opts);
    certField = "|" + Base64NoPad(cert.certDer);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  {
    AsyncServer async([&pendingProvider] { return pendingProvider.get(); }, [&latch] { latch.trigger(); });

    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socketPath, creds);
    async.addTo(builder);
    builder.SetMaxReceiveMessageSize(256 * 1024 * 1024);
    builder.SetMaxSendMessageSize(256 * 1024 * 1024);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
      std::fprintf(stderr, "tfplugin: cannot listen on %s\n", socketPath.c_str());
      cleanup();
      return 1;
    }
    async.start();
    chmod(socketPath.c_str(), 0600);

    std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kProtocolVersion) + "|unix|" +
                       socketPath + "|grpc" + certField + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    latch.wait();
    async.shutdown(*server, std::chrono::seconds(2));
    cleanup();
    zlog::Line("tfplugin: stopped");
  }  // the server, the calls and the provider are gone here
  return endProcess(0);
}

}  // namespace tfplugin
