// Certificate pinning through "fingerprints.json", checked on the connection
// that carries the request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "APIFiles/APIClient.h"
#include "tls_fixture.h"

namespace {

using api::ApiClient;
using api::json;
using apitest::CertChain;
using apitest::FakeStdin;
using apitest::jsonReply;
using apitest::Request;
using apitest::TempCwd;
using apitest::TlsServer;

// Compared with the whole error text. The facts of a refusal are in the error's detail instead.
const char* const kRefused = "fingerprint Doesn't match, someone might be trying to steal your information\n";
const char* const kFile = "fingerprints.json";

api::ApiClientArgs argsFor(int port) {
  api::ApiClientArgs a = api::defaultClientArgs();
  a.Server = "127.0.0.1";
  a.Port = port;
  return a;
}

// A server off port 443 has its own entry, "host:port".
std::string keyOf(int port) { return "127.0.0.1:" + std::to_string(port); }
std::string record(int port, const std::string& fp) { return json{{keyOf(port), fp}}.dump(); }

struct Outcome {
  api::MaybeError err;
  std::string out, errOut;
};

// Makes one call with the given text waiting on standard input and both output streams captured.
// With the default empty input a prompt would meet end of input, so a call that is accepted this
// way did not need an answer.
Outcome callOnce(ApiClient& client, const std::string& input = "") {
  FakeStdin in(input);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto [res, err] = client.ApiCall("show-session", json::object(), "", false, false);
  Outcome o{err, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return o;
}

apitest::Handler okHandler() {
  return [](const Request&) { return jsonReply(200, {{"uid", "s"}}); };
}

TEST(Pinning, FirstContactRecordsSilently) {
  for (int length : {1, 3}) {
    TempCwd cwd;
    CertChain chain = apitest::makeChain(length);
    TlsServer server(okHandler(), chain);
    ApiClient client(argsFor(server.port()));
    Outcome o = callOnce(client);
    ASSERT_FALSE(o.err) << o.err->text;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.errOut, "");
    EXPECT_EQ(chain.fingerprint().size(), 40u * length);
    EXPECT_EQ(client.GetFingerprint(), chain.fingerprint());
    EXPECT_EQ(TempCwd::read(kFile), record(server.port(), chain.fingerprint()));
    // Later calls, on a pooled and on a fresh connection, match the record.
    EXPECT_FALSE(callOnce(client).err);
    client.SetConnectionReuse(false);
    EXPECT_FALSE(callOnce(client).err);
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

TEST(Pinning, RecordForms) {
  CertChain chain = apitest::makeChain(3);
  const std::string fp = chain.fingerprint();
  std::string withColons;
  for (size_t i = 0; i < fp.size(); i += 2) withColons += (i ? ":" : "") + fp.substr(i, 2);
  std::string upper = fp;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string file;
    bool wantAccepted;
    std::string wantMessage;  // on stderr
    std::string wantFacts;    // in the error's detail, under the fixed text
  };
  TlsServer server(okHandler(), chain);
  const int port = server.port();
  const Case cases[] = {
      {"colons between digit pairs", record(port, withColons), true, "", ""},
      {"upper case does not match", record(port, upper), false, "different from your local record",
       "\nRecorded:  " + upper + "\nPresented: " + fp + "\n"},
      {"empty record asks as for none", record(port, ""), false, "do not have a record",
       "No fingerprint of server " + keyOf(port) + " is recorded"},
      {"not JSON", "{not json", false, "", "could not be used: fingerprints.json cannot be read: "},
      {"empty file", "", false, "", "could not be used: fingerprints.json cannot be read: "},
      {"a value that is not text", json{{keyOf(port), 5}}.dump(), false, "",
       "could not be used: fingerprints.json cannot be read: "},
  };
  size_t served = 0;
  for (const auto& c : cases) {
    TempCwd cwd;
    TempCwd::write(kFile, c.file);
    ApiClient client(argsFor(server.port()));
    Outcome o = callOnce(client, "n\n");
    EXPECT_EQ(!o.err, c.wantAccepted) << c.what;
    if (o.err) {
      EXPECT_EQ(o.err->text, kRefused) << c.what;
      EXPECT_NE(o.err->detail.find(c.wantFacts), std::string::npos) << c.what << ": " << o.err->detail;
      EXPECT_FALSE(o.err->mayHaveArrived) << c.what;
    }
    if (!c.wantMessage.empty()) {
      EXPECT_NE(o.errOut.find(c.wantMessage), std::string::npos) << c.what << ": " << o.errOut;
      EXPECT_NE(o.errOut.find("Server's fingerprint: " + fp + "\n"), std::string::npos);
      EXPECT_EQ(o.out, "Do you accept this fingerprint?\n\n");
    }
    EXPECT_EQ(TempCwd::read(kFile), c.file) << c.what;
    // Nothing is sent on a connection whose chain was refused.
    if (c.wantAccepted) ++served;
    EXPECT_EQ(server.requests().size(), served) << c.what;
  }
}

TEST(Pinning, ChangedChainAsksOnTheTerminal) {
  struct Case {
    std::string input;
    bool wantAccepted;
  };
  const Case cases[] = {{"n\n", false},    {"\n", false}, {"", false},     {"no\n", false},
                        {"yess\n", false}, {"Y\n", true}, {"yes\n", true}, {"  YES please\n", true}};
  const CertChain oldChain = apitest::makeChain(1), newChain = apitest::makeChain(3);
  for (const auto& c : cases) {
    TempCwd cwd;
    TlsServer server(okHandler(), newChain);
    const int port = server.port();
    TempCwd::write(kFile, record(port, oldChain.fingerprint()));
    ApiClient client(argsFor(port));
    Outcome o = callOnce(client, c.input);
    EXPECT_EQ(!o.err, c.wantAccepted) << c.input;
    EXPECT_EQ(o.out, "Do you accept this fingerprint?\n\n");
    EXPECT_EQ(o.errOut,
              "The server's fingerprint is different from your local record of this server's "
              "fingerprint.\n You maybe a victim to a Man-in-the-Middle attack, please beware.\n"
              "Server's fingerprint: " +
                  newChain.fingerprint() + "\n" + (c.wantAccepted ? "Fingerprint saved.\n" : ""));
    EXPECT_EQ(TempCwd::read(kFile),
              record(port, c.wantAccepted ? newChain.fingerprint() : oldChain.fingerprint()));
    EXPECT_EQ(server.requests().size(), c.wantAccepted ? 1u : 0u);
    if (c.wantAccepted) continue;
    ASSERT_TRUE(o.err);
    // The refusal says which server, both fingerprints, the file and the way on.
    char dir[4096];
    ASSERT_TRUE(::getcwd(dir, sizeof dir));
    EXPECT_EQ(o.err->text, kRefused);
    EXPECT_EQ(o.err->detail,
              std::string() + "Server " + keyOf(port) +
                  " presented a certificate chain whose fingerprint "
                  "differs from the one recorded for it in \"fingerprints.json\" in the working directory (" +
                  dir + ").\nRecorded:  " + oldChain.fingerprint() +
                  "\nPresented: " + newChain.fingerprint() +
                  "\nIf the server's certificate was changed on purpose, accept the new one by deleting "
                  "the entry \"" +
                  keyOf(port) + "\" from that file and running again: it is then recorded on first contact.");
  }
}

TEST(Pinning, HandEditBetweenCallsIsSeen) {
  TempCwd cwd;
  CertChain chain = apitest::makeChain(1);
  TlsServer server(okHandler(), chain);
  ApiClient client(argsFor(server.port()));
  ASSERT_FALSE(callOnce(client).err);
  // Same length, other digits: only reading the file again tells them apart.
  std::string other = chain.fingerprint();
  other[0] = other[0] == 'a' ? 'b' : 'a';
  TempCwd::write(kFile, record(server.port(), other));
  Outcome o = callOnce(client, "n\n");
  EXPECT_TRUE(o.err);
  EXPECT_NE(o.errOut.find("different from your local record"), std::string::npos);
  ::unlink(kFile);
  EXPECT_FALSE(callOnce(client).err);  // recorded afresh
  EXPECT_EQ(TempCwd::read(kFile), record(server.port(), chain.fingerprint()));
}

// A client that already had a good connection must check the chain again when it reconnects,
// rather than carry over the earlier result.
TEST(Pinning, ServerChangesChainUnderPooledClient) {
  TempCwd cwd;
  TlsServer server(okHandler(), apitest::makeChain(1));
  ApiClient client(argsFor(server.port()));
  ASSERT_FALSE(callOnce(client).err);
  CertChain next = apitest::makeChain(1);
  server.setChain(next);  // also drops the open connection
  Outcome o = callOnce(client, "n\n");
  ASSERT_TRUE(o.err);
  // GetFingerprint gives the chain last presented, even though that chain was refused.
  EXPECT_EQ(client.GetFingerprint(), next.fingerprint());
  // The one request is from the first call. The second was stopped before anything was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Pinning, Settings) {
  const CertChain oldChain = apitest::makeChain(1), newChain = apitest::makeChain(1);
  {
    TempCwd cwd;
    TlsServer server(okHandler(), newChain);
    TempCwd::write(kFile, record(server.port(), oldChain.fingerprint()));
    auto a = argsFor(server.port());
    a.AcceptServerCertificate = true;
    ApiClient client(a);
    Outcome o = callOnce(client);
    ASSERT_FALSE(o.err);
    EXPECT_EQ(o.out + o.errOut, "");
    EXPECT_EQ(TempCwd::read(kFile), record(server.port(), newChain.fingerprint()));
  }
  {
    TempCwd cwd;
    TlsServer server(okHandler(), newChain);
    auto a = argsFor(server.port());
    a.IgnoreServerCertificate = true;
    ApiClient client(a);
    EXPECT_FALSE(callOnce(client).err);
    EXPECT_FALSE(TempCwd::exists(kFile));
  }
}

TEST(Pinning, EachPortHasItsOwnEntry) {
  TempCwd cwd;
  const CertChain firstChain = apitest::makeChain(1), secondChain = apitest::makeChain(1);
  TlsServer first(okHandler(), firstChain);
  TlsServer second(okHandler(), secondChain);
  ApiClient a(argsFor(first.port()));
  ASSERT_FALSE(callOnce(a).err);
  // Another server on the same host, another port: a first contact of its
  // own, recorded beside the first without a question.
  ApiClient b(argsFor(second.port()));
  Outcome o = callOnce(b);
  ASSERT_FALSE(o.err) << o.err->full();
  EXPECT_EQ(o.out + o.errOut, "");
  EXPECT_EQ(TempCwd::read(kFile), json({{keyOf(first.port()), firstChain.fingerprint()},
                                        {keyOf(second.port()), secondChain.fingerprint()}})
                                      .dump());
}

TEST(Pinning, EntryKeys) {
  // Port 443 keeps the key files have always had; other ports add theirs.
  const struct {
    const char* server;
    int port;
    const char* key;
  } cases[] = {{"gw.example", 443, "gw.example"},
               {"gw.example", -1, "gw.example"},
               {"gw.example", 8443, "gw.example:8443"},
               {"::1", 8443, "[::1]:8443"}};
  for (const auto& c : cases) {
    auto args = argsFor(c.port);
    args.Server = c.server;
    EXPECT_EQ(ApiClient(args).GetPinKey(), c.key) << c.server << " " << c.port;
  }
}

// The functions that write the file, called directly. They return an error value, so EXPECT_FALSE
// means success. No connection is made, and the server name is just a key.
TEST(Pinning, FileHelpers) {
  TempCwd cwd;
  EXPECT_FALSE(api::createEmptyJsonFile("x.json"));
  EXPECT_EQ(TempCwd::read("x.json"), "{}");
  TempCwd::write("x.json", "kept");
  // An existing file is left alone, whatever is in it. "kept" is not even JSON, so it would be
  // lost if the function wrote "{}" again.
  EXPECT_FALSE(api::createEmptyJsonFile("x.json"));
  EXPECT_EQ(TempCwd::read("x.json"), "kept");

  auto a = argsFor(443);
  a.Server = "b.example";
  ApiClient client(a);
  TempCwd::write(kFile, R"({"a.example":"aa"})");
  // Saving adds to the object and keeps the entries of other servers. Writing just the new pair
  // would make those servers count as unknown.
  EXPECT_FALSE(client.saveFingerprintToFile("b.example", "bb"));
  EXPECT_EQ(TempCwd::read(kFile), R"({"a.example":"aa","b.example":"bb"})");
  ::unlink(kFile);
  // Saving also works when the file does not exist yet.
  EXPECT_FALSE(client.saveFingerprintToFile("b.example", "cc"));
  // The word struct is needed because a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(kFile, &st), 0);
  EXPECT_EQ(TempCwd::read(kFile), R"({"b.example":"cc"})");
  // Created as "{}" first, so it has the file-creation mask's permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can only be read by setting it, so the mask was set to 0 and put back. With a mask of
  // 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

}  // namespace
