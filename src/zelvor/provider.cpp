// The provider block, the table of resource types and configuration.
#include "zelvor/provider.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "APIFiles/APIClient.h"
#include "common/logger.h"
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

tfplugin::SchemaMap providerSchema() {
  return {
      {"server", envString("ZELVOR_SERVER", Value(), "Zelvor Management server IP")},
      {"username", envString("ZELVOR_USERNAME", Value(), "Zelvor Management admin name")},
      {"password", envString("ZELVOR_PASSWORD", Value(), "Zelvor Management admin password",
                             /*sensitive=*/true)},
      {"context", envString("ZELVOR_CONTEXT", Value::String("web_api"),
                            "Zelvor access context - orvo_api or web_api")},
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
      // ---- end of object kinds ----
  };
}

namespace {

tfplugin::ConfigureResult fail(std::string text) {
  return {nullptr, tfplugin::Error{std::move(text)}};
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

  if (server.empty() || username.empty() || password.empty()) {
    return fail("zelvor-provider missing parameters to initialize (server, username, password)");
  }

  api::ApiClientArgs args = api::defaultClientArgs();
  args.Server = server;
  args.Context = context;

  if (context == "web_api") {
    SavedSession saved = GetSession();
    if (saved.error) return fail(*saved.error);
    if (!saved.sid.empty()) args.Sid = saved.sid;
    auto client = std::make_shared<api::ApiClient>(args);
    if (CheckSession(*client, saved.uid)) {
      zlog::Line("Client connected with last session");
      return {client, std::nullopt};
    }
    LoginResult li = login(*client, username, password);
    if (li.error) return fail(*li.error);
    if (FileError e = Save(Session{li.sid, li.uid})) return fail(*e);
    return {client, std::nullopt};
  }

  if (context == "orvo_api") {
    auto client = std::make_shared<api::ApiClient>(args);
    LoginResult li = login(*client, username, password);
    if (li.error) return fail(*li.error);
    return {client, std::nullopt};
  }

  return fail("Unsupported access context - orvo_api or web_api");
}

tfplugin::Provider Provider() {
  tfplugin::Provider p;
  p.schema = providerSchema();
  p.resources = resourceTable();
  p.dataSources = dataSourceTable();
  p.configure = providerConfigure;
  // Terraform's interrupt: end task waits so the callbacks return promptly.
  p.stop = [](tfplugin::Meta meta) {
    if (meta != nullptr) static_cast<api::ApiClient*>(meta)->CancelWaits();
  };
  return p;
}

}  // namespace zelvor
