// zelvor-demo: applies a configuration written in Terraform's JSON syntax
// through the project's test client, for machines without Terraform.
//
//   zelvor-demo <main.tf.json> <working directory>
//
// The provider block comes from ZELVOR_SERVER, ZELVOR_USERNAME and
// ZELVOR_PASSWORD as under Terraform. The resources are created in the
// order the file lists them (the file orders them by their dependencies;
// literal values only, no expressions; lifecycle.ignore_changes is kept),
// in one run of the plug-in the way
// `terraform apply` runs it; a second run reads them back and plans again,
// the way `terraform plan` would. Prints what happened at each step.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"

namespace {

using e2e::Value;
using ordered = nlohmann::ordered_json;

std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Unknown:
      return "(known after apply)";
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Kind::Number:
      return v.asString();
    case Value::Kind::String:
      return nlohmann::json(v.asString()).dump();
    default:
      break;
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

// A literal of the JSON syntax as a configuration value.
Value literal(const ordered& j) {
  if (j.is_string()) return Value::String(j.get<std::string>());
  if (j.is_boolean()) return Value::Bool(j.get<bool>());
  if (j.is_number_integer()) return Value::Number(j.get<int64_t>());
  if (j.is_number()) return Value::Number(j.get<double>());
  if (j.is_array()) {
    std::vector<Value> items;
    for (const auto& e : j) items.push_back(literal(e));
    return Value::List(std::move(items));
  }
  if (j.is_object()) {
    std::map<std::string, Value> m;
    for (const auto& [k, e] : j.items()) m.emplace(k, literal(e));
    return Value::Object(std::move(m));
  }
  return Value();
}

struct Instance {
  std::string type, name;
  std::map<std::string, Value> attrs;
  std::vector<std::string> ignoreChanges;  // lifecycle.ignore_changes
  Value state;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run(const std::string& file, const std::string& workDir) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "zelvor-demo: cannot read " << file << "\n";
    return 1;
  }
  ordered config = ordered::parse(in);
  std::vector<Instance> instances;
  const ordered resources = config.value("resource", ordered::object());
  for (const auto& [type, byName] : resources.items()) {
    for (const auto& [name, body] : byName.items()) {
      Instance i{type, name, {}, {}, Value()};
      if (body.contains("lifecycle"))
        for (const auto& a : body["lifecycle"].value("ignore_changes", ordered::array()))
          i.ignoreChanges.push_back(a);
      for (const auto& [k, v] : body.items()) {
        // Meta-arguments are Terraform's, not the provider's.
        if (k == "//" || k == "depends_on" || k == "lifecycle" || k == "count" || k == "provider") continue;
        i.attrs.emplace(k, literal(v));
      }
      instances.push_back(std::move(i));
    }
  }

  tfclient::LaunchOptions lo;
  lo.binary = e2e::PluginBinary();
  lo.workDir = workDir;
  const std::map<std::string, Value> provider = {{"server", Value::String(env("ZELVOR_SERVER"))},
                                                 {"username", Value::String(env("ZELVOR_USERNAME"))},
                                                 {"password", Value::String(env("ZELVOR_PASSWORD"))}};

  std::cout << "== apply (test client; one plug-in run as in terraform apply)\n";
  {
    tfclient::Client tf;
    if (!check(tf.start(lo), "starting the plug-in")) return 1;
    if (!check(tf.configure(provider), "configuring the provider")) return 1;
    for (auto& i : instances) {
      const std::string addr = i.type + "." + i.name;
      auto r = tf.create(i.type, i.attrs);
      if (!check(r, "creating " + addr)) return 1;
      i.state = r.newState;
      printState(addr + " created", i.state);
    }
    tf.stop();
  }

  std::cout << "\n== plan (a second plug-in run: refresh, then plan)\n";
  {
    tfclient::Client tf;
    if (!check(tf.start(lo), "starting the plug-in")) return 1;
    if (!check(tf.configure(provider), "configuring the provider")) return 1;
    int changes = 0;
    for (auto& i : instances) {
      const std::string addr = i.type + "." + i.name;
      auto r = tf.refresh(i.type, i.state);
      if (!check(r, "refreshing " + addr)) return 1;
      printState(addr + " read back", r.newState);
      // As Terraform does: an ignored attribute keeps what the state holds.
      std::map<std::string, Value> attrs = i.attrs;
      for (const auto& a : i.ignoreChanges)
        attrs[a] = r.newState.entries().count(a) ? r.newState.entries().at(a) : Value();
      auto p = tf.plan(i.type, r.newState, attrs);
      if (!check(p, "planning " + addr)) return 1;
      if (p.planned != r.newState) {
        ++changes;
        std::cout << "    plan: " << addr << " would change\n";
      }
    }
    tf.stop();
    std::cout << (changes == 0 ? "  No changes. The infrastructure matches the configuration.\n"
                               : "  " + std::to_string(changes) + " resource(s) would change\n");
    if (changes != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelvor-demo <main.tf.json> <working directory>\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "zelvor-demo: " << e.what() << "\n";
    return 1;
  }
}
