// zelvor_management_run_ips_update: an IPS update on the management server.
#include "APIFiles/APIClient.h"
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::Error;
using tfplugin::Meta;
using tfplugin::ResourceState;
using tfplugin::Result;

Result runIpsUpdate(ResourceState& d, Meta meta) {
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
  return runCommand(runIpsUpdate, d, meta,
                    "the IPS update ended, but the server's reply names no task to identify "
                    "this resource");
}

}  // namespace

tfplugin::Resource resourceManagementRunIpsUpdate() {
  tfplugin::Resource r;
  r.description = std::string(
                      "Runs an IPS (intrusion prevention) update on the management server, online or from an "
                      "offline package, and waits for it. The command runs when the resource is created or "
                      "replaced (a change of `triggers` replaces it); it is never imported.") +
                  kManagementNeeds;
  r.schema = {
      {"package_path", commandAttr(tfplugin::AttrKind::String, false, "Offline update package path.")},
      {"triggers", triggersAttr()}};
  r.create = createManagementRunIpsUpdate;
  r.read = keepCommand;
  r.del = forgetCommand;
  r.importer.help = kCommandNoImport;
  return r;
}

}  // namespace zelvor
