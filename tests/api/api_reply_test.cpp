// Settings, reply parsing and failure texts: no network.
#include <gtest/gtest.h>

#include "APIFiles/APIClient.h"

namespace {

using api::ApiClient;
using api::ApiClientArgs;
using api::APIResponse;
using api::json;

// Checks what the constructor makes of its arguments, then the defaults, then SetPort, which
// follows a different rule for -1.
TEST(ClientSettings, ConstructionRules) {
  struct Case {
    int port;
    std::string context;
    int64_t timeoutNs, sleepNs;
    int wantPort;
    bool wantDefault;
    std::string wantContext;
  };
  // One second in nanoseconds, the unit in which the table gives its durations.
  const int64_t s = 1000000000;
  // Port -1 means "not given" and becomes 443, which counts as the default port. An empty context
  // becomes "web_api". The negative and zero durations show that construction accepts them; what
  // they turn into is not checked here.
  const Case cases[] = {
      {443, "", 10 * s, 2 * s, 443, true, "web_api"},
      {-1, "orvo_api", -1, -1, 443, true, "orvo_api"},
      {8443, "web_api", 0, 5, 8443, false, "web_api"},
  };
  for (const auto& c : cases) {
    ApiClientArgs a = api::defaultClientArgs();
    a.Port = c.port;
    a.Context = c.context;
    a.Timeout = api::Duration(c.timeoutNs);
    a.Sleep = api::Duration(c.sleepNs);
    ApiClient client(a);
    EXPECT_EQ(client.GetPort(), c.wantPort) << c.port;
    EXPECT_EQ(client.IsPortDefault(), c.wantDefault) << c.port;
    EXPECT_EQ(client.GetContext(), c.wantContext);
  }
  ApiClientArgs d = api::defaultClientArgs();
  EXPECT_EQ(d.Timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.Sleep, std::chrono::seconds(2));
  EXPECT_EQ(d.ProxyPort, -1);
  EXPECT_EQ(d.DebugFile, "deb.txt");

  ApiClient client(d);
  // The change from -1 to 443 belongs to construction. SetPort stores the number as it is, and the
  // default flag follows by comparing with 443.
  client.SetPort(-1);
  EXPECT_EQ(client.GetPort(), -1);
  EXPECT_FALSE(client.IsPortDefault());
  client.SetPort(443);
  EXPECT_TRUE(client.IsPortDefault());
}

// Builds a reply by hand, without the parser, so that the text can be tested on data the parser
// would have altered.
APIResponse refused(const std::string& status, const json& data) {
  APIResponse r;
  r.StatusCode = status;
  r.data = data;
  return r;
}

// The exact text made from a refused reply. Status, Code and Message always have a line in these
// cases, while Errors and Warnings appear only when the reply has them.
TEST(FailureText, Composition) {
  struct Case {
    const char* what;
    json data;
    std::string want;
  };
  const std::string head = "failed to execute API call\nStatus: 400 Bad Request\n";
  // A list is numbered from 1 and has no newline after its last entry, but a single value ends in
  // one. The Warnings heading adds its own newline, so errors "e" followed by warnings give
  // "e\n\nWarnings: ". A list entry shows its "message" if it has one, text as it is, and anything
  // else as JSON, as in 7 or {"x":1}.
  const Case cases[] = {
      {"two errors give seven lines",
       {{"code", "err_validation_failed"},
        {"message", "Validation failed"},
        {"errors", {{{"message", "first"}}, {{"message", "second"}}}}},
       head + "Code: err_validation_failed\nMessage: Validation failed\nErrors: \n1. first\n2. second"},
      {"errors as text end in a newline",
       {{"code", "c"}, {"message", "m"}, {"errors", "bad thing"}},
       head + "Code: c\nMessage: m\nErrors: bad thing\n"},
      {"warnings follow errors",
       {{"code", "c"}, {"message", "m"}, {"errors", "e"}, {"warnings", {{{"message", "w1"}}}}},
       head + "Code: c\nMessage: m\nErrors: e\n\nWarnings: \n1. w1"},
      {"absent code, message, errors", json::object(), head + "Code: \nMessage: "},
      {"non-text code and message are rendered",
       {{"code", 404}, {"message", {{"a", 1}}}},
       head + "Code: 404\nMessage: {\"a\":1}"},
      {"odd elements and kinds",
       {{"code", "c"},
        {"message", "m"},
        {"errors", {"plain", 7, {{"message", 3}}, {{"x", 1}}}},
        {"warnings", true}},
       head + "Code: c\nMessage: m\nErrors: \n1. plain\n2. 7\n3. 3\n4. {\"x\":1}\nWarnings: true\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::composeErrorMessage(refused("400 Bad Request", c.data)), c.want) << c.what;

  // Seven lines, as the refused reply of a validation failure reads.
  std::string seven = api::composeErrorMessage(refused("400 Bad Request", cases[0].data));
  // Seven lines have six newlines, because the last entry is not followed by one.
  EXPECT_EQ(std::count(seven.begin(), seven.end(), '\n'), 6);
}

TEST(FailureText, ServerTextsAreCut) {
  // A message of a megabyte and a list of thousands: each text is cut to
  // 1 KiB and a list to 100 entries, so that the error Terraform shows stays
  // of a size a person reads and its channel carries.
  json errors = json::array();
  // Entries e0 to e249, of which the first hundred are shown and 150 are counted as "more".
  for (int i = 0; i < 250; ++i) errors.push_back({{"message", "e" + std::to_string(i)}});
  // 1 << 20 is 1048576 characters, far above the limit of 1024.
  const std::string huge(1 << 20, 'm');
  const std::string text = api::composeErrorMessage(
      refused("400 Bad Request", {{"code", "c"}, {"message", huge}, {"errors", errors}, {"warnings", huge}}));
  EXPECT_NE(text.find("\nMessage: " + std::string(1024, 'm') + "...\nErrors: \n1. e0\n"), std::string::npos);
  EXPECT_NE(text.find("\n100. e99\n(150 more)\nWarnings: " + std::string(1024, 'm') + "...\n"),
            std::string::npos);
  // e100 is the first entry past the limit, so it shows an off-by-one in the cut.
  EXPECT_EQ(text.find("e100"), std::string::npos);
  // The two cut texts take about 2 KiB and the hundred list lines under 1 KiB, which leaves room
  // for the headings.
  EXPECT_LT(text.size(), 4000u);
}

// The parser removes null members, so the composed text has no "Errors" or "Warnings" heading.
// Without that step it would print null as a value.
TEST(FailureText, NullMembersCountAsAbsent) {
  auto [r, err] =
      api::fromHTTPResponse("400 Bad Request", R"({"code":"c","message":"m","errors":null,"warnings":null})");
  ASSERT_FALSE(err);
  EXPECT_FALSE(r.data.contains("errors"));
  EXPECT_EQ(api::composeErrorMessage(r),
            "failed to execute API call\nStatus: 400 Bad Request\nCode: c\nMessage: m");
}

TEST(ReplyParsing, StatusAndBody) {
  struct Case {
    std::string status, body;
    bool wantError, wantSuccess;
    std::string errorPart;
  };
  // An object holding a list of n zeros: n + 3 values.
  auto zeros = [](size_t n) {
    std::string out = "{\"a\":[";
    for (size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]}";
  };
  const Case cases[] = {
      {"200 OK", R"({"uid":"u1"})", false, true, ""},
      {"200 Fine", R"({"uid":"u1"})", false, false, ""},
      {"201 Created", R"({})", false, false, ""},
      {"500 Internal Server Error", R"({"code":"x"})", false, false, ""},
      {"200 OK", R"({"a":1} trailing words)", false, true, ""},
      {"200 OK", "", true, false, "it is empty, not JSON"},
      {"200 OK", "<html>nope</html>", true, false, "not valid JSON at line 1, column 1"},
      {"200 OK", "[1,2]", true, false, "not a JSON object"},
      {"200 OK", "\"text\"", true, false, "not a JSON object"},
      {"200 OK", R"({"a":)", true, false, "not valid JSON at line 1, column 6"},
      {"200 OK", "{\n \"sid\": \"6c0ffee0\",\n \"uid\"", true, false, "not valid JSON at line 3, column 7"},
      {"200 OK", std::string(100000, '['), true, false, "nest too deeply"},
      // What a reply may cost once parsed is bounded by its values, not its bytes.
      {"200 OK", zeros(999997), false, true, ""},
      {"200 OK", zeros(999998), true, false,
       "the reply holds more than 1000000 values, more than any reply of the API"},
  };
  for (const auto& c : cases) {
    auto [r, err] = api::fromHTTPResponse(c.status, c.body);
    EXPECT_EQ(bool(err), c.wantError) << c.body.substr(0, 40);
    if (err) {
      EXPECT_NE(err->text.find(c.errorPart), std::string::npos) << err->text;
      // The error quotes nothing of the body (a login's reply holds the session id).
      EXPECT_EQ(err->full().find("6c0ffee0"), std::string::npos) << err->full();
      EXPECT_EQ(err->full().find("html"), std::string::npos) << err->full();
      EXPECT_TRUE(r.StatusCode.empty());
      EXPECT_FALSE(r.Success);
    } else {
      EXPECT_EQ(r.Success, c.wantSuccess) << c.status;
      EXPECT_EQ(r.StatusCode, c.status);
      EXPECT_TRUE(r.ErrorMsg.empty());
      EXPECT_TRUE(r.GetResTmp().is_object() && r.GetResTmp().empty());
    }
  }
  auto [r, err] = api::fromHTTPResponse("200 OK", R"({"a":{"b":null,"c":[null,1]}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(r.data.dump(), R"({"a":{"c":[null,1]}})");
}

// A reply from show-task can be "200 OK" although its tasks failed. This check turns such a reply
// into an unsuccessful one.
TEST(TaskStatus, CheckTasksStatus) {
  struct Case {
    json data;
    bool wantSuccess;
  };
  // One bad task among several is enough. The match is exact, so "Failed" with a capital does not
  // count, and tasks or statuses of other kinds are passed over without an error.
  const Case cases[] = {
      {{{"tasks", {{{"status", "succeeded"}}}}}, true},
      {{{"tasks", {{{"status", "succeeded"}}, {{"status", "failed"}}}}}, false},
      {{{"tasks", {{{"status", "partially succeeded"}}}}}, false},
      {{{"tasks", {{{"status", "Failed"}}}}}, true},
      {{{"tasks", {{{"status", 3}}, "odd", 1}}}, true},
      {{{"tasks", "not an array"}}, true},
      {json::object(), true},
  };
  for (const auto& c : cases) {
    APIResponse r;
    // Starts as true so that a false afterwards can only come from the check.
    r.Success = true;
    r.data = c.data;
    ApiClient::checkTasksStatus(r);
    EXPECT_EQ(r.Success, c.wantSuccess) << c.data.dump();
  }
}

}  // namespace
