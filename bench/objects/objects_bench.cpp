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

#include <fcntl.h>
#include <time.h>

#include <map>
#include <mutex>

#include "e2e_harness.h"
#include "tfplugin/resource_state.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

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

// The object pattern's own share: build the create payload, write its log
// line, store a show reply, for `count` networks.
double patternCost(int count) {
  const auto& kind = zelvor::networkKind();
  const nlohmann::json reply = {
      {"uid", "0f5e6d2c-1111-4a4a-8888-123456789abc"}, {"name", "n"},
      {"subnet4", "10.0.0.0"}, {"mask-length4", 24}, {"broadcast", "allow"},
      {"color", "black"}, {"comments", "benchmark"}, {"groups", nlohmann::json::array()},
      {"tags", nlohmann::json::array()}, {"nat-settings", {{"auto-rule", false}}}};
  // The log line goes to stderr like the plug-in's; send it nowhere here.
  std::fflush(stderr);
  const int savedErr = ::dup(2);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 2);
  struct timespec a, b;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < count; ++i) {
    std::map<std::string, tfplugin::Value> attrs;
    for (const auto& [name, s] : kind.schema) attrs[name] = s.defaultValue ? *s.defaultValue : tfplugin::Value();
    attrs["name"] = tfplugin::Value::String("n" + std::to_string(i));
    attrs["subnet4"] = tfplugin::Value::String("10.0.0.0");
    attrs["mask_length4"] = tfplugin::Value::Number(int64_t{24});
    tfplugin::ResourceState state(&kind.schema, tfplugin::Value(), tfplugin::Value::Object(attrs));
    auto payload = zelvor::object::createPayload(kind, state);
    zelvor::object::logValue("Create Network - Map = ", payload);
    zelvor::object::storeReply(kind, reply, state, nullptr);
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(devNull);
  return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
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

  // Where the plug-in's time goes: the same number of plans alone (protocol
  // and planning, no server call), and the pattern's own work in-process.
  const double planCpuBefore = cpuSeconds(pid);
  next = 0;
  workers.clear();
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        tf.plan("zelvor_management_network", e2e::Value::Null(),
                {{"name", e2e::Value::String("plan" + std::to_string(i))},
                 {"subnet4", e2e::Value::String("10.0.0.0")},
                 {"mask_length4", e2e::Value::Number(int64_t{24})}});
      }
    });
  }
  for (auto& t : workers) t.join();
  const double planCpu = cpuSeconds(pid) - planCpuBefore;
  const double patternSeconds = patternCost(count);

  std::printf("networks created:        %d of %d (parallelism %d)\n", count - failed.load(), count,
              parallel);
  std::printf("wall time:               %.3f s (%.0f objects/s)\n", wall, count / wall);
  std::printf("plug-in CPU per object:  %.3f ms (target <= 1 ms)\n", cpu * 1000.0 / count);
  std::printf("plug-in peak RSS:        %.1f MiB\n", rss / 1024.0);
  std::printf("  for comparison, one plan RPC alone    %.3f ms CPU (a create is a plan and an apply)\n", planCpu * 1000.0 / count);
  std::printf("  the object pattern itself             %.4f ms CPU (payload, log line, read-back; in-process)\n",
              patternSeconds * 1000.0 / count);
  if (failed) std::printf("first failure: %s\n", firstFailure.c_str());
  tf.stop();
  return failed ? 1 : 0;
}
