// Objects through the plug-in against the simulator, with the calls and the
// processes Terraform (1.11) uses for them:
//
//   apply (create, then again as an update of every object)
//     process 1  GetSchema
//     process 2  GetSchema, PrepareProviderConfig,
//                per object: ValidateResourceTypeConfig          (validate walk)
//     process 3  GetSchema, PrepareProviderConfig, Configure,
//                per object: [UpgradeResourceState, ReadResource,] (refresh; update only)
//                            ValidateResourceTypeConfig, PlanResourceChange   (plan walk)
//     process 4  GetSchema, PrepareProviderConfig, Configure,
//                per object: [UpgradeResourceState,]               (update only)
//                            ValidateResourceTypeConfig, PlanResourceChange,
//                            ApplyResourceChange               (apply walk)
//   plan -refresh-only
//     processes 1 and 2 as above; process 3: GetSchema, PrepareProviderConfig,
//     Configure, per object: UpgradeResourceState, ReadResource
//
// Each walk runs its objects `parallelism` at a time, as Terraform's walker
// does. Figures: the plug-in's CPU per object summed over all processes of
// the run (user + system of each process from start to exit), the peak RSS
// of the apply process, and the run's wall time (from the first process's
// start to the last one's exit).
//
// Replayed back to back, the calls find the plug-in's threads awake. Terraform
// does much work of its own between a resource's calls (1.11 takes about
// 8 ms per network in the plan walk and 140 ms in the apply walk at
// parallelism 10, from a TF_LOG=trace run of 1,000), so there every call
// meets threads that went to sleep. With --pace-us G each run is replayed a
// second time with G µs of pause before every call of an object, and both
// figures are printed. The apply walk's three calls per network in 140 ms
// make about 50,000 µs a call: --pace-us 50000 is Terraform's apply pace.
// --terraform-pace paces each walk as Terraform 1.11 does instead (its plan
// and refresh walks are much quicker than its apply walk); that second
// figure is the one a user's apply costs.
//
//   objects_bench [--plugin PATH] [--rules R=300] [--pace-us G | --terraform-pace] [--case WORD] [N=1000]
//   [P=10]
//
// --case runs only the cases whose label holds WORD ("networks").
//
// A case is one resource type with the attributes of object i when created
// and when updated; add a case to `cases()` to measure another type. The
// access-rule case is 300 rules in one layer (--rules R for another R),
// whatever N.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>

#include "e2e_harness.h"
#include "replay.h"
#include "tfplugin/codec.h"
#include "tfplugin/resource_state.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace {

using replay::childrenCpu;
using replay::require;
using replay::statusKiB;
using replay::walk;

using e2e::Attrs;
using tfplugin::Value;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string label;
  std::string type;
  int count;
  std::function<Attrs(int)> create;
  std::function<Attrs(int)> update;
};

std::vector<Case> cases(int count, int rules) {
  auto network = [](int i, const char* comments) {
    return Attrs{
        {"name", Value::String("bench" + std::to_string(i))},
        {"subnet4", Value::String("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0")},
        {"mask_length4", Value::Number(int64_t{24})},
        {"comments", Value::String(comments)}};
  };
  // Rules in one layer (300 unless --rules says), put alternately at its top
  // and its bottom: the server places each by position, so placement that
  // grew with the layer would show as a per-rule cost that grows with N.
  auto rule = [](int i, const char* comments) {
    return Attrs{{"layer", Value::String("Network")},
                 {"position", Value::StringMap({{i % 2 ? "top" : "bottom", i % 2 ? "top" : "bottom"}})},
                 {"name", Value::String("rule" + std::to_string(i))},
                 {"action", Value::String("Accept")},
                 {"comments", Value::String(comments)}};
  };
  // Services with all four aging settings: the map's entries go as text and
  // are read back from numbers and bools.
  auto service = [](int i, const char* timeout) {
    return Attrs{{"name", Value::String("svc" + std::to_string(i))},
                 {"port", Value::String(std::to_string(10000 + i))},
                 {"aggressive_aging", Value::StringMap({{"default_timeout", "0"},
                                                        {"enable", "true"},
                                                        {"timeout", timeout},
                                                        {"use_default_timeout", "false"}})}};
  };
  return {
      {"TCP services with aggressive aging", "zelvor_management_service_tcp", count,
       [=](int i) { return service(i, "300"); }, [=](int i) { return service(i, "120"); }},
      {"networks", "zelvor_management_network", count, [=](int i) { return network(i, "benchmark"); },
       [=](int i) { return network(i, "benchmark, updated"); }},
      {"access rules in one layer", "zelvor_management_access_rule", rules,
       [=](int i) { return rule(i, "benchmark"); }, [=](int i) { return rule(i, "benchmark, updated"); }},
  };
}

struct Settings {
  std::string plugin;
  std::string server, user, password, workDir;
  int parallel = 10;
  int paceUs = 0;              // pause before each call of an object; 0: back to back
  bool terraformPace = false;  // each walk paced as Terraform 1.11 paces it
  // Terraform's own work between two calls of an object.
  void pace() const {
    if (paceUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(paceUs));
  }
  // The settings for one walk. With terraformPace, the pause makes an
  // object's calls take as long as they do under Terraform 1.11.4 (1,000
  // networks, parallelism 10, from each plug-in process's lifetime: the
  // plan walk 5.8 ms an object when creating and 24 ms when updating, the
  // apply walk 129 ms and 377 ms, the refresh walk 16.6 ms; the validate
  // walk runs back to back), spread over the pauses this replay makes
  // (one in a create's plan walk, three in an update's, two in a create's
  // apply walk, three in an update's, two in a refresh).
  enum class Walk { Validate, Plan, Apply, Refresh };
  Settings forWalk(Walk w, bool create) const {
    Settings out = *this;
    if (!terraformPace) return out;
    switch (w) {
      case Walk::Validate:
        out.paceUs = 0;
        break;
      case Walk::Plan:
        out.paceUs = create ? 5800 : 8000;
        break;
      case Walk::Apply:
        out.paceUs = create ? 64500 : 125700;
        break;
      case Walk::Refresh:
        out.paceUs = 8300;
        break;
    }
    return out;
  }
};

// The figures of one plug-in process.
struct ProcessFigures {
  std::string name;
  double cpu = 0;
  long peakKiB = 0;
  long anonKiB = 0, fileKiB = 0;  // at the end
};

// How far a process gets before its walk: the schema only, the provider
// block validated (PrepareProviderConfig), or validated and configured.
enum class Setup { Schema, Validate, Configure };

// One plug-in process as Terraform runs it: started, its schema fetched,
// the provider set up; the caller's work; then shut down and reaped.
class PluginRun {
 public:
  PluginRun(const Settings& s, std::string name, Setup setup) : name_(std::move(name)) {
    cpuBefore_ = childrenCpu();
    tfclient::LaunchOptions launch;
    launch.binary = s.plugin;
    launch.workDir = s.workDir;
    launch.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT"};
    if (auto r = tf_.start(launch); !r.ok())
      throw std::runtime_error(name_ + ": plug-in did not start: " + r.message());
    if (auto r = tf_.getSchema(); !r.ok()) throw std::runtime_error(name_ + ": GetSchema: " + r.message());
    const Attrs provider = {{"server", Value::String(s.server)},
                            {"username", Value::String(s.user)},
                            {"password", Value::String(s.password)}};
    if (setup == Setup::Configure) {
      if (auto r = tf_.configure(provider); !r.ok())
        throw std::runtime_error(name_ + ": configure: " + r.message());
    } else if (setup == Setup::Validate) {
      if (auto r = tf_.prepare(provider); !r.ok())
        throw std::runtime_error(name_ + ": PrepareProviderConfig: " + r.message());
    }
  }
  tfclient::Client& tf() { return tf_; }
  ProcessFigures end() {
    const int pid = tf_.pid();
    ProcessFigures f{name_, 0, statusKiB(pid, "VmHWM"), statusKiB(pid, "RssAnon"), statusKiB(pid, "RssFile")};
    if (auto r = tf_.stop(); !r.ok()) throw std::runtime_error(name_ + ": stop: " + r.message());
    f.cpu = childrenCpu() - cpuBefore_;
    return f;
  }

 private:
  std::string name_;
  double cpuBefore_ = 0;
  tfclient::Client tf_;
};

// Terraform's refresh of one stored object: the state upgraded from its
// JSON form at the schema's version, then read.
Value upgrade(const Settings& s, tfclient::Client& tf, const std::string& type, const Value& state, int i) {
  auto schema = tf.getSchema();
  s.pace();
  const auto& rs = schema.resources.at(type);
  auto r = tf.upgradeResourceState(type, tfplugin::EncodeJson(state, rs.block.impliedType()), rs.version);
  require(r, "upgrade " + std::to_string(i));
  return r.newState;
}

struct RunFigures {
  std::string label;
  int objects = 0;
  double wall = 0;
  std::vector<ProcessFigures> processes;
  double cpu() const {
    double sum = 0;
    for (const auto& p : processes) sum += p.cpu;
    return sum;
  }
};

// `terraform apply` of the case: creates when `states` is empty, else
// updates the stored objects; `states` holds the new states afterwards.
RunFigures apply(const Settings& outer, const Case& c, std::vector<Value>& states) {
  const Settings& s = outer;
  const bool create = states.empty();
  if (create) states.assign(c.count, Value());
  auto attrs = [&](int i) { return create ? c.create(i) : c.update(i); };
  RunFigures out{c.label + (create ? ": apply, create" : ": apply, update"), c.count};
  const auto start = Clock::now();
  {
    PluginRun p(s, "schema", Setup::Schema);
    out.processes.push_back(p.end());
  }
  {
    const Settings s = outer.forWalk(Settings::Walk::Validate, create);
    PluginRun p(s, "validate", Setup::Validate);
    walk(c.count, s.parallel, [&](int i) {
      auto cfg = p.tf().config(c.type, attrs(i));
      s.pace();
      require(p.tf().validateResourceTypeConfig(c.type, cfg.value), "validate " + std::to_string(i));
    });
    out.processes.push_back(p.end());
  }
  std::vector<tfclient::PlanResult> plans(c.count);
  std::vector<Value> priors = states;  // the refreshed states the plan starts from
  {
    const Settings s = outer.forWalk(Settings::Walk::Plan, create);
    PluginRun p(s, "plan", Setup::Configure);
    walk(c.count, s.parallel, [&](int i) {
      if (!create) {
        Value upgraded = upgrade(s, p.tf(), c.type, states[i], i);
        s.pace();
        auto read = p.tf().readResource(c.type, upgraded);
        require(read, "read " + std::to_string(i));
        priors[i] = read.newState;
      }
      s.pace();
      plans[i] = p.tf().plan(c.type, priors[i], attrs(i));
      require(plans[i], "plan " + std::to_string(i));
    });
    out.processes.push_back(p.end());
  }
  {
    const Settings s = outer.forWalk(Settings::Walk::Apply, create);
    PluginRun p(s, "apply", Setup::Configure);
    walk(c.count, s.parallel, [&](int i) {
      Value prior = create ? Value() : upgrade(s, p.tf(), c.type, priors[i], i);
      s.pace();
      auto plan = p.tf().plan(c.type, prior, attrs(i));
      require(plan, "plan in apply " + std::to_string(i));
      s.pace();
      auto applied = p.tf().apply(c.type, prior, plan.planned, p.tf().config(c.type, attrs(i)).value,
                                  plan.plannedPrivate);
      require(applied, "apply " + std::to_string(i));
      states[i] = applied.newState;
    });
    out.processes.push_back(p.end());
  }
  out.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// `terraform plan -refresh-only` of the stored objects.
RunFigures refreshOnly(const Settings& outer, const Case& c, const std::vector<Value>& states) {
  const Settings& s = outer;
  RunFigures out{c.label + ": plan -refresh-only", c.count};
  const auto start = Clock::now();
  {
    PluginRun p(s, "schema", Setup::Schema);
    out.processes.push_back(p.end());
  }
  {
    const Settings s = outer.forWalk(Settings::Walk::Validate, false);
    PluginRun p(s, "validate", Setup::Validate);
    walk(c.count, s.parallel, [&](int i) {
      auto cfg = p.tf().config(c.type, c.update(i));
      s.pace();
      require(p.tf().validateResourceTypeConfig(c.type, cfg.value), "validate " + std::to_string(i));
    });
    out.processes.push_back(p.end());
  }
  {
    const Settings s = outer.forWalk(Settings::Walk::Refresh, false);
    PluginRun p(s, "refresh", Setup::Configure);
    walk(c.count, s.parallel, [&](int i) {
      Value upgraded = upgrade(s, p.tf(), c.type, states[i], i);
      s.pace();
      require(p.tf().readResource(c.type, upgraded), "read " + std::to_string(i));
    });
    out.processes.push_back(p.end());
  }
  out.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

void print(const RunFigures& r) {
  std::printf("%s (%d objects)\n", r.label.c_str(), r.objects);
  std::printf("  plug-in CPU per object, all processes: %.3f ms (target <= 0.8 ms)\n",
              r.cpu() * 1000.0 / r.objects);
  std::printf("  wall time: %.2f s\n", r.wall);
  for (const auto& p : r.processes) {
    std::printf("    %-9s process: %7.1f ms CPU (%.3f ms per object), peak RSS %.1f MiB\n", p.name.c_str(),
                p.cpu * 1000.0, p.cpu * 1000.0 / r.objects, p.peakKiB / 1024.0);
  }
  for (const auto& p : r.processes) {
    if (p.name == "apply")
      std::printf(
          "  peak RSS of the apply process: %.1f MiB (target <= 14 MiB); at its end %.1f MiB anonymous, %.1f "
          "MiB file-backed\n",
          p.peakKiB / 1024.0, p.anonKiB / 1024.0, p.fileKiB / 1024.0);
  }
}

// The object pattern's own share: build the create payload, write its log
// line, store a show reply, for `count` networks (in-process, no RPC).
double patternCost(int count) {
  const auto& kind = zelvor::networkKind();
  const nlohmann::json reply = {{"uid", "0f5e6d2c-1111-4a4a-8888-123456789abc"},
                                {"name", "n"},
                                {"subnet4", "10.0.0.0"},
                                {"mask-length4", 24},
                                {"broadcast", "allow"},
                                {"color", "black"},
                                {"comments", "benchmark"},
                                {"groups", nlohmann::json::array()},
                                {"tags", nlohmann::json::array()},
                                {"nat-settings", {{"auto-rule", false}}}};
  // The log line goes to stderr like the plug-in's; send it nowhere here.
  std::fflush(stderr);
  const int savedErr = ::dup(2);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 2);
  struct timespec a, b;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < count; ++i) {
    std::map<std::string, Value> attrs;
    for (const auto& [name, s] : kind.schema) attrs[name] = s.defaultValue ? *s.defaultValue : Value();
    attrs["name"] = Value::String("n" + std::to_string(i));
    attrs["subnet4"] = Value::String("10.0.0.0");
    attrs["mask_length4"] = Value::Number(int64_t{24});
    tfplugin::ResourceState state(&kind.schema, Value(), Value::Object(attrs));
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
  Settings s;
  s.plugin = e2e::PluginBinary();
  std::vector<std::string> positional;
  int rules = 300;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plugin" && i + 1 < argc)
      s.plugin = argv[++i];
    else if (a == "--rules" && i + 1 < argc)
      rules = std::atoi(argv[++i]);
    else if (a == "--pace-us" && i + 1 < argc)
      s.paceUs = std::atoi(argv[++i]);
    else if (a == "--terraform-pace")
      s.terraformPace = true;
    else if (a == "--case" && i + 1 < argc)
      only = argv[++i];
    else
      positional.push_back(a);
  }
  const int count = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 1000;
  s.parallel = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 10;

  const int pace = s.paceUs;
  const bool terraformPace = s.terraformPace;
  s.terraformPace = false;
  {
    std::ifstream load("/proc/loadavg");
    std::string l1;
    load >> l1;
    std::printf(
        "plug-in %s\nparallelism %d; load average %s on %u CPUs (figures are only as quiet as the machine)\n",
        s.plugin.c_str(), s.parallel, l1.c_str(), std::thread::hardware_concurrency());
  }
  // Back to back first; then, with --pace-us, the same against a fresh
  // server and working directory with the pauses between calls.
  std::vector<std::pair<std::string, double>> backToBack, paced;
  // A second run is paced: by --pace-us, or as Terraform paces each walk
  // (gap -1).
  std::vector<int> gaps{0};
  if (terraformPace)
    gaps.push_back(-1);
  else if (pace > 0)
    gaps.push_back(pace);
  for (int gap : gaps) {
    simtest::SimOptions opts;
    opts.taskMs = 50;
    auto sim = e2e::StartSimOnFreeLoopback(opts);
    e2e::WorkDir work;
    s.server = sim->host();
    s.user = opts.user;
    s.password = opts.password;
    s.workDir = work.path();
    s.paceUs = gap > 0 ? gap : 0;
    s.terraformPace = gap < 0;
    if (gap > 0) std::printf("\n--- paced: %d us before every call of an object ---\n", gap);
    if (gap < 0) std::printf("\n--- paced as Terraform 1.11 paces each walk ---\n");
    auto& figures = gap != 0 ? paced : backToBack;
    try {
      for (const Case& c : cases(count, rules)) {
        if (c.label.find(only) == std::string::npos) continue;
        std::vector<Value> states;
        for (RunFigures r : {apply(s, c, states), apply(s, c, states), refreshOnly(s, c, states)}) {
          print(r);
          figures.emplace_back(r.label, r.cpu() * 1000.0 / r.objects);
        }
      }
    } catch (const std::exception& e) {
      std::printf("FAILED: %s\n", e.what());
      return 1;
    }
  }
  if (!paced.empty()) {
    if (terraformPace)
      std::printf("\nplug-in CPU per object, back to back and paced as Terraform 1.11:\n");
    else
      std::printf("\nplug-in CPU per object, back to back and paced (%d us before every call):\n", pace);
    for (size_t i = 0; i < backToBack.size() && i < paced.size(); ++i)
      std::printf("  %-50s %7.3f ms  %7.3f ms\n", backToBack[i].first.c_str(), backToBack[i].second,
                  paced[i].second);
  }
  std::printf(
      "the object pattern itself, per network: %.4f ms CPU (payload, log line, read-back; in-process)\n",
      patternCost(count) * 1000.0 / count);
  return 0;
}
