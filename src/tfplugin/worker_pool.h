// A bounded pool of long-lived threads for the plug-in's calls that wait on
// the network (a login, an API call, a task wait of minutes). Threads are
// started as concurrent work needs them, up to the limit, and then kept until
// the pool stops, so a burst of Terraform's parallel calls never starts or
// ends a thread per call. What waits for a thread is bounded too: a peer
// that sends calls faster than they end is refused rather than queued
// without limit.
//
// Thread safety: post() from any thread; stop() and abandon() from one
// thread, once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tfplugin {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued);
  ~WorkerPool();  // stops
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Post { Taken, Full, Stopped };
  // Runs `task` on a worker: an idle one, a new one while below the limit,
  // else the first to become free. Full when `maxQueued` tasks already wait
  // for a thread, Stopped once stop() has begun; the task is dropped then.
  Post post(std::function<void()> task);
  // Lets the workers run what is queued, then ends and joins them.
  void stop();
  // Lets go of the threads without waiting for them: for a process that
  // ends at once because a task would not return.
  void abandon();

  size_t maxThreads() const { return max_; }
  size_t maxQueued() const { return maxQueued_; }

 private:
  void work();
  // Marks the pool stopping, wakes every worker and hands over its threads.
  std::vector<std::thread> release();

  const size_t max_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;  // tasks taken by a thread and not yet done
  bool stopping_ = false;
};

}  // namespace tfplugin
