// The management API client: settings and session of one server.
//
// One ApiClient serves the whole process; calls on it may run at once from
// many threads. The fields that change (fingerprint, sid, domain,
// apiVersion) are guarded by one lock that is never held across network I/O.
//
// Limits: setting up a connection and the exchange on it share the client's
// timeout (the certificate check between them, which may ask on the
// terminal, does not count); a reply body may hold at most
// kMaxReplyBodyBytes (64 MiB, HTTPConnection.h); an error quotes at most a
// short prefix of any text the server sent. Every call and task wait ends
// early when the client is cancelled (Cancel) or when the cancellation the
// call was given fires (without one: the one the calling thread has
// installed, zcommon::CurrentCancellation, if any).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "APIFiles/APIResponse.h"

namespace zcommon {
class Cancellation;
}

namespace api {

using Duration = std::chrono::nanoseconds;

// A failed call: no request was made or no reply was read.
struct ApiError {
  // What failed, in one statement ("Connection to gw from port 443 failed").
  std::string text;
  // The request was written, or may have been, before the call failed (a
  // lost or unreadable reply, a failed task wait): the server may have
  // carried the command out. False when nothing went out (no connection, a
  // refused certificate, a request that could not be built).
  bool mayHaveArrived = false;
  // The facts behind it, for a person to act on: the underlying error, what
  // the server presented or answered, what may still happen on the server,
  // how to go on. Lines of text; may be empty.
  std::string detail;
  // The connection setting that the failure points at, when one does: the
  // HTTP proxy (unreachable, or it refused the tunnel), the CA certificate
  // (the chain did not verify against it) or the expected fingerprint (the
  // chain presented is another). Lets a caller name its own setting.
  enum class Setting { None, Proxy, CaCertificate, Fingerprint } setting = Setting::None;
  // The exchange (or the connection's set-up) ran out of the client's
  // timeout: a slow server, or a limit too short for it.
  bool timedOut = false;

  // The statement and its facts as one text (for a log line).
  std::string full() const { return detail.empty() ? text : text + "\n" + detail; }
};
using MaybeError = std::optional<ApiError>;

struct ApiClientArgs {
  int Port = 443;
  std::string Fingerprint;
  std::string Sid;
  std::string Server;
  std::string HttpDebugLevel;
  std::string ProxyHost;
  int ProxyPort = -1;
  std::string ApiVersion;
  bool IgnoreServerCertificate = false;
  bool AcceptServerCertificate = false;
  std::string DebugFile = "deb.txt";
  std::string Context;
  bool AutoPublish = false;
  Duration Timeout = std::chrono::seconds(10);
  Duration Sleep = std::chrono::seconds(2);
  // The proxy's credentials, sent with its CONNECT (never logged), and
  // whether every call goes through the proxy whatever its use-proxy
  // argument says (a proxy the user configured for the server).
  std::string ProxyUser;
  std::string ProxyPassword;
  bool ProxyEveryCall = false;
  // Trust fixed at start, for runs without a "fingerprints.json" of their
  // own: the expected chain fingerprint (compared without colons, in either
  // case; the file is then never read or written), and CA certificates in
  // PEM that the chain must verify against, with the server's name or
  // address checked against the certificate. Both set: both must hold.
  std::string ExpectedFingerprint;
  std::string CaCertificate;
  // Sent with the management login when non-empty, so that administrators
  // can tell the session apart in the server's list of sessions.
  std::string SessionName;
  std::string SessionDescription;
  // The domain a Login whose domain argument is empty logs in to; empty
  // for none (the server's first).
  std::string Domain;
};

ApiClientArgs defaultClientArgs();

class ConnectionPool;  // HTTPConnection.h
struct Watch;          // HTTPConnection.h
struct NetError;       // HTTPConnection.h
struct ProxyAddress;   // HTTPConnection.h

class ApiClient {
 public:
  explicit ApiClient(const ApiClientArgs& args);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The one way to the server. `sid` is recorded in the call's Client (the
  // client's own when empty); the session header always carries the
  // client's current session, whatever is passed, so a call never speaks
  // for a session the client did not log in to. `cancel` is what may cut
  // this call short besides the client's own Cancel (the Terraform call it
  // serves); it holds for every step of the call, its task wait included.
  std::pair<APIResponse, MaybeError> ApiCall(const std::string& command, const json& payload,
                                             const std::string& sid, bool waitForTask, bool useProxy,
                                             const zcommon::Cancellation* cancel = nullptr);

  std::pair<APIResponse, MaybeError> Login(const std::string& user, const std::string& password,
                                           bool continueLastSession, const std::string& domain, bool readOnly,
                                           const zcommon::Cancellation* cancel = nullptr);

  std::pair<APIResponse, MaybeError> ApiQuery(const std::string& command, const std::string& detailsLevel,
                                              const std::string& containerKey, bool includeContainerKey,
                                              json payload, const zcommon::Cancellation* cancel = nullptr);
  std::pair<std::vector<APIResponse>, MaybeError> genApiQuery(const std::string& command,
                                                              const std::string& detailsLevel,
                                                              const std::vector<std::string>& containerKeys,
                                                              json payload);
  // Every object of one list command, `pageSize` to a page (the server takes
  // up to 500; ApiQuery's pages stay at 50), in the server's order: `each`
  // gets every page's list as it arrives, so that the caller keeps what it
  // needs of a large list and lets the rest go. Unlike genApiQuery, whatever
  // goes wrong on any page is the error: a call that fails (the first
  // page's too), a refused page (its composed message), a page without the
  // list. So a caller never takes a failure for an empty or a shorter list
  // (it drops what `each` got when there is an error), and the process never
  // ends over it.
  MaybeError ApiQueryPages(const std::string& command, const std::string& detailsLevel,
                           const std::string& containerKey, json payload, int pageSize,
                           const std::function<void(json& list)>& each,
                           const zcommon::Cancellation* cancel = nullptr);

  // Certificate pinning against "fingerprints.json" in the working directory.
  std::pair<bool, MaybeError> CheckFingerprint();
  std::pair<std::string, MaybeError> loadFingerprintFromFile();
  std::pair<std::map<std::string, std::string>, MaybeError> fpFileToMap();
  MaybeError saveFingerprintToFile(const std::string& server, const std::string& fingerprint);

  // Ends every exchange and task wait in progress, connection set-up
  // included, and refuses later calls, each with an error that gives
  // `reason`. For Terraform's Stop; callable from any thread, at any time,
  // more than once (the first reason stays).
  void Cancel(const std::string& reason);

  int GetPort() const;
  std::string GetContext() const;
  bool GetAutoPublish() const;
  bool IsPortDefault() const;
  std::string GetSessionID() const;
  void SetPort(int port);
  void SetSleepTime(Duration sleep);
  void SetTimeout(Duration timeout);
  std::string GetFingerprint() const;
  std::string GetApiVersion() const;
  std::string GetDomain() const;
  std::string GetServer() const;
  // The arguments the client was made with (its session id and API version
  // as they were then): for another client that goes the same way.
  const ApiClientArgs& Settings() const { return args_; }
  // The key of this server in "fingerprints.json": the server alone on
  // port 443 (as files have always held it), "server:port" otherwise.
  std::string GetPinKey() const;
  // Keep-alive reuse of connections (on by default); off makes every call
  // open and close its own connection.
  void SetConnectionReuse(bool reuse);
  size_t IdleConnections() const;

  // Task waiting (public for tests).
  std::pair<APIResponse, MaybeError> waitForTask(const std::string& taskId);
  APIResponse waitForTasks(const json& tasks);
  static void checkTasksStatus(APIResponse& reply);

 private:
  const ApiClientArgs args_;
  mutable std::mutex mu_;
  int port_;
  bool isPortDefault_;
  std::string fingerprint_;
  std::string sid_;
  std::string server_;
  std::string domain_;
  std::string proxyHost_;
  int proxyPort_;
  std::string apiVersion_;
  bool ignoreServerCertificate_;
  bool acceptServerCertificate_;
  std::string debugFile_;
  std::string httpDebugLevel_;
  std::string context_;
  bool autoPublish_;
  Duration timeout_;
  Duration sleep_;
  std::string proxyAuthorization_;  // "Basic ..." or empty; never logged
  bool proxyEveryCall_;
  std::string expectedFingerprint_;
  bool caVerifies_;
  std::string sessionName_;
  std::string sessionDescription_;

  std::mutex fingerprintMu_;  // one certificate check at a time
  std::unique_ptr<ConnectionPool> pool_;
  std::atomic<bool> reuse_{true};

  // Cancel()'s; every blocking step polls its descriptor, beside that of
  // the cancellation of the call the thread serves.
  std::unique_ptr<zcommon::Cancellation> stop_;

  // What may cut the calling thread's call short: the client's stop_ and
  // the thread's own cancellation.
  Watch watch() const;
  ApiError connectionError(const NetError& err, int port, const std::optional<ProxyAddress>& proxy);
  bool waitsCancelled();
  std::string cancelReason();
  // Pauses for d; false when the client or the thread's call was cancelled
  // meanwhile.
  bool pause(Duration d);
  // The check proper, for the fingerprint of the caller's own connection;
  // runs under fingerprintMu_.
  std::pair<bool, MaybeError> checkFingerprintOf(const std::string& fingerprint);
  std::pair<std::string, MaybeError> loadFingerprintFor(const std::string& fingerprint);

  // The last parse of "fingerprints.json", with the identity and times of
  // the file it came from. On Windows dev is the volume's serial and ino the
  // file's index, which NTFS gives no two files at once, nor again without a
  // new sequence number: a replaced file has another. An ino of 0 (a file
  // system without one) is never taken as the same file.
  struct FileStamp {
    uint64_t dev, ino;
    int64_t size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const FileStamp&) const = default;
  };
  // The stamp of the file `name` names, or of the open file fd; false when
  // the system tells none.
  static bool pathStamp(const char* name, FileStamp* out);
  static bool fdStamp(int fd, FileStamp* out);
  std::mutex fpCacheMu_;
  std::optional<std::pair<FileStamp, std::map<std::string, std::string>>> fpCache_;
};

// Creates name holding "{}" when it does not exist.
MaybeError createEmptyJsonFile(const std::string& name);
// Asks on the terminal; yes only for a first word "y" or "yes" in any case.
bool askYesOrNoQuestion(const std::string& question);

// The first line of every refused reply's failure text.
inline constexpr const char* kCallFailed = "failed to execute API call";

// Builds the failure text of a refused reply: kCallFailed, then a line each
// for the status, code and message, then the errors and warnings. Exposed
// for tests and fuzzing.
std::string composeErrorMessage(const APIResponse& reply);

// Parses one HTTP reply (status line text, body and its Content-Type) into
// an APIResponse. A body that is not a JSON object fails with a text that
// names the status and the content type first, then the decoder's error
// (its line and column, never the body's text); every piece of server text
// in it is cut to a short prefix. A body holding more values than any real
// reply (1,000,000) is refused while it is parsed, naming `command`.
std::pair<APIResponse, MaybeError> fromHTTPResponse(const std::string& statusText, const std::string& body,
                                                    const std::string& contentType = "",
                                                    const std::string& command = "");

}  // namespace api
