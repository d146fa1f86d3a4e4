// Builders of the resource types the provider serves; each lives in the
// file of its type, beside that type's callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"

namespace zelvor {

namespace object {
class BulkReads;
}

// What configuration hands every callback: the process's one client and,
// when bulk refresh is on, the listings its refreshes share.
struct Configured {
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<object::BulkReads> bulk;  // null: bulk refresh off
};

// The configured client; null only when the host calls a resource before
// configuring the provider.
inline api::ApiClient* apiClient(tfplugin::Meta meta) {
  return meta ? static_cast<Configured*>(meta)->client.get() : nullptr;
}
// The bulk refresh listings; null when the setting is off.
inline object::BulkReads* bulkReads(tfplugin::Meta meta) {
  return meta ? static_cast<Configured*>(meta)->bulk.get() : nullptr;
}
inline constexpr const char* kNotConfigured = "zelvor-provider is not configured";

// What the descriptions of the two families say about the provider they need.
inline constexpr const char* kManagementNeeds =
    " Needs a provider in context \"web_api\" (a management server); changes stay in the provider's "
    "session, unseen by other administrators, until a zelvor_management_publish.";
inline constexpr const char* kApplianceNeeds =
    " Needs a provider in context \"orvo_api\" (an appliance's operating system); changes take effect "
    "at once.";

// A plain attribute: optional unless required.
inline tfplugin::Schema attribute(tfplugin::AttrKind kind, bool required, const char* description) {
  tfplugin::Schema s;
  s.kind = kind;
  s.required = required;
  s.optional = !required;
  s.description = description;
  return s;
}

// Management commands.
tfplugin::Resource resourceManagementPublish();
tfplugin::Resource resourceManagementLogout();
tfplugin::Resource resourceManagementRunIpsUpdate();
tfplugin::Resource resourceManagementInstallPolicy();
tfplugin::Resource resourceManagementLogin();

// Appliance settings ("orvo_api"), with their payload builders.
tfplugin::Resource resourceHostname();
tfplugin::Resource resourcePutFile();
tfplugin::Resource resourcePhysicalInterface();
api::json hostnameParseSchemaToMap(const tfplugin::ResourceState& d);
api::json putFileParseSchemaToMap(const tfplugin::ResourceState& d);
api::json physicalInterfaceParseSchemaToMap(const tfplugin::ResourceState& d);

// Data sources: every object kind's (object_data_source.h) and the list of
// objects of a type.
std::map<std::string, tfplugin::DataSource> dataSourceTable();
tfplugin::DataSource dataSourceManagementObjects();

// ---- Management objects (declared by their own files' author) ----
tfplugin::Resource resourceManagementNetwork();
tfplugin::Resource resourceManagementHost();
tfplugin::Resource resourceManagementAddressRange();
tfplugin::Resource resourceManagementGroup();
tfplugin::Resource resourceManagementServiceGroup();
tfplugin::Resource resourceManagementServiceTcp();
tfplugin::Resource resourceManagementServiceUdp();
tfplugin::Resource resourceManagementPackage();
tfplugin::Resource resourceManagementAccessRule();
tfplugin::Resource resourceManagementThreatIndicator();

// Their tables of the object pattern (object_resource.h), for tests.
namespace object {
struct ObjectKind;
}
const object::ObjectKind& networkKind();
const object::ObjectKind& hostKind();
const object::ObjectKind& addressRangeKind();
const object::ObjectKind& groupKind();
const object::ObjectKind& serviceGroupKind();
const object::ObjectKind& serviceTcpKind();
const object::ObjectKind& serviceUdpKind();
const object::ObjectKind& packageKind();
const object::ObjectKind& accessRuleKind();
const object::ObjectKind& threatIndicatorKind();
// The table that the group and the service group share, under their words.
object::ObjectKind collectionKind(std::string word, std::string logWord, std::string description);
// The table that the TCP and UDP services share; the UDP one also accepts replies.
object::ObjectKind serviceKind(std::string word, std::string logWord, std::string description,
                               int64_t sessionTimeout, bool acceptReplies);
// ---- end of management objects ----

}  // namespace zelvor
