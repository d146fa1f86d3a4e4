// The ephemeral login and the write-only password end to end against the
// simulator, at the protocol level: what a session's renew and close do when
// the server no longer knows it, that the plug-in's end logs out a session
// Terraform left open, and that an older CLI is refused the write-only
// password.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include "e2e_harness.h"

#include "tfplugin5.grpc.pb.h"

namespace {

using e2e::Value;
using nlohmann::json;
using ::testing::HasSubstr;

class EphemeralLoginTest : public e2e::ProviderTest {
 protected:
  void SetUp() override {
    e2e::ProviderTest::SetUp();
    auto r = newRun();
    ASSERT_TRUE(r.ok()) << r;
    stub_ = tfplugin5::Provider::NewStub(tf().channel());
  }

  template <class Req, class Resp>
  Resp send(grpc::Status (tfplugin5::Provider::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
            Req req) {
    req.set_type_name("zelvor_management_login");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Resp resp;
    grpc::Status st = ((*stub_).*method)(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  // Opens a session named `name`; answers its private data.
  std::string open(const std::string& name) {
    tfplugin5::OpenEphemeralResource::Request req;
    req.mutable_config()->set_json(
        json({{"user", sim().options().user}, {"password", sim().options().password}, {"session_name", name}})
            .dump());
    auto resp = send(&tfplugin5::Provider::Stub::OpenEphemeralResource, req);
    EXPECT_EQ(resp.diagnostics_size(), 0) << resp.diagnostics(0).summary();
    EXPECT_TRUE(resp.has_renew_at());  // the server gives every session a timeout
    return resp.private_();
  }
  std::string renew(const std::string& priv) {
    tfplugin5::RenewEphemeralResource::Request req;
    req.set_private_(priv);
    auto resp = send(&tfplugin5::Provider::Stub::RenewEphemeralResource, req);
    return resp.diagnostics_size() ? resp.diagnostics(0).summary() : "";
  }
  std::string close(const std::string& priv) {
    tfplugin5::CloseEphemeralResource::Request req;
    req.set_private_(priv);
    auto resp = send(&tfplugin5::Provider::Stub::CloseEphemeralResource, req);
    return resp.diagnostics_size() ? resp.diagnostics(0).summary() : "";
  }
  // The logouts the simulator got for session `sid`.
  size_t logoutsOf(const std::string& sid) {
    size_t n = 0;
    for (const auto& r : sent("logout")) n += r["headers"].value("X-zlvr-sid", "") == sid;
    return n;
  }
  static std::string sidOf(const std::string& priv) { return json::parse(priv).value("sid", ""); }

 private:
  std::unique_ptr<tfplugin5::Provider::Stub> stub_;
};

TEST_F(EphemeralLoginTest, SessionsEndWithTheRunOrThePlugin) {
  const std::string left = open("left-open"), closed = open("closed");
  ASSERT_FALSE(sidOf(left).empty());
  ASSERT_NE(sidOf(left), sidOf(closed));
  EXPECT_EQ(renew(closed), "");
  EXPECT_EQ(sent("keepalive").back()["headers"].value("X-zlvr-sid", ""), sidOf(closed));
  EXPECT_EQ(close(closed), "");
  EXPECT_EQ(logoutsOf(sidOf(closed)), 1u);
  // Gone from the server: a renewal fails and says so, a second close has
  // nothing left to end.
  EXPECT_THAT(renew(closed), HasSubstr("the ephemeral login's session could not be kept alive"));
  EXPECT_EQ(close(closed), "");
  EXPECT_EQ(close("not the provider's"),
            "the ephemeral login's session is unknown to the provider (its "
            "private data is not the provider's); it was neither renewed nor "
            "logged out");

  // Terraform never closed the first: the plug-in's end logs it out, and
  // leaves the provider's own (saved) session alone.
  EXPECT_EQ(logoutsOf(sidOf(left)), 0u);
  endRun();
  EXPECT_EQ(logoutsOf(sidOf(left)), 1u);
  EXPECT_EQ(sent("logout").size(), 3u);
}

// A CLI that does not say it keeps write-only values out of its state gets
// the write-only password refused, naming the version it needs; the
// password kept in the state is still taken.
TEST_F(EphemeralLoginTest, AnOlderCliIsRefusedTheWriteOnlyPassword) {
  tfclient::Client older;
  tfclient::LaunchOptions o = launchOptions();
  o.writeOnlyAttributesAllowed = false;
  ASSERT_TRUE(older.start(o).ok());
  const auto writeOnly = older.config(
      "zelvor_management_login", {{"user", Value::String("admin")}, {"password_wo", Value::String("pw")}});
  auto refused = older.validateResourceTypeConfig("zelvor_management_login", writeOnly.value);
  EXPECT_THAT(
      e2e::errorText(refused),
      HasSubstr("password_wo is write-only and needs Terraform 1.11 or later (or OpenTofu 1.11 or later)"));
  const auto kept = older.config("zelvor_management_login",
                                 {{"user", Value::String("admin")}, {"password", Value::String("pw")}});
  EXPECT_TRUE(older.validateResourceTypeConfig("zelvor_management_login", kept.value).ok());
  EXPECT_TRUE(tf().validateResourceTypeConfig("zelvor_management_login", writeOnly.value).ok());
}

}  // namespace
