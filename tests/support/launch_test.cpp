// The launcher handshake as Terraform meets it: environment, protocol
// negotiation, mutual TLS, health, shutdown.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include "plugin_fixture.h"

namespace tfclient {
namespace {

using PluginLaunch = PluginFixture;

TEST_F(PluginLaunch, WithoutTheMagicCookieExitsOneAndSaysWhy) {
  LaunchOptions o = options();
  o.magicCookie = false;
  Client c;
  Outcome r = c.start(o);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(c.exitStatus(), 1);
  EXPECT_NE(c.log().find("not meant to be executed directly"), std::string::npos) << c.log();
  EXPECT_EQ(c.handshake().line, "");
}

TEST_F(PluginLaunch, NegotiatesProtocolFiveOrSaysThereIsNone) {
  struct Case {
    const char* offered;
    bool serves;
  } cases[] = {{"5", true}, {"4,5", true}, {"5,6", true}, {"6", false}, {"3,4", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.offered);
    LaunchOptions o = options();
    o.protocolVersions = k.offered;
    Client c;
    Outcome r = c.start(o);
    if (k.serves) {
      ASSERT_TRUE(r.ok()) << r << c.log();
      EXPECT_EQ(c.handshake().protocolVersion, 5);
      EXPECT_TRUE(c.stop().ok());
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(c.exitStatus(), 0);
      EXPECT_NE(c.log().find(k.offered), std::string::npos)
          << "the message names what was offered: " << c.log();
    }
  }
}

TEST_F(PluginLaunch, AnnouncesAPrivateSocketAndALocalhostCertificate) {
  Client c;
  ASSERT_TRUE(c.start(options()).ok()) << c.log();
  const Handshake& h = c.handshake();
  EXPECT_EQ(h.coreVersion, 1);
  EXPECT_EQ(h.network, "unix");
  EXPECT_EQ(h.protocol, "grpc");
  // Fields as the launcher writes them: no padding on the certificate.
  EXPECT_EQ(h.line.rfind("1|5|unix|" + h.address + "|grpc|", 0), 0u) << h.line;
  EXPECT_EQ(h.line.find('='), std::string::npos) << h.line;

  struct stat dir {};
  std::string parent = std::filesystem::path(h.address).parent_path();
  ASSERT_EQ(::stat(parent.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 077, 0u) << "socket directory " << parent << " is open to others";

  const unsigned char* p = reinterpret_cast<const unsigned char*>(h.serverCertDer.data());
  X509* cert = d2i_X509(nullptr, &p, long(h.serverCertDer.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1) << "no SAN localhost";
  X509_free(cert);

  Outcome s = c.stop();
  EXPECT_TRUE(s.ok()) << s << c.log();
  EXPECT_EQ(c.exitStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(h.address)) << "Shutdown left the socket behind";
}

TEST_F(PluginLaunch, RefusesClientsWithoutTheLaunchersCertificate) {
  Client c;
  ASSERT_TRUE(c.start(options()).ok()) << c.log();
  Outcome none = c.probe(std::nullopt);
  EXPECT_FALSE(none.ok()) << "a client with no certificate was served";
  Outcome other = c.probe(Identity::Generate());
  EXPECT_FALSE(other.ok()) << "a client with another certificate was served";
  // The refusals did not disturb the launcher's own connection.
  ProviderSchema s = c.getSchema();
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_TRUE(c.stop().ok()) << c.log();
}

// Terraform starts and stops a plug-in several times in one command (the
// schema, then each phase), with its broker and stdio streams open while it
// asks the plug-in to shut down and closes the connection. Every one of
// those exits must be clean.
TEST_F(PluginLaunch, ExitsCleanlyWhenShutDownWithTheLaunchersStreamsOpen) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    Client c;
    ASSERT_TRUE(c.start(options()).ok()) << c.log();
    EXPECT_TRUE(c.getSchema().ok());
    Outcome s = c.stop();
    ASSERT_TRUE(s.ok()) << s << c.log();
    EXPECT_EQ(c.exitStatus(), 0);
  }
}

TEST_F(PluginLaunch, ServesPlaintextWhenTheLauncherSendsNoCertificate) {
  LaunchOptions o = options();
  o.autoMTLS = false;
  Client c;
  Outcome r = c.start(o);
  ASSERT_TRUE(r.ok()) << r << c.log();
  EXPECT_EQ(c.handshake().serverCertDer, "");
  EXPECT_TRUE(c.getSchema().ok());
  EXPECT_TRUE(c.stop().ok()) << c.log();
}

}  // namespace
}  // namespace tfclient
