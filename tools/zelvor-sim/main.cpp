// zelvor-sim: a Zelvor management server and Orvo appliance on loopback.
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "certs.h"
#include "mgmt.h"
#include "server.h"

namespace {

void printUsage(std::ostream& out) {
  out << "usage: zelvor-sim --cert-dir DIR --password PASS [--host H] [--port N] [--user U]\n"
      << "                  [--api-version V] [--task-ms N] [--request-log FILE]\n"
      << "                  [--idle-timeout-s N] [--tasks-reply] [--threads N]\n"
      << "                  [--latency-ms N] [--latency-ms-for COMMAND=N]...\n"
      << "                  [--domain NAME]... [--tls-cert FILE --tls-key FILE]\n"
      << "Options are described in tools/zelvor-sim/README.md.\n";
}

int usage(const std::string& why) {
  std::cerr << "zelvor-sim: " << why << "\n";
  printUsage(std::cerr);
  return 2;
}

// stol stops at the first character it cannot read, so comparing `used` with the length refuses
// "80x". The upper limit keeps the value within int, and out-of-range text throws and is caught.
// On failure *out is left as it was.
bool toInt(const std::string& s, int* out) {
  try {
    size_t used = 0;
    long v = std::stol(s, &used);
    if (used != s.size() || v < 0 || v > 1000000000) return false;
    *out = static_cast<int>(v);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  zsim::Settings st;
  zsim::Latency latency;
  std::string certDir, requestLog, tlsCert, tlsKey;
  std::vector<std::string> domains;
  int threads = 4;
  bool havePassword = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the current one and moves i onto it, so the loop does not read the
    // value as an option.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      printUsage(std::cout);
      return 0;
    }
    // Options without a value must be handled before the next check, which takes a value for
    // whatever option is left.
    if (a == "--tasks-reply") {
      st.tasksReply = true;
      continue;
    }
    if (!value(&v)) return usage("missing value for " + a);
    if (a == "--host")
      st.host = v;
    else if (a == "--port") {
      if (!toInt(v, &st.port) || st.port > 65535) return usage("bad --port");
    } else if (a == "--cert-dir")
      certDir = v;
    else if (a == "--domain") {
      if (v.empty() || std::find(domains.begin(), domains.end(), v) != domains.end())
        return usage("bad --domain (a name, each once)");
      domains.push_back(v);
    } else if (a == "--tls-cert")
      tlsCert = v;
    else if (a == "--tls-key")
      tlsKey = v;
    else if (a == "--user")
      st.user = v;
    else if (a == "--password") {
      st.password = v;
      havePassword = true;
    } else if (a == "--api-version")
      st.apiVersion = v;
    else if (a == "--task-ms") {
      if (!toInt(v, &st.taskMs)) return usage("bad --task-ms");
    } else if (a == "--request-log")
      requestLog = v;
    else if (a == "--idle-timeout-s") {
      if (!toInt(v, &st.idleTimeoutS) || st.idleTimeoutS < 1) return usage("bad --idle-timeout-s");
    } else if (a == "--latency-ms") {
      if (!toInt(v, &latency.ms) || latency.ms > zsim::Latency::kMaxMs) return usage("bad --latency-ms");
    } else if (a == "--latency-ms-for") {
      // Splits at the last '=': "show-task=250" gives command "show-task" and 250 ms. If a command
      // is named twice, the later value replaces the earlier one.
      const auto eq = v.rfind('=');
      int ms = 0;
      if (eq == std::string::npos || eq == 0 || !toInt(v.substr(eq + 1), &ms) || ms > zsim::Latency::kMaxMs)
        return usage("bad --latency-ms-for (COMMAND=N)");
      latency.perCommand[v.substr(0, eq)] = ms;
    } else if (a == "--threads") {
      if (!toInt(v, &threads) || threads < 1 || threads > 256) return usage("bad --threads");
    } else
      return usage("unknown option " + a);
  }
  if (certDir.empty()) return usage("--cert-dir is required");
  // The two emptiness tests differ exactly when one of the two options is missing.
  if (tlsCert.empty() != tlsKey.empty()) return usage("--tls-cert and --tls-key go together");
  if (!havePassword) return usage("--password is required");
  ::mkdir(certDir.c_str(), 0755);

  try {
    boost::asio::io_context ioc(threads);
    auto addr = boost::asio::ip::make_address(st.host);
    zsim::CertStore certs(certDir, st.host, tlsCert, tlsKey);
    zsim::Appliance appliance(st);
    boost::asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(st.port));
    zsim::Domains mgmt(st, domains);
    // Declared after the objects it is given, so it is destroyed before them when the block ends,
    // also when an exception leaves it.
    zsim::Server server(ioc, ep, certs, mgmt, appliance, requestLog, latency);
    // With --port 0 the port is known only once bound; sessions report it in "url".
    mgmt.setPort(server.port());
    appliance.setPort(server.port());
    server.start();

    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Stopping the context makes run() return in the pool threads and in this one, which leads to
    // the joins below and a normal exit.
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

    std::printf("zelvor-sim listening on %s:%u\n", st.host.c_str(), server.port());
    // Standard output is buffered when it goes to a pipe; without the flush a program that waits
    // for this line to learn the port could wait for good.
    std::fflush(stdout);

    std::vector<std::thread> pool;
    // This thread serves too, so the pool has one thread fewer: with the default of 4, three are
    // started here.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
  } catch (const std::exception& e) {
    std::cerr << "zelvor-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
