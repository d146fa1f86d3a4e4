// What the object-resource end-to-end tests share: a configured plug-in per
// test, the bodies the simulator received, and the plan that follows apply.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "tfplugin/codec.h"

namespace objtest {

using e2e::Attrs;
using e2e::errorText;
using e2e::idOf;
using e2e::Value;
using nlohmann::json;

inline Value attr(const Value& state, const std::string& name) {
  auto it = state.entries().find(name);
  return it == state.entries().end() ? Value::Null() : it->second;
}

// A payload's own keys with the request flags that every update carries.
inline json withRequestFlags(const json& own) {
  json b = {{"ignore-errors", false}, {"ignore-warnings", false}};
  b.update(own);
  return b;
}

class ObjectTest : public e2e::ProviderTest {
 protected:
  void SetUp() override {
    e2e::ProviderTest::SetUp();
    auto r = newRun();
    ASSERT_TRUE(r.ok()) << r;
    sim().clearRequests();
  }

  // The body of the last request of `command`; null when none was sent.
  json lastBody(const std::string& command) const {
    auto reqs = sent(command);
    return reqs.empty() ? json() : reqs.back()["body"];
  }

  // Creates an instance; a failure fails the test and answers a null state.
  Value create(const std::string& type, const Attrs& attrs) {
    auto r = tf().create(type, attrs);
    EXPECT_TRUE(r.ok()) << type << ": " << r;
    return r.ok() ? r.newState : Value::Null();
  }

  Value update(const std::string& type, const Value& prior, const Attrs& attrs) {
    auto r = tf().update(type, prior, attrs);
    EXPECT_TRUE(r.ok()) << type << ": " << r;
    EXPECT_TRUE(r.applied) << type << ": the plan changed nothing";
    return r.ok() ? r.newState : prior;
  }

  // A plan of the same configuration right after apply: empty when it would
  // change nothing.
  ::testing::AssertionResult planIsEmpty(const std::string& type, const Value& state, const Attrs& attrs) {
    auto p = tf().plan(type, state, attrs);
    if (!p.ok()) return ::testing::AssertionFailure() << "plan failed: " << p;
    if (!p.requiresReplace.empty())
      return ::testing::AssertionFailure() << "plan replaces " << p.requiresReplace.front();
    if (p.planned != state) {
      auto failure = ::testing::AssertionFailure() << "plan shows a change:";
      for (const auto& [name, planned] : p.planned.entries()) {
        Value now = attr(state, name);
        if (planned != now)
          failure << "\n  " << name << ": " << tfplugin::DebugString(now) << " -> "
                  << tfplugin::DebugString(planned);
      }
      return failure;
    }
    return ::testing::AssertionSuccess();
  }

  // Makes the plug-in session's changes visible to the simulator's own
  // administrator session, which tests use to change things behind
  // Terraform's back.
  void publish() {
    auto r = tf().create("zelvor_management_publish", {});
    ASSERT_TRUE(r.ok()) << r;
  }

  // Changes an object in the simulator's administrator session and publishes
  // it, as another administrator would; the plug-in's changes must have been
  // published first.
  void changeOutside(const std::string& command, const json& body) {
    std::string status;
    sim().call(command, body, &status);
    ASSERT_EQ(status, "200 OK") << command;
    sim().call("publish", json::object(), &status);
    ASSERT_EQ(status, "200 OK");
  }

  // Refreshes until `seen` holds for the state read, for at most five
  // seconds: the harness's publish runs as a task, so the plug-in's session
  // sees an outside change a little later. Answers the last state read.
  Value refreshUntil(const std::string& type, const Value& state,
                     const std::function<bool(const Value&)>& seen) {
    Value now = state;
    for (int i = 0; i < 50; ++i) {
      auto r = tf().refresh(type, state);
      EXPECT_TRUE(r.ok()) << r;
      if (!r.ok()) break;
      now = r.newState;
      if (seen(now)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now;
  }
};

}  // namespace objtest
