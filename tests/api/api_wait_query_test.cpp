// Waiting for server tasks, cancelling waits, and paged queries.
#include <gtest/gtest.h>

#include <atomic>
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

// Starts from the client's defaults and changes only what a test needs: loopback, the fixture's
// port, and a 1 ms pause so that cases with many polls finish quickly.
api::ApiClientArgs argsFor(int port) {
  api::ApiClientArgs a = api::defaultClientArgs();
  a.Server = "127.0.0.1";
  a.Port = port;
  a.Sleep = std::chrono::milliseconds(1);
  return a;
}

// Gives every entry the same id, so only the statuses differ. For example, {"succeeded", "failed"}
// becomes an object whose "tasks" array holds two entries for t1.
json tasksWith(std::initializer_list<const char*> statuses) {
  json tasks = json::array();
  for (const char* s : statuses) tasks.push_back({{"task-id", "t1"}, {"status", s}});
  return {{"tasks", tasks}};
}

// A server that answers the command with a task id and then plays the given
// show-task replies in order, repeating the last.
struct TaskServer {
  // The handler captures this, so the object has to stay where it was built. polls must hold at
  // least one reply, because the index is clamped to size() - 1, which would wrap for an empty
  // list.
  explicit TaskServer(std::vector<Reply> polls, json commandReply = {{"task-id", "t1"}})
      : polls_(std::move(polls)), command_(std::move(commandReply)), server([this](const Request& r) {
          // Any target other than show-task gets the command reply and leaves the poll position
          // alone.
          if (!r.target.ends_with("/show-task")) return jsonReply(200, command_);
          std::lock_guard<std::mutex> lock(mu_);
          // With two replies the indexes run 0, 1, 1, 1 and so on, so a client that polls too
          // often still gets an answer and the extra polls show up in the count. The lock is
          // needed because the handler runs on the server's threads.
          size_t i = std::min(next_++, polls_.size() - 1);
          return polls_[i];
        }) {}
  // Filters the server's record by target, so a show-task sent as the command itself is counted
  // along with the polls.
  std::vector<Request> statusRequests() const {
    std::vector<Request> out;
    for (auto& r : server.requests())
      if (r.target.ends_with("/show-task")) out.push_back(r);
    return out;
  }
  std::vector<Reply> polls_;
  json command_;
  std::mutex mu_;
  size_t next_ = 0;
  // Must stay the last member. It is then built after the replies, mutex and counter its handler
  // uses, and destroyed before them, so no request can reach a member that is not alive.
  TlsServer server;
};

Reply ok(const json& j) { return jsonReply(200, j); }
// A refused poll, as opposed to a task that failed. Its code is what the giving-up case looks for
// in ErrorMsg, as "Code: busy".
Reply unavailable() { return jsonReply(500, {{"code", "busy"}, {"message", "try later"}}); }

TEST(TaskWait, PollsUntilEveryTaskEnded) {
  struct Case {
    const char* what;
    std::vector<Reply> polls;
    size_t wantPolls;
    bool wantSuccess;
    std::string wantErrorPart;  // in ErrorMsg
  };
  // The poll counts fix the retry rule: a refused poll is retried up to five times, so a server
  // that only refuses sees 1 + 5 = 6 requests. An answered poll resets the count: 4 refusals, "in
  // progress", 5 refusals and a success make 11 requests, though 9 were refused in total. Status
  // text is compared with case, so "In Progress" does not count as running.
  const std::vector<Case> cases = {
      {"in progress then succeeded",
       {ok(tasksWith({"in progress"})), ok(tasksWith({"succeeded"}))},
       2,
       true,
       ""},
      {"failed", {ok(tasksWith({"failed"}))}, 1, false, ""},
      {"partially succeeded", {ok(tasksWith({"succeeded", "partially succeeded"}))}, 1, false, ""},
      {"capitalised In Progress has ended", {ok(tasksWith({"In Progress"}))}, 1, true, ""},
      {"empty tasks", {ok({{"tasks", json::array()}})}, 1, true, ""},
      {"tasks of odd kinds end the wait", {ok({{"tasks", {"x", {{"status", 1}}}}})}, 1, true, ""},
      {"three refusals then success",
       {unavailable(), unavailable(), unavailable(), ok(tasksWith({"succeeded"}))},
       4,
       true,
       ""},
      {"refusals restart counting per poll",
       {unavailable(), unavailable(), unavailable(), unavailable(), ok(tasksWith({"in progress"})),
        unavailable(), unavailable(), unavailable(), unavailable(), unavailable(),
        ok(tasksWith({"succeeded"}))},
       11,
       true,
       ""},
      {"gives up after the fifth retry", {unavailable()}, 6, false, "Code: busy"},
  };
  for (const auto& c : cases) {
    TempCwd cwd;
    TaskServer ts(c.polls);
    ApiClient client(argsFor(ts.server.port()));
    testing::internal::CaptureStdout();
    auto [res, err] = client.ApiCall("publish", json::object(), "", true, false);
    std::string out = testing::internal::GetCapturedStdout();
    // Neither a failed task nor giving up is returned as err; both appear as Success being false,
    // and only giving up fills ErrorMsg.
    ASSERT_FALSE(err) << c.what << ": " << err->text;
    auto polls = ts.statusRequests();
    EXPECT_EQ(polls.size(), c.wantPolls) << c.what;
    EXPECT_EQ(res.Success, c.wantSuccess) << c.what;
    if (c.wantErrorPart.empty())
      EXPECT_EQ(res.ErrorMsg, "") << c.what;
    else
      EXPECT_NE(res.ErrorMsg.find(c.wantErrorPart), std::string::npos) << c.what;
    // Only the giving-up case names an error part, so that field also tells whether the console
    // message is due. The message must then start stdout (position 0), and otherwise be absent.
    const bool gaveUp = c.wantErrorPart.size() > 0;
    EXPECT_EQ(out.find("ERROR: Failed to handle asynchronous tasks as synchronous, tasks result is "
                       "undefined  500 "),
              gaveUp ? 0 : std::string::npos)
        << c.what << ": " << out;
    for (const auto& p : polls) {
      EXPECT_EQ(p.payload(), (json{{"task-id", "t1"}, {"details-level", "full"}}));
      // Checks that the session header is present on every poll, whatever its value.
      EXPECT_TRUE(p.has("x-zlvr-sid"));
    }
  }
}

TEST(TaskWait, WhenToWait) {
  struct Case {
    const char* what;
    std::string command;
    json reply;
    bool waitFlag;
    size_t wantPolls;
    bool wantError;
  };
  // A wait needs both the flag and something to wait for. A task-id or tasks member of the wrong
  // type is an error before any poll is sent, while a reply with neither is returned as it came.
  const Case cases[] = {
      {"no wait asked", "publish", {{"task-id", "t1"}}, false, 0, false},
      {"show-task is never waited on", "show-task", tasksWith({"in progress"}), true, 0, false},
      {"a reply without tasks stands", "add-host", {{"uid", "u"}}, true, 0, false},
      {"task-id that is not text", "publish", {{"task-id", 17}}, true, 0, true},
      {"tasks that are not an array", "publish", {{"tasks", "t1"}}, true, 0, true},
  };
  for (const auto& c : cases) {
    TempCwd cwd;
    // For "show-task" the poll replies are the command's own.
    TaskServer ts({ok(c.command == "show-task" ? c.reply : tasksWith({"succeeded"}))}, c.reply);
    ApiClient client(argsFor(ts.server.port()));
    auto [res, err] = client.ApiCall(c.command, json::object(), "", c.waitFlag, false);
    EXPECT_EQ(bool(err), c.wantError) << c.what;
    // The show-task command is itself recorded as a status request, so one is taken off to leave
    // only the polls that waiting would add.
    size_t polls = ts.statusRequests().size() - (c.command == "show-task" ? 1 : 0);
    EXPECT_EQ(polls, c.wantPolls) << c.what;
    if (!c.wantError) {
      EXPECT_EQ(res.data, c.reply) << c.what;
    }
  }
}

TEST(TaskWait, TasksArrayWaitsForEachThenAsksForAll) {
  TempCwd cwd;
  // Tells the two kinds of poll apart by the type of task-id: text for a single task, an array for
  // the closing request. Only the closing reply contains a failure, so the result must come from
  // it and not from the single polls.
  TlsServer server([](const Request& r) {
    if (!r.target.ends_with("/show-task"))
      return jsonReply(200, {{"tasks", {{{"task-id", "a"}}, {{"x", 1}}, {{"task-id", "b"}}}}});
    json id = r.payload()["task-id"];
    if (id.is_array())
      return jsonReply(200, {{"tasks", {{{"status", "succeeded"}}, {{"status", "failed"}}}}});
    return jsonReply(200, tasksWith({"succeeded"}));
  });
  ApiClient client(argsFor(server.port()));
  auto [res, err] = client.ApiCall("install-policy", json::object(), "", true, false);
  ASSERT_FALSE(err);
  EXPECT_FALSE(res.Success);
  EXPECT_EQ(res.ErrorMsg, "");
  auto reqs = server.requests();
  // One command, one poll each for a and b, and one request for both make 4. The entry without a
  // task-id is skipped, and no poll is sent for it.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].payload()["task-id"], "a");
  EXPECT_EQ(reqs[2].payload()["task-id"], "b");
  EXPECT_EQ(reqs[3].payload(), (json{{"task-id", {"a", "b"}}, {"details-level", "full"}}));
}

TEST(TaskWait, CancelEndsRunningAndLaterWaits) {
  TempCwd cwd;
  TaskServer ts({ok(tasksWith({"in progress"}))});
  auto a = argsFor(ts.server.port());
  a.Sleep = std::chrono::hours(1);  // only a cancel can end this wait
  ApiClient client(a);
  // Waits until the server has recorded the first poll, so the cancel arrives once the wait is
  // under way and not before the command was sent.
  std::thread canceller([&] {
    while (ts.statusRequests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.Cancel("the run was interrupted");
  });
  auto [res, err] = client.ApiCall("publish", json::object(), "", true, false);
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("cancelled"), std::string::npos);
  // Cancelling is lasting: a new wait on the same client fails with the same text and sends
  // nothing, so the request count below stays at 1.
  auto [res2, err2] = client.waitForTask("t1");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->text, err->text);
  EXPECT_EQ(ts.statusRequests().size(), 1u);
}

// ---------------------------------------------------------------------------

// A list of n objects, served by limit and offset.
apitest::Handler listOf(int n, std::vector<json>* pages) {
  return [n, pages](const Request& r) {
    json p = r.payload();
    pages->push_back(p);
    int offset = p.value("offset", 0), limit = p.value("limit", 0);
    json objs = json::array();
    for (int i = offset; i < std::min(n, offset + limit); ++i)
      objs.push_back({{"name", "obj" + std::to_string(i)}});
    // "from" counts from 1 and "to" is inclusive: with n = 120 and offset 100, the page holds
    // obj100 to obj119 and reports from 101 to 120. An empty page has no "to".
    json reply = {{"objects", objs}, {"total", n}, {"from", offset + 1}};
    if (!objs.empty()) reply["to"] = offset + static_cast<int>(objs.size());
    return jsonReply(200, reply);
  };
}

TEST(PagedQuery, GathersEveryPage) {
  TempCwd cwd;
  std::vector<json> pages;
  TlsServer server(listOf(120, &pages));
  ApiClient client(argsFor(server.port()));
  // The caller's limit of 3 must give way to the query's own page size of 50, while its filter is
  // passed on with every page. 120 objects then take three requests, at offsets 0, 50 and 100.
  auto [list, err] = client.genApiQuery("show-hosts", "standard", {}, {{"filter", "x"}, {"limit", 3}});
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(pages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i]["offset"], 50 * i);
    EXPECT_EQ(pages[i]["limit"], 50);
    EXPECT_EQ(pages[i]["details-level"], "standard");
    EXPECT_EQ(pages[i]["filter"], "x");
  }
  // The last reply carries the objects of all pages in order, while the first still holds just its
  // own 50.
  const json& all = list.back().data["objects"];
  ASSERT_EQ(all.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(all[i]["name"], "obj" + std::to_string(i));
  EXPECT_EQ(list[0].data["objects"].size(), 50u);

  pages.clear();
  // Without a container key the data is an object keyed by position, "0" to "119"; the call below
  // names "objects" and gets the reply's own shape back, total included.
  auto [byPos, qerr] = client.ApiQuery("show-hosts", "full", "", false, json());
  ASSERT_FALSE(qerr);
  ASSERT_EQ(byPos.data.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(byPos.data[std::to_string(i)]["name"], "obj" + std::to_string(i));

  auto [kept, kerr] = client.ApiQuery("show-hosts", "full", "objects", true, json());
  ASSERT_FALSE(kerr);
  EXPECT_EQ(kept.data["objects"].size(), 120u);
  EXPECT_EQ(kept.data["total"], 120);
}

TEST(PagedQuery, ShortAndOddLists) {
  struct Case {
    const char* what;
    apitest::Handler handler;
    size_t wantReplies;
    bool wantError;
    std::string stderrPart;
  };
  // Both variables are captured by handlers in the table, so they are declared ahead of it and
  // outlive every server made in the loop.
  std::vector<json> pages;
  int calls = 0;
  const std::vector<Case> cases = {
      {"empty list, no to", listOf(0, &pages), 1, false, ""},
      {"no container key",
       [](const Request&) {
         return jsonReply(200, {{"total", 3}});
       },
       1, false, ""},
      {"container not an array",
       [](const Request&) {
         return jsonReply(200, {{"objects", 3}, {"total", 3}});
       },
       1, false, ""},
      {"total missing ends after the page",
       [](const Request&) {
         return jsonReply(200, {{"objects", {{{"a", 1}}}}});
       },
       1, false, ""},
      {"a server whose to never reaches total",
       [](const Request&) {
         // "to" stays at 1 and every page has an object, so neither can end the query. The 20
         // expected replies match total over page size, 1000 / 50.
         return jsonReply(200, {{"objects", {{{"a", 1}}}}, {"total", 1000}, {"to", 1}});
       },
       20, false, ""},
      {"a server that sends no more objects",
       [&calls](const Request&) {
         // Only the first request gets an object. The empty second page ends the query although
         // total is far off, and that page is still counted among the replies.
         json objs = calls++ == 0 ? json{{{"a", 1}}} : json::array();
         return jsonReply(200, {{"objects", objs}, {"total", 1000}, {"to", 1}});
       },
       2, false, ""},
      {"first page fails: its error is printed, the empty reply stands",
       [](const Request&) {
         Reply r;
         r.raw = "garbage";
         return r;
       },
       1, false, "Post \"https://127.0.0.1:"},
      {"unsuccessful page",
       [](const Request&) {
         // Unlike the garbage reply above, this one parses but reports failure, so the query
         // returns an error and no replies.
         return jsonReply(400, {{"objects", json::array()}, {"code", "c"}, {"message", "m"}});
       },
       0, true, "FAILED!\n"},
  };
  for (const auto& c : cases) {
    TempCwd cwd;
    TlsServer server(c.handler);
    ApiClient client(argsFor(server.port()));
    testing::internal::CaptureStderr();
    auto [list, err] = client.genApiQuery("show-objects", "uid", {"objects"}, json::object());
    std::string errOut = testing::internal::GetCapturedStderr();
    EXPECT_EQ(list.size(), c.wantReplies) << c.what;
    EXPECT_EQ(bool(err), c.wantError) << c.what;
    if (err) {
      EXPECT_EQ(err->text, "failed to execute API call");
      EXPECT_NE(err->detail.find("Code: c\nMessage: m"), std::string::npos) << err->detail;
    }
    // An empty stderrPart is found in any output, so only the last two cases constrain what is
    // printed.
    EXPECT_NE(errOut.find(c.stderrPart), std::string::npos) << c.what;
  }
}

TEST(PagedQuery, LaterPageFailureDropsEverything) {
  TempCwd cwd;
  std::vector<json> pages;
  auto inner = listOf(120, &pages);
  TlsServer server([&](const Request& r) {
    Reply rep = inner(r);
    // inner has already recorded this request, so a size of 2 means the second page. Its reply
    // stops after the status line, before the headers end.
    if (pages.size() == 2) rep.raw = "HTTP/1.1 200 OK\r\n";  // cut off
    return rep;
  });
  ApiClient client(argsFor(server.port()));
  testing::internal::CaptureStderr();
  auto [list, err] = client.genApiQuery("show-hosts", "uid", {"objects"}, json::object());
  std::string errOut = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // The first page arrived whole but is not handed out, so a caller can't mistake a partial list
  // for a full one. A failure on the very first page is treated differently: there the empty reply
  // stands without an error.
  EXPECT_TRUE(list.empty());
  EXPECT_NE(errOut.find("Error communicating with server, please check your connection."), std::string::npos);
}

}  // namespace
