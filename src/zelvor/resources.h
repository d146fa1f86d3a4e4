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

// ---- Management objects ----
//
// An object resource type is its kind's table (object::ObjectKind, in the
// type's own file) bound to the object pattern. This list names each type
// once: the stem of its callbacks (create<Stem>, read<Stem>, update<Stem>,
// delete<Stem>, and resource<Stem> for the type) and the function that
// returns its table. The callbacks are declared here and defined in
// object_types.cpp, each handing its kind to the pattern's callback.
#define ZELVOR_OBJECT_TYPES(X)                \
  X(ManagementNetwork, networkKind)           \
  X(ManagementHost, hostKind)                 \
  X(ManagementAddressRange, addressRangeKind) \
  X(ManagementGroup, groupKind)               \
  X(ManagementServiceGroup, serviceGroupKind) \
  X(ManagementServiceTcp, serviceTcpKind)     \
  X(ManagementServiceUdp, serviceUdpKind)     \
  X(ManagementPackage, packageKind)           \
  X(ManagementAccessRule, accessRuleKind)     \
  X(ManagementThreatIndicator, threatIndicatorKind)

namespace object {
struct ObjectKind;
}

#define ZELVOR_DECLARE_OBJECT_TYPE(Stem, kindOf)                                            \
  const object::ObjectKind& kindOf();                                                       \
  void create##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req, \
                    tfplugin::ResourceResponse& resp);                                      \
  void read##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,   \
                  tfplugin::ResourceResponse& resp);                                        \
  void update##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req, \
                    tfplugin::ResourceResponse& resp);                                      \
  void delete##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req, \
                    tfplugin::ResourceResponse& resp);                                      \
  tfplugin::Resource resource##Stem();
ZELVOR_OBJECT_TYPES(ZELVOR_DECLARE_OBJECT_TYPE)
#undef ZELVOR_DECLARE_OBJECT_TYPE

// The table that the group and the service group share, under their words.
object::ObjectKind collectionKind(std::string word, std::string logWord, std::string description);
// The table that the TCP and UDP services share; the UDP one also accepts replies.
object::ObjectKind serviceKind(std::string word, std::string logWord, std::string description,
                               int64_t sessionTimeout, bool acceptReplies);

}  // namespace zelvor
