// `terraform plan` of a large policy against a slow server, one request per
// object and with bulk_refresh: 5,000 networks and 1,000 hosts (each host
// with a web server, whose protector is a second look-up), refreshed with
// the calls and processes Terraform 1.11 uses for a plan:
//
//   process 1  GetSchema
//   process 2  GetSchema, PrepareProviderConfig,
//              per object: ValidateResourceTypeConfig           (validate walk)
//   process 3  GetSchema, PrepareProviderConfig, Configure,
//              per object: UpgradeResourceState, ReadResource,
//                          PlanResourceChange                    (plan walk)
//
// each walk `parallelism` objects at a time, the plan walk at Terraform's own
// pace (8 ms of Terraform's work before each of an object's calls, as
// objects_bench --terraform-pace paces a plan walk that refreshes). The
// simulator answers each request after 0 ms and after 30 ms (--latency-ms).
// Figures per run: wall time (first process's start to the last one's
// exit), API requests the server received, the plug-in's CPU per object
// summed over the three processes, the plan process's peak RSS.
//
//   refresh_bench [--plugin PATH] [--networks N=5000] [--hosts H=1000]
//                 [--latency-ms L=30] [--no-pace] [P=10]
//
// Targets: with bulk_refresh at L ms, requests <= objects / 100 + 20 and wall
// time <= 1.5 x the same plan at 0 ms.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "replay.h"
#include "tfplugin/codec.h"

namespace {

using replay::childrenCpu;
using replay::require;
using replay::walk;

using e2e::Attrs;
using tfplugin::Value;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string plugin, server, user, password, workDir;
  int networks = 5000, hosts = 1000, latencyMs = 30, parallel = 10;
  int paceUs = 8000;  // Terraform's work before each call of an object in the plan walk
  int objects() const { return networks + hosts; }
};

// Object i: the hosts spread among the networks, as a policy's blocks are.
struct Object {
  std::string type;
  Attrs attrs;
};
Object objectAt(const Settings& s, int i) {
  const int every = s.hosts > 0 ? s.objects() / s.hosts : 0;
  if (every > 0 && i % every == every - 1 && i / every < s.hosts) {
    const int h = i / every;
    return {
        "zelvor_management_host",
        {{"name", Value::String("host" + std::to_string(h))},
         {"ipv4_address", Value::String("10.200." + std::to_string(h / 256) + "." + std::to_string(h % 256))},
         {"host_servers",
          Value::List({Value::Object(
              {{"web_server", Value::Bool(true)},
               // By name: the read answers the name, and a uid would plan a change.
               {"web_server_config",
                Value::List({Value::Object({{"protected_by", Value::String("mgmt-gw")}})})}})})},
         {"comments", Value::String("bench")}}};
  }
  return {"zelvor_management_network",
          {{"name", Value::String("net" + std::to_string(i))},
           {"subnet4",
            Value::String("10." + std::to_string(i / 256 % 200) + "." + std::to_string(i % 256) + ".0")},
           {"mask_length4", Value::Number(int64_t{24})},
           {"comments", Value::String("bench")}}};
}

enum class Setup { Schema, Validate, Configure };

// One plug-in process as Terraform runs it.
class PluginRun {
 public:
  PluginRun(const Settings& s, Setup setup, bool bulk) {
    cpuBefore_ = childrenCpu();
    tfclient::LaunchOptions launch;
    launch.binary = s.plugin;
    launch.workDir = s.workDir;
    launch.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT",
                       "ZELVOR_BULK_REFRESH"};
    require(tf_.start(launch), "start");
    require(tf_.getSchema(), "GetSchema");
    const Attrs provider = {{"server", Value::String(s.server)},
                            {"username", Value::String(s.user)},
                            {"password", Value::String(s.password)},
                            {"bulk_refresh", Value::Bool(bulk)}};
    if (setup == Setup::Configure) require(tf_.configure(provider), "Configure");
    if (setup == Setup::Validate) require(tf_.prepare(provider), "PrepareProviderConfig");
  }
  tfclient::Client& tf() { return tf_; }
  // Stops the process; its CPU in seconds and peak RSS in KiB.
  std::pair<double, long> end() {
    const long peak = replay::statusKiB(tf_.pid(), "VmHWM");
    require(tf_.stop(), "stop");
    return {childrenCpu() - cpuBefore_, peak};
  }

 private:
  double cpuBefore_ = 0;
  tfclient::Client tf_;
};

void pause(int us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Creates the objects (back to back, no latency) and publishes them; the
// states Terraform would have stored.
std::vector<Value> seed(const Settings& s) {
  std::vector<Value> states(s.objects());
  PluginRun p(s, Setup::Configure, false);
  walk(s.objects(), s.parallel, [&](int i) {
    Object o = objectAt(s, i);
    auto r = p.tf().create(o.type, o.attrs);
    require(r, "create " + std::to_string(i));
    states[i] = r.newState;
  });
  require(p.tf().create("zelvor_management_publish", {}), "publish");
  p.end();
  return states;
}

struct Figures {
  double wall = 0, cpu = 0;
  long planPeakKiB = 0;
  size_t requests = 0;
};

Figures plan(const Settings& s, simtest::SimProcess& sim, const std::vector<Value>& states, bool bulk) {
  sim.clearRequests();
  Figures f;
  const auto start = Clock::now();
  {
    PluginRun p(s, Setup::Schema, bulk);
    f.cpu += p.end().first;
  }
  {
    PluginRun p(s, Setup::Validate, bulk);
    walk(s.objects(), s.parallel, [&](int i) {
      Object o = objectAt(s, i);
      auto cfg = p.tf().config(o.type, o.attrs);
      require(p.tf().validateResourceTypeConfig(o.type, cfg.value), "validate " + std::to_string(i));
    });
    f.cpu += p.end().first;
  }
  {
    PluginRun p(s, Setup::Configure, bulk);
    auto schema = p.tf().getSchema();
    walk(s.objects(), s.parallel, [&](int i) {
      Object o = objectAt(s, i);
      const auto& rs = schema.resources.at(o.type);
      pause(s.paceUs);
      auto up = p.tf().upgradeResourceState(o.type, tfplugin::EncodeJson(states[i], rs.block.impliedType()),
                                            rs.version);
      require(up, "upgrade " + std::to_string(i));
      pause(s.paceUs);
      auto read = p.tf().readResource(o.type, up.newState);
      require(read, "read " + std::to_string(i));
      if (read.newState != states[i])
        throw std::runtime_error("read " + std::to_string(i) + " changed the state");
      pause(s.paceUs);
      auto planned = p.tf().plan(o.type, read.newState, o.attrs);
      require(planned, "plan " + std::to_string(i));
      if (planned.planned != read.newState) {
        std::string diff;
        for (const auto& [name, v] : planned.planned.entries()) {
          auto it = read.newState.entries().find(name);
          if (it == read.newState.entries().end() || it->second != v)
            diff += " " + name + ": " +
                    (it == read.newState.entries().end() ? "-" : tfplugin::DebugString(it->second)) + " -> " +
                    tfplugin::DebugString(v);
        }
        throw std::runtime_error("plan " + std::to_string(i) + " shows a change:" + diff);
      }
    });
    auto [cpu, peak] = p.end();
    f.cpu += cpu;
    f.planPeakKiB = peak;
  }
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.requests = sim.requests().size();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  s.plugin = e2e::PluginBinary();
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--plugin" && i + 1 < argc)
      s.plugin = argv[++i];
    else if (a == "--networks")
      s.networks = next();
    else if (a == "--hosts")
      s.hosts = next();
    else if (a == "--latency-ms")
      s.latencyMs = next();
    else if (a == "--no-pace")
      s.paceUs = 0;
    else
      positional.push_back(a);
  }
  if (!positional.empty()) s.parallel = std::atoi(positional[0].c_str());
  std::printf("plan (refresh) of %d networks and %d hosts, parallelism %d, %s\n", s.networks, s.hosts,
              s.parallel, s.paceUs ? "at Terraform 1.11's plan-walk pace" : "back to back");
  try {
    simtest::SimOptions opts;
    auto sim = e2e::StartSimOnFreeLoopback(opts);
    e2e::WorkDir work;
    s.server = sim->host();
    s.user = opts.user;
    s.password = opts.password;
    s.workDir = work.path();
    const std::vector<Value> states = seed(s);

    struct Row {
      int latency;
      bool bulk;
      Figures f;
    };
    std::vector<Row> rows;
    for (int latency : {0, s.latencyMs}) {
      sim->admin("latency", {{"ms", latency}});
      for (bool bulk : {false, true}) {
        rows.push_back({latency, bulk, plan(s, *sim, states, bulk)});
        const Row& r = rows.back();
        std::printf(
            "  %2d ms a request, %-10s  wall %6.2f s  requests %5zu  plug-in CPU %.3f ms an object  plan "
            "process peak RSS %.1f MiB\n",
            latency, bulk ? "bulk" : "per object", r.f.wall, r.f.requests, r.f.cpu * 1000.0 / s.objects(),
            r.f.planPeakKiB / 1024.0);
        std::fflush(stdout);
      }
    }
    const Figures& bulk0 = rows[1].f;
    const Figures& slowPer = rows[2].f;
    const Figures& slowBulk = rows[3].f;
    const size_t callTarget = static_cast<size_t>(s.objects() / 100 + 20);
    std::printf(
        "bulk at %d ms: %zu requests (target <= %zu: %s); wall %.2f s = %.2f x bulk at 0 ms (target <= 1.5: "
        "%s); "
        "%.1f x quicker than one request an object\n",
        s.latencyMs, slowBulk.requests, callTarget, slowBulk.requests <= callTarget ? "met" : "NOT met",
        slowBulk.wall, slowBulk.wall / bulk0.wall, slowBulk.wall <= 1.5 * bulk0.wall ? "met" : "NOT met",
        slowPer.wall / slowBulk.wall);
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
  return 0;
}
