// A bounded pool of long-lived threads for the plug-in's calls that wait on
// the network (a login, an API call, a task wait of minutes). Threads are
// started as concurrent work needs them, up to the limit, and then kept until
// the pool stops, so a burst of Terraform's parallel calls never starts or
// ends a thread per call.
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
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();  // stops
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker: an idle one, a new one while below the limit,
  // else the first to become free. False (and nothing queued) once stop()
  // has begun.
  bool post(std::function<void()> task);
  // Lets the workers run what is queued, then ends and joins them.
  void stop();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tfplugin
