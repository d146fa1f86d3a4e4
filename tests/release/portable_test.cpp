// The release binaries run wherever Terraform runs: copied alone into a
// root directory that holds nothing but /etc/hosts, /etc/resolv.conf and
// /tmp, or into the base system of an older distribution (its own, older C
// library, and one of its name-service modules named in nsswitch.conf), the
// plug-in starts under chroot, answers GetSchema over the socket it
// announces, and reaches the server by a name from /etc/hosts and by a name
// only DNS knows; zelvor-export from its archive exports the server there.
// The linux_arm64 binaries do the same in an empty root under qemu's
// user-mode emulation (the static qemu-aarch64-static copied in beside
// them).
//
// Needs root (chroot); skipped otherwise. The older root is made by
// `cmake --build build --target old-root` (debootstrap), the arm64 binaries by
// a build with -DZELVOR_CROSS_ARM64=ON; each case is skipped without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using tfplugin::Value;

const std::string kBinaryName = std::string("terraform-provider-zelvor_v") + ZELVOR_VERSION;

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool haveChroot() { return std::system("command -v chroot >/dev/null 2>&1") == 0; }

// A DNS server on a loopback address of its own, port 53, that knows one
// name: A queries for it answer `address`, AAAA queries answer no records,
// every other name is NXDOMAIN. It records the names it was asked.
class TinyDns {
 public:
  TinyDns(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    for (int n = 2; n < 255 && host_.empty(); ++n) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      std::string h = "127.0.53." + std::to_string(n);
      ::inet_pton(AF_INET, h.c_str(), &sa.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) host_ = h;
    }
    if (host_.empty()) throw std::runtime_error("no free loopback address for DNS");
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& host() const { return host_; }
  std::set<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 17) continue;
      // The question: labels from offset 12, then type and class.
      std::string qname;
      size_t i = 12;
      while (i < size_t(n) && q[i] != 0) {
        if (!qname.empty()) qname += '.';
        qname.append(reinterpret_cast<char*>(q + i + 1), q[i]);
        i += q[i] + 1;
      }
      size_t qend = i + 5;
      if (qend > size_t(n)) continue;
      const int qtype = q[i + 1] << 8 | q[i + 2];
      {
        std::lock_guard<std::mutex> lock(mu_);
        asked_.insert(qname);
      }
      std::vector<unsigned char> r(q, q + qend);
      const bool known = qname == name_;
      r[2] = 0x81;                 // a response, recursion desired
      r[3] = known ? 0x80 : 0x83;  // recursion available; NXDOMAIN for others
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (known && qtype == 1) {
        r[7] = 1;
        const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        in_addr a{};
        ::inet_pton(AF_INET, address_.c_str(), &a);
        const auto* b = reinterpret_cast<const unsigned char*>(&a);
        r.insert(r.end(), b, b + 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::string name_, address_, host_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::set<std::string> asked_;
};

// The plug-in and zelvor-export exactly as the release archives of
// `platform` hold them, unpacked into scratch/bin.
void unpackRelease(const fs::path& scratch, const std::string& platform, const std::string& plugin,
                   const std::string& exporter) {
  const std::string pack = scratch.string() + "/pack";
  const std::string cmd = std::string("'") + ZELVOR_RELEASE_SCRIPT + "' " + ZELVOR_VERSION + " '" + pack +
                          "' host ns " + platform + "='" + plugin + "' --export " + platform + "='" +
                          exporter + "' >/dev/null 2>&1 && for z in '" + pack +
                          "/'*.zip; do unzip -q -o \"$z\" -d '" + scratch.string() + "/bin' || exit 1; done";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("packing failed: " + cmd);
}

struct Root {
  const char* name;
  const char* platform;
  std::string plugin;    // as built; empty when this build has none
  std::string exporter;  // zelvor-export as built; likewise
  // Empty: a fresh empty directory; else an existing root to use.
  std::string base;
  // Run under this user-mode emulator (copied into the root); empty: natively.
  std::string emulator;
};

void PrintTo(const Root& root, std::ostream* out) { *out << root.name; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A root holding the release binaries, /etc/hosts naming the simulator
// zelvor-hosts.test, and /etc/resolv.conf naming a DNS server that knows it
// as zelvor-dns.test.
class PortableTest : public ::testing::TestWithParam<Root> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chroot";
    if (!haveChroot()) GTEST_SKIP() << "no chroot command";
    const Root& param = GetParam();
    if (!param.base.empty() && !fs::exists(param.base + "/etc")) {
      GTEST_SKIP() << "no root of an older distribution at " << param.base
                   << " (make one with: cmake --build build --target old-root)";
    }
    if (param.plugin.empty() || param.exporter.empty()) {
      GTEST_SKIP()
          << "no " << param.platform
          << " binaries in this build (configure with -DZELVOR_CROSS_ARM64=ON after scripts/setup.sh "
             "--release)";
    }
    std::string emulator;
    if (!param.emulator.empty()) {
      const std::string find = "command -v " + param.emulator;
      FILE* f = ::popen(find.c_str(), "r");
      char buf[512] = {};
      if (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) emulator = buf;
      if (f != nullptr) ::pclose(f);
      while (!emulator.empty() && emulator.back() == '\n') emulator.pop_back();
      if (emulator.empty())
        GTEST_SKIP() << "no " << param.emulator << " (scripts/setup.sh --release installs it)";
    }

    unpackRelease(scratch_.path(), param.platform, param.plugin, param.exporter);
    if (param.base.empty()) {
      root_ = fs::path(scratch_.path()) / "root";
      fs::create_directories(root_ / "etc");
      fs::create_directories(root_ / "tmp");
    } else {
      root_ = param.base;
    }
    restore_.root = root_;
    if (!param.base.empty()) {
      restore_.hosts = slurp(root_ / "etc/hosts");
      restore_.resolv = slurp(root_ / "etc/resolv.conf");
      restore_.nsswitch = slurp(root_ / "etc/nsswitch.conf");
      if (restore_.hosts.empty()) restore_.hosts = "\n";
      if (restore_.resolv.empty()) restore_.resolv = "\n";
      if (restore_.nsswitch.empty()) restore_.nsswitch = "\n";
      // A name-service module of the root's own C library ahead of files and
      // dns, as mdns4_minimal, resolve or sss are on many hosts: the C
      // library's resolver in a static binary would load it and abort.
      writeFile(root_ / "etc/nsswitch.conf", "hosts: hesiod files dns\n");
    }
    for (const std::string& b : {kBinaryName, std::string("zelvor-export")})
      fs::copy_file(fs::path(scratch_.path()) / "bin" / b, root_ / b, fs::copy_options::overwrite_existing);
    if (!emulator.empty()) {
      fs::copy_file(emulator, root_ / "emulator", fs::copy_options::overwrite_existing);
      emulator_ = "/emulator ";
    }

    sim_ = e2e::StartSimOnFreeLoopback({});
    dns_ = std::make_unique<TinyDns>("zelvor-dns.test", sim_->host());
    writeFile(root_ / "etc/hosts", "127.0.0.1 localhost\n" + sim_->host() + " zelvor-hosts.test\n");
    writeFile(root_ / "etc/resolv.conf", "nameserver " + dns_->host() + "\noptions timeout:1 attempts:1\n");
  }

  // A shell command that runs /<binary> inside the root.
  std::string inRoot(const std::string& binary) const {
    return "chroot '" + root_.string() + "' " + emulator_ + "/" + binary;
  }

  e2e::WorkDir scratch_;
  fs::path root_;
  // A used root is left as it was found.
  struct Restore {
    fs::path root;
    std::string hosts, resolv, nsswitch;
    ~Restore() {
      if (root.empty()) return;
      for (const std::string& f :
           {kBinaryName, std::string("zelvor-export"), std::string("emulator"), std::string("sid.json"),
            std::string("fingerprints.json"), std::string("adopted")})
        fs::remove_all(root / f);
      if (!hosts.empty()) writeFile(root / "etc/hosts", hosts);
      if (!resolv.empty()) writeFile(root / "etc/resolv.conf", resolv);
      if (!nsswitch.empty()) writeFile(root / "etc/nsswitch.conf", nsswitch);
    }
  } restore_;
  std::string emulator_;
  std::unique_ptr<simtest::SimProcess> sim_;
  std::unique_ptr<TinyDns> dns_;
};

TEST_P(PortableTest, PluginStartsAnswersAndResolvesNamesInARootOfItsOwn) {
  const fs::path wrapper = fs::path(scratch_.path()) / "in-root.sh";
  writeFile(wrapper, "#!/bin/sh\nexec " + inRoot(kBinaryName) + "\n");
  fs::permissions(wrapper, fs::perms::owner_all);

  struct Case {
    const char* server;
    const char* error;  // nullptr: the create succeeds
  };
  const Case cases[] = {
      {"zelvor-hosts.test", nullptr},
      {"zelvor-dns.test", nullptr},
      {"zelvor-nowhere.test", "lookup zelvor-nowhere.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    tfclient::Client tf;
    tfclient::LaunchOptions o;
    o.binary = wrapper.string();
    o.socketRoot = root_.string();
    o.unsetEnv = {"ZELVOR_SERVER", "ZELVOR_USERNAME", "ZELVOR_PASSWORD", "ZELVOR_CONTEXT"};
    o.handshakeTimeout = std::chrono::milliseconds(60000);  // an emulated start is slow
    auto started = tf.start(o);
    ASSERT_TRUE(started.ok()) << started << tf.log();
    EXPECT_EQ(tf.handshake().network, "unix");
    EXPECT_EQ(tf.handshake().address.rfind("/tmp/", 0), 0u) << tf.handshake().line;
    auto schema = tf.getSchema();
    ASSERT_TRUE(schema.ok()) << schema << tf.log();
    EXPECT_TRUE(schema.resources.count("zelvor_management_network")) << tfclient::DescribeSchema(schema);

    auto configured = tf.configure({{"server", Value::String(c.server)},
                                    {"username", Value::String(sim_->options().user)},
                                    {"password", Value::String(sim_->options().password)}});
    const std::string name = std::string("net-") + c.server;
    auto created = configured.ok() ? tf.create("zelvor_management_network", {{"name", Value::String(name)}})
                                   : tfclient::ApplyResult{};
    if (c.error == nullptr) {
      ASSERT_TRUE(configured.ok()) << configured << tf.log();
      EXPECT_TRUE(created.ok()) << created << tf.log();
    } else {
      tfclient::Outcome failed = configured.ok() ? created : configured;
      EXPECT_TRUE(failed.hasErrors()) << failed;
      EXPECT_TRUE(failed.mentions(c.error)) << failed;
    }
    tf.stop();
  }
  EXPECT_EQ(sim_->requests("add-network").size(), 2u);
  EXPECT_TRUE(dns_->asked().count("zelvor-dns.test"));
  EXPECT_FALSE(dns_->asked().count("zelvor-hosts.test")) << "a name /etc/hosts holds went to DNS";
}

// zelvor-export from the release archive, alone in the root, reaches the
// server by a name only DNS knows and writes what it holds.
TEST_P(PortableTest, ExporterAdoptsAServerFromARootOfItsOwn) {
  std::string status;
  sim_->call("add-network", {{"name", "net-in-root"}, {"subnet4", "10.9.0.0"}, {"mask-length4", 24}},
             &status);
  ASSERT_EQ(status, "200 OK");
  sim_->call("publish", nlohmann::json::object(), &status);
  ASSERT_EQ(status, "200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the publish task

  const std::string cmd = "env -u ZELVOR_SERVER -u ZELVOR_CONTEXT ZELVOR_USERNAME='" + sim_->options().user +
                          "' ZELVOR_PASSWORD='" + sim_->options().password + "' " + inRoot("zelvor-export") +
                          " --server zelvor-dns.test --types network /adopted 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int rc = ::pclose(p);
  ASSERT_EQ(rc, 0) << cmd << "\n" << output;
  EXPECT_NE(output.find("1 objects written to /adopted"), std::string::npos) << output;
  EXPECT_NE(slurp(root_ / "adopted/network.tf").find("\"net-in-root\""), std::string::npos)
      << slurp(root_ / "adopted/network.tf");
  EXPECT_NE(slurp(root_ / "adopted/imports.tf").find("zelvor_management_network.net_in_root"),
            std::string::npos);
  EXPECT_TRUE(dns_->asked().count("zelvor-dns.test"));
  EXPECT_EQ(sim_->requests("logout").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roots, PortableTest,
                         ::testing::Values(Root{"EmptyRoot", "linux_amd64", e2e::PluginBinary(),
                                                ZELVOR_EXPORT_BINARY, "", ""},
                                           Root{"OlderDistribution", "linux_amd64", e2e::PluginBinary(),
                                                ZELVOR_EXPORT_BINARY, ZELVOR_OLD_ROOT, ""},
                                           Root{"EmptyRootArm64", "linux_arm64", ZELVOR_ARM64_PLUGIN,
                                                ZELVOR_ARM64_EXPORT, "", "qemu-aarch64-static"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
