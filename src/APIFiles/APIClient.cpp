#include "APIFiles/APIClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>

#include "common/win32.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <tuple>
#include <vector>

#include "APIFiles/HTTPConnection.h"
#include "common/cancel.h"
#include "common/logger.h"
#include "common/state_file.h"
#include "common/text_limits.h"

namespace api {

namespace {

const char* const kFingerprintRefused =
    "fingerprint Doesn't match, someone might be trying to steal your information\n";
const char* const kWaitCancelled = "Waiting for the server's tasks was cancelled";
const char* const kFingerprintFile = "fingerprints.json";
const char* const kFpUnreadable = "fingerprints.json cannot be read: ";
constexpr int kMaxTaskRetries = 5;
// The older paged query derives its offsets from this number as well as its limit, so page 3
// starts at offset 100. ApiQueryPages uses it only when the caller's page size is below 1.
constexpr int kPageLimit = 50;

// An interrupted wait ends only the client's polling: the command was carried
// out and its tasks go on, so the user is told which ones may still finish.
ApiError cancelledWait(const std::vector<std::string>& taskIds, const std::string& reason) {
  // For tasks "a" and "b" and reason "timeout" this gives "Why: timeout." and, on the next line,
  // "The server may still finish tasks a, b." Either part is left out when its input is empty.
  std::string detail;
  if (!reason.empty()) detail = "Why: " + reason + ".";
  if (!taskIds.empty()) {
    if (!detail.empty()) detail += "\n";
    detail +=
        taskIds.size() == 1 ? "The server may still finish task " : "The server may still finish tasks ";
    for (size_t i = 0; i < taskIds.size(); ++i) detail += (i ? ", " : "") + taskIds[i];
    detail += ".";
  }
  // The second member carries the same meaning as mayHaveArrived: the command reached the server,
  // so a caller must not treat it as never sent.
  return ApiError{kWaitCancelled, true, std::move(detail)};
}

// What a refused certificate check tells the user after the fixed text:
// which server, what is on record, what was presented, and how to go on.
std::string refusalFacts(const std::string& server, const std::string& presented,
                         const MaybeError& checkError,
                         const std::pair<std::map<std::string, std::string>, MaybeError>& file) {
  const std::string where = "\"" + std::string(kFingerprintFile) + "\" in the working directory (" +
                            zcommon::WorkingDirectory() + ")";
  if (presented.empty()) return "Server " + server + " presented no certificate chain.";
  if (checkError) {
    return "The pinned fingerprints of server " + server + " could not be used: " + checkError->text +
           "\nMend or delete " + where + " (or only its entry \"" + server +
           "\") and run again: the certificate of a server without an entry is recorded on first contact.";
  }
  auto it = file.first.find(server);
  const std::string recorded = it == file.first.end() ? "" : it->second;
  if (recorded.empty()) {
    return "No fingerprint of server " + server + " is recorded in " + where +
           ", and the one it presented was not accepted: " + presented +
           "\nTo accept it, delete the empty entry \"" + server + "\" from that file and run again.";
  }
  return "Server " + server + " presented a certificate chain whose fingerprint differs from the one " +
         "recorded for it in " + where + ".\nRecorded:  " + recorded + "\nPresented: " + presented +
         "\nIf the server's certificate was changed on purpose, accept the new one by deleting the entry \"" +
         server + "\" from that file and running again: it is then recorded on first contact.";
}

// Bytes that would break the request line or a header if sent.
bool fitsInHeader(const std::string& s) {
  // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
  // and they would then be refused as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool fitsInPath(const std::string& s) {
  // Stricter than the header check by one character: a space is refused too, because it separates
  // the parts of the request line.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// How much of one server text (a code, a message, one entry of errors or
// warnings) a composed failure text quotes, and how many entries of a list:
// enough for any message a person reads, while a hostile reply cannot make
// an error that Terraform's channel cannot carry.
constexpr size_t kMaxQuotedText = 1024;
constexpr size_t kMaxListedEntries = 100;

std::string textOrRendering(const json& v) {
  // The string is quoted without JSON quotation marks and through a reference, so that a very long
  // text is not copied before it is cut.
  if (v.is_string()) return zcommon::TextPrefix(v.get_ref<const std::string&>(), kMaxQuotedText);
  // The replace handler puts a substitute character in place of invalid UTF-8; with the default
  // handler dump would throw while an error text is being built.
  return zcommon::TextPrefix(v.dump(-1, ' ', false, json::error_handler_t::replace), kMaxQuotedText);
}

// Value of key in obj, or null when absent.
const json& member(const json& obj, const char* key) {
  // The shared null is static so that a reference to it outlives the call. Any other result points
  // into obj and is valid only while obj is neither changed, moved nor destroyed.
  static const json null;
  // Accepting a value that is not an object lets callers look into replies of any shape without
  // testing the type first.
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

void appendList(std::string& out, const json& v) {
  if (v.is_array()) {
    size_t pos = 0;
    for (const auto& el : v) {
      // Entries are numbered from 1, while pos still counts those already written at this point. A
      // list of 103 entries therefore shows 100 and ends with "(3 more)".
      if (pos == kMaxListedEntries) {
        out += "\n(" + std::to_string(v.size() - pos) + " more)";
        break;
      }
      ++pos;
      out += "\n" + std::to_string(pos) + ". ";
      // An entry with a message is reduced to that message; one without is shown whole as JSON.
      const json& msg = member(el, "message");
      if (!msg.is_null())
        out += textOrRendering(msg);
      else
        out += textOrRendering(el);
    }
  } else {
    out += textOrRendering(v) + "\n";
  }
}

// Replies are parsed with a bound on nesting, so that no later walk over a
// reply can exhaust the stack, and on the values they hold, so that what a
// reply costs once parsed stays a small multiple of what the largest real
// reply costs, whatever its bytes are: a page of 500 objects at full detail
// holds about 120,000 values (500 access rules of the simulator, each with
// its objects). The body's own bound (64 MiB) allows 33 million "{}".
constexpr int kMaxNesting = 256;
constexpr size_t kMaxReplyValues = 1'000'000;

// A null member counts as absent everywhere in a reply.
void dropNullMembers(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        // erase invalidates the iterator it is given and returns the next one, which is why the
        // loop header does not advance.
        it = v.erase(it);
      } else {
        dropNullMembers(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    // Null elements of an array stay, since removing them would shift the positions of the others.
    for (auto& el : v) dropNullMembers(el);
  }
}

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::null:
      return "null";
    // The caller has already ruled out objects, so what is left for the default are the integer
    // and floating-point types.
    default:
      return "a number";
  }
}

bool isEndedBadly(const json& task) {
  const json& status = member(task, "status");
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s == "failed" || s == "partially succeeded";
}

// Only ever lowers Success: one badly ended task is enough to fail the reply, and a reply that had
// already failed stays so.
void markFailedTasks(APIResponse& reply) {
  const json& tasks = member(reply.data, "tasks");
  if (!tasks.is_array()) return;
  for (const auto& t : tasks) {
    if (isEndedBadly(t)) {
      reply.Success = false;
      return;
    }
  }
}

// A task counts as running only while its status is exactly "in progress";
// anything the wait cannot read counts as ended, so that the wait ends.
bool allTasksEnded(const APIResponse& reply) {
  const json& tasks = member(reply.data, "tasks");
  // A reply without a task list gives nothing to wait for, so it ends the wait instead of being
  // polled again.
  if (!tasks.is_array()) return true;
  for (const auto& t : tasks) {
    const json& status = member(t, "status");
    if (status.is_string() && status.get_ref<const std::string&>() == "in progress") return false;
  }
  return true;
}

std::string renderReply(const APIResponse& r) {
  return r.StatusCode + " " + r.data.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A refused page as the error of a paged query: the failure text's first
// line, then its status, code, message, errors and warnings.
ApiError refusal(const APIResponse& res) {
  // ApiCall fills ErrorMsg for replies the server refused, but a reply can also lose its Success
  // later, in which case the text is composed here.
  const std::string text = res.ErrorMsg.empty() ? composeErrorMessage(res) : res.ErrorMsg;
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return ApiError{text};
  // The text "Failed\nStatus: 400" is split into the text "Failed" and the detail "Status: 400";
  // the line break itself is dropped.
  return ApiError{.text = text.substr(0, eol), .detail = text.substr(eol + 1)};
}

std::string stopReason(const std::string& reason) {
  return reason.empty() ? std::string("the client was stopped") : reason;
}

}  // namespace

// A connection that could not be opened. A failure of the proxy, or of the
// chain's verification against the CA, is told as such: "Connection to
// <server> ... failed" alone would send the user looking at the server.
ApiError ApiClient::connectionError(const NetError& err, int port, const std::optional<ProxyAddress>& proxy) {
  const std::string serverFailed =
      "Connection to " + server_ + " from port " + std::to_string(port) + " failed";
  if (err.where == NetError::Where::Trust)
    return ApiError{.text = serverFailed + ": its certificate is not trusted",
                    .detail = err.text,
                    .setting = ApiError::Setting::CaCertificate};
  if (err.where != NetError::Where::Proxy || !proxy) {
    ApiError e{.text = serverFailed, .detail = err.text};
    if (proxy) e.detail += "\n(through the HTTP proxy " + hostPort(proxy->host, proxy->port) + ")";
    return e;
  }
  const std::string shown = hostPort(proxy->host, proxy->port);
  const std::string target = hostPort(server_, port);
  ApiError e{.setting = ApiError::Setting::Proxy};
  // 407 is the standard answer; some proxies answer a wrong password with 401.
  if (err.proxyStatus == 407 || err.proxyStatus == 401) {
    e.text = "The HTTP proxy " + shown + " refused the tunnel to " + target + ": it requires authentication";
    e.detail = err.text + "\n" +
               (proxyAuthorization_.empty()
                    ? "Give the proxy's user name and password in its URL: http://user:password@" + shown
                    : "The proxy did not accept the user name and password of its URL.");
  } else if (err.proxyStatus != 0) {
    e.text = "The HTTP proxy " + shown + " refused the tunnel to " + target;
    e.detail = err.text + "\nThe proxy does not allow, or could not open, a connection to " + target +
               "; check the proxy URL, or ask its administrator to allow CONNECT to that port.";
  } else {
    e.text = "Connection to the HTTP proxy " + shown + " failed";
    e.detail = err.text + "\n(on the way to " + target + ")";
  }
  return e;
}

ApiClientArgs defaultClientArgs() { return ApiClientArgs{}; }

ApiClient::ApiClient(const ApiClientArgs& args)
    : args_(args),
      port_(args.Port == -1 || args.Port == 443 ? 443 : args.Port),
      isPortDefault_(port_ == 443),
      fingerprint_(args.Fingerprint),
      sid_(args.Sid),
      server_(args.Server),
      proxyHost_(args.ProxyHost),
      proxyPort_(args.ProxyPort),
      apiVersion_(args.ApiVersion),
      ignoreServerCertificate_(args.IgnoreServerCertificate),
      acceptServerCertificate_(args.AcceptServerCertificate),
      debugFile_(args.DebugFile),
      httpDebugLevel_(args.HttpDebugLevel),
      context_(args.Context.empty() ? "web_api" : args.Context),
      autoPublish_(args.AutoPublish),
      timeout_(args.Timeout == Duration(-1) ? Duration(std::chrono::seconds(10)) : args.Timeout),
      sleep_(args.Sleep == Duration(-1) ? Duration(std::chrono::seconds(2)) : args.Sleep),
      proxyAuthorization_(args.ProxyUser.empty() && args.ProxyPassword.empty()
                              ? std::string()
                              : BasicProxyAuthorization(args.ProxyUser, args.ProxyPassword)),
      proxyEveryCall_(args.ProxyEveryCall),
      expectedFingerprint_(args.ExpectedFingerprint),
      caVerifies_(!args.CaCertificate.empty()),
      sessionName_(args.SessionName),
      sessionDescription_(args.SessionDescription),
      pool_(std::make_unique<ConnectionPool>(32, args.CaCertificate)),
      stop_(std::make_unique<zcommon::Cancellation>()) {}

// Defined here, where the types held by pool_ and stop_ are complete, as unique_ptr needs to
// delete them.
ApiClient::~ApiClient() = default;

int ApiClient::GetPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}
std::string ApiClient::GetContext() const { return context_; }
bool ApiClient::GetAutoPublish() const { return autoPublish_; }
bool ApiClient::IsPortDefault() const {
  std::lock_guard<std::mutex> lock(mu_);
  return isPortDefault_;
}
std::string ApiClient::GetSessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sid_;
}
void ApiClient::SetPort(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  port_ = port;
  isPortDefault_ = port == 443;
}
void ApiClient::SetSleepTime(Duration sleep) {
  std::lock_guard<std::mutex> lock(mu_);
  sleep_ = sleep;
}
void ApiClient::SetTimeout(Duration timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  timeout_ = timeout;
}
std::string ApiClient::GetFingerprint() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fingerprint_;
}
std::string ApiClient::GetApiVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return apiVersion_;
}
std::string ApiClient::GetServer() const { return server_; }  // set once, at construction
std::string ApiClient::GetPinKey() const {
  const int port = GetPort();
  return port == 443 ? server_ : hostPort(server_, port);
}
std::string ApiClient::GetDomain() const {
  std::lock_guard<std::mutex> lock(mu_);
  return domain_;
}
void ApiClient::SetConnectionReuse(bool reuse) {
  reuse_ = reuse;
  if (!reuse) pool_->clear();
}
size_t ApiClient::IdleConnections() const { return pool_->idleCount(); }

// ---------------------------------------------------------------------------
// The call

std::pair<APIResponse, MaybeError> ApiClient::ApiCall(const std::string& command, const json& payload,
                                                      const std::string& sid, bool waitForTask, bool useProxy,
                                                      const zcommon::Cancellation* cancel) {
  // The call's cancellation watches each of its steps, the nested calls of
  // its task wait included.
  const zcommon::ScopedCancellation scope(cancel ? cancel : zcommon::CurrentCancellation());
  int port;
  Duration timeout;
  std::string currentSid, apiVersion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port = port_;
    timeout = timeout_;
    currentSid = sid_;
    apiVersion = apiVersion_;
  }
  ConnectionPool* pool = reuse_ ? pool_.get() : nullptr;
  const std::string callSid = sid.empty() ? currentSid : sid;
  const bool viaProxy = useProxy || proxyEveryCall_;
  Client client = viaProxy ? CreateProxyClient(server_, proxyHost_, callSid, proxyPort_, timeout, pool,
                                               proxyAuthorization_, pool_->tls())
                                 .first
                           : CreateClient(server_, callSid, timeout, pool, pool_->tls());
  client.SetDebugLevel(httpDebugLevel_);
  const Watch watch = this->watch();
  if (watch.cancelled())
    return {APIResponse{},
            ApiError{command + " was not sent to " + server_ + ": cancelled: " + watch.reason()}};

  // 1. Connection, within the call's limit.
  NetError err;
  std::unique_ptr<Connection> conn = client.GetClient()->connect(server_, port, watch, &err);
  if (!conn) {
    zlog::Line("API call " + command + ": " + err.text);
    ApiError failed = connectionError(err, port, client.GetClient()->proxy());
    failed.timedOut = err.kind == NetError::Kind::TimedOut;
    return {APIResponse{}, std::move(failed)};
  }

  // 2. Certificate check, on the very connection that will carry the request.
  {
    std::lock_guard<std::mutex> check(fingerprintMu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fingerprint_ = conn->fingerprint();
    }
    client.fingerprint = conn->fingerprint();
    auto [accepted, ferr] = checkFingerprintOf(conn->fingerprint());
    if (!accepted) {
      if (!expectedFingerprint_.empty()) {
        return {
            APIResponse{},
            ApiError{.text = kFingerprintRefused,
                     .detail = "Server " + hostPort(server_, port) +
                               " presented a certificate chain other than the expected fingerprint.\n"
                               "Expected:  " +
                               expectedFingerprint_ + "\nPresented: " +
                               (conn->fingerprint().empty() ? "(no certificate chain)" : conn->fingerprint()),
                     .setting = ApiError::Setting::Fingerprint}};
      }
      if (ferr) zlog::Line("Certificate check of " + server_ + ": " + ferr->full());
      return {APIResponse{},
              ApiError{.text = kFingerprintRefused,
                       .detail = refusalFacts(GetPinKey(), conn->fingerprint(), ferr,
                                              ferr ? decltype(fpFileToMap()){} : fpFileToMap())}};
    }
  }

  // 3. Body.
  std::string body;
  try {
    body = payload.is_null() ? std::string("{}") : payload.dump();
  } catch (const std::exception& e) {
    client.GetClient()->release(server_, port, std::move(conn));
    return {APIResponse{}, ApiError{e.what()}};
  }

  // 4. Path.
  std::string path = "/" + context_ + "/";
  if (!apiVersion.empty()) path += "v" + apiVersion + "/";
  path += command;
  if (!fitsInPath(path)) {
    client.GetClient()->release(server_, port, std::move(conn));
    return {APIResponse{}, ApiError{"invalid request path " + path}};
  }

  // 5. Request.
  HttpRequest req;
  req.target = path;
  const std::string host = hostPort(server_, port);
  req.host = host;
  req.headers.emplace_back("Content-Type", "application/json");
  if (command != "login") {
    if (!fitsInHeader(currentSid)) {
      client.GetClient()->release(server_, port, std::move(conn));
      return {APIResponse{}, ApiError{"the session id holds characters a header cannot carry"}};
    }
    req.headers.emplace_back("X-zlvr-sid", currentSid);
  }
  req.body = std::move(body);

  // 6. Exchange, within what the set-up left of the limit.
  HttpReply reply;
  if (!client.GetClient()->roundTrip(server_, port, std::move(conn), std::move(req), watch, &reply, &err)) {
    ApiError failed{"Post \"https://" + host + path + "\": " + err.text, err.requestSent};
    failed.timedOut = err.kind == NetError::Kind::TimedOut;
    // A "show-" command only reads: whatever became of it, the server holds
    // what it held.
    if (command.rfind("show-", 0) == 0)
      failed.detail = "It was a read (" + command + "): nothing was changed on the server.";
    else if (err.requestSent)
      failed.detail = "The request had been sent, so the server may have carried it out.";
    return {APIResponse{}, std::move(failed)};
  }

  // 7. Parsing.
  auto [res, perr] = fromHTTPResponse(reply.status, reply.body, reply.contentType, command);
  reply.body = std::string();  // parsed: its bytes are not held while the call goes on
  if (perr) {
    perr->mayHaveArrived = true;
    return {APIResponse{}, perr};
  }

  // 8. Failure text.
  if (!res.Success) {
    res.ErrorMsg = composeErrorMessage(res);
    return {std::move(res), std::nullopt};
  }

  // 9. Task wait.
  if (waitForTask && command != "show-task") {
    const json& taskId = member(res.data, "task-id");
    const json& tasks = member(res.data, "tasks");
    if (!taskId.is_null()) {
      if (!taskId.is_string())
        return {APIResponse{},
                ApiError{"cannot wait for the task of " + command + ": its task-id is not text", true}};
      auto [waited, werr] = this->waitForTask(taskId.get<std::string>());
      if (werr) {
        werr->mayHaveArrived = true;  // the command was carried out; its task is what failed to end
        // The poll that failed was a read, but the command it waited for was not.
        if (werr->detail.rfind("It was a read (show-task)", 0) == 0)
          werr->detail = "The server accepted " + command + "; its task " + taskId.get<std::string>() +
                         " may still be running, and what it did is not known.";
        return {APIResponse{}, werr};
      }
      return {std::move(waited), std::nullopt};
    }
    if (!tasks.is_null()) {
      if (!tasks.is_array())
        return {APIResponse{},
                ApiError{"cannot wait for the tasks of " + command + ": tasks is not an array", true}};
      APIResponse waited = waitForTasks(tasks);
      if (waitsCancelled()) {
        std::vector<std::string> ids;
        for (const auto& t : tasks)
          if (const json& id = member(t, "task-id"); id.is_string()) ids.push_back(id.get<std::string>());
        return {APIResponse{}, cancelledWait(ids, cancelReason())};
      }
      return {std::move(waited), std::nullopt};
    }
  }
  return {std::move(res), std::nullopt};
}

std::pair<APIResponse, MaybeError> fromHTTPResponse(const std::string& statusText, const std::string& body,
                                                    const std::string& contentType,
                                                    const std::string& command) {
  // What the server answered goes beside the decoder's error: a proxy's or
  // a portal's page (a redirect, an HTML error) is recognised by its status
  // and type, not by where a JSON decoder stumbled on it.
  auto failure = [&](const std::string& why) {
    return ApiError{.text = "cannot decode the reply: " + why,
                    .detail = "The server answered with status " + zcommon::TextPrefix(statusText, 128) +
                              " and " +
                              (contentType.empty() ? std::string("no Content-Type")
                                                   : "Content-Type " + zcommon::QuotedPrefix(contentType)) +
                              "."};
  };
  json value;
  try {
    // Not strict: whatever follows the first value is ignored.
    value = zcommon::ParseJsonBounded(
        body, zcommon::JsonLimits{.maxDepth = kMaxNesting, .maxValues = kMaxReplyValues, .strict = false});
  } catch (const zcommon::JsonError& e) {
    // The place, never a quote of the body: a login's reply carries the
    // session id, and the error goes to the log and to the user.
    if (e.kind != zcommon::JsonError::Kind::TooManyValues)
      return {APIResponse{}, failure(zcommon::JsonErrorPlace(body, e))};
    ApiError refused = failure("");
    refused.text = "the reply" + (command.empty() ? std::string() : " to " + command) + " holds " + e.reason +
                   ", more than any reply of the API: it was refused while it was read, rather than held";
    return {APIResponse{}, std::move(refused)};
  }
  if (!value.is_object()) return {APIResponse{}, failure("it is " + kindName(value) + ", not a JSON object")};
  dropNullMembers(value);
  APIResponse r;
  r.StatusCode = statusText;
  r.data = std::move(value);
  r.Success = statusText == "200 OK";
  return {std::move(r), std::nullopt};
}

// Status, code and message lines are written even when the reply lacks the value, so the layout
// stays fixed; errors and warnings appear only when present. refusal() splits this text at its
// first line break.
std::string composeErrorMessage(const APIResponse& reply) {
  const json& code = member(reply.data, "code");
  const json& message = member(reply.data, "message");
  std::string out = std::string(kCallFailed) + "\nStatus: " + zcommon::TextPrefix(reply.StatusCode, 128);
  out += "\nCode: " + (code.is_null() ? std::string() : textOrRendering(code));
  out += "\nMessage: " + (message.is_null() ? std::string() : textOrRendering(message));
  const json& errors = member(reply.data, "errors");
  if (!errors.is_null()) {
    out += "\nErrors: ";
    appendList(out, errors);
  }
  const json& warnings = member(reply.data, "warnings");
  if (!warnings.is_null()) {
    out += "\nWarnings: ";
    appendList(out, warnings);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Login

std::pair<APIResponse, MaybeError> ApiClient::Login(const std::string& user, const std::string& password,
                                                    bool continueLastSession, const std::string& domain,
                                                    bool readOnly, const zcommon::Cancellation* cancel) {
  json payload = json::object();
  payload["user"] = user;
  payload["password"] = password;
  if (context_ == "web_api") {
    payload["continue-last-session"] = continueLastSession;
    payload["read-only"] = readOnly;
  }
  const std::string& loginDomain = domain.empty() ? args_.Domain : domain;
  if (!loginDomain.empty()) payload["domain"] = loginDomain;
  if (context_ == "web_api") {
    if (!sessionName_.empty()) payload["session-name"] = sessionName_;
    if (!sessionDescription_.empty()) payload["session-description"] = sessionDescription_;
  }

  auto [res, err] = ApiCall("login", payload, "", false, false, cancel);
  if (err) return {APIResponse{}, err};
  if (!res.Success) return {std::move(res), std::nullopt};

  const json& sid = member(res.data, "sid");
  if (!sid.is_string() || sid.get_ref<const std::string&>().empty())
    return {std::move(res), ApiError{"the server accepted the login but sent no session id"}};
  const json& version = member(res.data, "api-server-version");
  std::string apiVersion;
  if (version.is_string())
    apiVersion = version.get<std::string>();
  else if (version.is_number())
    apiVersion = version.dump();
  std::lock_guard<std::mutex> lock(mu_);
  sid_ = sid.get<std::string>();
  domain_ = loginDomain;
  apiVersion_ = apiVersion;
  return {std::move(res), std::nullopt};
}

// ---------------------------------------------------------------------------
// Task waiting

Watch ApiClient::watch() const { return Watch{stop_.get(), zcommon::CurrentCancellation()}; }

bool ApiClient::waitsCancelled() { return watch().cancelled(); }

std::string ApiClient::cancelReason() { return watch().reason(); }

// False means the pause was cut short by a cancellation; the polling loop then gives up at once
// instead of asking again.
bool ApiClient::pause(Duration d) { return PauseWatched(d, watch()); }

// Nothing here clears stop_ again, so after this the client's later calls are refused as well,
// before they connect.
void ApiClient::Cancel(const std::string& reason) { stop_->cancel(stopReason(reason)); }

// Polls show-task until no task is in progress. The wait has no time limit of its own: it ends
// with the tasks, an error, used-up retries or a cancellation.
std::pair<APIResponse, MaybeError> ApiClient::waitForTask(const std::string& taskId) {
  const json payload = {{"task-id", taskId}, {"details-level", "full"}};
  Duration sleep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pause length is read once per wait, so a change through SetSleepTime applies from the
    // next wait on.
    sleep = sleep_;
  }
  for (;;) {
    if (waitsCancelled()) return {APIResponse{}, cancelledWait({taskId}, cancelReason())};
    auto [res, err] = ApiCall("show-task", payload, GetSessionID(), false, false);
    // A poll cut short by a cancellation is the wait's end, and is told as such.
    if (err && waitsCancelled()) return {APIResponse{}, cancelledWait({taskId}, cancelReason())};
    if (err) return {APIResponse{}, err};
    // Refused polls are retried with a pause before each: one request plus 5 retries makes 6 in a
    // row before giving up. A successful poll resets the count, whereas an ApiError ends the wait
    // without a retry.
    for (int retry = 0; !res.Success; ++retry) {
      if (retry == kMaxTaskRetries) {
        std::cout << "ERROR: Failed to handle asynchronous tasks as synchronous, tasks result is "
                     "undefined  "
                  << renderReply(res) << std::endl;
        // Giving up is reported through the reply, whose Success is false, and not as an error.
        return {std::move(res), std::nullopt};
      }
      if (!pause(sleep)) return {APIResponse{}, cancelledWait({taskId}, cancelReason())};
      std::tie(res, err) = ApiCall("show-task", payload, GetSessionID(), false, false);
      if (err && waitsCancelled()) return {APIResponse{}, cancelledWait({taskId}, cancelReason())};
      if (err) return {APIResponse{}, err};
    }
    if (allTasksEnded(res)) {
      checkTasksStatus(res);
      return {std::move(res), std::nullopt};
    }
    if (!pause(sleep)) return {APIResponse{}, cancelledWait({taskId}, cancelReason())};
  }
}

// Waits for the tasks one after another and ignores the single results, then fetches all of them
// in one show-task call. That last reply is the one returned and searched for failed tasks.
APIResponse ApiClient::waitForTasks(const json& tasks) {
  json ids = json::array();
  if (tasks.is_array()) {
    for (const auto& t : tasks) {
      const json& id = member(t, "task-id");
      if (!id.is_string()) continue;  // nothing to poll for
      ids.push_back(id);
      if (waitsCancelled()) break;
      waitForTask(id.get<std::string>());
    }
  }
  if (waitsCancelled()) return APIResponse{};
  const json payload = {{"task-id", ids}, {"details-level", "full"}};
  auto [res, err] = ApiCall("show-task", payload, GetSessionID(), false, !proxyHost_.empty());
  if (err) {
    std::cout << "Problem showing tasks, try again" << std::endl;
    res = APIResponse{};
  }
  markFailedTasks(res);
  // The move is needed: res is a structured binding, and returning it by name would copy the whole
  // reply.
  return std::move(res);
}

void ApiClient::checkTasksStatus(APIResponse& reply) { markFailedTasks(reply); }

// ---------------------------------------------------------------------------
// Paged queries

std::pair<std::vector<APIResponse>, MaybeError> ApiClient::genApiQuery(
    const std::string& command, const std::string& detailsLevel,
    const std::vector<std::string>& containerKeys, json payload) {
  std::vector<std::string> keys = containerKeys;
  if (keys.empty()) keys.push_back("objects");
  if (!payload.is_object()) payload = json::object();
  std::map<std::string, json> gathered;
  for (const auto& k : keys) gathered[k] = json::array();

  int pages = 0;
  auto fetch = [&]() {
    payload["limit"] = kPageLimit;
    // pages counts the pages already merged, so the offset is 0 for the first fetch and grows by
    // 50 each time.
    payload["offset"] = kPageLimit * pages;
    payload["details-level"] = detailsLevel;
    return ApiCall(command, payload, "", false, false);
  };

  auto [res, err] = fetch();
  if (err) {
    std::cerr << err->full() << "\n";
    res = APIResponse{};
  }
  std::vector<APIResponse> out;
  // A first page that does not hold every list (an empty reply holds none,
  // and a list that is no array counts as missing) is the whole answer.
  for (const auto& k : keys) {
    if (!member(res.data, k.c_str()).is_array()) {
      out.push_back(std::move(res));
      return {std::move(out), std::nullopt};
    }
  }
  for (;;) {
    if (!res.Success) {
      std::cerr << "FAILED!\n";
      // Only a refused reply that still holds every list gets here on the first page; from the
      // second page on, any refused reply does.
      return {{}, refusal(res)};
    }
    for (const auto& k : keys) {
      if (!member(res.data, k.c_str()).is_array())
        return {
            {},
            ApiError{"page " + std::to_string(pages + 1) + " of " + command + " holds no " + k + " list"}};
    }
    size_t added = 0;
    for (const auto& k : keys) {
      json& page = res.data[k];
      for (auto& obj : page) gathered[k].push_back(obj);
      // The size has to be taken before the next line, which replaces the page with the whole
      // gathered list.
      added += page.size();
      page = gathered[k];
    }
    ++pages;
    const json& total = member(res.data, "total");
    const json& toValue = member(res.data, "to");
    // Counts are compared as double so that integer and floating-point values from the server are
    // handled alike. A missing "to" counts as 0.
    const double to = toValue.is_number() ? toValue.get<double>() : 0.0;
    // Four ways to be done: no total, the reply reaches the total, nothing new arrived, or the
    // offsets cover it. The third keeps a wrong total from causing endless fetching; for the
    // fourth, a total of 120 is covered after 3 pages, as 150 is not below it. This must be worked
    // out before res is moved, since total refers into it.
    const bool last = !total.is_number() || total.get<double>() == to || added == 0 ||
                      static_cast<double>(kPageLimit) * pages >= total.get<double>();
    out.push_back(std::move(res));
    if (last) return {std::move(out), std::nullopt};

    std::tie(res, err) = fetch();
    if (err) {
      std::cerr << "Error communicating with server, please check your connection.";
      // The pages gathered so far are dropped, as a partial list could pass for a complete one.
      return {{}, err};
    }
  }
}

std::pair<APIResponse, MaybeError> ApiClient::ApiQuery(const std::string& command,
                                                       const std::string& detailsLevel,
                                                       const std::string& containerKey,
                                                       bool includeContainerKey, json payload,
                                                       const zcommon::Cancellation* cancel) {
  const zcommon::ScopedCancellation scope(cancel ? cancel : zcommon::CurrentCancellation());
  const std::string key = containerKey.empty() ? "objects" : containerKey;
  auto [list, err] = genApiQuery(command, detailsLevel, {key}, std::move(payload));
  if (err) return {APIResponse{}, err};
  if (list.empty()) return {APIResponse{}, std::nullopt};
  APIResponse last = std::move(list.back());
  const json& objects = member(last.data, key.c_str());
  if (last.Success && !includeContainerKey && !objects.is_null()) {
    json byPosition = json::object();
    if (objects.is_array()) {
      size_t i = 0;
      for (const auto& obj : objects) byPosition[std::to_string(i++)] = obj;
    }
    last.data = std::move(byPosition);
  }
  return {std::move(last), std::nullopt};
}

MaybeError ApiClient::ApiQueryPages(const std::string& command, const std::string& detailsLevel,
                                    const std::string& containerKey, json payload, int pageSize,
                                    const std::function<void(json& list)>& each,
                                    const zcommon::Cancellation* cancel) {
  const zcommon::ScopedCancellation scope(cancel ? cancel : zcommon::CurrentCancellation());
  if (!payload.is_object()) payload = json::object();
  if (pageSize < 1) pageSize = kPageLimit;
  size_t seen = 0;
  for (int page = 1;; ++page) {
    payload["limit"] = pageSize;
    payload["offset"] = seen;
    payload["details-level"] = detailsLevel;
    auto [res, err] = ApiCall(command, payload, GetSessionID(), false, false);
    if (err) return err;
    if (!res.Success) return refusal(res);
    auto found = res.data.is_object() ? res.data.find(containerKey) : res.data.end();
    if (found == res.data.end() || !found->is_array())
      return ApiError{"page " + std::to_string(page) + " of " + command + " holds no " + containerKey +
                      " list"};
    const size_t got = found->size();
    seen += got;
    const json& total = member(res.data, "total");
    // A short page is the last whatever the total says, so the loop ends
    // also when the list shrinks under it.
    const bool last = got < static_cast<size_t>(pageSize) ||
                      (total.is_number() && static_cast<double>(seen) >= total.get<double>());
    each(*found);
    if (last) return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Certificate pinning

MaybeError createEmptyJsonFile(const std::string& name) {
  // Made whole in one step: a reader in another process never meets it empty.
  if (auto e = zcommon::CreateFileOnce(name, "{}", 0644)) return ApiError{*e};
  return std::nullopt;
}

bool askYesOrNoQuestion(const std::string& question) {
  std::cout << question << "\n" << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  std::istringstream words(line);
  std::string word;
  words >> word;
  for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "y" || word == "yes";
}

#ifdef _WIN32

namespace {

// FILETIME and FILE_BASIC_INFO count 100 ns ticks.
constexpr int64_t kTicksPerSecond = 10'000'000;

// A template over the (private) stamp type, which it fills in member by
// member: the volume's serial and the file's index for dev and ino, the
// last write and change times for the modification and change times.
template <class Stamp>
bool stampOfHandle(HANDLE h, Stamp* out) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return false;
  const int64_t written = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
  const int64_t changed = basic.ChangeTime.QuadPart;
  out->dev = info.dwVolumeSerialNumber;
  out->ino = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  out->size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  out->mtimeSec = written / kTicksPerSecond;
  out->mtimeNsec = written % kTicksPerSecond * 100;
  out->ctimeSec = changed / kTicksPerSecond;
  out->ctimeNsec = changed % kTicksPerSecond * 100;
  return true;
}

}  // namespace

bool ApiClient::fdStamp(int fd, FileStamp* out) {
  return stampOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), out);
}

bool ApiClient::pathStamp(const char* name, FileStamp* out) {
  // Opened for its attributes alone and shared every way: a writer, or the
  // rename of a replacement over it, is never held up.
  HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = stampOfHandle(h, out);
  CloseHandle(h);
  return ok;
}

#else

namespace {

template <class Stamp>
void stampOf(const struct stat& st, Stamp* out) {
  *out = Stamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

bool ApiClient::fdStamp(int fd, FileStamp* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  stampOf(st, out);
  return true;
}

bool ApiClient::pathStamp(const char* name, FileStamp* out) {
  struct stat st {};
  if (::stat(name, &st) != 0) return false;
  stampOf(st, out);
  return true;
}

#endif

std::pair<std::map<std::string, std::string>, MaybeError> ApiClient::fpFileToMap() {
  FileStamp stamp{};
  if (!pathStamp(kFingerprintFile, &stamp)) {
    createEmptyJsonFile(kFingerprintFile);
    if (!pathStamp(kFingerprintFile, &stamp)) stamp = {};
  }
  // Every check reads the file as it is now; a copy parsed earlier stands in
  // only while the file is provably the same one, unchanged.
  {
    std::lock_guard<std::mutex> lock(fpCacheMu_);
    if (fpCache_ && fpCache_->first == stamp && stamp.ino != 0) return {fpCache_->second, std::nullopt};
  }
  int fd = -1;
  if (auto e = zcommon::OpenStateFile(kFingerprintFile, &fd)) return {{}, ApiError{kFpUnreadable + *e}};
  FileStamp readStamp{};
  if (!fdStamp(fd, &readStamp)) readStamp = {};
  std::string content;
  auto readError = zcommon::ReadFd(fd, kFingerprintFile, content);
  ::close(fd);
  if (readError) return {{}, ApiError{kFpUnreadable + *readError}};
  std::map<std::string, std::string> out;
  try {
    json doc = zcommon::ParseJsonBounded(content, kMaxNesting);
    if (!doc.is_object())
      return {{}, ApiError{std::string(kFpUnreadable) + "it does not hold a JSON object"}};
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it.value().is_string())
        return {{}, ApiError{std::string(kFpUnreadable) + "the entry of " + it.key() + " is not text"}};
      out[it.key()] = it.value().get<std::string>();
    }
  } catch (const std::exception& e) {
    // The place, not the parser's text, which would quote the file.
    return {{}, ApiError{std::string(kFpUnreadable) + zcommon::JsonErrorPlace(content, e)}};
  }
  {
    std::lock_guard<std::mutex> lock(fpCacheMu_);
    fpCache_.emplace(readStamp, out);
  }
  return {std::move(out), std::nullopt};
}

MaybeError ApiClient::saveFingerprintToFile(const std::string& server, const std::string& fingerprint) {
  if (auto e = createEmptyJsonFile(kFingerprintFile)) return e;
  // Other plug-in processes (one per provider block) may record their
  // servers at the same time: read, change and replace under the file's
  // lock, so that every entry survives and no reader sees a part.
  zcommon::FileLock lock(kFingerprintFile);
  if (lock.error()) return ApiError{*lock.error()};
  auto [entries, err] = fpFileToMap();
  if (err) return err;
  auto it = entries.find(server);
  if (it != entries.end() && it->second == fingerprint) return std::nullopt;
  entries[server] = fingerprint;
  struct stat st {};
  const mode_t mode = ::stat(kFingerprintFile, &st) == 0 ? (st.st_mode & 07777) : 0644;
  {
    std::lock_guard<std::mutex> lock(fpCacheMu_);
    fpCache_.reset();
  }
  if (auto e = zcommon::ReplaceStateFile(kFingerprintFile, json(entries).dump(), mode)) return ApiError{*e};
  return std::nullopt;
}

std::pair<std::string, MaybeError> ApiClient::loadFingerprintFor(const std::string& fingerprint) {
  auto [entries, err] = fpFileToMap();
  if (err) return {std::string(), err};
  const std::string key = GetPinKey();
  auto it = entries.find(key);
  if (it != entries.end()) return {it->second, std::nullopt};
  // First contact: trust the chain we see and remember it.
  if (auto serr = saveFingerprintToFile(key, fingerprint)) return {std::string(), serr};
  return {fingerprint, std::nullopt};
}

std::pair<std::string, MaybeError> ApiClient::loadFingerprintFromFile() {
  // Uses the fingerprint that the latest connection left in fingerprint_.
  return loadFingerprintFor(GetFingerprint());
}

std::pair<bool, MaybeError> ApiClient::CheckFingerprint() {
  // Takes the lock that checkFingerprintOf expects its caller to hold. ApiCall holds it already
  // and calls that method directly, since locking twice would deadlock.
  std::lock_guard<std::mutex> check(fingerprintMu_);
  return checkFingerprintOf(GetFingerprint());
}

std::pair<bool, MaybeError> ApiClient::checkFingerprintOf(const std::string& fingerprint) {
  if (ignoreServerCertificate_) return {true, std::nullopt};
  // Trust given at start replaces the file: the expected fingerprint is
  // compared here, a CA verified the chain in the handshake already.
  if (!expectedFingerprint_.empty()) {
    auto digits = [](const std::string& s) {
      std::string out;
      for (unsigned char c : s)
        if (c != ':') out.push_back(static_cast<char>(std::tolower(c)));
      return out;
    };
    return {!fingerprint.empty() && digits(fingerprint) == digits(expectedFingerprint_), std::nullopt};
  }
  if (caVerifies_) return {!fingerprint.empty(), std::nullopt};
  auto [record, err] = loadFingerprintFor(fingerprint);
  if (err) return {false, err};
  // Equal once colons are left out of both.
  auto sameDigits = [](const std::string& a, const std::string& b) {
    auto noColons = [](std::string s) {
      s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
      return s;
    };
    if (a.find(':') == std::string::npos && b.find(':') == std::string::npos) return a == b;
    return noColons(a) == noColons(b);
  };
  if (!record.empty() && sameDigits(record, fingerprint)) return {true, std::nullopt};
  if (fingerprint.empty()) return {false, std::nullopt};
  if (acceptServerCertificate_) {
    saveFingerprintToFile(GetPinKey(), fingerprint);
    return {true, std::nullopt};
  }
  if (!record.empty())
    std::cerr << "The server's fingerprint is different from your local record of this server's "
                 "fingerprint.\n You maybe a victim to a Man-in-the-Middle attack, please beware.\n";
  else
    std::cerr << "You currently do not have a record of this server's fingerprint.\n";
  std::cerr << "Server's fingerprint: " << fingerprint << "\n";
  if (!askYesOrNoQuestion("Do you accept this fingerprint?\n")) return {false, std::nullopt};
  if (saveFingerprintToFile(GetPinKey(), fingerprint))
    std::cerr << "Could not save fingerprint to file. Continuing anyway.\n";
  else
    std::cerr << "Fingerprint saved.\n";
  return {true, std::nullopt};
}

}  // namespace api
