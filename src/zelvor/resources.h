// Builders of the resource types the provider serves; each lives in the
// file of its type, beside that type's callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"
#include "zelvor/resource_base.h"

namespace zelvor {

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
