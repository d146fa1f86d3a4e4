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
// The "login" payload of the login resource's and the ephemeral login's
// arguments (password_wo standing in for an unset password).
api::json loginParseSchemaToMap(const tfplugin::ResourceState& d);

// Ephemeral resources.
tfplugin::EphemeralResource ephemeralManagementLogin();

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

// ---- Management objects ----
//
// An object resource type is its kind's table (object::ObjectKind) bound to
// the object pattern; the type's file holds both, its callbacks named as the
// pattern's bound to its table (object::Bound). The tables also make the
// kinds' data sources.

namespace object {
struct ObjectKind;
}

const object::ObjectKind& networkKind();
tfplugin::Resource resourceManagementNetwork();
const object::ObjectKind& hostKind();
tfplugin::Resource resourceManagementHost();
const object::ObjectKind& addressRangeKind();
tfplugin::Resource resourceManagementAddressRange();
const object::ObjectKind& groupKind();
tfplugin::Resource resourceManagementGroup();
const object::ObjectKind& serviceGroupKind();
tfplugin::Resource resourceManagementServiceGroup();
const object::ObjectKind& serviceTcpKind();
tfplugin::Resource resourceManagementServiceTcp();
const object::ObjectKind& serviceUdpKind();
tfplugin::Resource resourceManagementServiceUdp();
const object::ObjectKind& packageKind();
tfplugin::Resource resourceManagementPackage();
const object::ObjectKind& accessRuleKind();
tfplugin::Resource resourceManagementAccessRule();
const object::ObjectKind& threatIndicatorKind();
tfplugin::Resource resourceManagementThreatIndicator();

// The table that the group and the service group share, under their words.
object::ObjectKind collectionKind(std::string word, std::string logWord, std::string description);
// The table that the TCP and UDP services share; the UDP one also accepts replies.
object::ObjectKind serviceKind(std::string word, std::string logWord, std::string description,
                               int64_t sessionTimeout, bool acceptReplies);

}  // namespace zelvor
