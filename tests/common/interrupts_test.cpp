// Interrupts: SIGINT and SIGTERM reach the handler as an interrupt and a
// terminate, one at a time on the watching thread, and neither ends the
// process; threads started while interrupts are held never take them.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/interrupts.h"

namespace {

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zcommon::InterruptEvent> events;
  std::vector<std::thread::id> threads;
  int busy = 0, overlapped = 0;
};

TEST(Interrupts, SignalsReachTheHandlerOneAtATimeOnItsThread) {
  static Seen* const seen = new Seen;  // the watching thread outlives the test
  zcommon::WatchInterrupts([](const zcommon::InterruptEvent& e) {
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      if (seen->busy++ > 0) ++seen->overlapped;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second event would overlap here
    std::lock_guard<std::mutex> lock(seen->mu);
    --seen->busy;
    seen->events.push_back(e);
    seen->threads.push_back(std::this_thread::get_id());
    seen->cv.notify_all();
  });
  // Sent to the process, not to a thread: any thread that did not block
  // them could take them, and by their default action end the test. The
  // first two at once (the handler is still busy with one when the other
  // comes), the third after them.
  auto waitFor = [](size_t n) {
    std::unique_lock<std::mutex> lock(seen->mu);
    return seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->events.size() >= n; });
  };
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(waitFor(2));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(waitFor(3));

  std::lock_guard<std::mutex> lock(seen->mu);
  ASSERT_EQ(seen->events.size(), 3u);
  int interrupts = 0, terminates = 0;
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = seen->events[i];
    if (e.kind == zcommon::InterruptKind::Interrupt) {
      ++interrupts;
      EXPECT_EQ(e.code, SIGINT);
      EXPECT_EQ(std::string(e.name), "SIGINT");
    } else {
      ++terminates;
      EXPECT_EQ(e.code, SIGTERM);
      EXPECT_EQ(std::string(e.name), "SIGTERM");
    }
    EXPECT_EQ(seen->threads[i], seen->threads[0]);
    EXPECT_NE(seen->threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(interrupts, 2);
  EXPECT_EQ(terminates, 1);
  EXPECT_EQ(seen->events[2].kind, zcommon::InterruptKind::Interrupt);
  EXPECT_EQ(seen->overlapped, 0);
}

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(Interrupts, ThreadsStartedWhileHeldDoNotTakeThem) {
  const bool intBefore = blocked(SIGINT), termBefore = blocked(SIGTERM);
  bool intInThread = false, termInThread = false;
  {
    zcommon::HoldInterrupts held;
    std::thread([&] {
      intInThread = blocked(SIGINT);
      termInThread = blocked(SIGTERM);
    }).join();
  }
  EXPECT_TRUE(intInThread);
  EXPECT_TRUE(termInThread);
  EXPECT_EQ(blocked(SIGINT), intBefore) << "the caller's mask is given back";
  EXPECT_EQ(blocked(SIGTERM), termBefore);
}

}  // namespace
