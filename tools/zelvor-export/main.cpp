// zelvor-export: writes the objects and rulebase of a management server as
// a Terraform configuration with import blocks. See docs/guides/adopting.md.
#ifdef _WIN32
#include "common/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "common/interrupts.h"
#include "common/state_file.h"
#include "exporter.h"

namespace {

const char kUsage[] =
    "usage: zelvor-export [options] <directory>\n"
    "\n"
    "Reads every object of a Zelvor management server and writes, into <directory> (new or\n"
    "empty), one .tf file per kind, imports.tf (import blocks, Terraform 1.5+ and OpenTofu) and\n"
    "import.sh (terraform import commands, for older Terraform). Then run `terraform init` and\n"
    "`terraform plan` there: the plan imports every object and changes nothing.\n"
    "\n"
    "The server is reached as the provider reaches it, with the same settings: by default port\n"
    "443, directly (or through $HTTPS_PROXY unless $NO_PROXY names the server), with\n"
    "\"fingerprints.json\" in the current directory pinning its certificate; a read-only session\n"
    "is opened and closed.\n"
    "\n"
    "  --server HOST      the management server (default: $ZELVOR_SERVER)\n"
    "  --port N           its API port (default: $ZELVOR_PORT, else 443)\n"
    "  --proxy URL        an HTTP proxy, http://[user:password@]host:port (default: $ZELVOR_PROXY;\n"
    "                     a password is better given there than on the command line)\n"
    "  --domain NAME      the domain to log in to (default: $ZELVOR_DOMAIN, else the server's first)\n"
    "  --session-name T   the session's name in the server's session list ($ZELVOR_SESSION_NAME)\n"
    "  --session-description T\n"
    "                     and its description ($ZELVOR_SESSION_DESCRIPTION)\n"
    "  --fingerprint FP   the expected certificate chain fingerprint instead of fingerprints.json\n"
    "                     (default: $ZELVOR_FINGERPRINT)\n"
    "  --ca-certificate PEM-OR-FILE\n"
    "                     verify the server's chain against this CA, and its name or address\n"
    "                     against the certificate, instead of fingerprints.json\n"
    "                     (default: $ZELVOR_CA_CERTIFICATE)\n"
    "  --username NAME    the administrator (default: $ZELVOR_USERNAME); the password is\n"
    "                     taken from $ZELVOR_PASSWORD only\n"
    "  --context CONTEXT  must be web_api (default: $ZELVOR_CONTEXT, else web_api)\n"
    "  --types LIST       kinds to export, comma-separated (default: all): network, host,\n"
    "                     address_range, service_tcp, service_udp, group, service_group,\n"
    "                     package, threat_indicator, access_rule\n"
    "  --filter TEXT      only objects the server finds for this search text (in the name or\n"
    "                     another text field), as the zelvor_management_objects data source\n"
    "                     takes it; access rulebases are always exported whole\n"
    "  --page-size N      objects per list request, 1 to 500 (default 100)\n"
    "  --quiet            no progress line (there is none when stderr is not a terminal)\n"
    "  -h, --help         this text\n";

// In UTF-8, as the arguments.
std::string env(const char* name, const std::string& fallback = "") {
  const std::optional<std::string> v = zplatform::GetEnv(name);
  return v && !v->empty() ? *v : fallback;
}

#ifdef _WIN32
// The command line's arguments in UTF-8: the C runtime gives argv in the
// user's code page, which cannot hold every name a directory may have.
std::vector<std::string> utf8Arguments() {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return out;
  for (int i = 0; i < n; ++i) out.push_back(zcommon::Utf8Path(wide[i]));
  ::LocalFree(wide);
  return out;
}
#endif

// The exit status of an export an interrupt ended, 0 while none came: as a
// shell reports a command a signal ended (128 + the signal) on Linux, and
// as Windows reports a program Ctrl-C ended (STATUS_CONTROL_C_EXIT).
std::atomic<int> gStopStatus{0};

int stopStatus(const zcommon::InterruptEvent& e) {
#ifdef _WIN32
  (void)e;
  return static_cast<int>(0xC000013Au);
#else
  return 128 + e.code;
#endif
}

// Ctrl-C and the requests to terminate are taken on a thread of their own,
// since stopping the export cancels its calls, which a signal handler may
// not do. The first stops the export; a second ends the process at once,
// leaving at most a hidden ".<directory>.partial-*" behind.
void watchSignals() {
  zcommon::WatchInterrupts(
      [first = std::chrono::steady_clock::time_point()](const zcommon::InterruptEvent& e) mutable {
        const auto now = std::chrono::steady_clock::now();
        // One interrupt may arrive twice at once: `timeout -s INT` signals the
        // command and then its own process group, which holds the command. A
        // second Ctrl-C from a person comes later than that.
        if (gStopStatus.load() != 0 && now - first < std::chrono::milliseconds(200)) return;
        if (gStopStatus.exchange(stopStatus(e)) != 0) {
          static const char kAgain[] = "\nzelvor-export: interrupted again; stopping at once\n";
          [[maybe_unused]] auto n = ::write(STDERR_FILENO, kAgain, sizeof kAgain - 1);
          ::_exit(stopStatus(e));
        }
        first = now;
        zexport::Interrupt();
      });
}

// Status 2 marks a wrong command line, apart from 1 for a failed export. The status is returned so
// that main can pass it straight on.
int usageError(const std::string& text) {
  std::fprintf(stderr, "zelvor-export: %s\n(zelvor-export --help for the options)\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  const std::vector<std::string> utf8 = utf8Arguments();
  std::vector<char*> utf8Argv;
  for (const auto& a : utf8) utf8Argv.push_back(const_cast<char*>(a.c_str()));
  utf8Argv.push_back(nullptr);
  if (!utf8.empty()) {
    argc = static_cast<int>(utf8.size());
    argv = utf8Argv.data();
  }
#endif
  zexport::Options o;
  o.server = env("ZELVOR_SERVER");
  o.username = env("ZELVOR_USERNAME");
  o.password = env("ZELVOR_PASSWORD");
  o.context = env("ZELVOR_CONTEXT", "web_api");
  o.proxy = env("ZELVOR_PROXY");
  o.domain = env("ZELVOR_DOMAIN");
  o.sessionName = env("ZELVOR_SESSION_NAME");
  o.sessionDescription = env("ZELVOR_SESSION_DESCRIPTION");
  o.fingerprint = env("ZELVOR_FINGERPRINT");
  o.caCertificate = env("ZELVOR_CA_CERTIFICATE");
  // The port as text until the flags are read: either may give it.
  std::string port = env("ZELVOR_PORT", "443"), portFrom = "ZELVOR_PORT";
  bool quiet = false;
  std::vector<std::string> positional;
  // The options that take their value as it is, and where each goes.
  const std::pair<const char*, std::string*> textOptions[] = {
      {"--server", &o.server},
      {"--username", &o.username},
      {"--context", &o.context},
      {"--port", &port},
      {"--proxy", &o.proxy},
      {"--domain", &o.domain},
      {"--session-name", &o.sessionName},
      {"--session-description", &o.sessionDescription},
      {"--fingerprint", &o.fingerprint},
      {"--ca-certificate", &o.caCertificate},
      {"--filter", &o.filter},
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string v;
    std::string* text = nullptr;
    for (const auto& [flag, into] : textOptions)
      if (a == flag) text = into;
    if (text) {
      if (!next(text)) return usageError(a + " needs a value");
      if (text == &port) portFrom = "--port";
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--types") {
      if (!next(&v)) return usageError("--types needs a value");
      size_t start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        std::string t = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!t.empty()) o.types.push_back(t);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (o.types.empty()) return usageError("--types names no kind");
    } else if (a == "--page-size") {
      if (!next(&v)) return usageError("--page-size needs a value");
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 1 || n > 500)
        return usageError("--page-size must be a number from 1 to 500");
      o.pageSize = static_cast<int>(n);
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--password") {
      return usageError(
          "the password is taken from ZELVOR_PASSWORD only (a command line is visible to others)");
    } else if (!a.empty() && a[0] == '-') {
      return usageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) return usageError("give exactly one output directory");
  {
    char* end = nullptr;
    long n = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || n < 1 || n > 65535)
      return usageError(portFrom + " must be a port number from 1 to 65535, not \"" + port + "\"");
    o.port = static_cast<int>(n);
  }
  o.outDir = positional[0];
  o.progress = !quiet && ::isatty(STDERR_FILENO);

  watchSignals();
  zexport::Summary summary;
  if (auto err = zexport::Export(o, &summary)) {
    std::fprintf(stderr, "zelvor-export: %s\nNothing was written to %s.\n", err->c_str(), o.outDir.c_str());
    // As a shell reports a command a signal ended.
    if (int status = gStopStatus.load()) return status;
    return 1;
  }
  size_t total = 0, left = 0;
  std::string kinds;
  for (const auto& k : zexport::KindNames()) {
    auto it = summary.exported.find(k);
    if (it == summary.exported.end() || it->second == 0) continue;
    total += it->second;
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(it->second) + " " + k;
  }
  for (const auto& [k, n] : summary.leftOut) left += n;
  std::printf("zelvor-export: %zu objects written to %s (%s)%s\n", total, o.outDir.c_str(),
              kinds.empty() ? "none" : kinds.c_str(),
              left ? ("; " + std::to_string(left) + " shipped with the server left out").c_str() : "");
  return 0;
}
