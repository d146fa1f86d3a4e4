// `terraform plan` against a slow server, with bulk_refresh unset (the
// provider decides), true and false, in two scenarios:
//
//   large  a policy of 5,501 objects (4,000 networks, 800 hosts each with a
//          web server whose protector is a second look-up, 200 TCP services,
//          100 groups, a package, 400 access rules in one layer) on a server
//          that holds just those;
//   small  a configuration of 20 objects (16 networks, 4 hosts) on a server
//          that holds 20,000 networks and hosts besides.
//
// Each plan replays the calls and processes Terraform 1.11 uses:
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
//   refresh_bench [--plugin PATH] [--latency-ms L=30] [--no-pace]
//                 [--only large|small] [P=10]
//
// Targets, with bulk_refresh unset: large at L ms takes <= 1.2 x the wall
// time at 0 ms, <= 60 requests, and a plan process of <= 32 MiB peak RSS;
// small sends no more requests than bulk_refresh = false plus one per kind.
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
using nlohmann::json;
using tfplugin::Value;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string plugin, server, user, password, workDir;
  int latencyMs = 30, parallel = 10;
  int paceUs = 8000;  // Terraform's work before each call of an object in the plan walk
};

// bulk_refresh as the provider block gives it.
enum class Mode { Unset, Listings, PerObject };
const char* nameOf(Mode m) { return m == Mode::Unset ? "unset" : m == Mode::Listings ? "true" : "false"; }

struct Object {
  std::string type;
  Attrs attrs;
};

Value str(const std::string& s) { return Value::String(s); }

Object network(int i, const std::string& prefix = "net") {
  return {"zelvor_management_network",
          {{"name", str(prefix + std::to_string(i))},
           {"subnet4", str("10." + std::to_string(i / 256 % 200) + "." + std::to_string(i % 256) + ".0")},
           {"mask_length4", Value::Number(int64_t{24})},
           {"comments", str("bench")}}};
}

Object host(int h) {
  return {"zelvor_management_host",
          {{"name", str("host" + std::to_string(h))},
           {"ipv4_address", str("10.200." + std::to_string(h / 256) + "." + std::to_string(h % 256))},
           {"host_servers",
            Value::List({Value::Object(
                {{"web_server", Value::Bool(true)},
                 // By name: the read answers the name, and a uid would plan a change.
                 {"web_server_config", Value::List({Value::Object({{"protected_by", str("mgmt-gw")}})})}})})},
           {"comments", str("bench")}}};
}

// The objects of a configuration, kind by kind as Terraform's walk meets
// them (one block's instances after another's).
std::vector<Object> largePolicy() {
  std::vector<Object> p;
  for (int i = 0; i < 4000; ++i) p.push_back(network(i));
  for (int h = 0; h < 800; ++h) p.push_back(host(h));
  for (int i = 0; i < 200; ++i)
    p.push_back({"zelvor_management_service_tcp",
                 {{"name", str("tcp" + std::to_string(i))}, {"port", str(std::to_string(10000 + i))}}});
  for (int g = 0; g < 100; ++g) {
    std::vector<std::string> members;
    for (int m = 0; m < 5; ++m) members.push_back("net" + std::to_string(g * 5 + m));
    p.push_back({"zelvor_management_group",
                 {{"name", str("group" + std::to_string(g))}, {"members", Value::StringSet(members)}}});
  }
  p.push_back({"zelvor_management_package",
               {{"name", str("bench-package")}, {"threat_prevention", Value::Bool(false)}}});
  for (int r = 0; r < 400; ++r)
    p.push_back({"zelvor_management_access_rule",
                 {{"name", str("rule" + std::to_string(r))},
                  {"layer", str("Network")},
                  {"position", Value::StringMap({{"bottom", "bottom"}})},
                  {"action", str("Accept")},
                  {"source", Value::StringSet({"net" + std::to_string(r)})}}});
  return p;
}

std::vector<Object> smallConfiguration() {
  std::vector<Object> p;
  for (int i = 0; i < 16; ++i) p.push_back(network(i));
  for (int h = 0; h < 4; ++h) p.push_back(host(h));
  return p;
}

enum class Setup { Schema, Validate, Configure };

// One plug-in process as Terraform runs it.
class PluginRun {
 public:
  PluginRun(const Settings& s, Setup setup, Mode mode) {
    cpuBefore_ = childrenCpu();
    tfclient::LaunchOptions launch;
    launch.binary = s.plugin;
    launch.workDir = s.workDir;
    launch.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT",
                       "ZELVOR_BULK_REFRESH"};
    require(tf_.start(launch), "start");
    require(tf_.getSchema(), "GetSchema");
    Attrs provider = {{"server", str(s.server)}, {"username", str(s.user)}, {"password", str(s.password)}};
    if (mode != Mode::Unset) provider["bulk_refresh"] = Value::Bool(mode == Mode::Listings);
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
std::vector<Value> seed(const Settings& s, const std::vector<Object>& objects) {
  std::vector<Value> states(objects.size());
  PluginRun p(s, Setup::Configure, Mode::PerObject);
  walk(static_cast<int>(objects.size()), s.parallel, [&](int i) {
    auto r = p.tf().create(objects[i].type, objects[i].attrs);
    require(r, "create " + objects[i].type + " " + std::to_string(i));
    states[i] = r.newState;
  });
  require(p.tf().create("zelvor_management_publish", {}), "publish");
  p.end();
  return states;
}

// Objects that another administrator made and published: what a large
// server holds beside a small configuration.
void seedOthers(simtest::SimProcess& sim, int networks, int hosts) {
  walk(networks + hosts, 8, [&](int i) {
    json body = i < networks
                    ? json{{"name", "other-net" + std::to_string(i)},
                           {"subnet4", "172." + std::to_string(16 + i / 65536) + "." +
                                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)},
                           {"mask-length4", 32}}
                    : json{{"name", "other-host" + std::to_string(i)},
                           {"ipv4-address",
                            "192.168." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)}};
    std::string status;
    json reply = sim.call(i < networks ? "add-network" : "add-host", body, &status);
    if (status != "200 OK") throw std::runtime_error("seeding: " + reply.dump());
  });
  sim.call("publish", json::object());
}

struct Figures {
  double wall = 0, cpu = 0;
  long planPeakKiB = 0;
  size_t requests = 0;
};

Figures plan(const Settings& s, simtest::SimProcess& sim, const std::vector<Object>& objects,
             const std::vector<Value>& states, Mode mode) {
  sim.clearRequests();
  const int count = static_cast<int>(objects.size());
  Figures f;
  const auto start = Clock::now();
  {
    PluginRun p(s, Setup::Schema, mode);
    f.cpu += p.end().first;
  }
  {
    PluginRun p(s, Setup::Validate, mode);
    walk(count, s.parallel, [&](int i) {
      const Object& o = objects[i];
      auto cfg = p.tf().config(o.type, o.attrs);
      require(p.tf().validateResourceTypeConfig(o.type, cfg.value), "validate " + std::to_string(i));
    });
    f.cpu += p.end().first;
  }
  {
    PluginRun p(s, Setup::Configure, mode);
    auto schema = p.tf().getSchema();
    walk(count, s.parallel, [&](int i) {
      const Object& o = objects[i];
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
        throw std::runtime_error("plan " + std::to_string(i) + " (" + o.type + ") shows a change:" + diff);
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

struct Row {
  int latency;
  Mode mode;
  Figures f;
};

// Every mode at 0 ms and at the set latency, on a server of its own that
// holds `objects` (made through the plug-in) and what `others` adds.
std::vector<Row> scenario(Settings s, const char* name, const std::vector<Object>& objects,
                          const std::function<void(simtest::SimProcess&)>& others) {
  simtest::SimOptions opts;
  auto sim = e2e::StartSimOnFreeLoopback(opts);
  e2e::WorkDir work;
  s.server = sim->host();
  s.user = opts.user;
  s.password = opts.password;
  s.workDir = work.path();
  if (others) others(*sim);
  const std::vector<Value> states = seed(s, objects);
  std::printf("%s: plan (refresh) of %zu objects, parallelism %d, %s\n", name, objects.size(), s.parallel,
              s.paceUs ? "at Terraform 1.11's plan-walk pace" : "back to back");
  std::vector<Row> rows;
  for (int latency : {0, s.latencyMs}) {
    sim->admin("latency", {{"ms", latency}});
    for (Mode mode : {Mode::Unset, Mode::Listings, Mode::PerObject}) {
      rows.push_back({latency, mode, plan(s, *sim, objects, states, mode)});
      const Row& r = rows.back();
      std::printf(
          "  %2d ms a request, bulk_refresh %-5s  wall %6.2f s  requests %5zu  plug-in CPU %.3f ms an object "
          " "
          "plan process peak RSS %.1f MiB\n",
          latency, nameOf(mode), r.f.wall, r.f.requests, r.f.cpu * 1000.0 / objects.size(),
          r.f.planPeakKiB / 1024.0);
      std::fflush(stdout);
    }
  }
  return rows;
}

const Figures& at(const std::vector<Row>& rows, int latency, Mode mode) {
  for (const Row& r : rows)
    if (r.latency == latency && r.mode == mode) return r.f;
  throw std::logic_error("no such row");
}

const char* met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  s.plugin = e2e::PluginBinary();
  std::string only;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plugin" && i + 1 < argc)
      s.plugin = argv[++i];
    else if (a == "--latency-ms" && i + 1 < argc)
      s.latencyMs = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--no-pace")
      s.paceUs = 0;
    else
      positional.push_back(a);
  }
  if (!positional.empty()) s.parallel = std::atoi(positional[0].c_str());
  const int L = s.latencyMs;
  bool allMet = true;
  try {
    if (only.empty() || only == "large") {
      const auto rows = scenario(s, "large", largePolicy(), nullptr);
      const Figures& fast = at(rows, 0, Mode::Unset);
      const Figures& slow = at(rows, L, Mode::Unset);
      const long peak = std::max(fast.planPeakKiB, slow.planPeakKiB);
      const bool wall = slow.wall <= 1.2 * fast.wall, requests = slow.requests <= 60,
                 memory = peak <= 32 * 1024;
      allMet = allMet && wall && requests && memory;
      std::printf(
          "large, unset, at %d ms: wall %.2f s = %.2f x at 0 ms (target <= 1.2: %s); %zu requests (target <= "
          "60: "
          "%s); plan peak RSS %.1f MiB (target <= 32: %s); %.1f x quicker than bulk_refresh = false\n",
          L, slow.wall, slow.wall / fast.wall, met(wall), slow.requests, met(requests), peak / 1024.0,
          met(memory), at(rows, L, Mode::PerObject).wall / slow.wall);
    }
    if (only.empty() || only == "small") {
      const auto objects = smallConfiguration();
      const auto rows = scenario(s, "small (on a server with 20,000 more)", objects,
                                 [](simtest::SimProcess& sim) { seedOthers(sim, 16000, 4000); });
      const size_t kinds = 2;
      for (int latency : {0, L}) {
        const size_t unset = at(rows, latency, Mode::Unset).requests;
        const size_t perObject = at(rows, latency, Mode::PerObject).requests;
        const bool ok = unset <= perObject + kinds;
        allMet = allMet && ok;
        std::printf("small, unset, at %d ms: %zu requests, bulk_refresh = false %zu (target <= %zu: %s)\n",
                    latency, unset, perObject, perObject + kinds, met(ok));
      }
    }
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", allMet ? "all targets met" : "some targets NOT met");
  return 0;
}
