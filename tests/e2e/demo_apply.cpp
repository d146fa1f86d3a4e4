// zelvor-demo: one apply against the simulator, as a new user would see it.
//
// Starts zelvor-sim on 127.0.0.2:443, then runs the plug-in twice in one
// working directory, the way two Terraform runs would: the first creates a
// network and publishes the session, the second continues the saved session
// and reads the network back. Prints what happened at each step.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"

namespace {

using e2e::Value;

std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Unknown: return "(known after apply)";
    case Value::Kind::Bool: return v.asBool() ? "true" : "false";
    case Value::Kind::Number: return v.asString();
    case Value::Kind::String: return nlohmann::json(v.asString()).dump();
    default: break;
  }
  const bool keyed = v.kind() == Value::Kind::Map || v.kind() == Value::Kind::Object;
  std::string out = keyed ? "{" : "[";
  bool first = true;
  if (keyed) {
    for (const auto& [k, e] : v.entries()) {
      out += (first ? "" : ", ") + k + " = " + show(e);
      first = false;
    }
  } else {
    for (const auto& e : v.elements()) {
      out += (first ? "" : ", ") + show(e);
      first = false;
    }
  }
  return out + (keyed ? "}" : "]");
}

void printState(const std::string& what, const Value& state) {
  std::cout << "  " << what << ":\n";
  for (const auto& [k, v] : state.entries()) {
    if (v.isNull() || (v.isZero() && v.kind() != Value::Kind::Bool)) continue;
    std::cout << "    " << k << " = " << show(v) << "\n";
  }
}

bool check(const tfclient::Outcome& o, const std::string& step) {
  if (o.ok()) return true;
  std::cerr << "zelvor-demo: " << step << " failed:\n" << o.message() << "\n";
  return false;
}

int run() {
  simtest::SimOptions so;
  so.host = "127.0.0.2";
  so.port = 443;
  so.password = "demo-password";
  so.taskMs = 300;
  simtest::SimProcess sim(so);
  std::cout << "simulator listening on " << sim.host() << ":" << sim.port() << "\n";

  e2e::WorkDir work;
  std::cout << "working directory " << work.path() << "\n";

  tfclient::LaunchOptions lo;
  lo.binary = e2e::PluginBinary();
  lo.workDir = work.path();
  lo.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT"};
  const std::map<std::string, Value> provider = {{"server", Value::String(sim.host())},
                                                 {"username", Value::String(so.user)},
                                                 {"password", Value::String(so.password)}};

  std::cout << "\n== run 1: terraform apply\n";
  Value network;
  {
    tfclient::Client tf;
    if (!check(tf.start(lo), "starting the plug-in")) return 1;
    if (!check(tf.configure(provider), "configuring the provider")) return 1;
    std::cout << "  provider configured (" << (work.exists("sid.json") ? "session saved in sid.json"
                                                                      : "no session file")
              << ", mode 0" << std::oct << work.mode("sid.json") << std::dec << ")\n";
    auto net = tf.create("zelvor_management_network",
                         {{"name", Value::String("demo-net")},
                          {"subnet4", Value::String("10.20.0.0")},
                          {"mask_length4", Value::Number(int64_t{24})},
                          {"comments", Value::String("created by zelvor-demo")}});
    if (!check(net, "creating zelvor_management_network.demo")) return 1;
    network = net.newState;
    printState("zelvor_management_network.demo", network);
    auto pub = tf.create("zelvor_management_publish", {});
    if (!check(pub, "creating zelvor_management_publish.demo")) return 1;
    printState("zelvor_management_publish.demo", pub.newState);
    tf.stop();
  }

  std::cout << "\n== run 2: terraform plan (refresh)\n";
  {
    tfclient::Client tf;
    if (!check(tf.start(lo), "starting the plug-in")) return 1;
    if (!check(tf.configure(provider), "configuring the provider")) return 1;
    auto refreshed = tf.refresh("zelvor_management_network", network);
    if (!check(refreshed, "refreshing zelvor_management_network.demo")) return 1;
    printState("zelvor_management_network.demo (read back)", refreshed.newState);
    tf.stop();
    const bool continued = tf.log().find("Client connected with last session") != std::string::npos;
    std::cout << "  " << (continued ? "continued the saved session (no login)"
                                    : "logged in anew")
              << "\n";
  }

  std::cout << "\n== requests the server saw\n";
  for (const auto& r : sim.requests()) {
    std::cout << "  POST " << r.value("path", "") << "\n";
  }
  auto published = sim.call("show-networks", {{"limit", 50}});
  std::cout << "\npublished networks visible to another administrator: "
            << published.value("total", 0) << "\n";
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "zelvor-demo: " << e.what() << "\n";
    return 1;
  }
}
