// The launcher handshake of a real plug-in process, for what the test
// client's launch tests do not reach: a client certificate that the
// launcher's key signed, which TLS verification alone accepts (the
// launcher's certificate is a CA that the server trusts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>

#include <filesystem>
#include <thread>

#include "cert_pem.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "health.grpc.pb.h"
#include "test_provider.h"
#include "tfplugin5.grpc.pb.h"

extern char** environ;

namespace {

std::string keyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A client certificate of the kind the launcher makes: self-signed when
// `signer` is the subject's own key and `cn` is "localhost".
std::string makeCert(EVP_PKEY* key, EVP_PKEY* signer, const char* cn, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer);
  X509_NAME_free(issuer);
  X509_set_pubkey(c, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "clientAuth,serverAuth"},
                            std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, signer, EVP_sha256());
  std::string out = CertPem(c);
  X509_free(c);
  return out;
}

std::string derToPem(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return "";
  std::string out = CertPem(c);
  X509_free(c);
  return out;
}

std::string unbase64(std::string b64) {
  while (b64.size() % 4) b64 += '=';
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < 2 && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct Plugin {
  pid_t pid = -1;
  int out = -1;
  ~Plugin() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  std::string start(const std::string& clientCert) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> env = {
        "TF_PLUGIN_MAGIC_COOKIE=d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2",
        "PLUGIN_PROTOCOL_VERSIONS=5", "PLUGIN_CLIENT_CERT=" + clientCert, "TMPDIR=/tmp"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = TFPLUGIN_TEST_PROVIDER;
    char* argv[] = {bin.data(), nullptr};
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out = fds[0];
    if (rc != 0) return "";
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// A channel over the plug-in's socket at `address` that trusts `serverPem`
// and presents `certPem` with its key, as the launcher's client does.
std::shared_ptr<grpc::Channel> tlsChannel(const std::string& address, const std::string& serverPem,
                                          const std::string& certPem, const std::string& keyText) {
  grpc::SslCredentialsOptions o{serverPem, keyText, certPem};
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("unix:" + address, grpc::SslCredentials(o), args);
}

// The launcher's identity for one run: a self-signed client certificate and
// its key, which the plug-in is handed at start and trusts alone.
struct Launcher {
  std::string cert, key;
};

Launcher makeLauncher() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  Launcher l{makeCert(key, key, "localhost", 1), keyPem(key)};
  EVP_PKEY_free(key);
  return l;
}

// The launcher's channel to a plug-in that has printed its handshake line
// (split at '|': the socket is field 4, the server certificate field 6).
std::shared_ptr<grpc::Channel> launcherChannel(const std::vector<std::string>& fields, const Launcher& l) {
  return tlsChannel(fields[3], derToPem(unbase64(fields[5])), l.cert, l.key);
}

grpc::Status check(const std::string& address, const std::string& serverPem, const std::string& certPem,
                   const std::string& keyText) {
  auto ch = tlsChannel(address, serverPem, certPem, keyText);
  auto stub = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status s = stub->Check(&ctx, req, &resp);
  if (s.ok() && resp.status() != grpc::health::v1::HealthCheckResponse::SERVING)
    return grpc::Status(grpc::StatusCode::UNKNOWN, "not serving");
  return s;
}

TEST(Serve, AcceptsOnlyTheLaunchersExactCertificate) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EVP_PKEY* otherKey = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  ASSERT_NE(otherKey, nullptr);
  const std::string launcher = makeCert(key, key, "localhost", 1);
  // Signed by the launcher's key, which the TLS layer trusts as an issuer.
  const std::string signedByLauncher = makeCert(otherKey, key, "intruder", 2);
  const std::string keyText = keyPem(key);
  const std::string otherKeyText = keyPem(otherKey);
  EVP_PKEY_free(key);
  EVP_PKEY_free(otherKey);

  Plugin p;
  auto fields = split(p.start(launcher), '|');
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], "5");
  EXPECT_EQ(fields[2], "unix");
  EXPECT_EQ(fields[4], "grpc");
  EXPECT_EQ(fields[5].find('='), std::string::npos);
  const std::string serverPem = derToPem(unbase64(fields[5]));
  ASSERT_FALSE(serverPem.empty());

  // Refused at the TLS handshake: the connection never carries a call.
  EXPECT_EQ(check(fields[3], serverPem, signedByLauncher, otherKeyText).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  grpc::Status ok = check(fields[3], serverPem, launcher, keyText);
  EXPECT_TRUE(ok.ok()) << ok.error_message();

  // Shutdown through the controller ends the process cleanly.
  {
    auto ctl = plugin::GRPCController::NewStub(tlsChannel(fields[3], serverPem, launcher, keyText));
    grpc::ClientContext ctx;
    plugin::Empty e;
    ASSERT_TRUE(ctl->Shutdown(&ctx, e, &e).ok());
  }  // the launcher closes its connection after Shutdown
  int status = -1;
  for (int i = 0; i < 100 && waitpid(p.pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  p.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(fields[3].c_str(), F_OK), 0);
}

// What the plug-in cannot serve is answered with a status the client can
// read (carried in the answer's headers alone); a stream the launcher holds
// open ends cleanly when the plug-in shuts down.
TEST(Serve, AnswersWithStatusesAndEndsHeldStreamsAtShutdown) {
  const Launcher launcher = makeLauncher();
  Plugin p;
  auto fields = split(p.start(launcher.cert), '|');
  ASSERT_EQ(fields.size(), 6u);
  auto channel = launcherChannel(fields, launcher);

  auto health = grpc::health::v1::Health::NewStub(channel);
  {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("no such service, 100%");
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status s = health->Check(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "unknown service");
  }
  {
    grpc::GenericStub generic(channel);
    grpc::ClientContext ctx;
    grpc::ByteBuffer req, resp;
    grpc::Slice empty("");
    req = grpc::ByteBuffer(&empty, 1);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status s;
    generic.UnaryCall(&ctx, "/tfplugin5.Provider/NoSuchMethod", grpc::StubOptions(), &req, &resp,
                      [&](grpc::Status st) {
                        std::lock_guard<std::mutex> lock(mu);
                        s = st;
                        done = true;
                        cv.notify_all();
                      });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  // The launcher reads stdio and watches health until the plug-in ends.
  auto stdioStub = plugin::GRPCStdio::NewStub(channel);
  grpc::ClientContext stdioCtx;
  stdioCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  plugin::Empty none;
  auto stdio = stdioStub->StreamStdio(&stdioCtx, none);
  grpc::ClientContext watchCtx;
  watchCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::health::v1::HealthCheckRequest watchReq;
  watchReq.set_service("plugin");
  auto watch = health->Watch(&watchCtx, watchReq);
  grpc::health::v1::HealthCheckResponse first;
  ASSERT_TRUE(watch->Read(&first));
  EXPECT_EQ(first.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  {
    auto ctl = plugin::GRPCController::NewStub(channel);
    grpc::ClientContext ctx;
    plugin::Empty e;
    ASSERT_TRUE(ctl->Shutdown(&ctx, e, &e).ok());
  }
  plugin::StdioData data;
  EXPECT_FALSE(stdio->Read(&data));
  grpc::Status stdioEnd = stdio->Finish();
  EXPECT_TRUE(stdioEnd.ok()) << stdioEnd.error_code() << " " << stdioEnd.error_message();
  EXPECT_FALSE(watch->Read(&first));
  grpc::Status watchEnd = watch->Finish();
  EXPECT_TRUE(watchEnd.ok()) << watchEnd.error_code() << " " << watchEnd.error_message();
  int status = -1;
  for (int i = 0; i < 100 && waitpid(p.pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  p.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Shutdown, by the controller or SIGTERM, stops the provider as Terraform's
// Stop does, refuses new connections while calls drain, and ends the process
// within the grace (2 s) even when a call never returns.
TEST(Serve, ShutdownIsBoundedAndStopsTheProvider) {
  struct Case {
    const char* name;
    bool signal;             // SIGTERM, else the controller's Shutdown
    const char* endpoint;    // the Configure running meanwhile
    bool stopped;            // the call ended through the provider's stop
    double atLeast, atMost;  // seconds from the shutdown to the exit
  } cases[] = {
      {"SIGTERM, a call that heeds stop", true, "hold:", true, 0, 1.5},
      {"controller, a call that heeds stop", false, "hold:", true, 0, 1.5},
      {"SIGTERM, a call that heeds nothing", true, "stuck:30000", false, 1.9, 4.0},
  };
  const Launcher launcher = makeLauncher();
  char tmpl[] = "/tmp/serve-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin p;
    auto fields = split(p.start(launcher.cert), '|');
    ASSERT_EQ(fields.size(), 6u);
    auto channel = launcherChannel(fields, launcher);
    const std::string prefix = dir + "/" + std::to_string(&c - cases);
    std::string endpoint = c.endpoint;
    if (endpoint == "hold:") endpoint += prefix;

    std::thread call([&] {
      auto stub = tfplugin5::Provider::NewStub(channel);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      tfplugin5::Configure::Request req;
      req.mutable_config()->set_msgpack(TestProviderConfig(endpoint));
      tfplugin5::Configure::Response resp;
      stub->Configure(&ctx, req, &resp);
    });
    // The call is running: by the file it writes, or by a moment's wait.
    for (int i = 0; i < 200 && c.stopped && !std::filesystem::exists(prefix + ".started"); ++i) usleep(10000);
    usleep(200000);
    const auto t0 = std::chrono::steady_clock::now();
    if (c.signal) {
      kill(p.pid, SIGTERM);
    } else {
      auto ctl = plugin::GRPCController::NewStub(channel);
      grpc::ClientContext ctx;
      plugin::Empty e;
      ASSERT_TRUE(ctl->Shutdown(&ctx, e, &e).ok());
    }
    if (!c.stopped) {
      usleep(300000);  // draining: the stuck call holds the process
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, fields[3].c_str(), sizeof addr.sun_path - 1);
      EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
          << "a new connection was accepted";
      close(fd);
    }
    int status = -1;
    while (waitpid(p.pid, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
      usleep(10000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(std::filesystem::exists(prefix + ".stopped"), c.stopped);
    call.join();
  }
  std::filesystem::remove_all(dir);
}

// Ctrl-C at a terminal signals the plug-in with the CLI: SIGINT stops the
// provider as Terraform's Stop does (which Terraform does not send while
// `terraform apply` plans), and the plug-in serves on until it is shut down.
TEST(Serve, InterruptStopsTheProviderAndServesOn) {
  const Launcher launcher = makeLauncher();
  char tmpl[] = "/tmp/serve-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string prefix = dir + "/held";
  Plugin p;
  auto fields = split(p.start(launcher.cert), '|');
  ASSERT_EQ(fields.size(), 6u);
  auto channel = launcherChannel(fields, launcher);

  tfplugin5::Configure::Response resp;
  grpc::Status status;
  std::chrono::steady_clock::time_point ended;
  std::thread call([&] {
    auto stub = tfplugin5::Provider::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    tfplugin5::Configure::Request req;
    req.mutable_config()->set_msgpack(TestProviderConfig("hold:" + prefix));
    status = stub->Configure(&ctx, req, &resp);
    ended = std::chrono::steady_clock::now();
  });
  for (int i = 0; i < 500 && !std::filesystem::exists(prefix + ".started"); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(prefix + ".started"));
  const auto signalled = std::chrono::steady_clock::now();
  kill(p.pid, SIGINT);
  call.join();
  EXPECT_LT(ended - signalled, std::chrono::seconds(2));
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).summary(), "configure stopped");
  EXPECT_TRUE(std::filesystem::exists(prefix + ".stopped"));

  // Still serving, and still shuts down cleanly.
  EXPECT_TRUE(check(fields[3], derToPem(unbase64(fields[5])), launcher.cert, launcher.key).ok());
  int exited = -1;
  EXPECT_EQ(waitpid(p.pid, &exited, WNOHANG), 0) << "the plug-in ended on SIGINT";
  kill(p.pid, SIGTERM);
  ASSERT_EQ(waitpid(p.pid, &exited, 0), p.pid);
  p.pid = -1;
  EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 0) << exited;
  std::filesystem::remove_all(dir);
}

// Out of descriptors, the plug-in stops accepting for a moment instead of
// spinning on the listening socket, and accepts again once it has some.
TEST(Serve, PausesAcceptingWhenOutOfDescriptors) {
  const Launcher launcher = makeLauncher();
  Plugin p;
  auto fields = split(p.start(launcher.cert), '|');
  ASSERT_EQ(fields.size(), 6u);
  const std::string serverPem = derToPem(unbase64(fields[5]));
  ASSERT_TRUE(check(fields[3], serverPem, launcher.cert, launcher.key).ok());

  size_t open = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd"))
    (void)e, ++open;
  rlimit old{};
  ASSERT_EQ(prlimit(p.pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{open + 1, old.rlim_max};
  ASSERT_EQ(prlimit(p.pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  auto cpuTicks = [&] {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
  };
  // Silent connections: the first takes the last descriptor, the others
  // wait in the backlog while accept fails.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, fields[3].c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  usleep(100000);
  const long before = cpuTicks();
  usleep(1000000);
  const long spent = cpuTicks() - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "ticks of CPU in 1 s out of descriptors";
  for (int fd : silent) close(fd);
  ASSERT_EQ(prlimit(p.pid, RLIMIT_NOFILE, &old, nullptr), 0);
  grpc::Status again = check(fields[3], serverPem, launcher.cert, launcher.key);
  EXPECT_TRUE(again.ok()) << again.error_message();
}

}  // namespace
