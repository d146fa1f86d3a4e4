// Terraform's Stop (Ctrl-C) ends the call in flight within 2 s, whatever it
// waits on: a server that never answers TLS during configuration, a login
// that is never answered, a create whose reply never comes.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

using e2e::errorText;
using e2e::Value;
using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class InterruptTest : public e2e::ProviderTest {};

TEST_F(InterruptTest, StopEndsTheCallInFlightWithinTwoSeconds) {
  struct Case {
    const char* what;
    json fault;
    bool duringConfigure;
    const char* waitsFor;  // the command the call is stuck on, once logged; none for a handshake
    bool sent;
  };
  const Case cases[] = {
      {"configure against a server that never answers TLS", {{"kind", "stall-tls"}}, true, nullptr, false},
      {"configure whose login is never answered",
       {{"kind", "delay"}, {"command", "login"}, {"ms", 120000}},
       true,
       "login",
       true},
      {"create whose reply never comes",
       {{"kind", "delay"}, {"command", "add-network"}, {"ms", 120000}},
       false,
       "add-network",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().admin("reset");
    std::filesystem::remove(work().file("sid.json"));
    if (c.duringConfigure) {
      ASSERT_TRUE(startPlugin().ok());
    } else {
      auto configured = newRun();
      ASSERT_TRUE(configured.ok()) << configured;
    }
    sim().admin("fault", c.fault);
    auto pending = std::async(std::launch::async, [&] {
      if (c.duringConfigure) return tf().configure(providerConfig());
      return tfclient::Outcome(
          tf().create("zelvor_management_network", {{"name", Value::String("n1")},
                                                    {"subnet4", Value::String("10.1.0.0")},
                                                    {"mask_length4", Value::Number(int64_t{16})}}));
    });
    if (c.waitsFor) {
      for (int i = 0; i < 400 && sent(c.waitsFor).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_FALSE(sent(c.waitsFor).empty()) << "the plug-in never sent " << c.waitsFor;
    }
    // Well inside the connection's set-up or the exchange, far from the
    // 10 s timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready) << pending.get();
    auto stopped = tf().stopProvider();
    const auto stoppedAt = Clock::now();
    EXPECT_TRUE(stopped.ok()) << stopped;
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "still running 2 s after Stop";
    EXPECT_LT(Clock::now() - stoppedAt, std::chrono::seconds(2));
    auto r = pending.get();
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(errorText(r), HasSubstr("cancelled: Terraform asked the provider to stop"));
    if (c.sent) {
      EXPECT_THAT(errorText(r), HasSubstr("the server may have carried it out"));
    } else {
      EXPECT_TRUE(sent("login").empty());
      EXPECT_THAT(errorText(r), HasSubstr("TLS handshake with " + sim().host() + ":443"));
    }
    endRun();
  }
}

}  // namespace
