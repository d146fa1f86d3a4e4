// A clean plan means the server's published policy is the configuration,
// through the real CLI: an apply that failed half way plans the publish of
// what it did, a create whose reply was lost ends in the state with one
// object on the server, every object kind imports by name, a replaced member
// stays in its group, and a damaged sid.json says where without showing any
// of it.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;

class UnpublishedTest : public acc::AcceptanceTest {
 protected:
  // The object as another administrator's session sees it (published);
  // null when it sees none.
  json seen(const std::string& kind, const json& address) {
    std::string status;
    json r = asOtherAdmin("show-" + kind, address, &status);
    return status == "200 OK" ? r : json();
  }
  // Objects of that name anywhere on the server: published or in a session.
  size_t onServer(const std::string& name) {
    json state = sim().admin("state");
    size_t n = 0;
    for (const auto& o : state["published"]) n += o.value("name", "") == name;
    for (const auto& s : state["sessions"])
      for (const auto& [uid, o] : s["changes"].items()) n += o.is_object() && o.value("name", "") == name;
    return n;
  }
};

// The publish follows the objects by depends_on alone, as docs/index.md
// says orders only the first publish: an apply whose second change fails
// leaves the first in the session, and the plans after it publish that.
TEST_F(UnpublishedTest, AnApplyThatFailedHalfWayPlansAPublishThenPlansClean) {
  const std::string config = R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.70.0.0"
  mask_length4 = 16
  comments     = "COMMENT"
}

resource "zelvor_management_host" "web" {
  name         = "web"
  ipv4_address = "10.70.0.5"
  comments     = "COMMENT"
  depends_on   = [zelvor_management_network.lan]
}

resource "zelvor_management_publish" "this" {
  depends_on = [zelvor_management_network.lan, zelvor_management_host.web]
}
)";
  auto with = [&](const std::string& comment) {
    std::string c = config;
    for (size_t at = c.find("COMMENT"); at != std::string::npos; at = c.find("COMMENT"))
      c.replace(at, 7, comment);
    return c;
  };
  writeProvider();
  ws().write("main.tf", with("v1"));
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  ASSERT_TRUE(planClean());

  // The network's change goes through, the host's is refused.
  ws().write("main.tf", with("v2"));
  sim().admin("fault", {{"kind", "status-500"}, {"command", "set-host"}});
  acc::CliRun failed;
  EXPECT_FALSE(apply({}, &failed));
  EXPECT_EQ(seen("network", {{"name", "lan"}}).value("comments", ""), "v1") << "published too early";

  // The next plan sets the host and replaces the publish for the change the
  // session holds; once applied, another administrator sees both.
  acc::CliRun plan = tf({"plan", "-detailed-exitcode", "-input=false", "-no-color"});
  EXPECT_EQ(plan.status, 2) << plan;
  EXPECT_EQ(acc::CountsOf(plan.output), (acc::PlanCounts{1, 1, 1})) << plan;
  EXPECT_NE(plan.output.find("~ unpublished_changes = 1 -> 0 # forces replacement"), std::string::npos)
      << plan;
  ASSERT_TRUE(apply());
  // The publish ran after the host's set, which it depends on.
  EXPECT_EQ(seen("network", {{"name", "lan"}}).value("comments", ""), "v2");
  EXPECT_EQ(seen("host", {{"name", "web"}}).value("comments", ""), "v2");
  ASSERT_TRUE(planClean());
}

// The add reaches the server and its reply is lost: the apply finds the host
// by name in its session and goes on; the publish that follows it publishes
// it, and nothing is made twice.
TEST_F(UnpublishedTest, ALostCreateReplyEndsInTheStateWithOneObjectOnTheServer) {
  writeProvider();
  ws().write("main.tf", R"(
resource "zelvor_management_host" "ntp1" {
  name         = "ntp1"
  ipv4_address = "10.71.0.1"
}

resource "zelvor_management_publish" "this" {
  triggers = {
    objects = sha1(jsonencode([zelvor_management_host.ntp1]))
  }
}
)");
  ASSERT_TRUE(init());
  sim().admin("fault", {{"kind", "drop-before-reply"}, {"command", "add-host"}});
  acc::CliRun applied;
  ASSERT_TRUE(apply({}, &applied));
  EXPECT_NE(acc::Unwrapped(applied.output)
                .find("The host \"ntp1\" was created, though the reply to add-host was lost"),
            std::string::npos)
      << applied;
  EXPECT_EQ(sim().requests("add-host").size(), 1u);
  EXPECT_EQ(onServer("ntp1"), 1u);
  const auto state = resources();
  ASSERT_TRUE(state.count("zelvor_management_host.ntp1"));
  EXPECT_EQ(state.at("zelvor_management_host.ntp1")["id"], seen("host", {{"name", "ntp1"}})["uid"]);
  ASSERT_TRUE(planClean());
}

// Every object kind imports by its name (a rule by "<layer>/<name>"), in one
// plan of import blocks, and plans clean after.
TEST_F(UnpublishedTest, EveryObjectKindImportsByName) {
  struct Kind {
    std::string type, command;
    json body;        // what another administrator adds
    std::string id;   // the import id
    std::string hcl;  // the resource's configuration body
  };
  const std::vector<Kind> kinds = {
      {"zelvor_management_network",
       "add-network",
       {{"name", "i-net"}, {"subnet4", "10.72.0.0"}, {"mask-length4", 24}},
       "i-net",
       "name = \"i-net\"\n  subnet4 = \"10.72.0.0\"\n  mask_length4 = 24"},
      {"zelvor_management_host",
       "add-host",
       {{"name", "i-host"}, {"ipv4-address", "10.72.1.1"}},
       "i-host",
       "name = \"i-host\"\n  ipv4_address = \"10.72.1.1\""},
      {"zelvor_management_address_range",
       "add-address-range",
       {{"name", "i-range"}, {"ipv4-address-first", "10.72.2.1"}, {"ipv4-address-last", "10.72.2.9"}},
       "i-range",
       "name = \"i-range\"\n  ipv4_address_first = \"10.72.2.1\"\n  ipv4_address_last = \"10.72.2.9\""},
      {"zelvor_management_group", "add-group", {{"name", "i-group"}}, "i-group", "name = \"i-group\""},
      {"zelvor_management_service_group",
       "add-service-group",
       {{"name", "i-sgroup"}},
       "i-sgroup",
       "name = \"i-sgroup\""},
      {"zelvor_management_service_tcp",
       "add-service-tcp",
       {{"name", "i-tcp"}, {"port", "8081"}},
       "i-tcp",
       "name = \"i-tcp\"\n  port = \"8081\""},
      {"zelvor_management_service_udp",
       "add-service-udp",
       {{"name", "i-udp"}, {"port", "5141"}},
       "i-udp",
       "name = \"i-udp\"\n  port = \"5141\""},
      {"zelvor_management_package", "add-package", {{"name", "i-pkg"}}, "i-pkg", "name = \"i-pkg\""},
      {"zelvor_management_access_rule",
       "add-access-rule",
       {{"name", "i-rule"}, {"layer", "Network"}, {"position", "top"}},
       "Network/i-rule",
       "name = \"i-rule\"\n  layer = \"Network\"\n  position = { top = \"top\" }"},
      {"zelvor_management_threat_indicator",
       "add-threat-indicator",
       {{"name", "i-ind"},
        {"action", "Detect"},
        {"observables", {{{"name", "o1"}, {"url", "http://bad.example/"}}}}},
       "i-ind",
       "name = \"i-ind\"\n  action = \"Detect\""},
  };
  std::string config;
  std::map<std::string, std::string> uids;
  for (const auto& k : kinds) {
    std::string status;
    json r = asOtherAdmin(k.command, k.body, &status);
    ASSERT_EQ(status, "200 OK") << k.type << ": " << r.dump();
    const std::string address = k.type + ".imported";
    config += "resource \"" + k.type + "\" \"imported\" {\n  " + k.hcl +
              "\n}\n\nimport {\n  to = " + address + "\n  id = \"" + k.id + "\"\n}\n\n";
  }
  ASSERT_NO_FATAL_FAILURE(publishAsOtherAdmin());
  for (const auto& k : kinds) {
    const std::string word = k.command.substr(4);
    json address = {{"name", k.body["name"]}};
    if (word == "access-rule") address["layer"] = "Network";
    uids[k.type] = seen(word, address).value("uid", "");
    ASSERT_FALSE(uids[k.type].empty()) << k.type;
  }
  writeProvider();
  ws().write("main.tf", config);
  ASSERT_TRUE(init());
  acc::CliRun applied;
  ASSERT_TRUE(apply({}, &applied));
  // The rule's position is never read back: the import takes it from the
  // configuration, in place.
  EXPECT_NE(applied.output.find(std::to_string(kinds.size()) + " imported, 0 added, 1 changed, 0 destroyed"),
            std::string::npos)
      << applied;
  const auto state = resources();
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    ASSERT_TRUE(state.count(k.type + ".imported"));
    EXPECT_EQ(state.at(k.type + ".imported")["id"], uids[k.type]);
  }
  ASSERT_TRUE(planClean());

  // A name that names nothing says so.
  ws().write("main.tf", config +
                            "resource \"zelvor_management_host\" \"nothing\" {\n  name = \"nothing\"\n  "
                            "ipv4_address = \"10.72.9.9\"\n}\n");
  acc::CliRun missing =
      tf({"import", "-input=false", "-no-color", "zelvor_management_host.nothing", "nothing"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(acc::Unwrapped(missing.output).find("no host is named \"nothing\""), std::string::npos)
      << missing;
}

// `-replace` of a member: the delete takes it out of its group on the
// server, the create puts it back in the same run, and the publish that
// follows makes that public.
TEST_F(UnpublishedTest, ReplacingAMemberKeepsItInItsGroup) {
  writeProvider();
  ws().write("main.tf", R"(
resource "zelvor_management_host" "web1" {
  name         = "web1"
  ipv4_address = "10.73.0.5"
}

resource "zelvor_management_host" "web2" {
  name         = "web2"
  ipv4_address = "10.73.0.6"
}

resource "zelvor_management_group" "web" {
  name    = "web servers"
  members = [zelvor_management_host.web1.name, zelvor_management_host.web2.name]
}

resource "zelvor_management_publish" "this" {
  triggers = {
    objects = sha1(jsonencode([zelvor_management_host.web1, zelvor_management_host.web2, zelvor_management_group.web]))
  }
}
)");
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  const std::string before = seen("host", {{"name", "web1"}}).value("uid", "");
  ASSERT_TRUE(apply({"-replace=zelvor_management_host.web1"}));
  const std::string after = seen("host", {{"name", "web1"}}).value("uid", "");
  EXPECT_NE(after, before) << "not replaced";
  const json group = seen("group", {{"name", "web servers"}});
  std::vector<std::string> members;
  for (const auto& m : group.value("members", json::array()))
    if (m.is_object()) members.push_back(m.value("name", ""));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"web1", "web2"})) << group.dump();
  ASSERT_TRUE(planClean());
}

// A damaged sid.json that holds the live session id: the error names the
// file, the line and the column and what to do, and neither it nor any line
// of the whole trace log holds the session id (the harness checks every
// command's trace log for every session id the server handed out).
TEST_F(UnpublishedTest, ADamagedSessionFileShowsWhereButNoneOfItsContent) {
  writeProvider();
  ws().write("main.tf", R"(
resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.74.0.0"
  mask_length4 = 16
}
)");
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  const json saved = json::parse(ws().read("sid.json"));
  const std::string sid = saved.at("sid");
  ASSERT_FALSE(sid.empty());
  std::string damaged = saved.dump(1);
  damaged.insert(damaged.find("\"sid\""), "\"sid\" \"" + sid + "\",\n ");  // a key without its colon
  ws().write("sid.json", damaged);
  acc::CliRun plan = tf({"plan", "-input=false", "-no-color"});
  EXPECT_NE(plan.status, 0);
  EXPECT_NE(acc::Unwrapped(plan.output).find("\"sid.json\" in the working directory"), std::string::npos)
      << plan;
  EXPECT_NE(acc::Unwrapped(plan.output).find("cannot be read: it is not valid JSON at line "),
            std::string::npos)
      << plan;
  EXPECT_NE(acc::Unwrapped(plan.output).find("Mend it, or delete it"), std::string::npos) << plan;
  EXPECT_EQ(plan.output.find(sid), std::string::npos) << plan;
  EXPECT_EQ(plan.trace.find(sid), std::string::npos) << "the trace log holds the session id";
  EXPECT_TRUE(acc::TraceHoldsNone(plan, secrets()));
}

}  // namespace
