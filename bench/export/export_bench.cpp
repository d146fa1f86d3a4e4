// zelvor-export against a simulator holding 10,000 objects and 2,000 access
// rules in 5 layers, seeded by another administrator's session and
// published: prints the wall time of the export, the requests it made and
// its peak RSS, for several page sizes, and the same for a tenth of the
// server (memory should not grow with the server beyond what is written).
// Run it by hand; not a test.
//
//   build/bench/export/export_bench [objects] [rules]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../objects/replay.h"
#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs fn(i) for i in [0, n) on 8 threads; each call is one request. The
// first failure stops the seeding and is rethrown.
void parallel(int n, const std::function<void(int)>& fn) { replay::walk(n, 8, fn); }

// Any status other than "200 OK" becomes an exception naming the command and carrying the reply.
// Thrown inside parallel, it stops the seeding and reaches main, so no export is timed against a
// half-filled server.
void must(simtest::SimProcess& sim, const std::string& command, const json& body) {
  std::string status;
  json r = sim.call(command, body, &status);
  if (status != "200 OK") throw std::runtime_error(command + ": " + status + " " + r.dump());
}

// Gives only the first three octets, to which the caller adds the last. Each i gets its own /24:
// 300 gives 10.1.44, and 65536 carries into the first octet as 11.0.0.
std::string ip(int i) {
  return std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// The mix of a grown server: mostly networks and hosts, groups of ten, a
// few hundred services and service groups, packages whose layers hold the
// rules, and some threat indicators.
struct Mix {
  int networks, hosts, ranges, tcp, udp, groups, serviceGroups, packages, indicators, rules;
  int objects() const {
    return networks + hosts + ranges + tcp + udp + groups + serviceGroups + packages + indicators;
  }
};

// Splits the total by fixed shares. For 10000 objects that is 4 packages, 50 indicators, 400
// groups, 142 service groups, 600 TCP and 300 UDP services, 500 ranges and 2000 hosts, which
// leaves 6004 networks.
Mix mixFor(int objects, int rules) {
  Mix m{};
  m.packages = 4;  // with the shipped Standard: 5 layers
  m.indicators = objects / 200;
  m.groups = objects / 25;
  m.serviceGroups = objects / 70;
  // Multiplying before dividing keeps the integer share from rounding to zero.
  m.tcp = objects * 6 / 100;
  m.udp = objects * 3 / 100;
  m.ranges = objects * 5 / 100;
  m.hosts = objects * 20 / 100;
  // Networks take the remainder, including what the divisions above rounded off, so objects()
  // equals the number asked for.
  m.networks =
      objects - (m.packages + m.indicators + m.groups + m.serviceGroups + m.tcp + m.udp + m.ranges + m.hosts);
  m.rules = rules;
  return m;
}

// The order matters: groups name networks and hosts, service groups name services, and rules name
// groups, hosts, service groups and the packages' layers. Each kind is therefore added before
// whatever refers to it.
void seed(simtest::SimProcess& sim, const Mix& m) {
  parallel(m.networks, [&](int i) {
    must(sim, "add-network",
         {{"name", "net-" + std::to_string(i)},
          {"subnet4", ip(i) + ".0"},
          {"mask-length4", 24},
          {"comments", i % 3 ? "" : "site " + std::to_string(i % 40)}});
  });
  parallel(m.hosts, [&](int i) {
    // The last octet runs from 1 to 250, so it is never 0 or 255: host-251 gets 172.16.1.2.
    json h = {{"name", "host-" + std::to_string(i)},
              {"ipv4-address", "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}};
    if (i % 10 == 0) h["color"] = "blue";
    must(sim, "add-host", h);
  });
  parallel(m.ranges, [&](int i) {
    // Addresses repeat after 250 ranges, so range-0 and range-250 cover the same span under
    // different names.
    must(sim, "add-address-range",
         {{"name", "range-" + std::to_string(i)},
          {"ipv4-address-first", "172.20." + std::to_string(i % 250) + ".1"},
          {"ipv4-address-last", "172.20." + std::to_string(i % 250) + ".99"}});
  });
  parallel(m.tcp, [&](int i) {
    must(sim, "add-service-tcp", {{"name", "tcp-" + std::to_string(i)}, {"port", std::to_string(1024 + i)}});
  });
  parallel(m.udp, [&](int i) {
    must(sim, "add-service-udp", {{"name", "udp-" + std::to_string(i)}, {"port", std::to_string(1024 + i)}});
  });
  parallel(m.groups, [&](int i) {
    // Members alternate between networks and hosts: group-3 holds net-15, host-16, net-17 and so
    // on up to host-24. The modulo wraps the numbers so that they name only objects added above.
    json members = json::array();
    for (int k = 0; k < 10; ++k)
      members.push_back(k % 2 ? "host-" + std::to_string((i * 5 + k) % m.hosts)
                              : "net-" + std::to_string((i * 5 + k) % m.networks));
    must(sim, "add-group", {{"name", "group-" + std::to_string(i)}, {"members", members}});
  });
  parallel(m.serviceGroups, [&](int i) {
    must(sim, "add-service-group",
         {{"name", "svcgroup-" + std::to_string(i)},
          {"members", {"tcp-" + std::to_string(i % m.tcp), "udp-" + std::to_string(i % m.udp), "https"}}});
  });
  parallel(m.packages, [&](int i) { must(sim, "add-package", {{"name", "pkg-" + std::to_string(i)}}); });
  parallel(m.indicators, [&](int i) {
    must(sim, "add-threat-indicator",
         {{"name", "ioc-" + std::to_string(i)},
          {"observables", {{{"name", "o"}, {"url", "http://x" + std::to_string(i) + ".example/"}}}}});
  });
  // Rules go to the bottom of their layer one at a time, so that the layer's
  // order is the order written here.
  std::vector<std::string> layers = {"Network"};
  // No call here adds a layer. These names rely on the server creating one for each package,
  // beside the "Network" layer it already has.
  for (int i = 0; i < m.packages; ++i) layers.push_back("pkg-" + std::to_string(i) + " Network");
  parallel(static_cast<int>(layers.size()), [&](int l) {
    // Each layer takes every fifth rule, starting at its own index: layer 1 gets rules 1, 6, 11
    // and so on, so 2000 rules make 400 a layer. Layers fill in parallel, but one thread writes
    // all of a given layer.
    for (int i = l; i < m.rules; i += static_cast<int>(layers.size()))
      must(sim, "add-access-rule",
           {{"layer", layers[l]},
            {"position", "bottom"},
            {"name", "rule-" + std::to_string(i)},
            {"action", i % 3 ? "Accept" : "Drop"},
            {"source", {"group-" + std::to_string(i % m.groups)}},
            {"destination", {"host-" + std::to_string(i % m.hosts)}},
            {"service", {"svcgroup-" + std::to_string(i % m.serviceGroups), "https"}},
            {"track", {{"type", "Log"}}}});
  });
  // must checks only the reply to publish, so the pause after it leaves time for work that
  // continues behind that reply.
  must(sim, "publish", json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;  // the export's own, user and system
  long maxRssKiB = 0;
  int status = -1;
  std::string output;
};

// Runs the export as a child process with stdout and stderr joined in one pipe, collects that
// output to its end, then reaps the child for its exit status and resource usage. The output path
// is relative to workDir, where the child changes to before it starts the program.
Figures runExport(const std::string& host, const std::string& workDir, const std::string& out, int pageSize) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Taken before the fork, so the wall time includes process start.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::setenv("ZELVOR_SERVER", host.c_str(), 1);
    ::setenv("ZELVOR_USERNAME", "admin", 1);
    ::setenv("ZELVOR_PASSWORD", "secret", 1);
    ::unsetenv("ZELVOR_CONTEXT");
    // _exit leaves without running the parent's exit handlers or flushing its copied stdio
    // buffers. Status 126 means the directory change failed, 127 that the program could not be
    // executed.
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    std::string ps = std::to_string(pageSize);
    ::execl(ZELVOR_EXPORT_BINARY, ZELVOR_EXPORT_BINARY, "--page-size", ps.c_str(), out.c_str(),
            (char*)nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  Figures f;
  char buf[4096];
  // read returns 0 only once every write end is closed, hence the parent's close of its own copy
  // above. Draining the pipe before waiting also keeps the child from blocking on a full one.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) f.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  // wait4 reports the usage of this one child, whereas getrusage for children would mix in other
  // reaped processes.
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.maxRssKiB = ru.ru_maxrss;
  f.cpuSeconds =
      ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  // A child killed by a signal gives -1, which main treats as a failure like any nonzero status.
  f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return f;
}

// Counts the entries directly in dir without descending. A missing directory throws, which ends
// the run as FAILED.
uintmax_t bytesIn(const fs::path& dir) {
  uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rules = argc > 2 ? std::atoi(argv[2]) : 2000;
  try {
    // The tenth-size server comes first, by default 1000 objects and 200 rules, then the full one.
    // Each gets its own simulator and working directory.
    for (int scale : {10, 1}) {
      const Mix m = mixFor(objects / scale, rules / scale);
      simtest::SimOptions opts;
      opts.taskMs = 20;
      auto sim = e2e::StartSimOnFreeLoopback(opts);
      e2e::WorkDir work;
      auto t0 = std::chrono::steady_clock::now();
      seed(*sim, m);
      std::printf(
          "\nserver: %d objects (%d networks, %d hosts, %d ranges, %d+%d services, %d groups, %d service "
          "groups, "
          "%d packages, %d indicators) and %d rules in 5 layers, seeded in %.1f s\n",
          m.objects(), m.networks, m.hosts, m.ranges, m.tcp, m.udp, m.groups, m.serviceGroups, m.packages,
          m.indicators, m.rules,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      for (int pageSize : {50, 100, 500}) {
        // One directory per page size, so the bytes counted belong to a single export.
        const std::string out = "out-" + std::to_string(pageSize);
        // Drops the requests of the seeding and of the previous export, so the count printed below
        // is this run's alone.
        sim->clearRequests();
        Figures f = runExport(sim->host(), work.path(), out, pageSize);
        if (f.status != 0) throw std::runtime_error("zelvor-export failed: " + f.output);
        std::printf(
            "  page size %3d: %6.2f s wall (%.2f s CPU of its own), %5zu requests, peak RSS %6.1f MiB, wrote "
            "%.1f MiB  | %s",
            pageSize, f.seconds, f.cpuSeconds, sim->requests().size(), f.maxRssKiB / 1024.0,
            bytesIn(fs::path(work.path()) / out) / 1048576.0, f.output.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
  return 0;
}
