// Cancellation of one piece of work that may block on the network: a call
// Terraform made (its peer reset it, its deadline passed, or the run was
// stopped), or a provider configuration in flight.
//
// The plug-in host makes one per call and hands it to the call's handler,
// which passes it on in the callbacks' call context; a callback gives it to
// each API client call it makes. The client, which knows nothing of
// Terraform, makes it the thread's current one (ScopedCancellation) for the
// length of that call, so that the steps nested in it (connection set-up,
// name look-up, task waits) ask CurrentCancellation() without every step
// taking it as an argument. A blocking wait can watch fd(), which becomes
// readable once the work is cancelled, beside its socket in one poll().
//
// Thread safety: every member may be called from any thread at any time.
// cancel() is idempotent; the first reason given is the one kept.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zcommon {

class Wake;

class Cancellation {
 public:
  using Clock = std::chrono::steady_clock;

  Cancellation();
  explicit Cancellation(std::optional<Clock::time_point> deadline);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel(const std::string& reason);
  // True once cancel() ran or the deadline has passed.
  bool cancelled() const;
  // Why: the reason cancel() was given, or "the call's deadline passed".
  // Empty while not cancelled.
  std::string reason() const;

  // When the caller gave up waiting (none: no limit of its own).
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline, capped at `limit`; `limit` without one.
  std::chrono::nanoseconds remaining(std::chrono::nanoseconds limit) const;

  // A descriptor that polls readable once cancel() ran (not on the deadline
  // alone: a poll should time out at remaining()); on Windows a SOCKET, for
  // WSAPoll (common/wake.h). -1 if none could be made; callers then check
  // cancelled() at their own pace. Made on the first call: most calls never
  // wait on the network, and the descriptor would cost each of them two
  // system calls (on Windows, a loopback connection).
  int fd() const;

 private:
  const std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::string reason_;                  // guarded by mu_
  mutable std::unique_ptr<Wake> wake_;  // guarded by mu_; null until fd() made one
};

// The cancellation of the work the calling thread does now; null when none
// is installed (tests, tools, work outside a call).
const Cancellation* CurrentCancellation();

// Installs a cancellation for the current thread for the scope's lifetime,
// restoring the previous one after.
class ScopedCancellation {
 public:
  explicit ScopedCancellation(const Cancellation* c);
  ~ScopedCancellation();
  ScopedCancellation(const ScopedCancellation&) = delete;
  ScopedCancellation& operator=(const ScopedCancellation&) = delete;

 private:
  const Cancellation* previous_;
};

}  // namespace zcommon
