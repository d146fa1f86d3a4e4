// The wake-up descriptor: readable from its first signal until cleared, and
// a poll blocked on it in one thread returns when another signals it.
#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/wake.h"

namespace {

bool readable(int fd, int waitMs = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

TEST(Wake, ReadableFromTheFirstSignalUntilCleared) {
  zcommon::Wake w;
  ASSERT_GE(w.fd(), 0);
  EXPECT_FALSE(readable(w.fd()));
  w.signal();
  w.signal();
  EXPECT_TRUE(readable(w.fd()));
  EXPECT_TRUE(readable(w.fd())) << "polling alone takes the signal back";
  w.clear();
  EXPECT_FALSE(readable(w.fd())) << "one clear takes back every signal before it";
  w.clear();  // with nothing to take: must not block
  w.signal();
  EXPECT_TRUE(readable(w.fd())) << "a signal after a clear";
}

TEST(Wake, SignalFromAnotherThreadEndsAPoll) {
  zcommon::Wake w;
  ASSERT_GE(w.fd(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.signal();
  });
  EXPECT_TRUE(readable(w.fd(), 10000));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
