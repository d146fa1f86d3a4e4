// The working directory's state files ("sid.json", "fingerprints.json") as
// someone may have left them: a FIFO, a directory, a device, a file far
// larger than any the provider writes. Each is refused at once, by name and
// with the way on, without quoting what it holds (it may hold a session id).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "APIFiles/APIClient.h"
#include "common/state_file.h"
#include "tls_fixture.h"
#include "zelvor/utils.h"

namespace {

using apitest::TempCwd;

// Every way the provider reads or rewrites each file, as the error it gives.
std::vector<std::pair<std::string, std::function<std::string()>>> readers(const std::string& file) {
  if (file == zelvor::kSessionFile) {
    return {{"read", [] { return zelvor::GetSession().error.value_or(""); }},
            {"save", [] {
               return zelvor::Save({"s1", "u1", "h", "web_api", "admin"}).value_or("");
             }}};
  }
  auto client = [] {
    api::ApiClientArgs a = api::defaultClientArgs();
    a.Server = "h.example";
    return std::make_shared<api::ApiClient>(a);
  };
  return {{"read", [=] { return client()->fpFileToMap().second.value_or(api::ApiError{}).text; }},
          {"save", [=] {
             return client()->saveFingerprintToFile("h.example", "ff").value_or(api::ApiError{}).text;
           }}};
}

TEST(StateFiles, WhatIsNoRegularSmallFileIsRefusedAtOnce) {
  const std::string secret = "\"sid\": \"Xy7-secret-session\"";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string reason;  // empty: read as usual
  };
  const Case cases[] = {
      {"a FIFO no one writes", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"a directory", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); },
       "is a directory, not a regular file"},
      {"a link to /dev/zero", [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); },
       "is a character device, not a regular file"},
      {"1 MiB and a byte",
       [&](const std::string& f) {
         std::ofstream(f) << "{" << secret
                          << std::string(zcommon::kMaxStateFileBytes - secret.size() - 1, ' ') << "}";
       },
       "holds more than 1 MiB, far more than the provider ever writes there"},
      {"1 MiB exactly, read",
       [&](const std::string& f) {
         std::ofstream(f) << "{}" << std::string(zcommon::kMaxStateFileBytes - 2, ' ');
       },
       ""},
  };
  for (const char* file : {zelvor::kSessionFile, "fingerprints.json"}) {
    for (const auto& c : cases) {
      for (const auto& [how, call] : readers(file)) {
        SCOPED_TRACE(std::string(file) + ", " + c.what + ", " + how);
        TempCwd cwd;
        c.make(file);
        // A reader that waited on the FIFO would never come back.
        auto pending = std::async(std::launch::async, call);
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const std::string error = pending.get();
        if (c.reason.empty()) {
          EXPECT_EQ(error, "");
          continue;
        }
        EXPECT_NE(error.find("\"" + std::string(file) + "\" " + c.reason), std::string::npos) << error;
        EXPECT_NE(error.find("Move it away or delete it, and run again."), std::string::npos) << error;
        EXPECT_EQ(error.find("Xy7"), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
