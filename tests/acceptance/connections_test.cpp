// Production connections through the real CLI, as a CI runner meets them:
// an empty working directory every time, a server on another port behind a
// real HTTP proxy (tinyproxy), a named domain, and the trust pinned in the
// configuration (an expected fingerprint, or a CA made with openssl).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"
#include "proxy_process.h"
#include "test_pki.h"

namespace {

using acc::CliRun;
using acc::json;

const char* const kNetwork =
    "resource \"zelvor_management_network\" \"lan\" {\n  name = \"lan\"\n  subnet4 = \"10.1.0.0\"\n"
    "  mask_length4 = 16\n}\n";

class ConnectionsTest : public acc::AcceptanceTest {
 protected:
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o = AcceptanceTest::simOptions();
    o.port = 0;  // any port but 443
    o.extraArgs = {"--domain", "Operations", "--domain", "Finance"};
    return o;
  }
  std::string port() const { return std::to_string(const_cast<ConnectionsTest*>(this)->sim().port()); }
  std::string chainFingerprint() {
    return simtest::ChainFingerprint({sim().certDir() + "/leaf.pem", sim().certDir() + "/ca.pem"});
  }
  // A fresh working directory's state, as a CI runner starts: no state, no
  // "sid.json", no "fingerprints.json".
  void emptyWorkingDirectory() {
    for (const char* f : {"terraform.tfstate", "terraform.tfstate.backup", "sid.json", "fingerprints.json"})
      ws().remove(f);
  }
};

TEST_F(ConnectionsTest, AnotherPortThroughAProxyInADomainWithThePinInTheConfiguration) {
  if (std::string why = simtest::ProxyProcess::Missing(); !why.empty()) GTEST_SKIP() << why;
  simtest::ProxyProcess proxy({.address = "127.0.43.1", .user = "ci", .password = "ci-pr0xy-pw"});
  writeProvider("", "port = " + port() + "\n  domain = \"Finance\"\n  session_name = \"terraform ci\"\n" +
                        "  fingerprint = \"" + chainFingerprint() + "\"");
  ws().write("main.tf", kNetwork);
  ASSERT_TRUE(init());
  acc::RunOptions viaProxy;
  viaProxy.env = {{"ZELVOR_PROXY", proxy.urlWithCredentials()}};
  CliRun applied = tf({"apply", "-auto-approve"}, viaProxy);
  ASSERT_EQ(applied.status, 0) << applied;
  EXPECT_EQ(applied.output.find("ci-pr0xy-pw"), std::string::npos);
  EXPECT_EQ(applied.trace.find("ci-pr0xy-pw"), std::string::npos);
  // Trust came from the configuration: nothing was pinned on first use.
  EXPECT_TRUE(ws().read("fingerprints.json").empty());
  const json saved = json::parse(ws().read("sid.json"));
  EXPECT_EQ(saved["port"], sim().port()) << saved.dump();
  EXPECT_EQ(saved["domain"], "Finance") << saved.dump();
  // Every exchange went through the proxy's tunnel to the server's port,
  // and the network is in Finance's session, named for the administrators.
  const auto tunnels = proxy.connects();
  ASSERT_FALSE(tunnels.empty());
  for (const auto& t : tunnels) EXPECT_EQ(t, sim().host() + ":" + port());
  const json state = sim().admin("state");
  ASSERT_EQ(state["domains"]["Finance"]["sessions"].size(), 1u) << state.dump();
  EXPECT_EQ(state["domains"]["Finance"]["sessions"][0]["changes"].size(), 1u);
  EXPECT_EQ(state["domains"]["Operations"]["sessions"].size(), 0u);
  const auto logins = sim().requests("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["body"]["session-name"], "terraform ci");

  // The next run continues that session; no login.
  CliRun plan = tf({"plan", "-detailed-exitcode"}, viaProxy);
  EXPECT_EQ(plan.status, 0) << plan;
  EXPECT_EQ(sim().requests("login").size(), 1u);

  // Without the proxy's password the run stops at the proxy, saying so.
  acc::RunOptions noPassword;
  noPassword.env = {{"ZELVOR_PROXY", proxy.url()}};
  CliRun refused = tf({"plan"}, noPassword);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("requires authentication"), std::string::npos) << refused;
}

TEST_F(ConnectionsTest, EmptyDirectoryWithThePinnedFingerprintRefusesARotatedCertificate) {
  writeProvider("", "port = " + port() + "\n  fingerprint = \"" + chainFingerprint() + "\"");
  ws().write("main.tf", kNetwork);
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  const std::string pinned = chainFingerprint();
  sim().admin("rotate-cert");
  emptyWorkingDirectory();
  CliRun refused = tf({"plan"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("fingerprint Doesn't match"), std::string::npos) << refused;
  // Both values, each on a line of its own as Terraform wraps them.
  const size_t expected = refused.output.find("Expected:");
  const size_t presented = refused.output.find("Presented:");
  ASSERT_NE(expected, std::string::npos) << refused;
  ASSERT_NE(presented, std::string::npos) << refused;
  EXPECT_LT(refused.output.find(pinned, expected), presented) << refused;
  EXPECT_NE(refused.output.find(chainFingerprint(), presented), std::string::npos) << refused;
  EXPECT_TRUE(ws().read("fingerprints.json").empty());  // never the file
}

TEST_F(ConnectionsTest, CaCertificatePassesWithTheServersCaAndFailsOtherwise) {
  if (std::string why = simtest::TestPki::Missing(); !why.empty()) GTEST_SKIP() << why;
  simtest::TestPki corp("Corp CA"), other("Other CA");
  // The servers' addresses are known only once they run: one certificate
  // names every loopback address the harness may give them; another names
  // only a host name nobody connects to.
  std::string everyAddress;
  for (int n = 2; n <= 254; ++n)
    everyAddress += (n > 2 ? "," : "") + std::string("IP:127.0.0.") + std::to_string(n);
  const auto good = corp.issue("mgmt", everyAddress);
  const auto misnamed = corp.issue("misnamed", "DNS:mgmt.other.example");
  auto start = [&](const simtest::TestPki::Issued& cert) {
    simtest::SimOptions o = sim().options();
    o.extraArgs = {"--tls-cert", cert.chainFile, "--tls-key", cert.keyFile};
    return e2e::StartSimOnFreeLoopback(o);
  };
  auto signedSim = start(good);
  auto misnamedSim = start(misnamed);
  ws().write("main.tf", kNetwork);
  struct Case {
    const char* what;
    simtest::SimProcess* server;
    std::string ca;
    bool passes;
    std::string mentions;
  } cases[] = {
      {"the server's CA", signedSim.get(), corp.caFile(), true, ""},
      {"another CA", signedSim.get(), other.caFile(), false, "its certificate is not trusted"},
      {"a certificate for another name", misnamedSim.get(), corp.caFile(), false,
       "the certificate does not name " + misnamedSim->host()},
  };
  bool initialised = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emptyWorkingDirectory();
    writeProvider("", "server = \"" + c.server->host() + "\"\n  port = " + std::to_string(c.server->port()) +
                          "\n  ca_certificate = \"" + c.ca + "\"");
    if (!initialised) {
      ASSERT_TRUE(init());
      initialised = true;
    }
    CliRun r = tf({"apply", "-auto-approve"});
    EXPECT_EQ(r.status == 0, c.passes) << r;
    if (!c.passes) {
      EXPECT_NE(r.output.find(c.mentions), std::string::npos) << r;
      EXPECT_NE(r.output.find("ca_certificate"), std::string::npos) << r;
    }
    EXPECT_TRUE(ws().read("fingerprints.json").empty());
  }
}

}  // namespace
