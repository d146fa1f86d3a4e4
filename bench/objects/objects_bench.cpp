// An apply-like run: N networks created through one plug-in process at
// parallelism P against the simulator, as Terraform's walker would do them.
//
//   objects_bench [N=1000] [P=10]
//
// Prints the wall time, the plug-in's CPU time per object (user + system,
// from /proc/<pid>/stat, counted over the creates only) and its peak RSS.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

// User + system CPU seconds of a process.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
}

// Peak resident set size in KiB.
long peakRssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 10;

  simtest::SimOptions opts;
  opts.taskMs = 50;
  auto sim = e2e::StartSimOnFreeLoopback(opts);
  e2e::WorkDir work;

  tfclient::Client tf;
  tfclient::LaunchOptions launch;
  launch.binary = e2e::PluginBinary();
  launch.workDir = work.path();
  launch.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT"};
  if (auto r = tf.start(launch); !r.ok()) {
    std::cerr << "plug-in did not start: " << r << "\n";
    return 1;
  }
  auto configured = tf.configure({{"server", e2e::Value::String(sim->host())},
                                  {"username", e2e::Value::String(opts.user)},
                                  {"password", e2e::Value::String(opts.password)}});
  if (!configured.ok() || !tf.getSchema().ok()) {
    std::cerr << "configure failed: " << configured << "\n";
    return 1;
  }

  const int pid = tf.pid();
  const double cpuBefore = cpuSeconds(pid);
  std::atomic<int> next{0}, failed{0};
  std::string firstFailure;
  std::mutex failureMu;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        auto r = tf.create("zelvor_management_network",
                           {{"name", e2e::Value::String("bench" + std::to_string(i))},
                            {"subnet4", e2e::Value::String("10." + std::to_string(i / 256) + "." +
                                                           std::to_string(i % 256) + ".0")},
                            {"mask_length4", e2e::Value::Number(int64_t{24})},
                            {"comments", e2e::Value::String("benchmark")}});
        if (!r.ok() && failed.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> lock(failureMu);
          firstFailure = r.message();
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds(pid) - cpuBefore;
  const long rss = peakRssKiB(pid);

  std::printf("networks created:        %d of %d (parallelism %d)\n", count - failed.load(), count,
              parallel);
  std::printf("wall time:               %.3f s (%.0f objects/s)\n", wall, count / wall);
  std::printf("plug-in CPU per object:  %.3f ms (target <= 1 ms)\n", cpu * 1000.0 / count);
  std::printf("plug-in peak RSS:        %.1f MiB\n", rss / 1024.0);
  if (failed) std::printf("first failure: %s\n", firstFailure.c_str());
  tf.stop();
  return failed ? 1 : 0;
}
