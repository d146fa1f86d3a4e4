// zelvor_management_run_ips_update: an IPS update on the management server.
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

tfplugin::Resource resourceManagementRunIpsUpdate() {
  return commandResource({
      .description = "Runs an IPS (intrusion prevention) update on the management server, online or from an "
                     "offline package, and waits for it. The command runs when the resource is created or "
                     "replaced (a change of `triggers` replaces it); it is never imported.",
      .schema = {{"package_path",
                  commandAttr(tfplugin::AttrKind::String, false, "Offline update package path.")},
                 {"triggers", triggersAttr()}},
      .command = "run-ips-update",
      .request =
          [](const tfplugin::ResourceState& d, const api::ApiClient&, CommandRequest& req,
             tfplugin::Diagnostics&) {
            if (auto [v, set] = d.valueIfSet("package_path"); set) req.payload["package-path"] = v.asString();
          },
      .idOf = finishedTaskId,
      .missingId = "the IPS update ended, but the server's reply names no task to identify this resource",
  });
}

}  // namespace zelvor
