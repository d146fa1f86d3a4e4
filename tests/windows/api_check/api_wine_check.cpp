// One API client run against a server, its outcome printed as key=value
// lines on stdout, for windows_api_test to read:
//
//   api_wine_check --server S --port P [--proxy HOST:PORT] [--ca PEM|FILE]
//                  [--timeout-ms N] [--cancel-after-ms N] [--command C]
//                  [--pins-change]
//
// It logs in (user "admin", password "secret"), then runs --command if
// given. --cancel-after-ms cancels the client from another thread that long
// after the start; --pins-change checks that the pinned fingerprint is read
// again after another writer replaced "fingerprints.json" (a call is then
// refused) and after it was rewritten in place. Exit status 0 when every step went as asked, 1
// otherwise, 2 for a bad command line.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "APIFiles/APIClient.h"
#include "APIFiles/connection_settings.h"
#include "common/state_file.h"

#ifdef _WIN32
#include "common/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// One line, whatever the text holds: the reader splits on new lines.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

void report(const std::string& step, const api::MaybeError& err, Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::cout << step << "=" << (err ? "error" : "ok") << "\n" << step << "_ms=" << ms << "\n";
  if (err) std::cout << step << "_error=" << oneLine(err->full()) << "\n";
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The arguments in UTF-8, as a Terraform configuration gives names: the
// narrow argv of Windows is in the user's code page.
std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; wide != nullptr && i < n; ++i) out.push_back(zcommon::Utf8Path(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  if (static_cast<int>(out.size()) != argc) out.clear();
#else
  for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
#endif
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argvUtf8 = arguments(argc, argv);
  if (argvUtf8.empty()) {
    std::cerr << "api_wine_check: the command line cannot be read\n";
    return 2;
  }
  api::ApiClientArgs args = api::defaultClientArgs();
  int cancelAfterMs = -1;
  std::string command;
  bool pinsChange = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argvUtf8[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--pins-change") {
      pinsChange = true;
    } else if (!hasValue) {
      std::cerr << "api_wine_check: " << a << " needs a value\n";
      return 2;
    } else if (a == "--server") {
      args.Server = argvUtf8[++i];
    } else if (a == "--port") {
      args.Port = std::stoi(argvUtf8[++i]);
    } else if (a == "--proxy") {
      const std::string v = argvUtf8[++i];
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) return 2;
      args.ProxyHost = v.substr(0, colon);
      args.ProxyPort = std::stoi(v.substr(colon + 1));
      args.ProxyEveryCall = true;
    } else if (a == "--ca") {
      // As the provider takes its ca_certificate setting: PEM text or the
      // name of a file.
      std::string error;
      auto pem = api::LoadCaCertificate(argvUtf8[++i], &error);
      if (!pem) {
        std::cout << "ca_error=" << oneLine(error) << "\nresult=failed" << std::endl;
        return 1;
      }
      args.CaCertificate = *pem;
    } else if (a == "--timeout-ms") {
      args.Timeout = std::chrono::milliseconds(std::stoi(argvUtf8[++i]));
    } else if (a == "--cancel-after-ms") {
      cancelAfterMs = std::stoi(argvUtf8[++i]);
    } else if (a == "--command") {
      command = argvUtf8[++i];
    } else {
      std::cerr << "api_wine_check: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (args.Server.empty()) {
    std::cerr << "api_wine_check: --server is required\n";
    return 2;
  }

  const auto start = Clock::now();
  api::ApiClient client(args);
  std::thread canceller;
  if (cancelAfterMs >= 0)
    canceller = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
      client.Cancel("stopped by api_wine_check");
    });
  bool ok = true;
  auto [login, loginErr] = client.Login("admin", "secret", false, "", false);
  if (!loginErr && !login.Success) loginErr = api::ApiError{"login refused: " + login.ErrorMsg};
  report("login", loginErr, start);
  ok = ok && !loginErr;
  if (!loginErr) std::cout << "fingerprint=" << client.GetFingerprint() << "\n";

  if (ok && !command.empty()) {
    auto [res, err] = client.ApiCall(command, api::json::object(), "", false, !args.ProxyHost.empty());
    if (!err && !res.Success) err = api::ApiError{command + " refused: " + res.ErrorMsg};
    report("command", err, start);
    ok = !err;
  }

  if (ok && pinsChange) {
    // Another plug-in process replaces the file (a new file under the
    // name), recording other digits for this server: the next check must
    // see them, and refuse (no answer comes on the terminal).
    const std::string file = "fingerprints.json";
    const std::string recorded = fileText(file);
    std::string other = client.GetFingerprint();
    other[0] = other[0] == 'a' ? 'b' : 'a';
    api::json changed = api::json::parse(recorded);
    changed[client.GetPinKey()] = other;
    if (auto e = zcommon::ReplaceStateFile(file, changed.dump(), 0600)) {
      std::cout << "replace_error=" << oneLine(*e) << "\n";
      ok = false;
    }
    auto [refused, refusedErr] = client.CheckFingerprint();
    std::cout << "after_replace=" << (refusedErr ? "error" : refused ? "accepted" : "refused") << "\n";
    ok = ok && !refusedErr && !refused;
    // A call is refused with what the user needs to know, the file's
    // directory among it.
    auto [res, callErr] =
        client.ApiCall("show-session", api::json::object(), "", false, !args.ProxyHost.empty());
    std::cout << "refused_call_error=" << (callErr ? oneLine(callErr->full()) : std::string()) << "\n";
    ok = ok && callErr;
    // Rewritten in place with the recorded digits, the same size as the
    // changed text: the same file, whose times alone tell the change.
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << recorded;
    }
    auto [accepted, acceptedErr] = client.CheckFingerprint();
    std::cout << "after_rewrite=" << (acceptedErr ? "error" : accepted ? "accepted" : "refused") << "\n";
    ok = ok && !acceptedErr && accepted;
  }
  if (canceller.joinable()) canceller.join();
  std::cout << "result=" << (ok ? "ok" : "failed") << std::endl;
  return ok ? 0 : 1;
}
