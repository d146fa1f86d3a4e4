// Builders of the resource types the provider serves; each lives in the
// file of its type, beside that type's callbacks.
#pragma once

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"

namespace zelvor {

// The configured client every callback receives; null only when the host
// calls a resource before configuring the provider.
inline api::ApiClient* apiClient(tfplugin::Meta meta) { return static_cast<api::ApiClient*>(meta); }
inline constexpr const char* kNotConfigured = "zelvor-provider is not configured";

// Management commands.
tfplugin::Resource resourceManagementPublish();
tfplugin::Resource resourceManagementLogout();
tfplugin::Resource resourceManagementRunIpsUpdate();
tfplugin::Resource resourceManagementInstallPolicy();
tfplugin::Resource resourceManagementLogin();

// The id of the task a command's wait ended on: the final task-status reply's
// own "task-id", else that of its first task; empty when it names none.
std::string finishedTaskId(const api::json& reply);

// The failure text of a call: the call's own error, else the server's refusal.
std::string callFailure(const api::APIResponse& reply, const api::MaybeError& err);

// ---- Management objects (declared by their own files' author) ----
tfplugin::Resource resourceManagementNetwork();
tfplugin::Resource resourceManagementHost();
tfplugin::Resource resourceManagementAddressRange();
tfplugin::Resource resourceManagementGroup();
tfplugin::Resource resourceManagementServiceGroup();

// Their tables of the object pattern (object_resource.h), for tests.
namespace object {
struct ObjectKind;
}
const object::ObjectKind& networkKind();
const object::ObjectKind& hostKind();
const object::ObjectKind& addressRangeKind();
const object::ObjectKind& groupKind();
const object::ObjectKind& serviceGroupKind();
// The table that the group and the service group share, under their words.
object::ObjectKind collectionKind(std::string word, std::string logWord);
// ---- end of management objects ----

}  // namespace zelvor
