// A hostile or broken server: replies too large to hold, replies that drip
// or never end, answers that are not JSON, a server that never answers TLS;
// and calls ended from outside (the client's Stop, the cancellation of the
// call the thread serves) whatever they are waiting on.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "APIFiles/APIClient.h"
#include "APIFiles/HTTPConnection.h"
#include "common/cancel.h"
#include "tls_fixture.h"

namespace {

using api::ApiClient;
using api::json;
using apitest::Reply;
using apitest::Request;
using apitest::SilentListener;
using apitest::TempCwd;
using apitest::TlsServer;
using Clock = std::chrono::steady_clock;
using Send = std::function<bool(const std::string&)>;

api::ApiClientArgs argsFor(int port, std::chrono::milliseconds timeout) {
  api::ApiClientArgs a = api::defaultClientArgs();
  a.Server = "127.0.0.1";
  a.Port = port;
  a.Timeout = timeout;
  a.Sleep = std::chrono::milliseconds(1);
  return a;
}

Reply streamed(std::function<void(const Send&)> f, bool hold = false) {
  Reply r;
  r.stream = std::move(f);
  r.hold = hold;
  return r;
}

// Body bytes without end, 64 KiB a write, until the client goes away.
void endless(const Send& send) {
  const std::string chunk(64 * 1024, 'x');
  while (send(chunk)) {
  }
}

TEST(HostileServer, RepliesEndInBoundedNamedErrors) {
  struct Case {
    const char* what;
    Reply reply;
    std::chrono::milliseconds timeout;
    std::vector<std::string> wantParts;
  };
  // 2 GiB declared, the first body bytes in the same write as the header.
  Reply hugeDeclared = streamed(
      [](const Send& send) {
        send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            "2147483648\r\n\r\n{\"a\":\"" +
            std::string(32 * 1024, 'x'));
      },
      /*hold=*/true);
  Reply endlessChunks = streamed([](const Send& send) {
    if (!send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (send(chunk)) {
    }
  });
  Reply endlessToClose = streamed([](const Send& send) {
    if (send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) endless(send);
  });
  // A whole, valid reply, one byte every 20 ms: each byte is progress, but
  // the limit is on the exchange, not on the silence between bytes.
  Reply drip = streamed([](const Send& send) {
    const std::string wire =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    for (char c : wire) {
      if (!send(std::string(1, c))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Reply redirect;
  redirect.status = 302;
  redirect.reason = "Found";
  redirect.contentType = "text/html";
  redirect.body = "<html><body>Moved to <a href=\"/login\">the portal</a></body></html>";
  Reply unterminated;
  unterminated.body = "{\"message\":\"" + std::string(1 << 20, 'y');
  // 33 million empty objects within the 64 MiB a body may hold: each would
  // cost 60 bytes and more once parsed.
  Reply emptyObjects;
  emptyObjects.body = "[";
  while (emptyObjects.body.size() < (63u << 20)) emptyObjects.body += "{},{},{},{},{},{},{},{},";
  emptyObjects.body += "{}]";
  Reply plainError;
  plainError.status = 503;
  plainError.reason = "Service Unavailable";
  plainError.contentType = "";
  plainError.body = std::string(100000, 'z');

  const std::chrono::seconds roomy(20);
  const Case cases[] = {
      {"2 GiB declared",
       hugeDeclared,
       roomy,
       {"declared a reply body of 2147483648 bytes, more than the 64 MiB a reply may have"}},
      {"endless chunked body", endlessChunks, roomy, {"larger than the 64 MiB a reply may have"}},
      {"endless body up to the close", endlessToClose, roomy, {"larger than the 64 MiB a reply may have"}},
      {"reply dripped a byte at a time",
       drip,
       std::chrono::milliseconds(400),
       {"no complete reply within the timeout of 400ms", "the server may have carried it out"}},
      {"302 page",
       redirect,
       roomy,
       {"cannot decode the reply: ", "it is not valid JSON at line 1, column 1",
        "\nThe server answered with status 302 Found and Content-Type \"text/html\"."}},
      {"1 MiB unterminated string",
       unterminated,
       roomy,
       {"cannot decode the reply: ", "it is not valid JSON at line 1, column 104858",
        "\nThe server answered with status 200 OK and Content-Type \"application/json\"."}},
      {"63 MiB of {}",
       emptyObjects,
       roomy,
       {"the reply to add-host holds more than 1000000 values, more than any reply of the API: it was "
        "refused "
        "while it was read, rather than held",
        "\nThe server answered with status 200 OK and Content-Type \"application/json\"."}},
      {"text without a type",
       plainError,
       roomy,
       {"cannot decode the reply: ",
        "\nThe server answered with status 503 Service Unavailable and no Content-Type."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempCwd cwd;
    TlsServer server([&](const Request&) { return c.reply; });
    ApiClient client(argsFor(server.port(), c.timeout));
    const auto start = Clock::now();
    auto [res, err] = client.ApiCall("add-host", {{"name", "h"}}, "", true, false);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(err);
    for (const auto& part : c.wantParts) EXPECT_NE(err->full().find(part), std::string::npos) << err->full();
    // Whatever the server sent, the error quotes none of its body.
    EXPECT_EQ(err->full().find("yyyy"), std::string::npos) << err->full().substr(0, 700);
    EXPECT_EQ(err->full().find("<html"), std::string::npos) << err->full().substr(0, 700);
    EXPECT_LT(err->full().size(), 700u) << err->full().substr(0, 700);
    // The request had gone out whole: the server may have acted on it.
    EXPECT_TRUE(err->mayHaveArrived);
    EXPECT_FALSE(res.Success);
    EXPECT_EQ(server.requests().size(), 1u);
    // Ended by the limits, not by the server giving up.
    EXPECT_LT(took, c.timeout + std::chrono::seconds(5));
  }
}

// Interim (1xx) replies before the final one are passed over, however many
// a server sends, up to a bound; an upgrade nobody asked for is an error.
TEST(HostileServer, InterimRepliesArePassedOver) {
  const std::string final =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"uid\":\"u\"}";
  auto interim = [](const std::string& head, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += head;
    return out;
  };
  struct Case {
    const char* what;
    std::string before;     // written ahead of the final reply
    std::string wantError;  // empty: the call succeeds with the final reply
  };
  const Case cases[] = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", ""},
      {"102 Processing", "HTTP/1.1 102 Processing\r\n\r\n", ""},
      {"103 Early Hints with headers", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", ""},
      {"one of each, and a second 102",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\n\r\n",
       ""},
      {"32 interim replies, the most taken", interim("HTTP/1.1 102 Processing\r\n\r\n", 32), ""},
      {"33 interim replies", interim("HTTP/1.1 102 Processing\r\n\r\n", 33),
       "the server sent more than 32 interim (1xx) replies and no final one"},
      {"101 unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
       "the server switched protocols (101) unasked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempCwd cwd;
    TlsServer server([&](const Request&) {
      return streamed([&](const Send& send) { send(c.before + final); }, /*hold=*/true);
    });
    ApiClient client(argsFor(server.port(), std::chrono::seconds(10)));
    auto [res, err] = client.ApiCall("show-host", {{"name", "h"}}, "", false, false);
    if (c.wantError.empty()) {
      ASSERT_FALSE(err) << err->full();
      EXPECT_TRUE(res.Success);
      EXPECT_EQ(res.StatusCode, "200 OK");
      EXPECT_EQ(res.data, (json{{"uid", "u"}}));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->full().find(c.wantError), std::string::npos) << err->full();
      EXPECT_TRUE(err->mayHaveArrived);
    }
  }
}

TEST(HostileServer, SilentTlsListenerEndsAtTheTimeout) {
  TempCwd cwd;
  SilentListener silent;
  ApiClient client(argsFor(silent.port(), std::chrono::milliseconds(300)));
  const auto start = Clock::now();
  auto [res, err] = client.ApiCall("login", json::object(), "", false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Connection to 127.0.0.1 from port " + std::to_string(silent.port()) + " failed");
  EXPECT_EQ(err->detail, "TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                             ": no answer within the timeout of 300ms");
  EXPECT_FALSE(err->mayHaveArrived);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Where a call can be stuck, and how it is ended.
enum class Stuck { Handshake, Reply, TaskPause };
enum class By { ClientCancel, CallCancellation, CallDeadline };

TEST(Cancellation, EndsACallWhereverItWaits) {
  struct Case {
    Stuck stuck;
    By by;
    bool wantSent;
    std::string wantPart;
  };
  const Case cases[] = {
      {Stuck::Handshake, By::ClientCancel, false, "TLS handshake with 127.0.0.1:"},
      {Stuck::Handshake, By::CallCancellation, false, "TLS handshake with 127.0.0.1:"},
      {Stuck::Handshake, By::CallDeadline, false, "the call's deadline passed"},
      {Stuck::Reply, By::ClientCancel, true, "the exchange was cancelled: "},
      {Stuck::Reply, By::CallCancellation, true, "the exchange was cancelled: "},
      {Stuck::Reply, By::CallDeadline, true, "the exchange was cancelled: the call's deadline passed"},
      {Stuck::TaskPause, By::ClientCancel, true, "\nThe server may still finish task t1."},
      {Stuck::TaskPause, By::CallCancellation, true, "\nThe server may still finish task t1."},
      {Stuck::TaskPause, By::CallDeadline, true, "\nThe server may still finish task t1."},
  };
  const std::string reason = "the peer reset the call";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.stuck)) + "/" + std::to_string(int(c.by)));
    TempCwd cwd;
    std::atomic<int> statusPolls{0};
    TlsServer server([&](const Request& r) {
      if (r.target.ends_with("/show-task")) {
        ++statusPolls;
        return apitest::jsonReply(200, {{"tasks", {{{"task-id", "t1"}, {"status", "in progress"}}}}});
      }
      if (c.stuck == Stuck::Reply) {
        Reply silent;
        silent.hold = true;
        return silent;
      }
      return apitest::jsonReply(200, {{"task-id", "t1"}});
    });
    SilentListener silent;
    // Limits far beyond the test: only the cancellation can end the call.
    auto a = argsFor(c.stuck == Stuck::Handshake ? silent.port() : server.port(), std::chrono::hours(1));
    a.Sleep = std::chrono::hours(1);
    ApiClient client(a);

    std::optional<zcommon::Cancellation::Clock::time_point> deadline;
    if (c.by == By::CallDeadline) deadline = Clock::now() + std::chrono::milliseconds(300);
    zcommon::Cancellation call(deadline);
    auto pending = std::async(std::launch::async, [&] {
      return client.ApiCall("publish", json::object(), "", true, false, &call);
    });
    // Let the call reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (c.stuck == Stuck::TaskPause) {
      for (int i = 0; i < 200 && statusPolls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(statusPolls, 1);
    }
    const auto cancelledAt = Clock::now();
    if (c.by == By::ClientCancel) client.Cancel(reason);
    if (c.by == By::CallCancellation) call.cancel(reason);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "still waiting 2 s later";
    EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(2));
    auto [res, err] = pending.get();
    ASSERT_TRUE(err);
    EXPECT_NE(err->full().find("cancelled"), std::string::npos) << err->full();
    EXPECT_NE(err->full().find(c.wantPart), std::string::npos) << err->full();
    if (c.by != By::CallDeadline) {
      EXPECT_NE(err->full().find(reason), std::string::npos) << err->full();
    }
    EXPECT_EQ(err->mayHaveArrived, c.wantSent) << err->text;
    if (c.stuck == Stuck::Reply) {
      EXPECT_EQ(err->detail, "The request had been sent, so the server may have carried it out.")
          << err->full();
    }
  }
}

TEST(Cancellation, ACancelledCallSendsNothing) {
  TempCwd cwd;
  TlsServer server([](const Request&) { return apitest::jsonReply(200, json::object()); });
  ApiClient client(argsFor(server.port(), std::chrono::seconds(5)));
  ASSERT_FALSE(client.ApiCall("show-session", json::object(), "", false, false).second);
  {
    // The thread's call was given up before it asked: nothing goes out, and
    // the client serves other calls as before.
    zcommon::Cancellation call;
    call.cancel("the peer reset the call");
    auto [res, err] = client.ApiCall("add-host", {{"name", "h"}}, "", true, false, &call);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "add-host was not sent to 127.0.0.1: cancelled: the peer reset the call");
    EXPECT_FALSE(err->mayHaveArrived);
  }
  ASSERT_FALSE(client.ApiCall("show-session", json::object(), "", false, false).second);
  // After the client's own cancel, no call goes out at all.
  client.Cancel("Terraform asked the provider to stop");
  auto [res, err] = client.ApiCall("show-session", json::object(), "", false, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("Terraform asked the provider to stop"), std::string::npos) << err->text;
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
