#include "tfplugin/worker_pool.h"

namespace tfplugin {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued)
    : max_(maxThreads < 1 ? 1 : maxThreads), maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Post WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return Post::Stopped;
  // Every thread may run one; beyond those, maxQueued_ may wait.
  if (queue_.size() + running_ >= max_ + maxQueued_) return Post::Full;
  queue_.push_back(std::move(task));
  // Every idle worker already woken may take one queued task; start a thread
  // only for work that none of them will take.
  if (idle_ < queue_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
    return Post::Taken;
  }
  // Woken after the lock is let go, the worker does not wake only to wait
  // for it.
  lock.unlock();
  ready_.notify_one();
  return Post::Taken;
}

std::vector<std::thread> WorkerPool::release() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  return threads;
}

void WorkerPool::stop() {
  for (auto& t : release()) t.join();
}

void WorkerPool::abandon() {
  for (auto& t : release()) t.detach();
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the count says it is done
      lock.lock();
      --running_;
      continue;
    }
    if (stopping_) return;
    ++idle_;
    ready_.wait(lock);
    --idle_;
  }
}

}  // namespace tfplugin
