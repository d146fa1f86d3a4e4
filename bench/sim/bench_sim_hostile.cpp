// zelvor-sim under hostile load, loopback only and bounded in time:
//
// 1. C keep-alive TLS clients for S seconds; one request in ten is hostile
//    (a body nested 100,000 deep, an 8 MiB body, broken JSON, bytes that are
//    not UTF-8, a 300 KB value, a wrong content type), the others are
//    show-network. Every reply is checked against the answer it must get;
//    prints requests per second, wrong answers (must be 0) and the
//    simulator's RSS before, during (peak) and after the load.
// 2. The simulator started with 64 file descriptors, then 200 connections
//    opened and left idle: prints its CPU use while it is out of
//    descriptors, and whether a new client is served once the idle
//    connections have timed out.
//
//   bench_sim_hostile [clients=64] [seconds=30]
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One keep-alive TLS connection that reconnects after the server ends it.
struct Client {
  const simtest::SimProcess& sim;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
  beast::flat_buffer buf;

  explicit Client(const simtest::SimProcess& s) : sim(s) {
    ctx.load_verify_file(sim.certDir() + "/ca.pem");
    ctx.set_verify_mode(ssl::verify_peer);
  }

  void connect() {
    stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, ctx);
    buf.clear();
    auto& tcp = beast::get_lowest_layer(*stream);
    tcp.expires_after(std::chrono::seconds(20));
    tcp.connect(
        asio::ip::tcp::endpoint(asio::ip::make_address(sim.host()), static_cast<unsigned short>(sim.port())));
    stream->handshake(ssl::stream_base::client);
  }

  // Status and body; nullopt when the transport failed.
  std::optional<std::pair<int, std::string>> post(const std::string& path, const std::string& body,
                                                  const std::string& contentType, const std::string& sid) {
    try {
      if (!stream) connect();
      http::request<http::string_body> req{http::verb::post, path, 11};
      req.set(http::field::host, sim.host());
      req.set(http::field::content_type, contentType);
      if (!sid.empty()) req.set("X-zlvr-sid", sid);
      req.keep_alive(true);
      req.body() = body;
      req.prepare_payload();
      beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(20));
      http::write(*stream, req);
      http::response<http::string_body> res;
      http::read(*stream, buf, res);
      if (!res.keep_alive()) stream.reset();
      return std::make_pair(res.result_int(), std::move(res.body()));
    } catch (const std::exception&) {
      stream.reset();
      return std::nullopt;
    }
  }
};

struct Hostile {
  std::string path, body, contentType;
  int status;
  const char* code;
};

std::vector<Hostile> hostileRequests() {
  const std::string login = R"({"user":"admin","password":"secret","read-only":)";
  return {
      {"/web_api/login", login + std::string(100000, '[') + std::string(100000, ']') + "}",
       "application/json", 400, "generic_err_invalid_syntax"},
      {"/web_api/login", login + "\"" + std::string(8 * 1024 * 1024, 'x') + "\"}", "application/json", 413,
       "generic_err_request_too_large"},
      {"/web_api/show-hosts", "{\"a\":", "application/json", 400, "generic_err_invalid_syntax"},
      {"/web_api/login", login + "\"\xff\xfe\"}", "application/json", 400, "generic_err_invalid_syntax"},
      {"/web_api/login", login + "\"" + std::string(300000, 'y') + "\"}", "application/json", 400,
       "generic_err_invalid_parameter"},
      {"/web_api/show-hosts", "{}", "text/plain", 415, "generic_err_invalid_header"},
  };
}

long hostileLoad(int clients, double seconds) {
  simtest::SimOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  simtest::SimProcess sim(o);
  const std::vector<Hostile> hostile = hostileRequests();
  const long before = rssKb(sim.pid());

  std::atomic<long> done{0}, wrong{0}, bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; ++t)
    ts.emplace_back([&, t] {
      Client c(sim);
      auto login =
          c.post("/web_api/login", R"({"user":"admin","password":"secret"})", "application/json", "");
      if (!login || login->first != 200) {
        ++wrong;
        return;
      }
      const std::string sid = json::parse(login->second).at("sid");
      // Its own network, seen by its own session before any publish.
      auto net =
          c.post("/web_api/v1.6/add-network",
                 json{{"name", "hostile-" + std::to_string(t)}, {"subnet4", "10.9.0.0"}, {"mask-length4", 16}}
                     .dump(),
                 "application/json", sid);
      const std::string uid = net ? json::parse(net->second, nullptr, false).value("uid", "") : "";
      for (long i = t; !stop.load(std::memory_order_relaxed); ++i) {
        bool ok;
        if (i % 10 == 0) {
          const Hostile& h = hostile[static_cast<size_t>(i / 10) % hostile.size()];
          auto r = c.post(h.path, h.body, h.contentType, sid);
          json j = r ? json::parse(r->second, nullptr, false) : json();
          ok = r && r->first == h.status && j.is_object() && j.value("code", "") == h.code;
          ++bad;
        } else {
          auto r = c.post("/web_api/v1.6/show-network", json{{"uid", uid}}.dump(), "application/json", sid);
          json j = r ? json::parse(r->second, nullptr, false) : json();
          ok = r && r->first == 200 && j.is_object() && j.value("uid", "") == uid;
        }
        if (!ok && wrong++ == 0)
          std::fprintf(stderr, "  first wrong answer: request %ld of client %d\n", i, t);
        ++done;
      }
    });
  long peak = before;
  const auto t0 = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    peak = std::max(peak, rssKb(sim.pid()));
  }
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = rssKb(sim.pid());
  std::string st;
  sim.call("show-hosts", json::object(), &st);
  std::printf("hostile load: %d keep-alive TLS clients, %.0f s, 1 request in 10 hostile\n", clients, secs);
  std::printf("  %.0f req/s (%ld requests, %ld hostile), wrong answers: %ld\n",
              static_cast<double>(done) / secs, done.load(), bad.load(), wrong.load());
  std::printf("  RSS: before %.1f MB, during (peak) %.1f MB, 2 s after %.1f MB; serving after: %s\n",
              static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024,
              static_cast<double>(after) / 1024, st.c_str());
  return wrong.load() + (st == "200 OK" ? 0 : 1);
}

long descriptorShortage() {
  // The child inherits the limit; this process keeps its own afterwards.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &low);
  simtest::SimOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  std::optional<simtest::SimProcess> sim;
  try {
    sim.emplace(o);
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &old);

  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    asio::ip::tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(sim->host()),
                                      static_cast<unsigned short>(sim->port())),
              ec);
    if (!ec) idle.push_back(std::move(s));
  }
  const double c0 = cpuSeconds(sim->pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double busy = (cpuSeconds(sim->pid()) - c0) / 5.0;
  // The handshake deadline (10 s) closes the idle ones; then a new client
  // gets its answer although this side still holds all 200 sockets.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  std::string st;
  try {
    sim->call("show-hosts", json::object(), &st);
  } catch (const std::exception& e) {
    st = e.what();
  }
  std::printf("out of descriptors: limit 64, %zu idle connections\n", idle.size());
  std::printf(
      "  simulator CPU while out of descriptors: %.0f%% of a core; new client after the idle timeout: %s\n",
      busy * 100, st.c_str());
  return st == "200 OK" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
  long failures = hostileLoad(clients, seconds);
  failures += descriptorShortage();
  return failures == 0 ? 0 : 1;
}
