// Many callbacks share one client: calls, logins and task waits at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "APIFiles/APIClient.h"
#include "tls_fixture.h"

namespace {

using api::json;
using apitest::jsonReply;
using apitest::Request;

TEST(Parallel, SixteenCallsOnOneClient) {
  apitest::TempCwd cwd;
  std::atomic<int> polls{0};
  apitest::TlsServer server(
      [&](const Request& r) {
        if (r.target.ends_with("/login"))
          return jsonReply(
              200, {{"sid", "sid-" + r.payload()["user"].get<std::string>()}, {"api-server-version", "1.6"}});
        if (r.target.ends_with("/show-task")) {
          // Every other poll still runs, so waits overlap.
          bool running = polls++ % 2 == 0;
          return jsonReply(200, {{"tasks", {{{"status", running ? "in progress" : "succeeded"}}}}});
        }
        if (r.target.ends_with("/publish")) return jsonReply(200, {{"task-id", "t"}});
        return jsonReply(200, {{"uid", r.payload()["name"]}});
      },
      apitest::makeChain(3));

  auto a = api::defaultClientArgs();
  a.Server = "127.0.0.1";
  a.Port = server.port();
  a.Sleep = std::chrono::milliseconds(1);
  api::ApiClient client(a);

  constexpr int kThreads = 16, kCalls = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        if (i == 3) {
          auto [res, err] = client.Login("user" + std::to_string(t), "pw", false, "", false);
          if (err || !res.Success) ++failures;
          continue;
        }
        const std::string command = i % 4 == 1 ? "publish" : "add-host";
        auto [res, err] = client.ApiCall(command, {{"name", name}}, client.GetSessionID(), true, false);
        if (err || !res.Success) {
          ++failures;
          continue;
        }
        if (command == "add-host" && res.data.value("uid", "") != name) ++failures;
        if (command == "publish" && !res.data.contains("tasks")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client.GetApiVersion(), "1.6");
  EXPECT_EQ(client.GetSessionID().rfind("sid-user", 0), 0u);
  EXPECT_EQ(client.GetFingerprint().size(), 120u);
  // Connections are reused, never more than one per caller at a time.
  EXPECT_LE(server.connectionsAccepted(), kThreads);
  EXPECT_LE(client.IdleConnections(), size_t(kThreads));
  // The first contact was recorded once and every later check matched it.
  const json record = {{"127.0.0.1:" + std::to_string(server.port()), client.GetFingerprint()}};
  EXPECT_EQ(apitest::TempCwd::read("fingerprints.json"), record.dump());
}

}  // namespace
