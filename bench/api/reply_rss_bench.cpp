// Peak memory of the API client reading one reply, or four at once (as
// Terraform's ten concurrent calls may), for the largest real reply (a page
// of 500 access rules at full detail, each naming four sources and four
// destinations) and for what a hostile server may send within the 64 MiB a
// body may hold. Each case runs in a process of its own against a server in
// another, so that the figure (ru_maxrss) is the client's alone: its RSS
// before the call, its peak, and the call's outcome. Prints figures; not a
// test.
//
//   reply_rss_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "APIFiles/APIClient.h"
#include "tls_fixture.h"

namespace {

using api::json;

// One access rule as the simulator answers it at full detail.
const char* const kRule =
    R"({"action":{"domain":{"domain-type":"data domain","name":"Zelvor Data","uid":"7a3d2c1e-0d47-4a00-)"
    R"(8000-000000000da7"},"name":"Accept","type":"RulebaseAction","uid":"00000000-0000-4000-8000-00000)"
    R"(0000004"},"action-settings":{"enable-identity-captive-portal":false},"comments":"","content":[{")"
    R"(domain":{"domain-type":"data domain","name":"Zelvor Data","uid":"7a3d2c1e-0d47-4a00-8000-0000000)"
    R"(00da7"},"name":"Any","type":"CpmiAnyObject","uid":"97aeb369-9aea-11d5-bd16-0090272ccb30"}],"cont)"
    R"(ent-direction":"any","content-negate":false,"custom-fields":{"field-1":"","field-2":"","field-3")"
    R"(:""},"destination":[{"color":"red","domain":{"domain-type":"domain","name":"SMC User","uid":"41e)"
    R"(821a0-3720-11e3-aa6e-0800200c9fde"},"name":"h1","type":"host","uid":"0ebd61e3-3f4f-4afc-b9f9-09c)"
    R"(63aa25f0c"}],"destination-negate":false,"domain":{"domain-type":"domain","name":"SMC User","uid")"
    R"(:"41e821a0-3720-11e3-aa6e-0800200c9fde"},"enabled":true,"install-on":[{"domain":{"domain-type":")"
    R"(data domain","name":"Zelvor Data","uid":"7a3d2c1e-0d47-4a00-8000-000000000da7"},"name":"Policy T)"
    R"(argets","type":"Global","uid":"6c488338-8eec-4103-ad21-cd461ac2c476"}],"layer":"00000000-0000-40)"
    R"(00-8000-000000000035","meta-info":{"creation-time":{"iso-8601":"2027-01-03T08:05:54.551Z","posix)"
    R"(":1798963554551},"creator":"admin","last-modifier":"admin","last-modify-time":{"iso-8601":"2027-)"
    R"(01-03T08:05:54.551Z","posix":1798963554551},"lock":"locked by current session","validation-state)"
    R"(":"ok"},"name":"r1","read-only":false,"service":[{"domain":{"domain-type":"data domain","name":")"
    R"(Zelvor Data","uid":"7a3d2c1e-0d47-4a00-8000-000000000da7"},"name":"Any","type":"CpmiAnyObject",")"
    R"(uid":"97aeb369-9aea-11d5-bd16-0090272ccb30"}],"service-negate":false,"source":[{"color":"red","d)"
    R"(omain":{"domain-type":"domain","name":"SMC User","uid":"41e821a0-3720-11e3-aa6e-0800200c9fde"},")"
    R"(name":"h1","type":"host","uid":"0ebd61e3-3f4f-4afc-b9f9-09c63aa25f0c"}],"source-negate":false,"t)"
    R"(ime":[{"domain":{"domain-type":"data domain","name":"Zelvor Data","uid":"7a3d2c1e-0d47-4a00-8000)"
    R"(-000000000da7"},"name":"Any","type":"CpmiAnyObject","uid":"97aeb369-9aea-11d5-bd16-0090272ccb30")"
    R"(}],"track":{"accounting":false,"alert":"none","enable-firewall-session":false,"per-connection":f)"
    R"(alse,"per-session":false,"type":{"domain":{"domain-type":"data domain","name":"Zelvor Data","uid)"
    R"(":"7a3d2c1e-0d47-4a00-8000-000000000da7"},"name":"Log","type":"Track","uid":"00000000-0000-4000-)"
    R"(8000-000000000011"}},"type":"access-rule","uid":"6224af58-924c-4d6c-b803-1392e0ff84f7","vpn":[{")"
    R"(domain":{"domain-type":"data domain","name":"Zelvor Data","uid":"7a3d2c1e-0d47-4a00-8000-0000000)"
    R"(00da7"},"name":"Any","type":"CpmiAnyObject","uid":"97aeb369-9aea-11d5-bd16-0090272ccb30"}]})";

// Widens the parsed sample rule from one source and destination to four each, then stores 500
// renamed copies under "rulebase" and returns the page as text.
std::string legitimatePage() {
  json rule = json::parse(kRule);
  // Taken by value, since the appends below can move the elements of the array it comes from.
  const json host = rule["source"][0];
  for (int i = 1; i < 4; ++i) {
    json h = host;
    h["name"] = "h" + std::to_string(i);
    rule["source"].push_back(h);
    rule["destination"].push_back(h);
  }
  json page = {{"from", 1}, {"to", 500}, {"total", 500}, {"rulebase", json::array()}};
  for (int i = 0; i < 500; ++i) {
    rule["name"] = "rule-" + std::to_string(i);
    // The number has twelve digits for every i, from 100000000000 to 100000000499, so each uid is
    // distinct and all have the same length.
    rule["uid"] = "6224af58-924c-4d6c-b803-" + std::to_string(100000000000 + i);
    page["rulebase"].push_back(rule);
  }
  return page.dump();
}

// A body of `fill` repeated inside `open` and `close`, just under 64 MiB.
std::string filled(const std::string& open, const std::string& fill, const std::string& close) {
  // `body` already holds `open` when the loop compares it with `room`, so the result stays more
  // than 1024 bytes below the limit. With "[", "{}," and "{}]", room is 67107836, the loop stops
  // at 67107835 and the result has 67107838 bytes.
  const size_t room = (64u << 20) - 1024 - open.size() - close.size();
  std::string body = open;
  body.reserve(room + open.size() + close.size());
  while (body.size() + fill.size() < room) body += fill;
  // `close` brings the last element itself, because the array and key fills end in a comma that
  // JSON does not allow before a bracket.
  return body + close;
}

struct Case {
  const char* name;
  // A function, not a string: text built in main would be inherited through fork and count in the
  // client's resident set.
  std::function<std::string()> body;  // made in the server's process alone
  int atOnce;
};

// A high-water mark for the whole process, all threads included, in KiB on Linux. It never falls,
// so a later reading is at least as large as an earlier one.
long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The client side, in a process of its own: `atOnce` calls at the same time.
void client(int port, int atOnce, int out) {
  apitest::TempCwd cwd;
  api::ApiClientArgs a = api::defaultClientArgs();
  a.Server = "127.0.0.1";
  a.Port = port;
  a.Timeout = std::chrono::seconds(120);
  api::ApiClient c(a);
  // Read once the client object exists, so that its construction counts in the base figure and not
  // in the growth caused by the calls.
  const long before = maxRssKiB();
  std::vector<std::thread> calls;
  // Sized before the threads start: each writes its own element, so no lock is needed.
  std::vector<std::string> outcome(atOnce);
  for (int i = 0; i < atOnce; ++i) {
    // `i` is copied because the loop goes on changing it; what is captured by reference outlives
    // the threads, which are joined below.
    calls.emplace_back([&, i] {
      auto [res, err] = c.ApiCall("show-access-rulebase", json{{"name", "Network"}}, "", false, false);
      // Cut so that "error: " and the text take at most 167 characters, within the 199 that main
      // reads.
      outcome[i] = err ? "error: " + err->text.substr(0, 160) : "ok";
    });
  }
  // The peak and the outcome may be read only after every call has ended.
  for (auto& t : calls) t.join();
  const std::string line =
      std::to_string(before) + " " + std::to_string(maxRssKiB()) + " " + outcome[0] + "\n";
  if (write(out, line.data(), line.size()) < 0) std::_Exit(1);
  // Ends the process here, so the child never returns into main's loop over the cases.
  std::_Exit(0);
}

}  // namespace

// Runs the cases one after another. For each it forks a server, learns its port and body size
// through one pipe, forks a client, and takes the client's figures from a second pipe before
// stopping the server.
int main() {
  const std::vector<Case> cases = {
      {"a page of 500 full access rules", legitimatePage, 1},
      {"the same page, four at once", legitimatePage, 4},
      {"64 MiB of {} in an array", [] { return filled("[", "{},", "{}]"); }, 1},
      {"64 MiB of {} in an array, four at once", [] { return filled("[", "{},", "{}]"); }, 4},
      {"64 MiB of [] in an object's arrays", [] { return filled("{\"a\":[", "[],", "[]]}"); }, 1},
      {"64 MiB of short keys", [] { return filled("{", "\"k\":0,", "\"z\":0}"); }, 1},
      {"one 64 MiB string", [] { return filled("{\"message\":\"", "x", "\"}"); }, 1},
  };

  std::printf("%-42s %10s %10s %10s  %s\n", "reply", "body MiB", "RSS MiB", "peak MiB", "outcome");
  // Empties the buffer before the fork, so no child inherits unprinted text; the flush at the end
  // of each round does the same for the next.
  std::fflush(stdout);
  for (const auto& c : cases) {
    int ports[2], results[2];
    if (pipe(ports) != 0) return 1;
    const pid_t server = fork();
    if (server == 0) {
      const std::string body = c.body();
      apitest::TlsServer s([&](const apitest::Request&) {
        apitest::Reply r;
        r.body = body;
        return r;
      });
      // Sent only once the server object exists, so the client is not started before there is a
      // port to call. The size goes along because only this process has the body.
      const std::string port = std::to_string(s.port()) + " " + std::to_string(body.size()) + "\n";
      if (write(ports[1], port.data(), port.size()) < 0) std::_Exit(1);
      // Keeps `s` and `body` alive while the client calls; main ends the wait with SIGKILL.
      pause();
      std::_Exit(0);
    }
    char buf[256] = {};
    // Blocks until the server reports. Reading one byte less than the zeroed buffer holds leaves a
    // terminator for sscanf.
    if (read(ports[0], buf, sizeof buf - 1) <= 0) return 1;
    int port = 0;
    size_t size = 0;
    std::sscanf(buf, "%d %zu", &port, &size);
    // Opened after the server's fork on purpose: a server holding the write end would keep the
    // read loop below from ever seeing the end of the data.
    if (pipe(results) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) client(port, c.atOnce, results[1]);
    // The parent's copy must be closed too, or that loop would wait forever after the client
    // exits.
    close(results[1]);
    std::string line;
    ssize_t n;
    while ((n = read(results[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    long before = 0, peak = 0;
    char outcome[200] = {};
    // The outcome may contain spaces, so it is read up to the newline. If the client wrote
    // nothing, the figures stay 0 and the outcome empty.
    std::sscanf(line.c_str(), "%ld %ld %199[^\n]", &before, &peak, outcome);
    // The body size is in bytes and the two RSS figures in KiB, hence the different divisors.
    std::printf("%-42s %10.1f %10.1f %10.1f  %s\n", c.name, size / 1048576.0, before / 1024.0, peak / 1024.0,
                outcome);
    std::fflush(stdout);
    // The write end of `results` is already closed; closing the other three keeps descriptors from
    // piling up over the cases.
    close(ports[0]);
    close(ports[1]);
    close(results[0]);
  }
  return 0;
}
