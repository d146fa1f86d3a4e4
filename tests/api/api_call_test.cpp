// The call over real TLS on loopback: request form, login, bad replies,
// connection reuse and the proxy tunnel.
#include <gtest/gtest.h>

#include <thread>

#include "APIFiles/APIClient.h"
#include "tls_fixture.h"

namespace {

using api::ApiClient;
using api::json;
using apitest::jsonReply;
using apitest::Reply;
using apitest::Request;
using apitest::TempCwd;
using apitest::TlsServer;

// Arguments for a direct connection to a server on loopback. Tests change single fields of the
// result before they build a client from it, so a new default here reaches all the clients in
// these tests. The 5 s timeout is generous on purpose: tests about timeouts set a shorter one
// themselves.
api::ApiClientArgs argsFor(int port) {
  api::ApiClientArgs a = api::defaultClientArgs();
  a.Server = "127.0.0.1";
  a.Port = port;
  a.Timeout = std::chrono::seconds(5);
  a.Sleep = std::chrono::milliseconds(1);
  return a;
}

// The default body is an empty object rather than nothing, because the client treats an empty body
// as an error, as BadRepliesEndInClearErrors shows.
Reply ok(const json& body = json::object()) { return jsonReply(200, body); }

// One server serves all the cases, so its request list grows from case to case and the newest
// request is the last entry.
TEST(ApiCall, PathAndSessionHeader) {
  TempCwd cwd;
  TlsServer server([](const Request&) { return ok(); });
  struct Case {
    std::string version, command, sid, wantTarget;
    bool wantHeader;
  };
  // A version adds a "/v1.5" segment after the context, and no version adds none. Login leaves the
  // session header out even though the client holds "s1". The last case has no session id, and the
  // header is still sent, with an empty value.
  const Case cases[] = {
      {"", "show-session", "s1", "/web_api/show-session", true},
      {"1.5", "show-session", "s1", "/web_api/v1.5/show-session", true},
      {"", "login", "s1", "/web_api/login", false},
      {"1.5", "login", "s1", "/web_api/v1.5/login", false},
      {"", "logout", "s1", "/web_api/logout", true},
      {"", "add-network", "", "/web_api/add-network", true},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    auto a = argsFor(server.port());
    a.ApiVersion = c.version;
    a.Sid = c.sid;
    ApiClient client(a);
    auto [res, err] = client.ApiCall(c.command, json{{"b", 1}, {"a", "x"}}, "", false, false);
    ASSERT_FALSE(err) << err->text;
    EXPECT_TRUE(res.Success);
    auto reqs = server.requests();
    // Exactly one more request per call: a hidden login or a repeated command would push the count
    // past seen.
    ASSERT_EQ(reqs.size(), ++seen);
    const Request& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.wantTarget);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.has("x-zlvr-sid"), c.wantHeader) << c.command;
    if (c.wantHeader) {
      EXPECT_EQ(r.headers.at("x-zlvr-sid"), c.sid);
    }
    // The payload was given with "b" before "a". The body has its keys sorted and no spaces, so
    // the comparison can be made on the exact text.
    EXPECT_EQ(r.body, R"({"a":"x","b":1})");
  }
  // An absent payload goes as the empty object.
  ApiClient client(argsFor(server.port()));
  auto [res, err] = client.ApiCall("publish", json(), "", false, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(server.requests().back().body, "{}");

  // What cannot be encoded or carried is refused before anything is sent.
  const size_t before = server.requests().size();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this name has no JSON encoding.
  auto [bres, berr] = client.ApiCall("add-host", {{"name", "\xff\xfe"}}, "", false, false);
  ASSERT_TRUE(berr);
  EXPECT_NE(berr->text.find("UTF-8"), std::string::npos) << berr->text;
  auto a = argsFor(server.port());
  // Sent as it is, the CR LF would end the session header's line and turn the rest of the id into
  // a header of its own.
  a.Sid = "sid\r\nX-Injected: 1";
  ApiClient injecting(a);
  auto [ires, ierr] = injecting.ApiCall("show-session", json::object(), "", false, false);
  ASSERT_TRUE(ierr);
  EXPECT_EQ(server.requests().size(), before);
  // The connections carried nothing and stay usable.
  EXPECT_EQ(client.IdleConnections(), 1u);
  // This client's one call was refused, yet it holds an idle connection: the connection was opened
  // before the header was rejected, and went back to the pool unused.
  EXPECT_EQ(injecting.IdleConnections(), 1u);
}

// An HTTP refusal with a JSON body is a result, not an error: err stays empty, Success is false,
// and ErrorMsg is put together from the status line and the body's code and message.
TEST(ApiCall, RefusedReplyCarriesFailureText) {
  TempCwd cwd;
  TlsServer server([](const Request&) {
    return jsonReply(400, {{"code", "generic_err_object_not_found"}, {"message", "nope"}});
  });
  ApiClient client(argsFor(server.port()));
  auto [res, err] = client.ApiCall("show-network", {{"uid", "u"}}, "", true, false);
  ASSERT_FALSE(err);
  EXPECT_FALSE(res.Success);
  EXPECT_EQ(res.StatusCode, "400 Bad Request");
  EXPECT_EQ(res.data["code"], "generic_err_object_not_found");
  EXPECT_EQ(res.ErrorMsg,
            "failed to execute API call\nStatus: 400 Bad Request\nCode: "
            "generic_err_object_not_found\nMessage: nope");
}

// Replies that give no usable JSON object. Unlike a 400 with a proper body, each must come back as
// an error with the result left unfilled.
TEST(ApiCall, BadRepliesEndInClearErrors) {
  struct Case {
    const char* what;
    Reply reply;
    std::string errorPart;
  };
  auto body = [](std::string b) {
    Reply r;
    r.body = std::move(b);
    return r;
  };
  Reply truncated;
  truncated.body = R"({"uid":"0123456789abcdef0123456789abcdef"})";
  truncated.dropMidBody = true;
  Reply headless;
  // The text stops inside a header name, with no blank line to end the header, so the status line
  // alone must not count as a reply.
  headless.raw = "HTTP/1.1 200 OK\r\nContent-Le";
  Reply garbage;
  garbage.raw = "this is not HTTP\r\n\r\n";
  Reply slow = ok();
  slow.delay = std::chrono::milliseconds(600);
  const Case cases[] = {
      {"empty body", body(""), "it is empty, not JSON"},
      {"not JSON", body("<html></html>"), "not valid JSON at line 1, column 1"},
      {"a JSON array", body("[{\"uid\":1}]"), "not a JSON object"},
      {"truncated body", truncated, "Post \"https://127.0.0.1:"},
      {"dropped in the header", headless, "Post \"https://127.0.0.1:"},
      {"not HTTP", garbage, "Post \"https://127.0.0.1:"},
      {"slower than the timeout", slow, "timeout"},
  };
  for (const auto& c : cases) {
    TempCwd cwd;  // each server has a chain of its own
    TlsServer server([&](const Request&) { return c.reply; });
    auto a = argsFor(server.port());
    // The limit holds for all the cases, but the slow one is meant to run into it: its reply waits
    // 600 ms against 200 ms here.
    a.Timeout = std::chrono::milliseconds(200);
    ApiClient client(a);
    auto [res, err] = client.ApiCall("add-host", {{"name", "h"}}, "", true, false);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err->text.find(c.errorPart), std::string::npos) << c.what << ": " << err->text;
    // Several of these replies do carry a status line. It must not leak into the result, where a
    // caller could take it for an answer.
    EXPECT_TRUE(res.StatusCode.empty()) << c.what;
    EXPECT_FALSE(res.Success);
    // A command that may have reached the server is never sent again, and
    // the error says that it may have.
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_TRUE(err->mayHaveArrived) << c.what;
  }
}

TEST(ApiCall, TimeoutCoversSetUpAndExchangeTogether) {
  // A slow handshake and a slow reply each fit the limit alone; together
  // they do not, since one limit covers the connection's set-up and the
  // exchange on it.
  struct Case {
    int handshakeMs, replyMs, limitMs;
    bool wantError;
  };
  // The telling case is 300 ms + 350 ms against 600 ms: either delay fits, but the sum of 650 ms
  // does not. The two cases with a single 300 ms delay against 600 ms show that each part passes
  // alone, and those with a 100 ms limit that each part can exceed it alone.
  for (const Case c : {Case{0, 100, 2000, false}, Case{0, 300, 100, true}, Case{300, 0, 600, false},
                       Case{0, 300, 600, false}, Case{300, 350, 600, true}, Case{300, 0, 100, true}}) {
    TempCwd cwd;
    TlsServer server([d = c.replyMs](const Request&) {
      Reply r = ok();
      r.delay = std::chrono::milliseconds(d);
      return r;
    });
    // Has to be set before the call, since the handshake takes place when the client connects.
    server.setHandshakeDelay(std::chrono::milliseconds(c.handshakeMs));
    auto a = argsFor(server.port());
    a.Timeout = std::chrono::milliseconds(c.limitMs);
    ApiClient client(a);
    auto [res, err] = client.ApiCall("show-session", json::object(), "", false, false);
    const std::string what = std::to_string(c.handshakeMs) + "ms handshake, " + std::to_string(c.replyMs) +
                             "ms reply against " + std::to_string(c.limitMs) + "ms";
    ASSERT_EQ(bool(err), c.wantError) << what << (err ? ": " + err->text : "");
    if (err) {
      EXPECT_NE(err->full().find("within the timeout of " + std::to_string(c.limitMs) + "ms"),
                std::string::npos)
          << what << ": " << err->full();
    }
  }
}

TEST(ApiCall, ConnectionFailureText) {
  TempCwd cwd;
  // The port comes from a server that is destroyed at the end of the inner block, so that nothing
  // listens there when the client connects and the system refuses at once.
  int port;
  {
    TlsServer gone([](const Request&) { return ok(); });
    port = gone.port();
  }
  ApiClient client(argsFor(port));
  testing::internal::CaptureStderr();
  auto [res, err] = client.ApiCall("show-session", json::object(), "", false, false);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // The fixed text, and the system's reason apart from it.
  EXPECT_EQ(err->text, "Connection to 127.0.0.1 from port " + std::to_string(port) + " failed");
  EXPECT_EQ(err->detail, "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  // No connection came about, so the command cannot have reached the server. This is the opposite
  // of the bad replies above, where the flag is set.
  EXPECT_FALSE(err->mayHaveArrived);
}

TEST(ApiCall, KeepAliveReuse) {
  TempCwd cwd;
  // Atomic because the server's handler reads it on another thread than the test, which sets it
  // between calls.
  std::atomic<bool> closeNext{false};
  TlsServer server([&](const Request&) {
    Reply r = ok({{"uid", "u"}});
    r.close = closeNext;
    return r;
  });
  ApiClient client(argsFor(server.port()));
  // A failed ASSERT inside the lambda returns from the lambda alone; the test goes on with its
  // next step.
  auto call = [&] {
    auto [res, err] = client.ApiCall("show-host", {{"uid", "u"}}, "", false, false);
    ASSERT_FALSE(err) << err->text;
    ASSERT_TRUE(res.Success);
  };
  for (int i = 0; i < 5; ++i) call();
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // The server drops its idle connections: the next call takes a fresh one.
  server.closeConnections();
  // Gives the close time to reach the client, so that the next call can find the pooled connection
  // dead before it sends a command on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  call();
  EXPECT_EQ(server.connectionsAccepted(), 2);

  // A reply that closes the connection keeps it out of the pool.
  closeNext = true;
  call();
  EXPECT_EQ(client.IdleConnections(), 0u);
  closeNext = false;
  call();
  // The closing reply came over the second connection, so the call after it had to open the third.
  EXPECT_EQ(server.connectionsAccepted(), 3);
  // 5 + 1 + 1 + 1 calls so far, each received once: the dropped connection led to no repeated
  // command.
  EXPECT_EQ(server.requests().size(), 8u);

  client.SetConnectionReuse(false);
  for (int i = 0; i < 3; ++i) call();
  // Three calls add three connections to the earlier three. The one left in the pool before reuse
  // was switched off is not used either.
  EXPECT_EQ(server.connectionsAccepted(), 6);
}

TEST(Login, PayloadAndSessionState) {
  TempCwd cwd;
  // The handler holds this and loginStatus by reference, so the refusals further down change the
  // server's answer by assigning to them.
  json loginReply = {{"sid", "new-sid"}, {"uid", "u1"}, {"api-server-version", "1.6"}};
  int loginStatus = 200;
  TlsServer server([&](const Request& r) {
    if (r.target.ends_with("/login")) return jsonReply(loginStatus, loginReply);
    return ok();
  });
  struct Case {
    std::string context, domain;
    json wantPayload;
  };
  // The two session flags belong to web_api logins and are absent for orvo_api. In both contexts
  // "domain" appears only when one is given, not as an empty string.
  const Case cases[] = {
      {"web_api",
       "",
       {{"user", "admin"}, {"password", "pw"}, {"continue-last-session", false}, {"read-only", false}}},
      {"web_api",
       "dom",
       {{"user", "admin"},
        {"password", "pw"},
        {"continue-last-session", false},
        {"read-only", false},
        {"domain", "dom"}}},
      {"orvo_api", "", {{"user", "admin"}, {"password", "pw"}}},
      {"orvo_api", "dom", {{"user", "admin"}, {"password", "pw"}, {"domain", "dom"}}},
  };
  for (const auto& c : cases) {
    auto a = argsFor(server.port());
    a.Context = c.context;
    a.Sid = "old-sid";
    ApiClient client(a);
    // The log is captured to check that the password stays out of it. The check looks for the bare
    // letters "pw", so any log text containing them would fail it too.
    testing::internal::CaptureStderr();
    auto [res, err] = client.Login("admin", "pw", false, c.domain, false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err->text;
    EXPECT_TRUE(res.Success);
    EXPECT_EQ(server.requests().back().payload(), c.wantPayload) << c.context << c.domain;
    EXPECT_FALSE(server.requests().back().has("x-zlvr-sid"));
    EXPECT_EQ(log.find("pw"), std::string::npos);
    EXPECT_EQ(client.GetSessionID(), "new-sid");
    EXPECT_EQ(client.GetDomain(), c.domain);

    // The session and the version reach the next command.
    auto [next, nerr] = client.ApiCall("show-session", json::object(), "", false, false);
    ASSERT_FALSE(nerr);
    // The 1.6 comes from the login reply's "api-server-version"; the client was given no version
    // of its own.
    EXPECT_EQ(server.requests().back().target, "/" + c.context + "/v1.6/show-session");
    EXPECT_EQ(server.requests().back().headers.at("x-zlvr-sid"), "new-sid");
  }

  // Continue-last-session and read-only travel as given.
  {
    ApiClient client(argsFor(server.port()));
    client.Login("admin", "pw", true, "", true);
    auto p = server.requests().back().payload();
    EXPECT_EQ(p["continue-last-session"], true);
    EXPECT_EQ(p["read-only"], true);
  }

  // A refused login, and an accepted one without a session id, leave the
  // client as it was.
  struct Refusal {
    int status;
    json reply;
    bool wantError;
  };
  // The 401 is a well-formed refusal and so a result without an error. The other two are accepted
  // logins that lack a usable id, one missing and one a number instead of a string, and those are
  // errors.
  const Refusal refusals[] = {
      {401, {{"code", "err_login_failed"}, {"message", "Authentication to server failed."}}, false},
      {200, {{"uid", "u1"}, {"api-server-version", "1.6"}}, true},
      {200, {{"sid", 42}}, true},
  };
  for (const auto& r : refusals) {
    loginStatus = r.status;
    loginReply = r.reply;
    auto a = argsFor(server.port());
    a.Sid = "old-sid";
    // Differs from the 1.6 in the second refusal, so a client that took over the version before it
    // checked for the session id would be caught.
    a.ApiVersion = "1.1";
    ApiClient client(a);
    auto [res, err] = client.Login("admin", "pw", false, "", false);
    EXPECT_EQ(bool(err), r.wantError) << r.reply.dump();
    if (!r.wantError) {
      EXPECT_FALSE(res.Success);
      EXPECT_NE(res.ErrorMsg.find("err_login_failed"), std::string::npos);
    }
    EXPECT_EQ(client.GetSessionID(), "old-sid");
    EXPECT_EQ(client.GetApiVersion(), "1.1");
  }
}

TEST(ApiCall, ThroughProxy) {
  TempCwd cwd;
  TlsServer server([](const Request&) { return ok({{"uid", "p"}}); });
  apitest::ConnectProxy proxy;
  auto a = argsFor(server.port());
  a.ProxyHost = "127.0.0.1";
  a.ProxyPort = proxy.port();
  ApiClient client(a);
  for (int i = 0; i < 2; ++i) {
    // The last argument asks for the proxy; the direct call further down passes false on the same
    // client.
    auto [res, err] = client.ApiCall("show-host", json::object(), "", false, true);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(res.data["uid"], "p");
  }
  // Tunnelled once and reused; direct calls use a connection of their own.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  auto [res, err] = client.ApiCall("show-host", json::object(), "", false, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(proxy.targets().size(), 1u);
  // One connection through the tunnel and one direct: the idle tunnelled connection must not serve
  // a call that asked for no proxy.
  EXPECT_EQ(server.connectionsAccepted(), 2);

  // A proxy address that does not parse means no proxy.
  a.ProxyPort = -1;
  ApiClient direct(a);
  // The call still asks for the proxy, but with port -1 it goes straight to the server, and the
  // proxy's list of targets stays at one.
  auto [dres, derr] = direct.ApiCall("show-host", json::object(), "", false, true);
  ASSERT_FALSE(derr) << derr->text;
  EXPECT_EQ(proxy.targets().size(), 1u);
}

}  // namespace
