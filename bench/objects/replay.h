// What the object benchmarks share to replay Terraform's calls: figures of a
// plug-in process (its CPU, its memory) and a walk of objects on parallel
// threads, as Terraform's graph walk runs them. Each function is safe to call
// from any thread; `walk` runs `step` concurrently, so a step must be too.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tfclient.h"

namespace replay {

// A field of /proc/<pid>/status in KiB ("VmHWM" is the peak RSS); -1 when
// unreadable.
inline long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// CPU of the reaped children so far, in seconds. The plug-in processes are
// the only children reaped while a benchmark runs (the simulator lives to
// the end), so the difference across one process's life is that process's
// whole CPU, start-up and shutdown included.
inline double childrenCpu() {
  struct rusage ru;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline void require(const tfclient::Outcome& o, const std::string& what) {
  if (!o.ok()) throw std::runtime_error(what + ": " + o.message());
}

// Runs `step(i)` for i in [0, count) on `parallel` threads; the first
// failure stops the walk and is rethrown.
inline void walk(int count, int parallel, const std::function<void(int)>& step) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::string failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        try {
          step(i);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mu);
          if (failure.empty()) failure = e.what();
          next = count;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace replay
