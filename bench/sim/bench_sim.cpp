// Throughput of zelvor-sim: C client threads, each on one keep-alive TLS
// connection, post management commands for a fixed time; prints requests
// per second for a read-only mix (show-network) and a write mix
// (add-network). The request log is on, as in the tests.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using json = nlohmann::json;

namespace {

// Members are built in declaration order, so ioc and ctx must stay above stream, which is
// constructed from both. Each thread of run owns one Client, so nothing here needs a lock.
struct Client {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream{ioc, ctx};
  // Kept for the life of the connection, because a read may take in bytes past the end of one
  // response and the next read needs them.
  beast::flat_buffer buf;
  std::string host;

  Client(const simtest::SimProcess& sim) : host(sim.host()) {
    ctx.load_verify_file(sim.certDir() + "/ca.pem");
    ctx.set_verify_mode(ssl::verify_peer);
    // An SSL stream copies the verify mode from its context when it is created. The one built with
    // the members predates the two settings above, so it is replaced before connecting.
    stream = beast::ssl_stream<beast::tcp_stream>(ioc, ctx);
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address(sim.host()), static_cast<unsigned short>(sim.port())));
    stream.handshake(ssl::stream_base::client);
  }

  // Sends one request, waits for its answer and returns the HTTP status; the body is left in last
  // until the next call overwrites it. An empty sid, as at login, leaves the session header out.
  int post(const std::string& path, const std::string& body, const std::string& sid) {
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    if (!sid.empty()) req.set("X-zlvr-sid", sid);
    req.keep_alive(true);
    req.body() = body;
    // Derives Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    last = std::move(res.body());
    return res.result_int();
  }
  std::string last;
};

// Each thread logs in and adds a network of its own before its loop; these two set-up requests are
// not counted in done.
double run(simtest::SimProcess& sim, int threads, double seconds, bool write) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      Client c(sim);
      c.post("/web_api/login", json{{"user", "admin"}, {"password", "secret"}}.dump(), "");
      std::string sid = json::parse(c.last).at("sid");
      // Both mixes run against one simulator, so the suffix keeps their names apart: thread 3 uses
      // bench-3-r, then bench-3-w, whose loop adds bench-3-w-0, bench-3-w-1 and so on.
      std::string base = "bench-" + std::to_string(t) + (write ? "-w" : "-r");
      c.post("/web_api/v1.6/add-network",
             json{{"name", base}, {"subnet4", "10.0.0.0"}, {"mask-length4", 24}}.dump(), sid);
      std::string uid = json::parse(c.last).value("uid", "");
      long i = 0;
      // Relaxed order is enough, as the flag publishes no other data. It is tested between
      // requests, so one in flight is finished and counted.
      while (!stop.load(std::memory_order_relaxed)) {
        int status;
        if (write)
          status = c.post("/web_api/v1.6/add-network",
                          json{{"name", base + "-" + std::to_string(i++)},
                               {"subnet4", "10.1.0.0"},
                               {"mask-length4", 24},
                               {"color", "black"}}
                              .dump(),
                          sid);
        else
          status = c.post("/web_api/v1.6/show-network", json{{"uid", uid}}.dump(), sid);
        // A failed request counts in done as well, so the rate covers every answer whatever its
        // status.
        if (status != 200) ++failed;
        ++done;
      }
    });
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Read after the joins, so the time spent on the last requests is included along with their
  // count.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) std::printf("  (%ld requests failed)\n", failed.load());
  return static_cast<double>(done.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  simtest::SimOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  simtest::SimProcess sim(o);
  std::printf("zelvor-sim throughput, %d keep-alive TLS connections, %.1f s each, request log on\n", threads,
              seconds);
  // The read mix goes first, before the write mix fills the same simulator with networks.
  std::printf("  show-network: %.0f req/s\n", run(sim, threads, seconds, false));
  std::printf("  add-network:  %.0f req/s\n", run(sim, threads, seconds, true));
  std::printf("  target: >= 5000 req/s\n");
  return 0;
}
