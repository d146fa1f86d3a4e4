// zelvor_management_logout: ends the provider client's own session.
#include "APIFiles/APIClient.h"
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::Error;
using tfplugin::Meta;
using tfplugin::ResourceState;
using tfplugin::Result;

Result logoutSession(ResourceState& d, Meta meta) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return Error{kNotConfigured};
  // The session header carries the client's sid, so it is the client's own
  // session that ends. The client and "sid.json" keep it: the next run finds
  // it gone and logs in again.
  auto [reply, err] = client->ApiCall("logout", api::json::object(), client->GetSessionID(),
                                      /*waitForTask=*/true, /*useProxy=*/false);
  if (err || !reply.Success) return Error{callFailure(reply, err)};
  std::string message;
  if (auto it = reply.data.find("message"); it != reply.data.end() && it->is_string()) {
    message = it->get<std::string>();
  }
  d.setResourceId(message);
  return std::nullopt;
}

Result createManagementLogout(ResourceState& d, Meta meta) {
  return runCommand(logoutSession, d, meta,
                    "the session was logged out, but the server's reply has no \"message\" to "
                    "identify this resource");
}

}  // namespace

tfplugin::Resource resourceManagementLogout() {
  tfplugin::Resource r;
  r.description = std::string(
                      "Ends the provider's own management session; its unpublished changes are discarded by "
                      "the server. The command runs when the resource is created or replaced (`terraform "
                      "apply -replace=...` runs it again); it is never imported.") +
                  kManagementNeeds;
  r.schema = {{"message", commandAttr(tfplugin::AttrKind::String, false, "Operation status.")}};
  r.create = createManagementLogout;
  r.read = keepCommand;
  r.del = forgetCommand;
  r.importer.help = kCommandNoImport;
  return r;
}

}  // namespace zelvor
