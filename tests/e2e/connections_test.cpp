// The provider's connection settings end to end: another port, a named
// domain with its own saved session, session names, a real HTTP proxy in
// between (tinyproxy), and trust given in the configuration instead of
// "fingerprints.json" (an expected fingerprint; a CA made with openssl).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "proxy_process.h"
#include "test_pki.h"

namespace {

using e2e::Attrs;
using e2e::Value;
using nlohmann::json;

class ConnectionsTest : public e2e::ProviderTest {
 protected:
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o;
    o.port = 0;  // any port but 443
    o.extraArgs = {"--domain", "Alpha", "--domain", "Beta"};
    return o;
  }
  Value port() { return Value::Number(int64_t{sim().port()}); }
  std::string target() { return sim().host() + ":" + std::to_string(sim().port()); }
  std::string chainFingerprint() {
    return simtest::ChainFingerprint({sim().certDir() + "/leaf.pem", sim().certDir() + "/ca.pem"});
  }
  tfclient::Outcome createNetwork(const std::string& name, const std::string& subnet) {
    return tf().create("zelvor_management_network", {{"name", Value::String(name)},
                                                     {"subnet4", Value::String(subnet)},
                                                     {"mask_length4", Value::Number(int64_t{24})}});
  }
  // The error diagnostic of an outcome (the first).
  tfclient::Diagnostic error(const tfclient::Outcome& o) {
    for (const auto& d : o.diagnostics)
      if (d.severity == tfclient::Diagnostic::Severity::Error) return d;
    return {};
  }
};

// A domain and a port are where a session lives: each saved apart, each
// continued by the next run, the port kept in every URL and pin.
TEST_F(ConnectionsTest, PortAndDomainKeepTheirOwnSessions) {
  const Attrs alpha = {{"port", port()},
                       {"domain", Value::String("Alpha")},
                       {"session_name", Value::String("terraform ci")},
                       {"session_description", Value::String("pipeline 42")}};
  const Attrs beta = [&] {
    Attrs b = alpha;
    b["domain"] = Value::String("Beta");
    return b;
  }();
  for (const Attrs* run : {&alpha, &beta}) {
    auto configured = newRun(*run);
    ASSERT_TRUE(configured.ok()) << configured.message();
    ASSERT_TRUE(createNetwork("net-" + run->at("domain").asString(), "10.7.0.0").ok());
    endRun();
  }
  const auto logins = sent("login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0]["body"]["domain"], "Alpha");
  EXPECT_EQ(logins[1]["body"]["domain"], "Beta");
  EXPECT_EQ(logins[0]["body"]["session-name"], "terraform ci");
  EXPECT_EQ(logins[0]["body"]["session-description"], "pipeline 42");
  for (const auto& r : sim().requests()) {
    if (r["path"].get<std::string>().rfind("/sim/", 0) == 0) continue;
    EXPECT_EQ(r["headers"]["Host"], target()) << r.dump();
  }
  // Each domain holds its own network (the names would clash in one).
  const json state = sim().admin("state");
  for (const char* d : {"Alpha", "Beta"}) {
    ASSERT_EQ(state["domains"][d]["sessions"].size(), 1u) << d;
    EXPECT_EQ(state["domains"][d]["sessions"][0]["changes"].size(), 1u) << d;
  }
  const json saved = json::parse(work().read("sid.json"));
  ASSERT_EQ(saved["sessions"].size(), 2u) << saved.dump();
  for (const auto& entry : saved["sessions"]) {
    EXPECT_EQ(entry["port"], sim().port());
    EXPECT_EQ(entry["server"], sim().host());
  }
  EXPECT_EQ(json::parse(work().read("fingerprints.json")), json({{target(), chainFingerprint()}}));

  // The next runs continue each domain's session; no login.
  sim().clearRequests();
  for (const Attrs* run : {&alpha, &beta}) {
    auto configured = newRun(*run);
    ASSERT_TRUE(configured.ok()) << configured.message();
    endRun();
  }
  EXPECT_TRUE(sent("login").empty());
  EXPECT_EQ(sent("show-session").size(), 2u);

  // A domain the server does not have fails configuration with its text.
  Attrs nowhere = alpha;
  nowhere["domain"] = Value::String("Nowhere");
  auto refused = newRun(nowhere);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.mentions("domain [Nowhere] does not exist on this server")) << refused.message();
}

// Every request through a real proxy, credentials and all; which proxy won
// is in the log, its password never; NO_PROXY keeps the environment's proxy
// off a server it names.
TEST_F(ConnectionsTest, ThroughARealProxy) {
  if (std::string why = simtest::ProxyProcess::Missing(); !why.empty()) GTEST_SKIP() << why;
  simtest::ProxyProcess proxy({.address = "127.0.44.1", .user = "tf", .password = "pr0xy-s3cret"});
  auto configured = newRun({{"port", port()}, {"proxy", Value::String(proxy.urlWithCredentials())}});
  ASSERT_TRUE(configured.ok()) << configured.message();
  ASSERT_TRUE(createNetwork("via-proxy", "10.8.0.0").ok());
  endRun();
  const auto connects = proxy.connects();
  ASSERT_FALSE(connects.empty());
  for (const auto& c : connects) EXPECT_EQ(c, target());
  EXPECT_NE(pluginLog().find("Proxy for " + sim().host() + ": " + proxy.address()), std::string::npos)
      << pluginLog();
  EXPECT_EQ(pluginLog().find("pr0xy-s3cret"), std::string::npos);

  // HTTPS_PROXY, and NO_PROXY naming the server.
  const size_t before = proxy.connects().size();
  auto direct = newRun({{"port", port()}}, {{"HTTPS_PROXY", proxy.urlWithCredentials()},
                                            {"NO_PROXY", "example.com," + sim().host()}});
  ASSERT_TRUE(direct.ok()) << direct.message();
  endRun();
  EXPECT_EQ(proxy.connects().size(), before);
  EXPECT_NE(pluginLog().find("NO_PROXY names " + sim().host() + ", so HTTPS_PROXY is not used"),
            std::string::npos);
  auto viaEnv = newRun({{"port", port()}}, {{"HTTPS_PROXY", proxy.urlWithCredentials()}});
  ASSERT_TRUE(viaEnv.ok()) << viaEnv.message();
  endRun();
  EXPECT_GT(proxy.connects().size(), before);
}

// Trust in the configuration: no "fingerprints.json" is read or written,
// a rotated certificate fails against the expected fingerprint, a CA of the
// administrator's own (openssl) passes where it signed the server's name.
TEST_F(ConnectionsTest, TrustGivenInTheConfiguration) {
  const std::string fp = chainFingerprint();
  auto pinned = newRun({{"port", port()}, {"fingerprint", Value::String(fp)}});
  ASSERT_TRUE(pinned.ok()) << pinned.message();
  endRun();
  EXPECT_FALSE(work().exists("fingerprints.json"));

  sim().admin("rotate-cert");
  auto rotated = newRun({{"port", port()}, {"fingerprint", Value::String(fp)}});
  ASSERT_FALSE(rotated.ok());
  const auto d = error(rotated);
  EXPECT_EQ(d.attribute, "fingerprint");
  EXPECT_NE(d.detail.find("Expected:  " + fp), std::string::npos) << d.detail;
  EXPECT_NE(d.detail.find("Presented: " + chainFingerprint()), std::string::npos) << d.detail;
  EXPECT_FALSE(work().exists("fingerprints.json"));

  // The simulator's own CA (ca.pem) signs the new chain, for its address.
  auto viaCa = newRun({{"port", port()}, {"ca_certificate", Value::String(sim().certDir() + "/ca.pem")}});
  EXPECT_TRUE(viaCa.ok()) << viaCa.message();
  endRun();
  EXPECT_FALSE(work().exists("fingerprints.json"));
}

// Each setting given wrong fails configuration with a message that names
// it, pointing at it, before anything is sent where nothing could be.
TEST_F(ConnectionsTest, EachMisconfigurationNamesItsSetting) {
  if (std::string why = simtest::ProxyProcess::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = simtest::TestPki::Missing(); !why.empty()) GTEST_SKIP() << why;
  simtest::ProxyProcess proxy({.address = "127.0.44.2", .user = "tf", .password = "pw"});
  simtest::ProxyProcess closedToPorts({.address = "127.0.44.4", .connectPorts = {1}});
  simtest::TestPki other("Other CA");
  const std::string down = "127.0.44.3:" + std::to_string(simtest::FreePort("127.0.44.3"));
  const int closed = simtest::FreePort(sim().host());
  struct Case {
    const char* what;
    Attrs settings;
    std::map<std::string, std::string> env;
    std::string attribute;
    std::string mentions;
  } cases[] = {
      {"a port out of range", {{"port", Value::Number(int64_t{70000})}}, {}, "port", "out of range"},
      {"a port where nothing listens",
       {{"port", Value::Number(int64_t{closed})}},
       {},
       "port",
       "Connection to " + sim().host() + " from port " + std::to_string(closed) + " failed"},
      {"a proxy URL that is none",
       {{"port", port()}, {"proxy", Value::String("https://proxy:3128")}},
       {},
       "proxy",
       "only http:// proxies"},
      {"a proxy that is down",
       {{"port", port()}, {"proxy", Value::String("http://" + down)}},
       {},
       "proxy",
       "Connection to the HTTP proxy " + down + " failed"},
      {"a proxy that refuses CONNECT to the port",
       {{"port", port()}, {"proxy", Value::String(closedToPorts.url())}},
       {},
       "proxy",
       "The HTTP proxy " + closedToPorts.url().substr(7) + " refused the tunnel to " + target()},
      {"a proxy that wants a password",
       {{"port", port()}, {"proxy", Value::String(proxy.url())}},
       {},
       "proxy",
       "requires authentication"},
      {"an HTTPS_PROXY that wants a password",
       {{"port", port()}},
       {{"HTTPS_PROXY", proxy.url()}},
       "proxy",
       "else HTTPS_PROXY"},
      {"a fingerprint that is none",
       {{"port", port()}, {"fingerprint", Value::String("abc")}},
       {},
       "fingerprint",
       "is not a certificate chain fingerprint"},
      {"a CA file that is not there",
       {{"port", port()}, {"ca_certificate", Value::String(other.dir() + "/none.pem")}},
       {},
       "ca_certificate",
       "cannot open"},
      {"another CA",
       {{"port", port()}, {"ca_certificate", Value::String(other.caPem())}},
       {},
       "ca_certificate",
       "its certificate is not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = newRun(c.settings, c.env);
    ASSERT_FALSE(o.ok());
    const auto d = error(o);
    EXPECT_EQ(d.attribute, c.attribute) << o.message();
    EXPECT_TRUE(o.mentions(c.mentions)) << o.message();
    EXPECT_EQ(o.message().find("pw@"), std::string::npos) << o.message();
    endRun();
  }
}

}  // namespace
