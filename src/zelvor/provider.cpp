// The provider block, the table of resource types and configuration.
#include "zelvor/provider.h"

#include "common/platform_net.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "APIFiles/APIClient.h"
#include "APIFiles/connection_settings.h"
#include "common/cancel.h"
#include "common/environment.h"
#include "common/logger.h"
#include "zelvor/bulk_refresh.h"
#include "zelvor/failures.h"
#include "zelvor/object_data_source.h"
#include "zelvor/resources.h"
#include "zelvor/utils.h"
#include "zelvor/validation.h"

namespace zelvor {

namespace {

using tfplugin::AttrKind;
using tfplugin::EnvDefault;
using tfplugin::Schema;
using tfplugin::Value;

constexpr double kDefaultTimeoutSeconds = 10;
constexpr const char* kPortVariable = "ZELVOR_PORT";
// Terraform kills a plug-in that has not exited 2 s after asking it to end;
// the appliance logout at exit must fit well inside that.
constexpr auto kLogoutLimit = std::chrono::milliseconds(1000);

const char* const kStopReason = "Terraform asked the provider to stop";

// Terraform's Stop must reach every client configuration made, the one still
// logging in or asking about its saved session included: a server that
// accepts the connection and never answers TLS would otherwise hold the
// configuration to its timeout. One provider serves a process, so the record
// is the process's; a client made after a Stop starts cancelled.
class MadeClients {
 public:
  std::shared_ptr<api::ApiClient> add(std::shared_ptr<api::ApiClient> client) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(clients_, [](const auto& weak) { return weak.expired(); });
    clients_.push_back(client);
    if (stopped_) client->Cancel(kStopReason);
    return client;
  }
  void stopAll() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (const auto& weak : clients_)
      if (auto client = weak.lock()) client->Cancel(kStopReason);
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<api::ApiClient>> clients_;
};

MadeClients& madeClients() {
  static MadeClients* made = new MadeClients;  // lives to the process's end, as its clients may
  return *made;
}

std::shared_ptr<api::ApiClient> newClient(const api::ApiClientArgs& args) {
  return madeClients().add(std::make_shared<api::ApiClient>(args));
}

Schema envString(const char* variable, Value fallback, const char* description, bool sensitive = false) {
  Schema s;
  s.kind = AttrKind::String;
  s.optional = true;
  s.envDefault = EnvDefault{variable, std::move(fallback)};
  s.description = description;
  s.sensitive = sensitive;
  return s;
}

// Without a fallback, an unset variable leaves the attribute null.
Schema envBool(const char* variable, std::optional<bool> fallback, const char* description) {
  Schema s;
  s.kind = AttrKind::Bool;
  s.optional = true;
  s.envDefault = EnvDefault{variable, fallback ? Value::Bool(*fallback) : Value()};
  s.description = description;
  return s;
}

Schema timeoutSchema() {
  Schema s = envString(kTimeoutVariable, Value::Number(kDefaultTimeoutSeconds),
                       "Seconds that one exchange with the server may take before it fails; raise it "
                       "for a server that is slow under load");
  s.kind = AttrKind::Float;
  return s;
}

Schema portSchema() {
  Schema s = envString(kPortVariable, Value::Number(443.0), "TCP port of the server's API");
  s.kind = AttrKind::Int;
  return s;
}

tfplugin::SchemaMap providerSchema() {
  return {
      {"server", envString("ZELVOR_SERVER", Value(), "Zelvor Management server IP")},
      {"username", envString("ZELVOR_USERNAME", Value(), "Zelvor Management admin name")},
      {"password", envString("ZELVOR_PASSWORD", Value(), "Zelvor Management admin password",
                             /*sensitive=*/true)},
      {"context",
       envString("ZELVOR_CONTEXT", Value::String("web_api"), "Zelvor access context - orvo_api or web_api")},
      {"bulk_refresh",
       envBool("ZELVOR_BULK_REFRESH", std::nullopt,
               "How a refresh reads the management objects. Unset: the provider lists an object kind "
               "(one paged listing of all its objects) when that takes fewer requests than reading its "
               "objects one by one and the listing is of a bounded size, and reads them one by one "
               "otherwise. true: every kind is listed, whatever its size. false: every object is read "
               "with a request of its own.")},
      {"timeout", timeoutSchema()},
      {"port", portSchema()},
      {"proxy",
       envString("ZELVOR_PROXY", Value(),
                 "HTTP proxy to reach the server through, as http://[user:password@]host[:port]; the "
                 "TLS session to the server runs through its CONNECT tunnel. Unset: HTTPS_PROXY, "
                 "unless NO_PROXY names the server",
                 /*sensitive=*/true)},
      {"domain", envString("ZELVOR_DOMAIN", Value(),
                           "Domain to log in to on a multi-domain server; unset: the server's first")},
      {"session_name", envString("ZELVOR_SESSION_NAME", Value(),
                                 "Name of the provider's session in the server's session list")},
      {"session_description",
       envString("ZELVOR_SESSION_DESCRIPTION", Value(),
                 "Description of the provider's session in the server's session list")},
      {"fingerprint",
       envString("ZELVOR_FINGERPRINT", Value(),
                 "Expected fingerprint of the server's certificate chain, as fingerprints.json "
                 "holds it; when set, fingerprints.json is neither read nor written")},
      {"ca_certificate",
       envString("ZELVOR_CA_CERTIFICATE", Value(),
                 "CA certificate (PEM text or the path of a PEM file) that the server's chain must verify "
                 "against, its name or address checked against the certificate; fingerprints.json is then "
                 "not used")},
  };
}

std::map<std::string, tfplugin::Resource> resourceTable() {
  return {
      {"zelvor_management_publish", resourceManagementPublish()},
      {"zelvor_management_logout", resourceManagementLogout()},
      {"zelvor_management_run_ips_update", resourceManagementRunIpsUpdate()},
      {"zelvor_management_install_policy", resourceManagementInstallPolicy()},
      {"zelvor_management_login", resourceManagementLogin()},
      {"zelvor_hostname", resourceHostname()},
      {"zelvor_put_file", resourcePutFile()},
      {"zelvor_physical_interface", resourcePhysicalInterface()},
      // ---- management objects (kept by their own files' author) ----
      {"zelvor_management_network", resourceManagementNetwork()},
      {"zelvor_management_host", resourceManagementHost()},
      {"zelvor_management_address_range", resourceManagementAddressRange()},
      {"zelvor_management_group", resourceManagementGroup()},
      {"zelvor_management_service_group", resourceManagementServiceGroup()},
      {"zelvor_management_service_tcp", resourceManagementServiceTcp()},
      {"zelvor_management_service_udp", resourceManagementServiceUdp()},
      {"zelvor_management_package", resourceManagementPackage()},
      {"zelvor_management_access_rule", resourceManagementAccessRule()},
      {"zelvor_management_threat_indicator", resourceManagementThreatIndicator()},
      // ---- end of management objects ----
  };
}

}  // namespace

std::map<std::string, tfplugin::DataSource> dataSourceTable() {
  using object::dataSource;
  return {
      {"zelvor_management_objects", dataSourceManagementObjects()},
      // ---- one per object kind, read by the kind's own table ----
      {"zelvor_management_network", dataSource(networkKind())},
      {"zelvor_management_host", dataSource(hostKind())},
      {"zelvor_management_address_range", dataSource(addressRangeKind())},
      {"zelvor_management_group", dataSource(groupKind())},
      {"zelvor_management_service_group", dataSource(serviceGroupKind())},
      {"zelvor_management_service_tcp", dataSource(serviceTcpKind())},
      {"zelvor_management_service_udp", dataSource(serviceUdpKind())},
      {"zelvor_management_package", dataSource(packageKind())},
      // A rule is found in its layer; an indicator only by its name.
      {"zelvor_management_access_rule", dataSource(accessRuleKind(), {.scope = {"layer"}})},
      {"zelvor_management_threat_indicator", dataSource(threatIndicatorKind(), {.byUid = false})},
      // ---- end of object kinds ----
  };
}

std::map<std::string, tfplugin::EphemeralResource> ephemeralTable() {
  return {{"zelvor_management_login", ephemeralManagementLogin()}};
}

namespace {

// The callbacks' view of the configured provider. Bulk refresh serves the
// management objects only, so the appliance context never gets it; with
// `bulk_refresh` unset it lists the kinds for which that pays
// (bulk_refresh.h), with false never.
void configured(tfplugin::ConfigureResponse& resp, std::shared_ptr<api::ApiClient> client,
                const api::ApiClientArgs& args, const Value& bulkRefresh) {
  auto c = std::make_shared<Configured>();
  c->client = std::move(client);
  c->clientArgs = args;
  c->clientArgs.Sid.clear();
  c->sessions = std::make_shared<OwnSessions>();
  if (bulkRefresh.isNull())
    c->bulk = std::make_shared<object::BulkReads>(object::BulkReads::Mode::Adaptive);
  else if (bulkRefresh.asBool())
    c->bulk = std::make_shared<object::BulkReads>(object::BulkReads::Mode::Always);
  resp.meta = std::move(c);
}

// The settings that have no value, with where each can come from; one
// missing setting is the attribute the error points at.
tfplugin::Error missingSettings(const std::string& server, const std::string& username,
                                const std::string& password) {
  std::string names, sources, only;
  for (const auto& [name, variable, value] :
       {std::tuple{"server", "ZELVOR_SERVER", &server}, std::tuple{"username", "ZELVOR_USERNAME", &username},
        std::tuple{"password", "ZELVOR_PASSWORD", &password}}) {
    if (!value->empty()) continue;
    only = names.empty() ? name : "";
    names += std::string(names.empty() ? "" : ", ") + name;
    sources += std::string(sources.empty() ? "" : ", ") + variable;
  }
  const bool several = only.empty();
  return tfplugin::Error{"zelvor-provider missing parameters to initialize (server, username, password)",
                         "No value for " + names + ": set " + (several ? "them" : "it") +
                             " in the provider block or through " + sources + ".",
                         only};
}

// The client always speaks HTTPS to port 443 of `server`; a URL or a
// host:port would only fail later as an unreachable server, so say it now.
std::optional<tfplugin::Error> serverFormProblem(const std::string& server) {
  const bool literal6 = server.find(':') != server.rfind(':');  // two colons or more
  in6_addr a6;
  bool bad =
      server.find("://") != std::string::npos || server.find('/') != std::string::npos ||
      server.find('[') != std::string::npos ||
      (literal6 ? ::inet_pton(AF_INET6, server.c_str(), &a6) != 1 : server.find(':') != std::string::npos);
  if (!bad) return std::nullopt;
  return tfplugin::Error{"zelvor-provider server \"" + server + "\" is not a host name or address",
                         "Give only the host name or address of the management server (no scheme, port "
                         "or path); a port other than 443 goes in `port` (or ZELVOR_PORT).",
                         "server"};
}

// The exchange limit from `timeout` (or ZELVOR_TIMEOUT); an error text when
// it is no positive number of seconds.
std::optional<tfplugin::Error> exchangeLimit(const tfplugin::ResourceState& config, api::Duration& out) {
  auto [v, present] = config.valueIfPresent("timeout");
  if (!present) {
    // The schema's fallback fills in for an unset variable: only a variable
    // that is no number leaves nothing.
    const std::string env = zplatform::GetEnv(kTimeoutVariable).value_or("");
    return tfplugin::Error{std::string("zelvor-provider ") + kTimeoutVariable + " \"" + env +
                           "\" is not a number of seconds"};
  }
  const double seconds = v.asDouble();
  if (!(seconds > 0) || seconds > 86400) {
    return tfplugin::Error{"zelvor-provider timeout " + v.asString() + " is out of range",
                           "Give the seconds that one exchange with the server may take, above 0 and at "
                           "most 86400.",
                           "timeout"};
  }
  out = std::chrono::duration_cast<api::Duration>(std::chrono::duration<double>(seconds));
  return std::nullopt;
}

// Where the password of the provider block came from, as a refused login
// names it. A client that configures with the prepared block (defaults and
// variables filled in) shows a variable's value as written: when the two
// agree, both are named.
std::string passwordSource(const tfplugin::ResourceState& config) {
  if (!config.written("password")) return "ZELVOR_PASSWORD (the provider block sets no `password`)";
  const std::optional<std::string> env = zplatform::GetEnv("ZELVOR_PASSWORD");
  if (env && !env->empty() && config.valueOf("password").asString() == *env)
    return "the provider block's `password` or ZELVOR_PASSWORD (both give the same)";
  return "the provider block's `password`";
}

// The API port from `port` (or ZELVOR_PORT).
std::optional<tfplugin::Error> serverPort(const tfplugin::ResourceState& config, int& out) {
  auto [v, present] = config.valueIfPresent("port");
  if (!present) {
    const std::string env = zplatform::GetEnv(kPortVariable).value_or("");
    return tfplugin::Error{
        std::string("zelvor-provider ") + kPortVariable + " \"" + env + "\" is not a port number",
        "Give the server's API port, 1 to 65535, in `port` or ZELVOR_PORT.", "port"};
  }
  const double port = v.asDouble();
  if (!(port >= 1 && port <= 65535) || port != static_cast<int>(port)) {
    return tfplugin::Error{"zelvor-provider port " + v.asString() + " is out of range",
                           "Give the server's API port, 1 to 65535 (443 when unset).", "port"};
  }
  out = static_cast<int>(port);
  return std::nullopt;
}

// The proxy, the trust and the session's name and description from their
// settings, into the client's arguments; an error names the setting to mend.
std::optional<tfplugin::Error> connectionSettings(const tfplugin::ResourceState& config,
                                                  api::ApiClientArgs& args) {
  const std::string proxySetting = config.valueOf("proxy").asString();
  const api::ProxyChoice proxy = api::ChooseProxy(proxySetting, args.Server, args.Port);
  if (!proxy.url.empty() || proxy.source != "no proxy is set") {
    std::string used = "none (" + proxy.source + ")";
    if (!proxy.url.empty()) {
      std::string ignored;
      auto parsed = api::ParseProxyUrl(proxy.url, &ignored);
      used = (parsed ? parsed->shown() : std::string("a URL that does not parse")) + ", from " + proxy.source;
    }
    zlog::Line("Proxy for " + args.Server + ": " + used);
  }
  if (!proxy.url.empty()) {
    std::string why;
    if (!api::SetProxy(proxy.url, &args, &why)) {
      const bool own = !proxySetting.empty();
      return tfplugin::Error{
          "zelvor-provider " + std::string(own ? "proxy" : proxy.source) + " is no usable proxy URL",
          why + ".\nGive it as http://[user:password@]host[:port]" +
              (own ? " in `proxy` (or ZELVOR_PROXY)." : " in " + proxy.source + "."),
          own ? "proxy" : ""};
    }
  }
  args.ExpectedFingerprint = config.valueOf("fingerprint").asString();
  if (!args.ExpectedFingerprint.empty() && !api::FingerprintWellFormed(args.ExpectedFingerprint)) {
    return tfplugin::Error{
        "zelvor-provider fingerprint is not a certificate chain fingerprint",
        "Give the chain's fingerprint as fingerprints.json holds it: 40 hexadecimal digits "
        "(the SHA-1 of each certificate, leaf first), colons allowed.",
        "fingerprint"};
  }
  if (const std::string ca = config.valueOf("ca_certificate").asString(); !ca.empty()) {
    std::string why;
    auto pem = api::LoadCaCertificate(ca, &why);
    if (!pem)
      return tfplugin::Error{"zelvor-provider ca_certificate holds no CA certificate",
                             "The setting is " + why +
                                 ". Give the CA's certificate as PEM text or the path of "
                                 "a PEM file.",
                             "ca_certificate"};
    args.CaCertificate = *pem;
  }
  args.SessionName = config.valueOf("session_name").asString();
  args.SessionDescription = config.valueOf("session_description").asString();
  return std::nullopt;
}

// A failed call of configuration, pointing at the setting that can mend it
// where the failure names one.
tfplugin::Error configCallError(const api::ApiError& err) {
  tfplugin::Error e = callError(err);
  switch (err.setting) {
    case api::ApiError::Setting::Proxy:
      e.attribute = "proxy";
      e.detail += "\nThe proxy comes from `proxy` (or ZELVOR_PROXY), else HTTPS_PROXY.";
      break;
    case api::ApiError::Setting::CaCertificate:
      e.attribute = "ca_certificate";
      e.detail += "\nThe chain is verified against the CA of `ca_certificate` (or ZELVOR_CA_CERTIFICATE).";
      break;
    case api::ApiError::Setting::Fingerprint:
      e.attribute = "fingerprint";
      e.detail +=
          "\nThe expected fingerprint is that of `fingerprint` (or ZELVOR_FINGERPRINT); if the "
          "server's certificate was changed on purpose, set the new one there.";
      break;
    case api::ApiError::Setting::None:
      if (err.text.rfind("Connection to ", 0) == 0) {
        e.attribute = "port";
        e.detail += "\nCheck `server` and `port` (or ZELVOR_SERVER and ZELVOR_PORT).";
      }
      break;
  }
  return e;
}

std::string ownerText(const Session& s) {
  return "server \"" + s.Server + "\"" + (s.Port != 443 ? ", port " + std::to_string(s.Port) : "") +
         ", context \"" + s.Context + "\", user \"" + s.Username + "\"" +
         (s.Domain.empty() ? "" : ", domain \"" + s.Domain + "\"");
}

// The session to continue: the one saved for this owner, else one of the
// older form that names no owner (continued as before, so that its
// unpublished changes are not stranded, and bound once the server confirms
// it). Null when there is none.
const SavedSession* sessionToContinue(const SessionFile& file, const Session& here) {
  if (const SavedSession* own = file.find(here.Server, here.Context, here.Username, here.Port, here.Domain))
    return own;
  // Files of that form were written for port 443 and no named domain only.
  const SavedSession* legacy = here.Port == 443 && here.Domain.empty() ? file.unbound() : nullptr;
  if (!legacy) {
    zlog::Line("No saved session in " + std::string(kSessionFile) + " for " + ownerText(here));
  }
  return legacy;
}

// Why the session saved for this server and context is not the one the run
// continues: a session of another user there is left as it is, and with it
// whatever it has not published. Nothing when no such session is saved.
std::optional<tfplugin::Diagnostic> otherUsersSession(const SessionFile& file, const Session& here) {
  for (const SavedSession& s : file.sessions) {
    if (!s.bound || s.server != here.Server || s.context != here.Context || s.username == here.Username ||
        s.port != here.Port || s.domain != here.Domain)
      continue;
    return tfplugin::Warning(
        "The session saved in " + std::string(kSessionFile) + " for user \"" + s.username +
            "\" was not continued",
        std::string(kSessionFile) + " holds a session on server \"" + here.Server + "\", context \"" +
            here.Context + "\" for user \"" + s.username + "\", but this provider logs in as \"" +
            here.Username +
            "\", and a session goes only to the user it was opened for. A new session is opened for \"" +
            here.Username + "\"; changes that the other session has not published stay in it.");
  }
  return std::nullopt;
}

// What a run that starts with unpublished changes in its session should
// know: other administrators do not see them and cannot change those
// objects, and what publishes them. Shown at configuration, so a plan shows
// it whether or not the configuration has a publish resource (which then
// plans its replacement).
tfplugin::Diagnostic unpublishedNotice(const Session& here, long long changes) {
  const std::string count = std::to_string(changes) + (changes == 1 ? " change" : " changes");
  return tfplugin::Warning(
      "The session holds " + count + (changes == 1 ? " that is" : " that are") + " not published",
      "When this run started, the provider's session on " + ownerText(here) + " (saved in " +
          std::string(kSessionFile) + ") held " + count +
          " that other administrators do not see, and the objects they touch are locked for them. A "
          "zelvor_management_publish resource publishes them: where the configuration has one (for this "
          "provider block), the plan replaces it (its unpublished_changes forces the replacement) and the "
          "apply publishes; otherwise add one, as docs/index.md (\"Publishing changes\") shows.");
}

// The appliance session of the process ends with the process: appliance
// sessions are not continued across runs, and each one left open would
// count against the appliance's limit until it times out.
void closeProvider(tfplugin::Meta meta) {
  // Sessions of ephemeral logins that Terraform did not close (a run that
  // ended early): logged out now rather than left to their timeout.
  if (OwnSessions* own = ownSessions(meta)) {
    for (const std::string& sid : own->open()) {
      api::ApiClient client(sessionArgs(meta, sid, kLogoutLimit));
      zcommon::Cancellation limit(zcommon::Cancellation::Clock::now() + kLogoutLimit);
      if (endSession(client, &limit)) own->closed(sid);
    }
  }
  api::ApiClient* configured = apiClient(meta);
  if (configured == nullptr || configured->GetContext() != "orvo_api" || configured->GetSessionID().empty())
    return;
  // The shutdown stops the provider first, and a stopped client refuses every
  // later call: the logout goes out on a client of its own, carrying the
  // session (and the API version its login reported).
  // The same way to the appliance: port, proxy and trust.
  api::ApiClientArgs args = configured->Settings();
  args.Sid = configured->GetSessionID();
  args.ApiVersion = configured->GetApiVersion();
  args.Timeout = kLogoutLimit;
  api::ApiClient client(args);
  zcommon::Cancellation limit(zcommon::Cancellation::Clock::now() + kLogoutLimit);
  auto [reply, err] = client.ApiCall("logout", api::json::object(), client.GetSessionID(),
                                     /*waitForTask=*/false, /*useProxy=*/false, &limit);
  if (err) {
    zlog::Line("Could not end the appliance session: " + err->full());
  } else if (!reply.Success) {
    zlog::Line("Could not end the appliance session: " + reply.ErrorMsg);
  } else {
    zlog::Line("Appliance session ended");
  }
}

}  // namespace

api::ApiClientArgs sessionArgs(tfplugin::Meta meta, const std::string& sid, api::Duration limit) {
  const Configured* c = static_cast<const Configured*>(meta);
  api::ApiClientArgs args = c->clientArgs;
  args.Sid = sid;
  args.ApiVersion = c->client->GetApiVersion();
  if (limit.count() > 0) args.Timeout = std::min(args.Timeout, limit);
  return args;
}

std::shared_ptr<api::ApiClient> sessionClient(tfplugin::Meta meta, const std::string& sid) {
  return newClient(sessionArgs(meta, sid));
}

bool endSession(api::ApiClient& client, const zcommon::Cancellation* cancel) {
  auto [reply, err] = client.ApiCall("logout", api::json::object(), client.GetSessionID(),
                                     /*waitForTask=*/false, /*useProxy=*/false, cancel);
  if (err) {
    zlog::Line("Could not end a session of an ephemeral login: " + err->full());
    return false;
  }
  if (!reply.Success) {
    zlog::Line("Could not end a session of an ephemeral login: " + reply.ErrorMsg);
    return false;
  }
  zlog::Line("Session of an ephemeral login ended");
  return true;
}

LoginResult login(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& user,
                  const std::string& password, tfplugin::Diagnostics& diags,
                  const std::string& passwordFrom) {
  zlog::Line("Perform login");
  // The domain is the client's (the provider's `domain`).
  auto [reply, err] = client.Login(user, password, /*continueLastSession=*/false, "",
                                   /*readOnly=*/false, ctx.cancellation());
  if (err) {
    zlog::Line("Failed to perform login");
    diags.add(configCallError(*err));
    return {};
  }
  if (!reply.Success) {
    zlog::Line("Failed to perform login");
    // What the user can check: the account, and which of the two places a
    // password can come from was used.
    tfplugin::Error e = replyError(reply);
    if (!e.detail.empty()) e.detail += "\n";
    const std::string domain = client.Settings().Domain;
    e.detail += "The server refused the login of user \"" + user + "\" to " + client.GetServer() +
                " (context \"" + client.GetContext() + "\"" +
                (domain.empty() ? std::string() : ", domain \"" + domain + "\" from `domain`") + ")" +
                (passwordFrom.empty() ? "" : ", with the password from " + passwordFrom) + ".";
    diags.add(std::move(e));
    return {};
  }
  std::string uid;
  if (auto it = reply.data.find("uid"); it != reply.data.end() && it->is_string()) {
    uid = it->get<std::string>();
  }
  zlog::Line("Client connected with new session");
  return {client.GetSessionID(), uid};
}

SessionCheck CheckSession(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& uid) {
  if (uid.empty() || client.GetContext() != "web_api") return {SessionCheck::Gone, {}, ""};
  auto [reply, err] = call(ctx, client, "show-session", api::json{{"uid", uid}});
  if (err) {
    SessionCheck unknown{SessionCheck::Unknown, callError(*err), ""};
    unknown.callFailure = *err;
    return unknown;
  }
  if (reply.Success) {
    auto expired = reply.data.find("expired-session");
    if (expired != reply.data.end() && expired->is_boolean() && expired->get<bool>()) {
      return {SessionCheck::Gone, {}, "the server reports it expired"};
    }
    SessionCheck alive{SessionCheck::Alive, {}, ""};
    if (auto n = reply.data.find("changes"); n != reply.data.end() && n->is_number())
      alive.changes = n->is_number_float() ? static_cast<long long>(n->get<double>()) : n->get<long long>();
    return alive;
  }
  // Only the server's own word that the session is not there counts: our
  // session id unknown or expired, or no session with that uid.
  auto code = reply.data.find("code");
  if (code != reply.data.end() && code->is_string() &&
      (*code == "generic_err_wrong_session_id" || objectNotFound(*code))) {
    const auto message = reply.data.find("message");
    const std::string said = message != reply.data.end() && message->is_string()
                                 ? " (\"" + message->get<std::string>() + "\")"
                                 : " (it expired, or was logged out)";
    return {
        SessionCheck::Gone,
        {},
        std::string(*code == "generic_err_wrong_session_id" ? "the server no longer accepts its session id"
                                                            : "the server no longer knows it") +
            said};
  }
  return {SessionCheck::Unknown, replyError(reply), ""};
}

void providerConfigure(const tfplugin::CallContext& ctx, const tfplugin::ConfigureRequest& req,
                       tfplugin::ConfigureResponse& resp) {
  const tfplugin::ResourceState& config = req.config;
  tfplugin::Diagnostics& diags = resp.diagnostics;
  auto fail = [&diags](const std::string& text) { diags.add(statementAndFacts(text)); };
  const std::string server = config.valueOf("server").asString();
  const std::string username = config.valueOf("username").asString();
  const std::string password = config.valueOf("password").asString();
  const std::string context = config.valueOf("context").asString();
  // Unset (neither the block nor the variable gives it): null.
  const auto [bulkSetting, bulkGiven] = config.valueIfPresent("bulk_refresh");
  const Value bulkRefresh = bulkGiven ? bulkSetting : Value();

  if (server.empty() || username.empty() || password.empty()) {
    return diags.add(missingSettings(server, username, password));
  }
  if (auto problem = serverFormProblem(server)) return diags.add(*problem);

  api::ApiClientArgs args = api::defaultClientArgs();
  args.Server = server;
  args.Context = context;
  if (auto problem = exchangeLimit(config, args.Timeout)) return diags.add(*problem);
  if (auto problem = serverPort(config, args.Port)) return diags.add(*problem);
  if (auto problem = connectionSettings(config, args)) return diags.add(*problem);
  args.Domain = config.valueOf("domain").asString();

  if (context == "web_api") {
    const Session here{"", "", server, context, username, args.Port, args.Domain};
    SessionFile file = GetSession();
    if (file.error) return fail(*file.error);
    const SavedSession* saved = sessionToContinue(file, here);
    // What the user should know of the saved session although nothing
    // failed is added as it is found: shown with whatever configuration
    // ends in.
    if (!saved) {
      if (auto other = otherUsersSession(file, here)) diags.add(std::move(*other));
    }
    if (saved && !saved->sid.empty()) args.Sid = saved->sid;
    auto client = newClient(args);
    SessionCheck check = CheckSession(ctx, *client, saved ? saved->uid : "");
    if (check.state == SessionCheck::Alive) {
      zlog::Line("Client connected with last session");
      if (!saved->bound) {
        Session bound = here;
        bound.Sid = saved->sid;
        bound.Uid = saved->uid;
        if (FileError e = Save(bound)) return fail(*e);
      }
      if (check.changes > 0) diags.add(unpublishedNotice(here, check.changes));
      return configured(resp, client, args, bulkRefresh);
    }
    if (check.state == SessionCheck::Unknown) {
      // A slow or failing server is no sign that the session ended: a new
      // login would replace it in the file and strand its unpublished
      // changes, still locked, on the server.
      tfplugin::Error e = check.callFailure ? configCallError(*check.callFailure) : check.error;
      if (!e.detail.empty()) e.detail += "\n";
      e.detail += "The server did not say whether the saved session in " + std::string(kSessionFile) +
                  " still lives, so the session was kept as it is and no new one was opened; once "
                  "the failure above is mended, the next run continues it.";
      return diags.add(std::move(e));
    }
    const bool savedGone = saved && !saved->uid.empty();
    if (savedGone) zlog::Line("Saved session is no longer known to the server");
    auto notContinued = [&](const std::string& then) {
      return tfplugin::Warning("The session saved in " + std::string(kSessionFile) + " was not continued",
                               "Why: " + check.why + ".\n" + then);
    };
    // The notice goes before the login's error, as it is the cause's first half.
    tfplugin::Diagnostics loggedIn;
    LoginResult li = login(ctx, *client, username, password, loggedIn, passwordSource(config));
    if (loggedIn.hasError()) {
      if (savedGone)
        diags.add(
            notContinued("No new session was opened either, as the login failed (the error says "
                         "why); " +
                         std::string(kSessionFile) + " is left as it is."));
      return diags.append(loggedIn);
    }
    if (savedGone)
      diags.add(notContinued(
          "A new session is opened and saved in its place; changes that the old session had not published "
          "are not in the new one."));
    Session fresh = here;
    fresh.Sid = li.sid;
    fresh.Uid = li.uid;
    if (FileError e = Save(fresh)) return fail(*e);
    return configured(resp, client, args, bulkRefresh);
  }

  if (context == "orvo_api") {
    auto client = newClient(args);
    login(ctx, *client, username, password, diags, passwordSource(config));
    if (diags.hasError()) return;
    return configured(resp, client, args, Value::Bool(false));
  }

  diags.addError("Unsupported access context - orvo_api or web_api", "", "context");
}

tfplugin::Provider Provider() {
  tfplugin::Provider p;
  p.description =
      "A Zelvor security management server (context \"web_api\": objects, policy, publish) or an appliance "
      "running Orvo (context \"orvo_api\": host name, interfaces, files), reached over HTTPS (port 443 "
      "unless "
      "`port` says otherwise), directly or through an HTTP proxy.";
  p.schema = providerSchema();
  p.resources = resourceTable();
  p.dataSources = dataSourceTable();
  p.ephemeralResources = ephemeralTable();
  p.configure = providerConfigure;
  p.close = closeProvider;
  // Terraform's interrupt: end every exchange and task wait, configuration's
  // included, so that the calls return within moments.
  p.stop = [](tfplugin::Meta meta) {
    madeClients().stopAll();
    if (api::ApiClient* client = apiClient(meta)) client->Cancel(kStopReason);
  };
  return p;
}

}  // namespace zelvor
