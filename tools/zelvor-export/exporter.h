// zelvor-export: reads a live management server and writes a Terraform
// configuration that adopts what it holds.
//
// The attributes it writes are what the provider itself would hold after an
// import: each listed object goes through the provider's own import start and
// read-back table (src/zelvor), and the block written for it is checked
// against the provider's own plan, so that `terraform plan` in the written
// directory imports every object and changes none.
//
// One export runs on one thread; Export is not to be called from two threads
// at once (Interrupt may be called from any thread, not from a signal
// handler: main waits for signals on a thread of its own).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zexport {

struct Options {
  std::string server;
  std::string username;
  std::string password;
  std::string context = "web_api";
  // How the server is reached, as the provider's settings of the same
  // names say: its port, an HTTP proxy URL (empty: HTTPS_PROXY unless
  // NO_PROXY names the server), the domain to log in to, the session's
  // name and description, and trust given at start (the expected chain
  // fingerprint; CA certificates as PEM text or a file path).
  int port = 443;
  std::string proxy;
  std::string domain;
  std::string sessionName;
  std::string sessionDescription;
  std::string fingerprint;
  std::string caCertificate;
  std::string outDir;
  // Kinds to export ("network", "access_rule", ...; see KindNames). Empty:
  // every kind.
  std::vector<std::string> types;
  // The server's search text, as the zelvor_management_objects data source
  // sends it; empty: none. Access rules are not filtered: a rulebase is
  // exported whole, so that its positions rebuild its order.
  std::string filter;
  int pageSize = 100;  // objects per list request (the server allows 1 to 500)
  // Writes "\r"-refreshed progress (objects read per kind) on stderr.
  bool progress = false;
};

struct Summary {
  std::map<std::string, size_t> exported;  // per kind name
  std::map<std::string, size_t> leftOut;   // per kind name: shipped with the server
  size_t requests = 0;
};

// The kind names in the order in which they are read and written.
const std::vector<std::string>& KindNames();

// Runs the export. On success the directory outDir holds the configuration;
// on failure it is not created, and the text says what failed.
std::optional<std::string> Export(const Options& options, Summary* summary);

// Stops the export running now, and any started later: the request in
// flight ends at once, the session is logged out if the server answers
// within a second, nothing is written, and Export fails with "interrupted
// while ...". Callable from any thread, more than once.
void Interrupt();

}  // namespace zexport
