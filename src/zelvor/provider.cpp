// The provider block, the table of resource types and configuration.
#include "zelvor/provider.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "APIFiles/APIClient.h"
#include "common/logger.h"
#include "zelvor/bulk_refresh.h"
#include "zelvor/object_data_source.h"
#include "zelvor/resources.h"
#include "zelvor/utils.h"

namespace zelvor {

namespace {

using tfplugin::AttrKind;
using tfplugin::EnvDefault;
using tfplugin::Schema;
using tfplugin::Value;

Schema envString(const char* variable, Value fallback, const char* description,
                 bool sensitive = false) {
  Schema s;
  s.kind = AttrKind::String;
  s.optional = true;
  s.envDefault = EnvDefault{variable, std::move(fallback)};
  s.description = description;
  s.sensitive = sensitive;
  return s;
}

Schema envBool(const char* variable, bool fallback, const char* description) {
  Schema s;
  s.kind = AttrKind::Bool;
  s.optional = true;
  s.envDefault = EnvDefault{variable, Value::Bool(fallback)};
  s.description = description;
  return s;
}

tfplugin::SchemaMap providerSchema() {
  return {
      {"server", envString("ZELVOR_SERVER", Value(), "Zelvor Management server IP")},
      {"username", envString("ZELVOR_USERNAME", Value(), "Zelvor Management admin name")},
      {"password", envString("ZELVOR_PASSWORD", Value(), "Zelvor Management admin password",
                             /*sensitive=*/true)},
      {"context", envString("ZELVOR_CONTEXT", Value::String("web_api"),
                            "Zelvor access context - orvo_api or web_api")},
      {"bulk_refresh", envBool("ZELVOR_BULK_REFRESH", false,
                               "Refresh each object kind from one paged listing of all its objects "
                               "instead of one request per object: far fewer requests for large "
                               "configurations, at the cost of fetching objects the configuration "
                               "may not manage. Off by default.")},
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

namespace {

tfplugin::ConfigureResult fail(std::string text) {
  return {nullptr, tfplugin::Error{std::move(text)}};
}

// The callbacks' view of the configured provider. Bulk refresh serves the
// management objects only, so the appliance context never gets it.
tfplugin::ConfigureResult configured(std::shared_ptr<api::ApiClient> client, bool bulkRefresh) {
  auto c = std::make_shared<Configured>();
  c->client = std::move(client);
  if (bulkRefresh) c->bulk = std::make_shared<object::BulkReads>();
  return {std::move(c), std::nullopt};
}

// "a, b" of the settings that have no value, with where each can come from.
std::string missingSettings(const std::string& server, const std::string& username,
                            const std::string& password) {
  std::string names, sources;
  for (const auto& [name, variable, value] :
       {std::tuple{"server", "ZELVOR_SERVER", &server}, std::tuple{"username", "ZELVOR_USERNAME", &username},
        std::tuple{"password", "ZELVOR_PASSWORD", &password}}) {
    if (!value->empty()) continue;
    names += std::string(names.empty() ? "" : ", ") + name;
    sources += std::string(sources.empty() ? "" : ", ") + variable;
  }
  const bool several = names.find(',') != std::string::npos;
  return "no value for " + names + "; set " + (several ? "them" : "it") +
         " in the provider block or through " + sources;
}

// The client always speaks HTTPS to port 443 of `server`; a URL or a
// host:port would only fail later as an unreachable server, so say it now.
std::optional<std::string> serverFormProblem(const std::string& server) {
  const bool literal6 = server.find(':') != server.rfind(':');  // two colons or more
  in6_addr a6;
  bool bad = server.find("://") != std::string::npos || server.find('/') != std::string::npos ||
             server.find('[') != std::string::npos ||
             (literal6 ? ::inet_pton(AF_INET6, server.c_str(), &a6) != 1
                       : server.find(':') != std::string::npos);
  if (!bad) return std::nullopt;
  return "zelvor-provider server \"" + server +
         "\" is not a host name or address: give only the host name or address of the "
         "management server (no scheme, port or path); the provider always connects to port 443";
}

// Why a saved session may not be continued in this run; nullopt when it may.
std::optional<std::string> boundElsewhere(const SavedSession& saved, const Session& here) {
  std::string diff;
  for (const auto& [what, was, now] :
       {std::tuple{"server", &saved.server, &here.Server}, std::tuple{"context", &saved.context, &here.Context},
        std::tuple{"user", &saved.username, &here.Username}}) {
    if (*was == *now) continue;
    diff += std::string(diff.empty() ? "" : ", ") + what + " \"" + *was + "\" (this run: \"" + *now + "\")";
  }
  if (diff.empty()) return std::nullopt;
  return "Saved session in " + std::string(kSessionFile) + " not used: it belongs to another " + diff;
}

}  // namespace

LoginResult login(api::ApiClient& client, const std::string& user, const std::string& password) {
  zlog::Line("Perform login");
  auto [reply, err] = client.Login(user, password, /*continueLastSession=*/false, "",
                                   /*readOnly=*/false);
  if (err) {
    zlog::Line("Failed to perform login");
    return {"", "", err->text};
  }
  if (!reply.Success) {
    zlog::Line("Failed to perform login");
    return {"", "", reply.ErrorMsg};
  }
  std::string uid;
  if (auto it = reply.data.find("uid"); it != reply.data.end() && it->is_string()) {
    uid = it->get<std::string>();
  }
  zlog::Line("Client connected with new session");
  return {client.GetSessionID(), uid, std::nullopt};
}

bool CheckSession(api::ApiClient& client, const std::string& uid) {
  if (uid.empty() || client.GetContext() != "web_api") return false;
  auto [reply, err] = client.ApiCall("show-session", api::json{{"uid", uid}},
                                     client.GetSessionID(), /*waitForTask=*/true,
                                     /*useProxy=*/false);
  if (err) return false;
  return reply.Success;
}

tfplugin::ConfigureResult providerConfigure(tfplugin::ResourceState& config) {
  const std::string server = config.valueOf("server").asString();
  const std::string username = config.valueOf("username").asString();
  const std::string password = config.valueOf("password").asString();
  const std::string context = config.valueOf("context").asString();
  const bool bulkRefresh = config.valueOf("bulk_refresh").asBool();

  if (server.empty() || username.empty() || password.empty()) {
    return fail("zelvor-provider missing parameters to initialize (server, username, password): " +
                missingSettings(server, username, password));
  }
  if (auto problem = serverFormProblem(server)) return fail(*problem);

  api::ApiClientArgs args = api::defaultClientArgs();
  args.Server = server;
  args.Context = context;

  if (context == "web_api") {
    const Session here{"", "", server, context, username};
    SavedSession saved = GetSession();
    if (saved.error) return fail(*saved.error);
    // A bound session goes only where it was made. A file of the older form
    // names no owner: it is continued as before, and bound once the server
    // has confirmed it, so that nobody's unpublished session is stranded.
    std::optional<std::string> elsewhere = saved.bound ? boundElsewhere(saved, here) : std::nullopt;
    if (elsewhere) {
      zlog::Line(*elsewhere);
      saved.sid.clear();
      saved.uid.clear();
    } else if (saved.uid.empty()) {
      zlog::Line("No saved session in " + std::string(kSessionFile));
    }
    if (!saved.sid.empty()) args.Sid = saved.sid;
    auto client = std::make_shared<api::ApiClient>(args);
    if (CheckSession(*client, saved.uid)) {
      zlog::Line("Client connected with last session");
      if (!saved.bound) {
        Session bound = here;
        bound.Sid = saved.sid;
        bound.Uid = saved.uid;
        if (FileError e = Save(bound)) return fail(*e);
      }
      return configured(client, bulkRefresh);
    }
    if (!saved.uid.empty()) zlog::Line("Saved session is no longer known to the server");
    LoginResult li = login(*client, username, password);
    if (li.error) return fail(*li.error);
    Session fresh = here;
    fresh.Sid = li.sid;
    fresh.Uid = li.uid;
    if (FileError e = Save(fresh)) return fail(*e);
    return configured(client, bulkRefresh);
  }

  if (context == "orvo_api") {
    auto client = std::make_shared<api::ApiClient>(args);
    LoginResult li = login(*client, username, password);
    if (li.error) return fail(*li.error);
    return configured(client, false);
  }

  return fail("Unsupported access context - orvo_api or web_api");
}

tfplugin::Provider Provider() {
  tfplugin::Provider p;
  p.description =
      "A Zelvor security management server (context \"web_api\": objects, policy, publish) or an appliance "
      "running Orvo (context \"orvo_api\": host name, interfaces, files), reached over HTTPS on port 443.";
  p.schema = providerSchema();
  p.resources = resourceTable();
  p.dataSources = dataSourceTable();
  p.configure = providerConfigure;
  // Terraform's interrupt: end task waits so the callbacks return promptly.
  p.stop = [](tfplugin::Meta meta) {
    if (api::ApiClient* client = apiClient(meta)) client->CancelWaits();
  };
  return p;
}

}  // namespace zelvor
