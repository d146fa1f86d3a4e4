#include "common/cancel.h"

#include "common/wake.h"

#include <memory>
#include <mutex>
#include <vector>

namespace zcommon {

namespace {
thread_local const Cancellation* tCurrent = nullptr;

// Wake descriptors that calls are done with, for the next calls: most calls
// that reach the network wait on one, and making and closing it costs two
// system calls each time (a socket pair, more, on Windows). A few are kept,
// at most as many as calls run at once.
class SpareWakes {
 public:
  std::unique_ptr<Wake> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<Wake> w = std::move(spare_.back());
    spare_.pop_back();
    return w;
  }
  // `signalled`: its call was cancelled; the next one must not see that.
  void give(std::unique_ptr<Wake> w, bool signalled) {
    if (signalled) w->clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.size() < kKept) spare_.push_back(std::move(w));
  }

 private:
  static constexpr size_t kKept = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<Wake>> spare_;
};

// Never destroyed: a Cancellation may end while the process exits.
SpareWakes& spareWakes() {
  static SpareWakes* spare = new SpareWakes;
  return *spare;
}

}  // namespace

Cancellation::Cancellation() : Cancellation(std::nullopt) {}

Cancellation::Cancellation(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

Cancellation::~Cancellation() {
  if (wake_) spareWakes().give(std::move(wake_), cancelled_.load(std::memory_order_relaxed));
}

void Cancellation::cancel(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  reason_ = reason;
  cancelled_.store(true, std::memory_order_release);
  if (wake_) wake_->signal();
}

int Cancellation::fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!wake_) {
    auto made = spareWakes().take();
    if (!made) made = std::make_unique<Wake>();
    if (made->fd() < 0) return -1;  // tried again on the next call
    wake_ = std::move(made);
    if (cancelled_.load(std::memory_order_relaxed)) wake_->signal();
  }
  return wake_->fd();
}

bool Cancellation::cancelled() const {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::string Cancellation::reason() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return reason_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return "the call's deadline passed";
  return std::string();
}

std::chrono::nanoseconds Cancellation::remaining(std::chrono::nanoseconds limit) const {
  if (!deadline_) return limit;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - Clock::now());
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  // With 5 s left, a limit of 2 s gives 2 s, while a zero limit counts as none and gives 5 s.
  return limit > std::chrono::nanoseconds::zero() && limit < left ? limit : left;
}

const Cancellation* CurrentCancellation() { return tCurrent; }

ScopedCancellation::ScopedCancellation(const Cancellation* c) : previous_(tCurrent) { tCurrent = c; }

ScopedCancellation::~ScopedCancellation() { tCurrent = previous_; }

}  // namespace zcommon
