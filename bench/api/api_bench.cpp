// Throughput of ApiCall on loopback: with keep-alive reuse, with a fresh
// connection per call, and a raw keep-alive HTTPS request loop for reference.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "APIFiles/APIClient.h"
#include "tls_fixture.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The division is done in double, so nothing is truncated: 2000 calls in 0.5 s give 4000 a second.
double rate(int calls, Clock::duration took) { return calls / std::chrono::duration<double>(took).count(); }

// Calls run one after another on the given client, whose own reuse setting decides what is
// measured. The payload is built before the clock starts, and the first failed call ends the
// process, so a returned rate covers successful calls only.
double apiCalls(api::ApiClient& client, int calls) {
  const api::json payload = {{"name", "bench-host"}, {"ip-address", "10.0.0.1"}};
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto [res, err] = client.ApiCall("show-host", payload, "", true, false);
    // err is tested first because it decides where the message comes from: its own text when set,
    // else the reply's ErrorMsg.
    if (err || !res.Success) {
      std::fprintf(stderr, "call failed: %s\n", err ? err->text.c_str() : res.ErrorMsg.c_str());
      std::exit(1);
    }
  }
  return rate(calls, Clock::now() - start);
}

// Resolving, connecting and the TLS handshake come before the clock starts, so the rate covers
// requests alone, all sent over one connection.
double rawLoop(int port, int calls) {
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The handshake goes through without checking the server's certificate, so no trust store is
  // needed here.
  ctx.set_verify_mode(ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  net::ip::tcp::resolver resolver(ioc);
  beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  // Turns off Nagle's algorithm, which could hold back small writes until earlier data is
  // acknowledged and so distort the latency.
  beast::get_lowest_layer(stream).socket().set_option(net::ip::tcp::no_delay(true));
  stream.handshake(ssl::stream_base::client);
  const std::string body = api::json{{"name", "bench-host"}, {"ip-address", "10.0.0.1"}}.dump();
  // Kept across iterations because a read may take in bytes beyond the current response, and those
  // belong to the next read.
  beast::flat_buffer buf;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    http::request<http::string_body> req{http::verb::post, "/web_api/show-host", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    req.set("X-zlvr-sid", "bench-sid");
    req.body() = body;
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // Parsing stays inside the timed loop, so this figure includes JSON decoding as well as
    // transport.
    auto parsed = api::json::parse(res.body());
    if (res.result_int() != 200 || !parsed.is_object()) std::exit(1);
  }
  return rate(calls, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  // At least one round, since the median below indexes into the ratios and needs an element.
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
  // A tenth of the calls but at least 50: 2000 gives 200, 300 gives 50. Rates are per second, so
  // the loops stay comparable despite different counts.
  const int freshCalls = std::max(50, calls / 10);
  // Declared before the server and the clients, so it is destroyed after them.
  apitest::TempCwd cwd;
  apitest::TlsServer server(
      [](const apitest::Request&) {
        return apitest::jsonReply(200, {{"uid", "0f5c2d1a-bench"},
                                        {"name", "bench-host"},
                                        {"ipv4-address", "10.0.0.1"},
                                        {"color", "black"}});
      },
      apitest::makeChain(3));

  auto args = api::defaultClientArgs();
  args.Server = "127.0.0.1";
  args.Port = server.port();
  args.Sid = "bench-sid";
  api::ApiClient client(args);
  api::ApiClient freshClient(args);
  freshClient.SetConnectionReuse(false);
  apiCalls(client, 100);  // warm-up; records the fingerprint

  // Rounds interleave the three loops so that load from elsewhere on the
  // machine hits them alike. Figures are the best round of each loop; the
  // ratios are the medians of the ratios within each round.
  double reuse = 0, fresh = 0, raw = 0;
  std::vector<double> vsFresh, vsRaw;
  for (int round = 0; round < rounds; ++round) {
    const double r = apiCalls(client, calls);
    const double w = rawLoop(server.port(), calls);
    const double f = apiCalls(freshClient, freshCalls);
    reuse = std::max(reuse, r);
    raw = std::max(raw, w);
    fresh = std::max(fresh, f);
    vsFresh.push_back(r / f);
    vsRaw.push_back(r / w);
  }
  // Takes a copy, so sorting leaves the caller's vector alone. Seven values yield index 3, the
  // true middle; an even count yields the upper of the two middle values.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ratioFresh = median(vsFresh), ratioRaw = median(vsRaw);

  std::printf("%d rounds; best round of each loop:\n", rounds);
  std::printf("ApiCall with connection reuse : %9.0f calls/s (%d calls a round)\n", reuse, calls);
  std::printf("ApiCall, fresh connection each: %9.0f calls/s (%d calls a round)\n", fresh, freshCalls);
  std::printf("raw keep-alive HTTPS loop     : %9.0f requests/s (%d requests a round)\n", raw, calls);
  std::printf("median ratio reuse / fresh = %.1fx (target >= 5x): %s\n", ratioFresh,
              ratioFresh >= 5 ? "met" : "NOT met");
  std::printf("median ratio reuse / raw   = %.2fx (target >= 0.8x): %s\n", ratioRaw,
              ratioRaw >= 0.8 ? "met" : "NOT met");
  return 0;
}
