// zelvor_management_logout: ends the provider client's own session.
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

tfplugin::Resource resourceManagementLogout() {
  return commandResource({
      .description = "Ends the provider's own management session; its unpublished changes are discarded by "
                     "the server. The command runs when the resource is created or replaced (`terraform "
                     "apply -replace=...` runs it again); it is never imported.",
      .schema = {{"message", commandAttr(tfplugin::AttrKind::String, false, "Operation status.")}},
      // The session header carries the client's sid, so it is the client's
      // own session that ends. The client and "sid.json" keep it: the next
      // run finds it gone and logs in again.
      .command = "logout",
      .idOf = [](const api::json& reply) { return textOf(reply, "message"); },
      .missingId = "the session was logged out, but the server's reply has no \"message\" to "
                   "identify this resource",
  });
}

}  // namespace zelvor
