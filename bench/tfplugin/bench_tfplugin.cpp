// Figures for the plug-in host:
//   * start to handshake line, median over many starts (target <= 10 ms);
//   * the CPU a process costs that only starts, answers GetSchema and stops,
//     as Terraform's first process of every command does (the fixed cost of
//     each of the four processes of an apply);
//   * resident memory of the plug-in after GetSchema (target <= 9 MiB);
//   * the binary's size, and stripped as the release packs it;
//   * msgpack encode and decode of an object holding a 10,000-element set
//     of strings (well under 10 ms).
//
//   bench-tfplugin [plug-in binary ...]   (default: the binaries built here)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "tfclient.h"
#include "tfplugin/codec.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", "RssFile"); -1
// when unreadable.
long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// CPU of the reaped children so far, in milliseconds. The plug-in is the
// only child reaped while a start is measured, so the difference across
// one start is that process's whole CPU (user + system, all its threads,
// start-up and exit included).
double childrenCpuMs() {
  struct rusage ru;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Loading and static initialisation alone: started without the magic
// cookie, the plug-in only prints its message and exits.
double loadAndExitMs(const std::string& binary) {
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    tfclient::internal::Process p;
    auto t0 = Clock::now();
    if (!p.spawn(binary, "", {}, "", "").empty()) return -1;
    if (!p.waitExit(std::chrono::seconds(5))) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(ms);
}

// The size of `binary` stripped of its symbols and debug information, as
// cmake --install and the release archives carry it; -1 when strip fails.
long long strippedBytes(const std::string& binary, const std::filesystem::path& dir) {
  const std::filesystem::path out = dir / "stripped";
  const std::string cmd =
      std::string(BENCH_STRIP) + " -o '" + out.string() + "' '" + binary + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::error_code ec;
  const auto n = std::filesystem::file_size(out, ec);
  return ec ? -1 : static_cast<long long>(n);
}

void benchPlugin(const std::string& binary) {
  const int starts = 30;
  std::vector<double> handshakeMs, cpuMs, rss, anon, file;
  std::string failure;
  auto dir = std::filesystem::temp_directory_path() / ("bench-tfplugin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < starts; ++i) {
    const double cpuBefore = childrenCpuMs();
    tfclient::Client client;
    tfclient::LaunchOptions o;
    o.binary = binary;
    o.workDir = dir.string();
    tfclient::Outcome started = client.start(o);
    if (!started.ok()) {
      failure = started.message() + client.log();
      break;
    }
    handshakeMs.push_back(client.handshake().startToHandshake.count() / 1000.0);
    tfclient::ProviderSchema s = client.getSchema();
    if (!s.ok()) {
      failure = "GetSchema: " + s.message();
      break;
    }
    long kib = statusKiB(client.pid(), "VmRSS");
    if (kib > 0) rss.push_back(kib / 1024.0);
    anon.push_back(statusKiB(client.pid(), "RssAnon") / 1024.0);
    file.push_back(statusKiB(client.pid(), "RssFile") / 1024.0);
    tfclient::Outcome stopped = client.stop();
    if (!stopped.ok()) {
      failure = "stop: " + stopped.message();
      break;
    }
    cpuMs.push_back(childrenCpuMs() - cpuBefore);
  }
  const long long stripped = failure.empty() ? strippedBytes(binary, dir) : -1;
  std::filesystem::remove_all(dir);
  std::printf("%s\n", binary.c_str());
  if (!failure.empty()) {
    std::printf("  FAILED: %s\n", failure.c_str());
    return;
  }
  std::printf(
      "  start to handshake line: median %.2f ms, min %.2f ms, max %.2f ms over %zu starts (target <= 10 "
      "ms)\n",
      median(handshakeMs), *std::min_element(handshakeMs.begin(), handshakeMs.end()),
      *std::max_element(handshakeMs.begin(), handshakeMs.end()), handshakeMs.size());
  std::printf(
      "  CPU of a process that starts, answers GetSchema and stops: median %.2f ms, min %.2f ms (user + "
      "sys)\n",
      median(cpuMs), *std::min_element(cpuMs.begin(), cpuMs.end()));
  std::printf("  start to exit without the cookie (loading, initialisation, exit): median %.2f ms\n",
              loadAndExitMs(binary));
  std::printf("  RSS after GetSchema: median %.2f MiB, max %.2f MiB (target <= 9 MiB)\n", median(rss),
              rss.empty() ? 0.0 : *std::max_element(rss.begin(), rss.end()));
  std::printf("    of which anonymous %.2f MiB, file-backed (mapped libraries) %.2f MiB\n", median(anon),
              median(file));
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(binary, ec);
  std::printf("  binary: %.2f MiB, stripped %.2f MiB (%lld bytes)\n", ec ? -1.0 : bytes / 1048576.0,
              stripped / 1048576.0, stripped);
}

// What a start costs before the plug-in does anything: /bin/echo writes its
// one (empty) line at once.
void benchSpawnBaseline() {
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    tfclient::internal::Process p;
    if (!p.spawn("/bin/echo", "", {}, "", "").empty()) return;
    std::string line;
    if (!p.firstLine(std::chrono::seconds(5), &line)) return;
    ms.push_back(p.firstLineDelay().count() / 1000.0);
    p.waitExit(std::chrono::seconds(5));
  }
  std::printf("baseline, spawn of /bin/echo to its line: median %.2f ms\n", median(ms));
}

void benchCodec() {
  using tfplugin::Type;
  using tfplugin::Value;
  std::vector<std::string> items;
  for (int i = 0; i < 10000; ++i) items.push_back("element-" + std::to_string(i * 7919 % 100003));
  Type type = Type::Object({{"id", Type::String()}, {"members", Type::Set(Type::String())}});
  Value value = Value::Object({{"id", Value::String("x")}, {"members", Value::StringSet(items)}});
  const int rounds = 50;
  std::vector<double> enc, dec;
  size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::string wire = tfplugin::EncodeMsgpack(value, type);
    auto t1 = Clock::now();
    Value back = tfplugin::DecodeMsgpack(wire, type);
    auto t2 = Clock::now();
    if (back != value) {
      std::printf("msgpack: FAILED: the decoded value differs from the encoded one\n");
      return;
    }
    bytes = wire.size();
    enc.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    dec.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("msgpack, object with a 10,000-element set of strings (%zu bytes):\n", bytes);
  std::printf("  encode median %.3f ms, decode median %.3f ms, together %.3f ms (target well under 10 ms)\n",
              median(enc), median(dec), median(enc) + median(dec));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) binaries.push_back(argv[i]);
  if (binaries.empty()) {
    std::string all = BENCH_PLUGINS;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find(':', pos);
      if (end == std::string::npos) end = all.size();
      if (end > pos) binaries.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string l1;
    load >> l1;
    std::printf("load average %s on %u CPUs (figures are only as quiet as the machine)\n", l1.c_str(),
                std::thread::hardware_concurrency());
  }
  benchSpawnBaseline();
  for (const auto& b : binaries) benchPlugin(b);
  benchCodec();
  return 0;
}
