// Every resource type through the real CLI: create, a clean plan, a change
// in place, a change that replaces, import (where the type supports it) and
// a clean plan after it, destroy. Each apply is followed by
// `plan -detailed-exitcode`, which must find nothing to do and send the
// server nothing that changes it.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;
using acc::PlanCounts;

enum class ImportId {
  None,          // the type cannot be imported
  Id,            // the resource's id
  LayerSlashId,  // "<layer>/<id>"
  Name,          // the object's name
};

struct TypeCase {
  const char* type;
  const char* context;  // "" for the management server's default
  const char* prelude;  // the other resources this one refers to
  const char* create;   // the body of resource "<type>" "this"
  const char* update;   // a change made in place; "" when every change replaces
  const char* replace;  // a change that forces replacement; "" to ask for one with -replace
  ImportId import;
  // What the configuration sets that an import cannot know (the type's
  // Import help): the first plan after an import may change these only.
  std::set<std::string> importUnknown;
  const char* deleteCommand;  // what destroy sends with the id; "" when it sends nothing
  // A known provider fault that fails the type's plan-writes-nothing case:
  // the case is disabled until it is mended (drop the text to re-enable it).
  const char* planFault = nullptr;
};

const TypeCase kTypes[] = {
    {"zelvor_management_network",
     "",
     "",
     R"(name = "acc-net"
  subnet4 = "10.30.0.0"
  mask_length4 = 24)",
     R"(name = "acc-net"
  subnet4 = "10.30.0.0"
  mask_length4 = 24
  comments = "changed in place")",
     "",
     ImportId::Id,
     {},
     "delete-network"},
    {"zelvor_management_host",
     "",
     "",
     R"(name = "acc-host"
  ipv4_address = "10.30.1.5")",
     R"(name = "acc-host"
  ipv4_address = "10.30.1.6"
  color = "red")",
     "",
     ImportId::Id,
     {},
     "delete-host"},
    {"zelvor_management_address_range",
     "",
     "",
     R"(name = "acc-range"
  ipv4_address_first = "10.30.2.1"
  ipv4_address_last = "10.30.2.9")",
     R"(name = "acc-range"
  ipv4_address_first = "10.30.2.1"
  ipv4_address_last = "10.30.2.99")",
     "",
     ImportId::Id,
     {},
     "delete-address-range"},
    {"zelvor_management_group",
     "",
     R"(resource "zelvor_management_network" "a" {
  name = "acc-member-a"
  subnet4 = "10.31.0.0"
  mask_length4 = 24
  lifecycle { ignore_changes = [groups] }
}
resource "zelvor_management_network" "b" {
  name = "acc-member-b"
  subnet4 = "10.31.1.0"
  mask_length4 = 24
  lifecycle { ignore_changes = [groups] }
})",
     R"(name = "acc-group"
  members = [zelvor_management_network.a.name])",
     R"(name = "acc-group"
  members = [zelvor_management_network.a.name, zelvor_management_network.b.name])",
     "",
     ImportId::Id,
     {},
     "delete-group"},
    {"zelvor_management_service_group",
     "",
     R"(resource "zelvor_management_service_tcp" "a" {
  name = "acc-tcp-member"
  port = "8443"
  lifecycle { ignore_changes = [groups] }
})",
     R"(name = "acc-services"
  members = [zelvor_management_service_tcp.a.name])",
     R"(name = "acc-services"
  members = [zelvor_management_service_tcp.a.name, "https"])",
     "",
     ImportId::Id,
     {},
     "delete-service-group"},
    {"zelvor_management_service_tcp",
     "",
     "",
     R"(name = "acc-tcp"
  port = "8080")",
     R"(name = "acc-tcp"
  port = "8081"
  session_timeout = 1800)",
     "",
     ImportId::Id,
     {},
     "delete-service-tcp"},
    {"zelvor_management_service_udp",
     "",
     "",
     R"(name = "acc-udp"
  port = "5353")",
     R"(name = "acc-udp"
  port = "5354"
  accept_replies = false)",
     "",
     ImportId::Id,
     {},
     "delete-service-udp"},
    {"zelvor_management_package",
     "",
     "",
     R"(name = "acc-package"
  comments = "first")",
     R"(name = "acc-package"
  comments = "second"
  installation_targets = ["gw1"])",
     "",
     ImportId::Id,
     {},
     "delete-package"},
    {"zelvor_management_access_rule",
     "",
     R"(resource "zelvor_management_network" "src" {
  name = "acc-rule-source"
  subnet4 = "10.32.0.0"
  mask_length4 = 24
})",
     R"(layer = "Network"
  position = { top = "top" }
  name = "acc-rule"
  source = [zelvor_management_network.src.name]
  action = "Accept")",
     R"(layer = "Network"
  position = { top = "top" }
  name = "acc-rule"
  source = [zelvor_management_network.src.name]
  action = "Drop"
  comments = "changed in place")",
     "",
     ImportId::LayerSlashId,
     {"position"},
     "delete-access-rule"},
    {"zelvor_management_threat_indicator",
     "",
     "",
     R"(name = "acc-indicator"
  observables {
    name = "acc-bad-url"
    url  = "http://malware.example/acc"
  })",
     R"(name = "acc-indicator"
  comments = "changed in place"
  observables {
    name = "acc-bad-url"
    url  = "http://malware.example/acc"
  })",
     "",
     ImportId::Name,
     {"observables"},
     "delete-threat-indicator"},
    {"zelvor_management_publish",
     "",
     "",
     R"(triggers = { round = "1" })",
     "",
     R"(triggers = { round = "2" })",
     ImportId::None,
     {},
     ""},
    {"zelvor_management_logout", "", "", "", "", R"(message = "again")", ImportId::None, {}, ""},
    {"zelvor_management_run_ips_update",
     "",
     "",
     R"(triggers = { round = "1" })",
     "",
     R"(triggers = { round = "2" })",
     ImportId::None,
     {},
     ""},
    {"zelvor_management_install_policy",
     "",
     "",
     R"(policy_package = "Standard"
  targets = ["gw1"])",
     "",
     R"(policy_package = "Standard"
  targets = ["gw1", "gw2"])",
     ImportId::None,
     {},
     ""},
    {"zelvor_management_login",
     "",
     R"(variable "admin_password" {
  type      = string
  sensitive = true
})",
     R"(user = "admin"
  password = var.admin_password
  session_name = "acc-1")",
     "",
     R"(user = "admin"
  password = var.admin_password
  session_name = "acc-2")",
     ImportId::None,
     {},
     ""},
    {"zelvor_hostname",
     "orvo_api",
     "",
     R"(name = "acc-gw-a")",
     R"(name = "acc-gw-b")",
     "",
     ImportId::None,
     {},
     ""},
    {"zelvor_put_file",
     "orvo_api",
     "",
     R"(file_name = "/tmp/acc.txt"
  text_content = "one"
  override = true)",
     R"(file_name = "/tmp/acc.txt"
  text_content = "two"
  override = true)",
     "",
     ImportId::None,
     {},
     ""},
    {"zelvor_physical_interface",
     "orvo_api",
     "",
     R"(name = "eth1"
  mtu = 9000
  comments = "first")",
     R"(name = "eth1"
  mtu = 9000
  comments = "second")",
     "",
     ImportId::None,
     {},
     ""},
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.type; }

class ResourceTypeTest : public acc::AcceptanceTest, public ::testing::WithParamInterface<TypeCase> {
 protected:
  std::string address() const { return std::string(GetParam().type) + ".this"; }

  void writeMain(const char* body) {
    const TypeCase& c = GetParam();
    ws().write("main.tf",
               std::string(c.prelude) + "\n\nresource \"" + c.type + "\" \"this\" {\n  " + body + "\n}\n");
  }

  // provider.tf and main.tf for the type's first configuration, and init.
  void writeAndInit() {
    const TypeCase& c = GetParam();
    writeProvider(c.context);
    // The login resource's password travels as a variable, like a user's.
    if (std::string(c.type) == "zelvor_management_login")
      ws().write("login.auto.tfvars", "admin_password = \"" + sim().options().password + "\"\n");
    writeMain(c.create);
    ASSERT_TRUE(init());
  }

  // An apply whose plan is `want`, then a clean plan.
  void applyExpecting(const std::vector<std::string>& extra, const PlanCounts& want, const char* step) {
    SCOPED_TRACE(step);
    acc::CliRun r;
    ASSERT_TRUE(apply(extra, &r));
    EXPECT_EQ(acc::CountsOf(r.output), want) << r;
    ASSERT_TRUE(planClean());
  }

  // The resources the prelude declares.
  int preludeCount() const {
    int n = 0;
    for (std::string p = GetParam().prelude; p.find("resource \"") != std::string::npos; ++n)
      p = p.substr(p.find("resource \"") + 1);
    return n;
  }
};

// The attributes whose value a planned change alters.
std::set<std::string> changedAttributes(const json& change) {
  std::set<std::string> out;
  const json& before = change["before"];
  const json& after = change["after"];
  for (const auto& [k, v] : after.items())
    if (!before.contains(k) || before[k] != v) out.insert(k);
  for (const auto& [k, v] : before.items())
    if (!after.contains(k)) out.insert(k);
  return out;
}

TEST_P(ResourceTypeTest, CreatePlanUpdateReplaceImportDestroy) {
  const TypeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(writeAndInit());

  ASSERT_NO_FATAL_FAILURE(applyExpecting({}, {1 + preludeCount(), 0, 0}, "create"));
  if (*c.update) {
    writeMain(c.update);
    ASSERT_NO_FATAL_FAILURE(applyExpecting({}, {0, 1, 0}, "in-place update"));
  }
  if (*c.replace) {
    writeMain(c.replace);
    ASSERT_NO_FATAL_FAILURE(applyExpecting({}, {1, 0, 1}, "a change that forces replacement"));
  } else {
    ASSERT_NO_FATAL_FAILURE(applyExpecting({"-replace=" + address()}, {1, 0, 1}, "apply -replace"));
  }

  // Each `show -json` is a run of the CLI: one read serves every value.
  json values = resources()[address()];
  std::string id = values.value("id", "");
  ASSERT_FALSE(id.empty());
  std::string name = values.value("name", "");
  if (c.import != ImportId::None) {
    SCOPED_TRACE("import");
    std::string importId = id;
    if (c.import == ImportId::LayerSlashId) importId = values.value("layer", "") + "/" + id;
    if (c.import == ImportId::Name) importId = values.value("name", "");
    acc::CliRun rm = tf({"state", "rm", address()});
    ASSERT_EQ(rm.status, 0) << rm;
    acc::CliRun imp = tf({"import", "-input=false", "-no-color", address(), importId});
    ASSERT_EQ(imp.status, 0) << imp;
    if (c.importUnknown.empty()) {
      ASSERT_TRUE(planClean());
    } else {
      // The plan may set what an import cannot know, and nothing else.
      acc::CliRun plan = tf({"plan", "-input=false", "-no-color", "-out=import.tfplan"});
      ASSERT_EQ(plan.status, 0) << plan;
      acc::CliRun show = tf({"show", "-json", "import.tfplan"});
      ASSERT_EQ(show.status, 0) << show;
      json doc = json::parse(show.output.substr(show.output.find('{')), nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << show;
      for (const auto& rc : doc.value("resource_changes", json::array())) {
        if (rc["change"]["actions"] == json::array({"no-op"})) continue;
        EXPECT_EQ(rc.value("address", ""), address()) << "the plan after an import changes " << rc.dump();
        for (const auto& a : changedAttributes(rc["change"]))
          EXPECT_TRUE(c.importUnknown.count(a))
              << "the plan after an import changes " << a << ": " << rc["change"].dump();
      }
      ASSERT_TRUE(apply({"import.tfplan"}));
      ASSERT_TRUE(planClean());
    }
    values = resources()[address()];
    id = values.value("id", "");
    name = values.value("name", "");
  }

  {
    SCOPED_TRACE("destroy");
    const size_t before = sim().requests().size();
    ASSERT_TRUE(destroy());
    if (*c.deleteCommand) {
      // The object goes by its uid or, for some kinds, its name.
      bool deleted = false;
      std::string sent;
      auto reqs = sim().requests();
      for (size_t i = before; i < reqs.size(); ++i) {
        if (reqs[i].value("command", "") != c.deleteCommand) continue;
        const json& b = reqs[i]["body"];
        sent += " " + b.dump();
        deleted |= b.value("uid", "") == id || (!name.empty() && b.value("name", "") == name);
      }
      EXPECT_TRUE(deleted) << "destroy sent no " << c.deleteCommand << " for " << id << " (" << name
                           << "), only:" << sent;
    }
  }
}

std::string caseName(const TypeCase& c) { return std::string(c.type).substr(std::string("zelvor_").size()); }

INSTANTIATE_TEST_SUITE_P(EveryType, ResourceTypeTest, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return caseName(info.param); });

// After an apply, neither a plan nor a refresh-only plan sends the server
// anything that changes it (a publish, a logout, a new session, ...): a plan
// is what a user runs to look.
class PlanWritesNothingTest : public ResourceTypeTest {};

TEST_P(PlanWritesNothingTest, AfterApply) {
  ASSERT_NO_FATAL_FAILURE(writeAndInit());
  ASSERT_TRUE(apply());
  EXPECT_TRUE(planChangesNothing());
  EXPECT_TRUE(planChangesNothing({"-refresh-only"}));
}

std::vector<TypeCase> withPlanFault(bool fault) {
  std::vector<TypeCase> out;
  for (const auto& c : kTypes)
    if ((c.planFault != nullptr) == fault) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryType, PlanWritesNothingTest, ::testing::ValuesIn(withPlanFault(false)),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return caseName(info.param); });
// The types whose case fails for a known fault (see planFault).
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownFault, PlanWritesNothingTest, ::testing::ValuesIn(withPlanFault(true)),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return caseName(info.param); });

}  // namespace
