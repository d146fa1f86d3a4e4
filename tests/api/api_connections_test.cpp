// How the client reaches its server when the way is not direct or trust is
// given at start: a real HTTP proxy (tinyproxy) in between, the proxy the
// environment names, a CA made with the openssl command, and an expected
// fingerprint instead of "fingerprints.json".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include <openssl/pem.h>

#include "APIFiles/APIClient.h"
#include "APIFiles/connection_settings.h"
#include "proxy_process.h"
#include "test_pki.h"
#include "tls_fixture.h"

namespace {

using api::ApiClient;
using api::ApiError;
using api::json;
using apitest::CertChain;
using apitest::jsonReply;
using apitest::Request;
using apitest::TempCwd;
using apitest::TlsServer;
using simtest::ProxyOptions;
using simtest::ProxyProcess;
using simtest::TestPki;

const char* const kServerAddress = "127.0.41.1";

api::ApiClientArgs argsFor(const std::string& server, int port) {
  api::ApiClientArgs a = api::defaultClientArgs();
  a.Server = server;
  a.Port = port;
  a.Timeout = std::chrono::seconds(5);
  return a;
}

apitest::Handler okHandler() {
  return [](const Request&) { return jsonReply(200, {{"uid", "s"}}); };
}

std::pair<api::APIResponse, api::MaybeError> call(ApiClient& client) {
  return client.ApiCall("show-session", json::object(), "", false, false);
}

// A chain the openssl command wrote, for the fixture server to present.
CertChain chainFromFiles(const TestPki::Issued& issued) {
  CertChain chain;
  FILE* f = std::fopen(issued.chainFile.c_str(), "r");
  while (X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr)
    chain.certs.emplace_back(x, X509_free);
  if (f) std::fclose(f);
  f = std::fopen(issued.keyFile.c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  chain.key.reset(key, EVP_PKEY_free);
  return chain;
}

// Sets an environment variable for one scope (unset: empty value given).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Proxy, UrlForms) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    std::string user, password;
  } cases[] = {
      {"http://proxy.example:3128", true, "proxy.example", 3128, "", ""},
      {"proxy.example:3128", true, "proxy.example", 3128, "", ""},
      {"http://proxy.example/", true, "proxy.example", 80, "", ""},
      {"http://u%40corp:p%3Ass@10.0.0.1:8080", true, "10.0.0.1", 8080, "u@corp", "p:ss"},
      {"http://[::1]:3128", true, "::1", 3128, "", ""},
      {"https://proxy.example:3128", false, "", 0, "", ""},
      {"socks5://proxy.example:1080", false, "", 0, "", ""},
      {"http://proxy.example:0", false, "", 0, "", ""},
      {"http://proxy.example:99999", false, "", 0, "", ""},
      {"http://proxy.example:3128/path", false, "", 0, "", ""},
      {"http://u:p%zz@proxy.example", false, "", 0, "", ""},
      {"", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = api::ParseProxyUrl(c.url, &error);
    ASSERT_EQ(bool(p), c.ok) << c.url << ": " << error;
    if (!p) {
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->user, c.user) << c.url;
    EXPECT_EQ(p->password, c.password) << c.url;
    EXPECT_EQ(p->shown().find('@'), std::string::npos) << c.url;
  }
  // A malformed URL's error never quotes the credentials.
  std::string error;
  EXPECT_FALSE(api::ParseProxyUrl("http://user:s3cret@proxy.example:3128/x", &error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

TEST(Proxy, NoProxyLists) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool names;
  } cases[] = {
      {"*", "gw.example", 443, true},
      {"gw.example", "gw.example", 443, true},
      {"GW.Example", "gw.example", 443, true},
      {"example", "gw.example", 443, true},
      {".example", "gw.example", 443, true},
      {"example", "gwexample", 443, false},
      {"other.example, gw.example", "gw.example", 443, true},
      {"gw.example:8443", "gw.example", 8443, true},
      {"gw.example:8443", "gw.example", 443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"fd00::/8", "fd12::1", 443, true},
      {"::1", "::1", 443, true},
      {"", "gw.example", 443, false},
      {"localhost", "127.0.0.1", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::NoProxyNames(c.list, c.host, c.port), c.names)
        << c.list << " / " << c.host << ":" << c.port;
}

TEST(Proxy, WhichProxyWins) {
  ScopedEnv upper("HTTPS_PROXY", "http://env-proxy:3128");
  ScopedEnv lowerCase("https_proxy", "");
  {
    ScopedEnv none("NO_PROXY", "");
    ScopedEnv none2("no_proxy", "");
    auto c = api::ChooseProxy("http://set-proxy:8080", "gw.example", 443);
    EXPECT_EQ(c.url, "http://set-proxy:8080");
    EXPECT_EQ(c.source, "the proxy setting");
    c = api::ChooseProxy("", "gw.example", 443);
    EXPECT_EQ(c.url, "http://env-proxy:3128");
    EXPECT_EQ(c.source, "HTTPS_PROXY");
  }
  {
    ScopedEnv no("NO_PROXY", "other.example,gw.example");
    auto c = api::ChooseProxy("", "gw.example", 443);
    EXPECT_EQ(c.url, "");
    EXPECT_EQ(c.source, "NO_PROXY names gw.example, so HTTPS_PROXY is not used");
    // A proxy set for the provider is meant for its server.
    EXPECT_EQ(api::ChooseProxy("http://set-proxy:8080", "gw.example", 443).url, "http://set-proxy:8080");
    EXPECT_EQ(api::ChooseProxy("", "third.example", 443).url, "http://env-proxy:3128");
  }
  ScopedEnv unsetUpper("HTTPS_PROXY", "");
  EXPECT_EQ(api::ChooseProxy("", "gw.example", 443).source, "no proxy is set");
}

class RealProxy : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ProxyProcess::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Every way a proxy can stand between client and server, through tinyproxy.
TEST_F(RealProxy, TunnelsAndRefusals) {
  TempCwd cwd;
  TlsServer server(okHandler(), apitest::makeChain(1), kServerAddress);
  const int port = server.port();
  const std::string target = std::string(kServerAddress) + ":" + std::to_string(port);
  const int closedPort = simtest::FreePort(kServerAddress);

  enum class Want { Pass, Refused, NeedsAuth, AuthRejected, Unreachable };
  struct Case {
    const char* what;
    ProxyOptions proxy;
    std::string credentials;  // user:password in the URL
    int serverPort;
    Want want;
    std::string wantText;  // the error's statement, also naming the proxy
  };
  const std::string tunnelTo = "refused the tunnel to " + target;
  const Case cases[] = {
      {"CONNECT allowed", {.address = "127.0.40.1"}, "", port, Want::Pass, ""},
      {"CONNECT to a port the proxy refuses",
       {.address = "127.0.40.2", .connectPorts = {1}},
       "",
       port,
       Want::Refused,
       tunnelTo},
      {"authentication required, none given",
       {.address = "127.0.40.3", .user = "tf", .password = "pr0xy-s3cret"},
       "",
       port,
       Want::NeedsAuth,
       tunnelTo + ": it requires authentication"},
      {"authentication required, wrong password",
       {.address = "127.0.40.4", .user = "tf", .password = "pr0xy-s3cret"},
       "tf:wr0ng-s3cret",
       port,
       Want::AuthRejected,
       tunnelTo + ": it requires authentication"},
      {"authentication required and given",
       {.address = "127.0.40.5", .user = "tf", .password = "pr0xy-s3cret"},
       "tf:pr0xy-s3cret",
       port,
       Want::Pass,
       ""},
      {"the proxy cannot reach the server",
       {.address = "127.0.40.6"},
       "",
       closedPort,
       Want::Refused,
       "refused the tunnel to " + std::string(kServerAddress) + ":" + std::to_string(closedPort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyProcess proxy(c.proxy);
    const std::string shown = c.proxy.address + ":" + std::to_string(proxy.port());
    const std::string url = "http://" + (c.credentials.empty() ? "" : c.credentials + "@") + shown;
    auto args = argsFor(kServerAddress, c.serverPort);
    std::string error;
    ASSERT_TRUE(api::SetProxy(url, &args, &error)) << error;
    ApiClient client(args);
    // Every call goes through it, whatever its use-proxy argument says.
    auto [res, err] = call(client);
    EXPECT_EQ(proxy.connects(),
              std::vector<std::string>{std::string(kServerAddress) + ":" + std::to_string(c.serverPort)});
    if (c.want == Want::Pass) {
      ASSERT_FALSE(err) << err->full();
      EXPECT_EQ(res.data["uid"], "s");
      // The certificate check saw the server's own chain through the tunnel.
      EXPECT_EQ(client.GetFingerprint().size(), 40u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->setting, ApiError::Setting::Proxy);
    EXPECT_EQ(err->text, "The HTTP proxy " + shown + " " + c.wantText);
    EXPECT_FALSE(err->mayHaveArrived);
    // The proxy's password never shows.
    EXPECT_EQ(err->full().find("s3cret"), std::string::npos) << err->full();
    if (c.want == Want::NeedsAuth) {
      EXPECT_NE(err->detail.find("Give the proxy's user name and password in its URL"), std::string::npos)
          << err->detail;
    }
    if (c.want == Want::AuthRejected) {
      EXPECT_NE(err->detail.find("did not accept the user name and password"), std::string::npos)
          << err->detail;
    }
  }

  // A proxy that is down: its own text, naming it, not the server's alone.
  ProxyProcess down({.address = "127.0.40.7"});
  const std::string shown = "127.0.40.7:" + std::to_string(down.port());
  down.stop();
  auto args = argsFor(kServerAddress, port);
  std::string error;
  ASSERT_TRUE(api::SetProxy("http://" + shown, &args, &error));
  ApiClient client(args);
  auto [res, err] = call(client);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Connection to the HTTP proxy " + shown + " failed");
  EXPECT_EQ(err->setting, ApiError::Setting::Proxy);
  EXPECT_NE(err->detail.find("on the way to " + target), std::string::npos) << err->detail;
  EXPECT_EQ(server.requests().size(), 2u);  // only the two tunnels that passed reached it
}

// NO_PROXY naming the server sends it direct past the environment's proxy
// (one that would refuse it); without NO_PROXY the same call meets that proxy.
TEST_F(RealProxy, NoProxyNamingTheServerGoesDirect) {
  TempCwd cwd;
  TlsServer server(okHandler(), apitest::makeChain(1), kServerAddress);
  ProxyProcess proxy({.address = "127.0.40.8", .user = "tf", .password = "pw"});
  ScopedEnv https("HTTPS_PROXY", proxy.url());
  ScopedEnv lowerCase("https_proxy", "");
  ScopedEnv lowerNo("no_proxy", "");
  for (const std::string& noProxy : {std::string("example.com,") + kServerAddress, std::string()}) {
    SCOPED_TRACE("NO_PROXY=" + noProxy);
    ScopedEnv no("NO_PROXY", noProxy);
    auto choice = api::ChooseProxy("", kServerAddress, server.port());
    auto args = argsFor(kServerAddress, server.port());
    std::string error;
    if (!choice.url.empty()) {
      ASSERT_TRUE(api::SetProxy(choice.url, &args, &error)) << error;
    }
    ApiClient client(args);
    auto [res, err] = call(client);
    if (noProxy.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->setting, ApiError::Setting::Proxy);
      EXPECT_EQ(proxy.connects().size(), 1u);
    } else {
      ASSERT_FALSE(err) << err->full();
      EXPECT_TRUE(proxy.connects().empty());
    }
  }
}

class GivenTrust : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = TestPki::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The chain verified against a CA made with openssl, and the server's name
// or address against the certificate; an expected fingerprint compared
// instead of the file. Neither reads or writes "fingerprints.json".
TEST_F(GivenTrust, CaAndFingerprint) {
  TestPki pki("Corp CA"), other("Other CA");
  const CertChain chain = chainFromFiles(pki.issue("server", std::string("IP:") + kServerAddress));
  const CertChain named = chainFromFiles(pki.issue("named", "DNS:gw.internal"));
  TlsServer server(okHandler(), chain, kServerAddress);
  TlsServer namedServer(okHandler(), named, kServerAddress);
  const std::string fp = chain.fingerprint();
  std::string colonsUpper;
  for (size_t i = 0; i < fp.size(); i += 2)
    colonsUpper += (i ? ":" : "") + std::string(1, static_cast<char>(std::toupper(fp[i]))) +
                   static_cast<char>(std::toupper(fp[i + 1]));
  std::string wrongFp = fp;
  wrongFp[0] = wrongFp[0] == 'a' ? 'b' : 'a';

  struct Case {
    const char* what;
    int port;
    std::string ca, fingerprint;
    ApiError::Setting wantFailure;  // None: passes
    std::string wantDetail;
  };
  const Case cases[] = {
      {"the server's CA", server.port(), pki.caPem(), "", ApiError::Setting::None, ""},
      {"another CA", server.port(), other.caPem(), "", ApiError::Setting::CaCertificate,
       "does not verify against the given CA certificate"},
      {"a certificate for another name", namedServer.port(), pki.caPem(), "",
       ApiError::Setting::CaCertificate, std::string("the certificate does not name ") + kServerAddress},
      {"the expected fingerprint", server.port(), "", fp, ApiError::Setting::None, ""},
      {"the expected fingerprint, with colons and in capitals", server.port(), "", colonsUpper,
       ApiError::Setting::None, ""},
      {"another fingerprint", server.port(), "", wrongFp, ApiError::Setting::Fingerprint,
       "Expected:  " + wrongFp + "\nPresented: " + fp},
      {"both, both hold", server.port(), pki.caPem(), fp, ApiError::Setting::None, ""},
      {"both, the fingerprint fails", server.port(), pki.caPem(), wrongFp, ApiError::Setting::Fingerprint,
       "Expected:  " + wrongFp},
      {"both, the CA fails", server.port(), other.caPem(), fp, ApiError::Setting::CaCertificate, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempCwd cwd;
    // A file that would refuse any chain: given trust must not look at it.
    TempCwd::write("fingerprints.json", "not json");
    auto args = argsFor(kServerAddress, c.port);
    args.CaCertificate = c.ca;
    args.ExpectedFingerprint = c.fingerprint;
    ApiClient client(args);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto [res, err] = call(client);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no question asked
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("fingerprint"), std::string::npos);
    EXPECT_EQ(TempCwd::read("fingerprints.json"), "not json");
    if (c.wantFailure == ApiError::Setting::None) {
      EXPECT_FALSE(err) << err->full();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->setting, c.wantFailure);
    EXPECT_FALSE(err->mayHaveArrived);
    EXPECT_NE(err->detail.find(c.wantDetail), std::string::npos) << err->detail;
    if (c.wantFailure == ApiError::Setting::CaCertificate) {
      EXPECT_EQ(err->text, "Connection to " + std::string(kServerAddress) + " from port " +
                               std::to_string(c.port) + " failed: its certificate is not trusted");
    }
  }

  // The CA is also checked on connections the client does not keep.
  auto args = argsFor(kServerAddress, server.port());
  args.CaCertificate = other.caPem();
  ApiClient client(args);
  client.SetConnectionReuse(false);
  EXPECT_TRUE(call(client).second);
}

TEST_F(GivenTrust, CaSettingForms) {
  TestPki pki;
  std::string error;
  // PEM text as it stands, or the path of a file that holds it.
  EXPECT_EQ(api::LoadCaCertificate(pki.caPem(), &error).value_or(""), pki.caPem()) << error;
  EXPECT_EQ(api::LoadCaCertificate(pki.caFile(), &error).value_or(""), pki.caPem()) << error;
  EXPECT_FALSE(api::LoadCaCertificate(pki.dir() + "/missing.pem", &error));
  EXPECT_NE(error.find("cannot open \"" + pki.dir() + "/missing.pem\""), std::string::npos) << error;
  EXPECT_FALSE(api::LoadCaCertificate(pki.dir() + "/openssl.log", &error));
  EXPECT_NE(error.find("holds no PEM certificate"), std::string::npos) << error;
  EXPECT_FALSE(
      api::LoadCaCertificate("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", &error));

  EXPECT_TRUE(api::FingerprintWellFormed(std::string(40, 'a')));
  EXPECT_TRUE(api::FingerprintWellFormed("AB:" + std::string(38, 'c') + std::string(80, 'd')));
  EXPECT_FALSE(api::FingerprintWellFormed(std::string(39, 'a')));
  EXPECT_FALSE(api::FingerprintWellFormed(std::string(40, 'g')));
  EXPECT_FALSE(api::FingerprintWellFormed(""));
}

}  // namespace
