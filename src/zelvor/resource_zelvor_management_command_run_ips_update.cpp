// zelvor_management_run_ips_update: an IPS update on the management server.
#include "APIFiles/APIClient.h"
#include "zelvor/resources.h"

namespace zelvor {

std::string finishedTaskId(const api::json& reply) {
  if (!reply.is_object()) return "";
  if (auto it = reply.find("task-id"); it != reply.end() && it->is_string()) {
    return it->get<std::string>();
  }
  // The final task-status reply lists the tasks waited on.
  auto tasks = reply.find("tasks");
  if (tasks == reply.end() || !tasks->is_array()) return "";
  for (const auto& t : *tasks) {
    if (!t.is_object()) continue;
    if (auto id = t.find("task-id"); id != t.end() && id->is_string() && !id->empty()) {
      return id->get<std::string>();
    }
  }
  return "";
}

std::string callFailure(const api::APIResponse& reply, const api::MaybeError& err) {
  return err ? err->text : reply.ErrorMsg;
}

namespace {

using tfplugin::Error;
using tfplugin::Meta;
using tfplugin::ResourceState;
using tfplugin::Result;

Result readManagementRunIpsUpdate(ResourceState& d, Meta meta) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return Error{kNotConfigured};
  api::json payload = api::json::object();
  if (auto [v, set] = d.valueIfSet("package_path"); set) payload["package-path"] = v.asString();

  auto [reply, err] = client->ApiCall("run-ips-update", payload, client->GetSessionID(),
                                      /*waitForTask=*/true, /*useProxy=*/false);
  if (err || !reply.Success) return Error{callFailure(reply, err)};
  d.setResourceId(finishedTaskId(reply.data));
  return std::nullopt;
}

Result createManagementRunIpsUpdate(ResourceState& d, Meta meta) {
  if (Result r = readManagementRunIpsUpdate(d, meta)) return r;
  if (d.resourceId().empty()) {
    return Error{"the IPS update ended, but the server's reply names no task to identify "
                 "this resource"};
  }
  return std::nullopt;
}

Result deleteManagementRunIpsUpdate(ResourceState& d, Meta) {
  d.setResourceId("");
  return std::nullopt;
}

}  // namespace

tfplugin::Resource resourceManagementRunIpsUpdate() {
  tfplugin::Resource r;
  tfplugin::Schema path;
  path.kind = tfplugin::AttrKind::String;
  path.optional = true;
  path.forceNew = true;
  path.description = "Offline update package path.";
  r.schema = {{"package_path", path}};
  r.create = createManagementRunIpsUpdate;
  r.read = readManagementRunIpsUpdate;
  r.del = deleteManagementRunIpsUpdate;
  return r;
}

}  // namespace zelvor
