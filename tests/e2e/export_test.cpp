// zelvor-export against a server that another administrator filled: what it
// writes adopts every object with a plan that changes nothing, through the
// real `terraform` when one is on PATH (else through the test client's
// import and plan), and every failure leaves no directory behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "hcl_subset.h"
#include "proxy_process.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using e2e::Attrs;
using e2e::Value;
using json = nlohmann::json;

struct Ran {
  int status = -1;
  bool signalled = false;  // ended by a signal (status 128 + its number)
  std::string output;      // stdout and stderr together
};

struct Child {
  pid_t pid = -1;
  int output = -1;
};

// Starts argv in dir with env added to this process's environment (ZELVOR_*
// of the test's own environment left out), output captured.
Child spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (const char* v :
         {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT", "ZELVOR_PORT",
          "ZELVOR_PROXY", "ZELVOR_DOMAIN", "ZELVOR_FINGERPRINT", "ZELVOR_CA_CERTIFICATE", "TF_LOG"})
      ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Its output to the end, and how it exited.
Ran finish(const Child& c) {
  Ran r;
  if (c.pid < 0) return r;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(c.output, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(c.output);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  r.signalled = WIFSIGNALED(st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Ran run(const std::vector<std::string>& argv, const std::string& dir,
        const std::map<std::string, std::string>& env) {
  return finish(spawn(argv, dir, env));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CLI that ZELVOR_TERRAFORM names, else `terraform` on PATH; "" when none.
std::string findTerraform() {
  if (const char* t = std::getenv("ZELVOR_TERRAFORM"); t && *t) return t;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/terraform").c_str(), X_OK) == 0) return d + "/terraform";
  return "";
}

// Every .tf file of the directory, read together.
hcl::Body parseDir(const fs::path& dir) {
  std::string text;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().extension() == ".tf") text += readFile(f.path()) + "\n";
  return hcl::Parse(text);
}

Value bodyValue(const hcl::Body& body, const hcl::Resolver& resolve) {
  std::map<std::string, Value> attrs;
  for (const auto& [name, e] : body.attributes)
    if (name != "depends_on") attrs[name] = hcl::Evaluate(e, resolve);
  std::map<std::string, std::vector<Value>> nested;
  for (const auto& b : body.blocks)
    if (b.type != "lifecycle") nested[b.type].push_back(bodyValue(b.body, resolve));
  for (auto& [name, items] : nested) attrs[name] = Value::List(std::move(items));
  return Value::Object(std::move(attrs));
}

class ExportTest : public e2e::ProviderTest {
 protected:
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& more = {}) const {
    std::map<std::string, std::string> e = {
        {"ZELVOR_SERVER", sim().host()}, {"ZELVOR_USERNAME", "admin"}, {"ZELVOR_PASSWORD", "secret"}};
    for (const auto& [k, v] : more) e[k] = v;
    return e;
  }
  simtest::SimProcess& sim() const { return const_cast<ExportTest*>(this)->ProviderTest::sim(); }

  Child startExport(const std::string& dir, std::vector<std::string> args = {},
                    const std::map<std::string, std::string>& more = {}) {
    args.insert(args.begin(), ZELVOR_EXPORT_BINARY);
    args.push_back(dir);
    return spawn(args, work().path(), env(more));
  }
  Ran exportTo(const std::string& dir, std::vector<std::string> args = {},
               const std::map<std::string, std::string>& more = {}) {
    return finish(startExport(dir, std::move(args), more));
  }

  // No file or directory of the work directory is named after `dir`: not
  // the directory, nor the hidden one it is written in.
  void expectNoTraceOf(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(work().path()))
      EXPECT_EQ(e.path().filename().string().find(dir), std::string::npos) << e.path();
  }

  void call(const std::string& command, const json& body) {
    std::string status;
    json reply = sim().call(command, body, &status);
    ASSERT_EQ(status, "200 OK") << command << " " << body.dump() << ": " << reply.dump();
  }

  // Objects of every kind, with references, two layers of rules, and names
  // that are no identifiers: another administrator's published work.
  void seed() {
    for (int i = 0; i < 60; ++i)  // more than a page of networks
      call("add-network", {{"name", "net-" + std::to_string(i)},
                           {"subnet4", "10.1." + std::to_string(i) + ".0"},
                           {"mask-length4", 24},
                           {"color", i % 7 == 0 ? "red" : "black"},
                           {"comments", i % 2 ? "odd" : ""}});
    call("add-network",
         {{"name", "Office LAN"},
          {"subnet4", "192.168.1.0"},
          {"mask-length4", 24},
          {"nat-settings", {{"auto-rule", true}, {"method", "hide"}, {"hide-behind", "gateway"}}}});
    call("add-network", {{"name", "office lan"}, {"subnet4", "192.168.2.0"}, {"mask-length4", 24}});
    call("add-network", {{"name", "1st \"quoted\" ${var.x} %{if} \\ net"},
                         {"subnet4", "192.168.3.0"},
                         {"mask-length4", 24},
                         {"tags", {"t1"}}});
    call("add-host", {{"name", "web1"},
                      {"ipv4-address", "10.2.0.5"},
                      {"interfaces", {{{"name", "eth0"}, {"subnet4", "10.2.0.0"}, {"mask-length4", 24}}}}});
    call("add-host",
         {{"name", "web2"},
          {"ipv4-address", "10.2.0.6"},
          {"host-servers", {{"web-server", true}, {"web-server-config", {{"protected-by", "mgmt-gw"}}}}}});
    call("add-address-range",
         {{"name", "pool"}, {"ipv4-address-first", "10.3.0.1"}, {"ipv4-address-last", "10.3.0.9"}});
    call("add-service-tcp",
         {{"name", "app-8080"}, {"port", "8080"}, {"color", "blue"}, {"session-timeout", 600}});
    call("add-service-udp", {{"name", "syslog"}, {"port", "514"}, {"accept-replies", false}});
    call("add-group", {{"name", "web servers"}, {"members", {"web1", "web2"}}});
    call("add-group", {{"name", "servers"}, {"members", {"web servers", "pool", "net-1"}}});
    call("add-service-group", {{"name", "apps"}, {"members", {"app-8080", "https", "syslog"}}});
    call("add-package", {{"name", "Corp"}, {"threat-prevention", false}});
    call("add-threat-indicator", {{"name", "bad site"},
                                  {"action", "Detect"},
                                  {"observables", {{{"name", "o1"}, {"url", "http://bad.example/"}}}}});
    for (const std::string layer : {"Network", "Corp Network"})
      for (int i = 0; i < 4; ++i)
        call("add-access-rule", {{"layer", layer},
                                 {"position", "bottom"},
                                 {"name", "rule " + std::to_string(i)},
                                 {"action", i % 2 ? "Accept" : "Drop"},
                                 {"source", i % 2 ? json{"servers"} : json{"net-2"}},
                                 {"destination", {"web1"}},
                                 {"service", i % 2 ? json{"apps"} : json{"ssh"}},
                                 {"track", {{"type", "Log"}}},
                                 {"enabled", i != 3}});
    call("publish", json::object());
    usleep(200 * 1000);  // the publish task
  }

  // The plan of the written directory imports everything and changes
  // nothing; after apply the next plan is empty.
  void roundTripWithTerraform(const std::string& cli, const fs::path& dir, size_t imports) {
    const fs::path mirror =
        fs::path(work().path()) / "mirror/registry.terraform.io/zelvor/zelvor/0.1.0/linux_amd64";
    fs::create_directories(mirror);
    fs::copy_file(e2e::PluginBinary(), mirror / "terraform-provider-zelvor_v0.1.0",
                  fs::copy_options::overwrite_existing);
    work().write("cli.tfrc",
                 "provider_installation {\n  filesystem_mirror {\n    path = \"" + work().path() +
                     "/mirror\"\n    include = [\"registry.terraform.io/zelvor/zelvor\"]\n  }\n"
                     "  direct {\n    exclude = [\"registry.terraform.io/zelvor/zelvor\"]\n  }\n}\n");
    auto tfEnv = env({{"TF_CLI_CONFIG_FILE", work().file("cli.tfrc")},
                      {"TF_IN_AUTOMATION", "1"},
                      {"CHECKPOINT_DISABLE", "1"}});
    Ran init = run({cli, "init", "-input=false", "-no-color"}, dir, tfEnv);
    ASSERT_EQ(init.status, 0) << init.output;
    Ran plan = run({cli, "plan", "-input=false", "-no-color", "-out=adopt.tfplan"}, dir, tfEnv);
    ASSERT_EQ(plan.status, 0) << plan.output;
    EXPECT_NE(plan.output.find("Plan: " + std::to_string(imports) +
                               " to import, 0 to add, 0 to change, 0 to destroy."),
              std::string::npos)
        << plan.output;
    Ran apply = run({cli, "apply", "-input=false", "-no-color", "adopt.tfplan"}, dir, tfEnv);
    ASSERT_EQ(apply.status, 0) << apply.output;
    Ran again = run({cli, "plan", "-input=false", "-no-color", "-detailed-exitcode"}, dir, tfEnv);
    EXPECT_EQ(again.status, 0) << again.output;  // 2 would be a change
  }

  // The same through the test client: every import block imported, then
  // every resource planned against its imported state.
  void roundTripWithTestClient(const fs::path& dir, size_t imports) {
    hcl::Body body = parseDir(dir);
    ASSERT_TRUE(newRun().ok());
    std::map<std::string, Value> states;
    for (const auto& b : body.blocks) {
      if (b.type != "import") continue;
      std::string to, id;
      for (const auto& [name, e] : b.body.attributes) {
        if (name == "to") to = hcl::References(e).at(0).at(0) + "." + hcl::References(e).at(0).at(1);
        if (name == "id") id = hcl::Evaluate(e, nullptr).asString();
      }
      auto r = tf().importResource(to.substr(0, to.find('.')), id);
      ASSERT_TRUE(r.ok()) << to << ": " << r;
      states[to] = r.newState;
    }
    EXPECT_EQ(states.size(), imports);
    hcl::Resolver resolve = [&](const std::vector<std::string>& root) -> Value {
      auto it = states.find(root.at(0) + "." + root.at(1));
      if (it == states.end()) throw std::runtime_error("no resource " + root.at(0) + "." + root.at(1));
      return it->second;
    };
    size_t planned = 0;
    for (const auto& b : body.blocks) {
      if (b.type != "resource") continue;
      const std::string key = b.labels.at(0) + "." + b.labels.at(1);
      SCOPED_TRACE(key);
      ASSERT_TRUE(states.count(key)) << "no import block";
      const Value& prior = states[key];
      Value v = bodyValue(b.body, resolve);
      Attrs attrs(v.entries().begin(), v.entries().end());
      for (const auto& l : b.body.blocks)
        if (l.type == "lifecycle")
          for (const auto& [name, e] : l.body.attributes)
            if (name == "ignore_changes")
              for (const auto& a : hcl::Traversals(e)) attrs[a] = prior.entries().at(a);
      auto plan = tf().plan(b.labels.at(0), prior, attrs);
      ASSERT_TRUE(plan.ok()) << plan;
      EXPECT_EQ(plan.planned, prior) << "the plan changes it";
      ++planned;
    }
    EXPECT_EQ(planned, imports);
  }
};

TEST_F(ExportTest, AdoptsEveryObjectOfASeededServerWithNoChange) {
  seed();
  sim().clearRequests();
  Ran r = exportTo("adopted");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path dir = fs::path(work().path()) / "adopted";

  // It read, and never wrote: a read-only session, opened and closed.
  std::set<std::string> commands;
  for (const auto& req : sim().requests()) commands.insert(req.value("command", ""));
  for (const auto& c : commands)
    EXPECT_TRUE(c == "login" || c == "logout" || c.rfind("show-", 0) == 0) << "the export sent " << c;
  ASSERT_EQ(sim().requests("login").size(), 1u);
  EXPECT_EQ(sim().requests("login")[0]["body"]["read-only"], true);
  EXPECT_EQ(sim().requests("logout").size(), 1u);

  const std::string imports = readFile(dir / "imports.tf");
  const std::string script = readFile(dir / "import.sh");
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // 63 networks, 2 hosts, a range, 2 services, 2 groups, a service group, 2
  // packages (Standard too: administrators change it), an indicator, 8 rules.
  const size_t total = count(imports, "import {");
  EXPECT_EQ(total, 63u + 2 + 1 + 2 + 2 + 1 + 2 + 1 + 8);

  struct Check {
    const char* file;
    const char* text;  // a regular expression
    bool present;
  } checks[] = {
      // Names that are no identifiers; duplicates by case keep apart.
      {"network.tf", R"(resource "zelvor_management_network" "office_lan" \{)", true},
      {"network.tf", R"(resource "zelvor_management_network" "office_lan_[0-9a-f]{8}" \{)", true},
      {"network.tf", R"(resource "zelvor_management_network" "network_1st_quoted_var_x_if_net" \{)", true},
      {"network.tf", R"re(name += "1st \\"quoted\\" \$\$\{var.x\} %%\{if\} \\\\ net")re", true},
      // Only what differs from the defaults.
      {"network.tf", R"(color += "black")", false},
      {"network.tf", R"(comments += "")", false},
      {"network.tf", R"(color += "red")", true},
      // References where the named object is exported too, names otherwise.
      {"group.tf", R"(zelvor_management_group\.web_servers\.name)", true},
      {"group.tf", R"(zelvor_management_host\.web1\.name)", true},
      {"service_group.tf", R"(zelvor_management_service_tcp\.app_8080\.name)", true},
      {"service_group.tf", R"("https")", true},
      {"access_rule.tf", R"(source += \[zelvor_management_group\.servers\.name\])", true},
      {"access_rule.tf", R"(service += \["ssh"\])", true},
      // Membership is declared by the groups alone.
      {"host.tf", R"(ignore_changes = \[groups\])", true},
      {"host.tf", R"(groups +=)", false},
      // Rules rebuild their layer's order; the shipped package's layer too.
      {"access_rule.tf", R"(position += \{ top = "top" \})", true},
      {"access_rule.tf", R"(position += \{ below = zelvor_management_access_rule\.rule_0\.id \})", true},
      {"access_rule.tf", R"(depends_on += \[zelvor_management_package\.corp\])", true},
      // What the provider does not read back is named and kept out of plans.
      {"service_tcp.tf", R"(# color: .*not read it back)", true},
      {"threat_indicator.tf", R"(ignore_changes = \[observables\])", true},
      // What the server ships is left out, and said so.
      {"service_tcp.tf", R"(# Left out: 7 .*\n#.*"http", "https", "ssh")", true},
      {"service_tcp.tf", R"(name += "http")", false},
      // Import ids, and shell words quoted safely.
      {"imports.tf", R"(id = "bad site")", true},
      {"imports.tf", R"(id = "Corp Network/[0-9a-f-]+")", true},
      {"import.sh", R"(adopt 'zelvor_management_threat_indicator\.bad_site' 'bad site')", true},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    const std::string text = readFile(dir / c.file);
    EXPECT_EQ(std::regex_search(text, std::regex(c.text)), c.present);
  }
  EXPECT_EQ(count(script, "\nadopt '"), total);
  // The provider plans no change for what it read itself: an attribute that
  // the export had to ignore for that reason is a perpetual diff to mend.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(readFile(e.path()).find("would plan a change"), std::string::npos) << e.path();
  EXPECT_TRUE(fs::exists(dir / "fingerprints.json"));
  for (const auto& e : fs::directory_iterator(work().path()))
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();

  const std::string cli = findTerraform();
  if (!cli.empty()) {
    roundTripWithTerraform(cli, dir, total);
  } else {
    std::fprintf(stderr, "no terraform on PATH (or ZELVOR_TERRAFORM): checked through the test client\n");
    roundTripWithTestClient(dir, total);
  }

  // A filter: the server's search text, over the kinds asked for. A group
  // member that is not exported stays a name.
  Ran f = exportTo("web", {"--types", "group", "--filter", "WEB"});
  ASSERT_EQ(f.status, 0) << f.output;
  const fs::path web = fs::path(work().path()) / "web";
  EXPECT_FALSE(fs::exists(web / "host.tf"));
  const std::string groups = readFile(web / "group.tf");
  EXPECT_NE(groups.find("resource \"zelvor_management_group\" \"web_servers\""), std::string::npos) << groups;
  EXPECT_EQ(groups.find("resource \"zelvor_management_group\" \"servers\""), std::string::npos) << groups;
  EXPECT_NE(groups.find("members = [\"web1\", \"web2\"]"), std::string::npos) << groups;
  EXPECT_EQ(count(readFile(web / "imports.tf"), "import {"), 1u);
}

// Names whose characters show as nothing or reorder the text around them
// (bidirectional overrides and isolates, zero-width characters, C0 and C1
// controls) are written as \u escapes in strings and kept out of labels and
// comments, so that a reviewer reads what Terraform reads; a long name's
// label is capped, and labels are unique and the same in every export.
TEST_F(ExportTest, HiddenCharactersAreEscapedAndLongNamesGetShortStableLabels) {
  const std::string longA = std::string(150, 'n') + "-first", longB = std::string(150, 'n') + "-second";
  struct Named {
    std::string name;
    std::string written;  // the name as the files write it
  };
  const Named named[] = {
      {"pay\u202Egnp.exe", R"("pay\u202egnp.exe")"},
      {"iso\u2066late\u2069d", R"("iso\u2066late\u2069d")"},
      {"zero\u200Bwidth\u200Fmark\uFEFF", R"("zero\u200bwidth\u200fmark\ufeff")"},
      {"c1\u0085next\u009Bcsi", R"("c1\u0085next\u009bcsi")"},
      {"bell\x07tab\tdel\x7f", R"("bell\u0007tab\tdel\u007f")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},  // visible text stays as it is
      {longA, "\"" + longA + "\""},
      {longB, "\"" + longB + "\""},
  };
  for (size_t i = 0; i < std::size(named); ++i)
    call("add-network", {{"name", named[i].name},
                         {"subnet4", "10.9." + std::to_string(i) + ".0"},
                         {"mask-length4", 24},
                         {"comments", "note\u202Eevil"}});
  // A group names them all: its members and the comments of their groups.
  json members = json::array();
  for (const auto& n : named) members.push_back(n.name);
  call("add-group", {{"name", "odd\u202Enames"}, {"members", members}});
  // Its import id is its name, which import.sh carries too.
  const std::string indicator = "bad\u202Esite 100%\\ 'q'\x01";
  call("add-threat-indicator", {{"name", indicator},
                                {"action", "Detect"},
                                {"observables", {{{"name", "o1"}, {"url", "http://bad.example/"}}}}});
  call("publish", json::object());
  usleep(200 * 1000);

  Ran r = exportTo("odd");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path dir = fs::path(work().path()) / "odd";
  const std::string networks = readFile(dir / "network.tf");
  for (const auto& n : named) EXPECT_NE(networks.find(n.written), std::string::npos) << n.written;
  EXPECT_NE(networks.find(R"("note\u202eevil")"), std::string::npos) << networks;

  // Byte by byte: no file holds a hidden character, nor a control but the newline.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string text = readFile(e.path());
    SCOPED_TRACE(e.path().filename().string());
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << "byte " << i << ": " << int(c);
      if (c < 0x80) continue;
      size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      ASSERT_LE(i + len, text.size());
      char32_t cp = c & (0x3f >> (len - 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      const bool hidden = (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
                          (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
      ASSERT_FALSE(hidden) << "byte " << i << ": U+" << std::hex << static_cast<unsigned>(cp);
      i += len - 1;
    }
  }

  // Labels: ASCII, at most 64 characters, unique, and the same next time.
  auto labels = [&](const fs::path& d) {
    std::vector<std::string> out;
    const std::string text = readFile(d / "network.tf") + readFile(d / "group.tf");
    const std::regex block(R"re(resource "zelvor_management_[a-z_]+" "([^"]*)" \{)re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  };
  const std::vector<std::string> first = labels(dir);
  ASSERT_EQ(first.size(), std::size(named) + 1);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
  for (const auto& l : first) {
    EXPECT_LE(l.size(), 64u) << l;
    EXPECT_TRUE(std::regex_match(l, std::regex("[a-z_][a-z0-9_]*"))) << l;
  }
  EXPECT_NE(std::find(first.begin(), first.end(), "pay_gnp_exe"), first.end());
  Ran again = exportTo("odd-again");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(labels(fs::path(work().path()) / "odd-again"), first);

  // import.sh hands the CLI the indicator's name byte for byte.
  work().write("record-cli",
               "#!/bin/sh\n[ \"$1\" = state ] && exit 1\nprintf '%s\\n' \"$4\" \"$5\" >> \"$RECORD\"\n");
  ::chmod(work().file("record-cli").c_str(), 0755);
  Ran script = run({"sh", "import.sh"}, dir.string(),
                   {{"TERRAFORM", work().file("record-cli")}, {"RECORD", work().file("recorded")}});
  ASSERT_EQ(script.status, 0) << script.output;
  EXPECT_NE(readFile(work().file("recorded"))
                .find("zelvor_management_threat_indicator.bad_site_100_q\n" + indicator + "\n"),
            std::string::npos)
      << readFile(work().file("recorded"));

  // And Terraform reads the escapes as the server's names: nothing to change.
  const std::string imports = readFile(dir / "imports.tf");
  size_t total = 0;
  for (size_t at = imports.find("import {"); at != std::string::npos; at = imports.find("import {", at + 1))
    ++total;
  const std::string cli = findTerraform();
  if (!cli.empty())
    roundTripWithTerraform(cli, dir, total);
  else
    roundTripWithTestClient(dir, total);
}

// Each failure says what failed, leaves no directory (nor a half-written one
// beside it), and the session it opened is closed.
TEST_F(ExportTest, AFailureLeavesNoDirectory) {
  for (int i = 0; i < 120; ++i)
    call("add-host",
         {{"name", "h" + std::to_string(i)}, {"ipv4-address", "10.4.0." + std::to_string(i + 1)}});
  call("publish", json::object());
  struct Case {
    const char* label;
    json fault;  // null: none
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* message;
    bool loggedIn;
  } cases[] = {
      {"the first page refused",
       {{"kind", "status-500"}, {"command", "show-hosts"}},
       {},
       {"--types", "host"},
       "reading hosts: show-hosts (hosts from 1) was refused",
       true},
      {"a later page refused",
       {{"kind", "status-500"}, {"command", "show-hosts"}, {"after", 2}},
       {},
       {"--types", "host", "--page-size", "50"},
       "reading hosts: show-hosts (hosts from 101) was refused",
       true},
      {"a page cut off",
       {{"kind", "drop-mid-reply"}, {"command", "show-hosts"}, {"after", 1}},
       {},
       {"--types", "host", "--page-size", "50"},
       "reading hosts: show-hosts (hosts from 51) failed",
       true},
      {"wrong password", nullptr, {{"ZELVOR_PASSWORD", "wrong"}}, {}, "cannot log in to", false},
      {"an appliance context", nullptr, {{"ZELVOR_CONTEXT", "orvo_api"}}, {}, "is not \"web_api\"", false},
      {"an unknown kind", nullptr, {}, {"--types", "host,router"}, "unknown type \"router\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim().clearRequests();
    if (!c.fault.is_null()) sim().admin("fault", c.fault);
    Ran r = exportTo("out", c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Nothing was written to out."), std::string::npos) << r.output;
    expectNoTraceOf("out");
    EXPECT_EQ(sim().requests("logout").size(), c.loggedIn ? 1u : 0u);
  }
  sim().clearRequests();
  Ran full = exportTo("out", {"--types", "host", "--page-size", "50"});
  ASSERT_EQ(full.status, 0) << full.output;
  EXPECT_EQ(sim().requests("show-hosts").size(), 3u);  // 120 hosts, 50 a page
  // An existing directory that holds anything is never written over.
  Ran again = exportTo("out", {"--types", "host"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("exists and is not empty"), std::string::npos) << again.output;
}

// Ctrl-C (or SIGTERM) while the server is slow to answer a page: the export
// ends within two seconds, whatever the server does, exits as a shell
// reports the signal, says what it was doing, logs out when the server
// answers in time, and leaves no directory.
TEST_F(ExportTest, InterruptedDuringASlowListingEndsAtOnce) {
  call("add-host", {{"name", "h1"}, {"ipv4-address", "10.5.0.1"}});
  call("publish", json::object());
  struct Case {
    const char* label;
    int signal;
    int logoutMs;  // the server's latency for logout
    int times;     // signals sent 20 ms apart
    const char* message;
  } cases[] = {
      {"SIGINT, the server answers the logout", SIGINT, 0, 1,
       "interrupted while reading hosts; the session was logged out"},
      {"SIGTERM, the logout is slow too", SIGTERM, 20000, 1,
       "interrupted while reading hosts; the session could not be logged out in time"},
      // As `timeout -s INT` delivers it: to the command, then to its group.
      {"one SIGINT delivered twice, while it logs out", SIGINT, 500, 2,
       "interrupted while reading hosts; the session was logged out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim().clearRequests();
    sim().admin("latency", {{"commands", {{"show-hosts", 20000}, {"logout", c.logoutMs}}}});
    struct NoLatency {
      simtest::SimProcess& sim;
      ~NoLatency() { sim.admin("latency", json::object()); }
    } noLatency{sim()};
    Child child = startExport("out", {"--types", "network,host"});
    ASSERT_GT(child.pid, 0);
    for (int i = 0; i < 500 && sim().requests("show-hosts").empty(); ++i) usleep(20 * 1000);
    ASSERT_FALSE(sim().requests("show-hosts").empty()) << finish(child).output;
    usleep(100 * 1000);  // the request waits on the server
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < c.times; ++i) {
      if (i > 0) usleep(20 * 1000);  // taken apart, not merged while pending
      ::kill(child.pid, c.signal);
    }
    Ran r = finish(child);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(took, 2.0) << r.output;
    EXPECT_FALSE(r.signalled) << r.output;
    EXPECT_EQ(r.status, 128 + c.signal) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Nothing was written to out."), std::string::npos) << r.output;
    expectNoTraceOf("out");
    EXPECT_EQ(sim().requests("logout").size(), 1u);
  }
}

// The exporter reaches its server as the provider does: another port, a
// named domain, a real HTTP proxy in between, trust given at start.
class ExportConnectionsTest : public ExportTest {
 protected:
  simtest::SimOptions simOptions() const override {
    simtest::SimOptions o;
    o.port = 0;  // any port but 443
    o.extraArgs = {"--domain", "Alpha", "--domain", "Beta"};
    return o;
  }

  // A published host in one domain, made in a session of its own there.
  void seedDomain(const std::string& domain, const std::string& host, const std::string& address) {
    auto post = [&](const std::string& cmd, const json& body, const std::string& sid) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
      if (!sid.empty()) headers.emplace_back("X-zlvr-sid", sid);
      return json::parse(sim().post("/web_api/" + cmd, body.dump(), headers));
    };
    const std::string sid =
        post("login", {{"user", "admin"}, {"password", "secret"}, {"domain", domain}}, "").at("sid");
    post("add-host", {{"name", host}, {"ipv4-address", address}}, sid);
    const json task = post("publish", json::object(), sid);
    for (int i = 0; i < 200; ++i) {
      json t = post("show-task", {{"task-id", task.at("task-id")}}, sid);
      if (t["tasks"][0]["status"] != "in progress") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::map<std::string, std::string> at(std::map<std::string, std::string> more = {}) const {
    more.emplace("ZELVOR_PORT", std::to_string(sim().port()));
    return more;
  }

  std::string simChainFingerprint() const {
    return simtest::ChainFingerprint({sim().certDir() + "/leaf.pem", sim().certDir() + "/ca.pem"});
  }
};

TEST_F(ExportConnectionsTest, AnotherPortADomainAProxyAndTrustGivenAtStart) {
  if (std::string why = simtest::ProxyProcess::Missing(); !why.empty()) GTEST_SKIP() << why;
  seedDomain("Alpha", "alpha-host", "10.9.0.1");
  seedDomain("Beta", "beta-host", "10.9.0.2");
  simtest::ProxyProcess proxy({.address = "127.0.42.1", .user = "tf", .password = "pr0xy-pw"});
  const std::string target = sim().host() + ":" + std::to_string(sim().port());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"the expected fingerprint", {{"ZELVOR_FINGERPRINT", simChainFingerprint()}}},
      {"the server's CA", {{"ZELVOR_CA_CERTIFICATE", sim().certDir() + "/ca.pem"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().clearRequests();
    auto env = at(c.env);
    env["ZELVOR_PROXY"] = proxy.urlWithCredentials();
    const size_t tunnels = proxy.connects().size();
    Ran r = exportTo("out", {"--domain", "Beta", "--session-name", "export"}, env);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("pr0xy-pw"), std::string::npos) << r.output;
    // Which proxy won, as the provider logs it.
    EXPECT_NE(r.output.find("Proxy for " + sim().host() + ": " + proxy.url().substr(7) +
                            ", from the proxy setting"),
              std::string::npos)
        << r.output;
    // Beta's objects, not Alpha's.
    const std::string hosts = readFile(fs::path(work().path()) / "out" / "host.tf");
    EXPECT_NE(hosts.find("beta-host"), std::string::npos) << hosts;
    EXPECT_EQ(hosts.find("alpha-host"), std::string::npos) << hosts;
    const std::string provider = readFile(fs::path(work().path()) / "out" / "provider.tf");
    EXPECT_NE(provider.find("port   = " + std::to_string(sim().port())), std::string::npos) << provider;
    EXPECT_NE(provider.find("domain = \"Beta\""), std::string::npos) << provider;
    // Every exchange went through the proxy's tunnel to the server's port.
    const auto connects = proxy.connects();
    ASSERT_GT(connects.size(), tunnels);
    for (size_t i = tunnels; i < connects.size(); ++i) EXPECT_EQ(connects[i], target);
    auto logins = sim().requests("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["body"]["domain"], "Beta");
    EXPECT_EQ(logins[0]["body"]["session-name"], "export");
    // Trust given at start leaves the working directory's pins alone; the
    // pin written beside the configuration is keyed by server and port.
    EXPECT_FALSE(work().exists("fingerprints.json"));
    const json pins = json::parse(readFile(fs::path(work().path()) / "out" / "fingerprints.json"));
    EXPECT_EQ(pins, json({{target, simChainFingerprint()}}));
    fs::remove_all(fs::path(work().path()) / "out");
  }

  // NO_PROXY naming the server keeps HTTPS_PROXY (here one that would
  // refuse: no password) off it.
  const size_t tunnels = proxy.connects().size();
  Ran direct = exportTo("out", {"--domain", "Beta"},
                        at({{"HTTPS_PROXY", proxy.url()},
                            {"NO_PROXY", "example.com," + sim().host()},
                            {"ZELVOR_FINGERPRINT", simChainFingerprint()}}));
  ASSERT_EQ(direct.status, 0) << direct.output;
  EXPECT_NE(direct.output.find("NO_PROXY names " + sim().host() + ", so HTTPS_PROXY is not used"),
            std::string::npos)
      << direct.output;
  EXPECT_EQ(proxy.connects().size(), tunnels);
}

TEST_F(ExportConnectionsTest, EachMisconfigurationNamesWhatToFix) {
  if (std::string why = simtest::ProxyProcess::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = simtest::TestPki::Missing(); !why.empty()) GTEST_SKIP() << why;
  simtest::ProxyProcess proxy({.address = "127.0.42.2", .user = "tf", .password = "pw"});
  simtest::ProxyProcess closedToPorts({.address = "127.0.42.4", .connectPorts = {1}});
  simtest::TestPki other("Other CA");
  const std::string downProxy = "http://127.0.42.3:" + std::to_string(simtest::FreePort("127.0.42.3"));
  std::string wrongFp = simChainFingerprint();
  wrongFp[0] = wrongFp[0] == 'a' ? 'b' : 'a';
  const int closedPort = simtest::FreePort(sim().host());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> messages;
  } cases[] = {
      {"a domain the server does not have",
       {"--domain", "Nowhere"},
       at(),
       1,
       {"domain [Nowhere] does not exist on this server"}},
      {"a proxy that is down",
       {"--proxy", downProxy},
       at(),
       1,
       {"Connection to the HTTP proxy " + downProxy.substr(7) + " failed", "--proxy"}},
      {"a proxy that wants a password",
       {},
       at({{"ZELVOR_PROXY", proxy.url()}}),
       1,
       {"requires authentication", "http://user:password@", "ZELVOR_PROXY"}},
      {"a proxy that refuses CONNECT to the port",
       {"--proxy", closedToPorts.url()},
       at(),
       1,
       {"The HTTP proxy " + closedToPorts.url().substr(7) + " refused the tunnel to " + sim().host() + ":" +
            std::to_string(sim().port()),
        "403"}},
      {"a proxy URL of another scheme",
       {"--proxy", "https://127.0.42.2:3128"},
       at(),
       1,
       {"proxy (--proxy or ZELVOR_PROXY)", "only http:// proxies"}},
      {"another fingerprint",
       {},
       at({{"ZELVOR_FINGERPRINT", wrongFp}}),
       1,
       {"Expected:  " + wrongFp, "--fingerprint"}},
      {"no fingerprint at all",
       {"--fingerprint", "abc"},
       at(),
       1,
       {"fingerprint \"abc\" is not a chain fingerprint"}},
      {"another CA",
       {"--ca-certificate", other.caFile()},
       at(),
       1,
       {"its certificate is not trusted", "--ca-certificate"}},
      {"a CA file that is not there",
       {},
       at({{"ZELVOR_CA_CERTIFICATE", other.dir() + "/none.pem"}}),
       1,
       {"ZELVOR_CA_CERTIFICATE", "cannot open"}},
      {"a port where nothing listens",
       {"--port", std::to_string(closedPort)},
       at(),
       1,
       {"Connection to " + sim().host() + " from port " + std::to_string(closedPort) + " failed"}},
      {"a port that is no port",
       {},
       at({{"ZELVOR_PORT", "70000"}}),
       2,
       {"ZELVOR_PORT must be a port number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran r = exportTo("out", c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& m : c.messages) EXPECT_NE(r.output.find(m), std::string::npos) << m << "\n" << r.output;
    expectNoTraceOf("out");
  }
}

}  // namespace
