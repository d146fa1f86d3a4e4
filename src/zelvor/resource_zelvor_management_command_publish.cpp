// zelvor_management_publish: makes a session's changes public.
#include "APIFiles/APIClient.h"
#include "common/logger.h"
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"
#include "zelvor/utils.h"

namespace zelvor {

namespace {

using tfplugin::Error;
using tfplugin::Meta;
using tfplugin::ResourceState;
using tfplugin::Result;

Result readManagementPublish(ResourceState& d, Meta meta) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return Error{kNotConfigured};

  api::json payload = api::json::object();
  std::string uid;
  if (auto [v, set] = d.valueIfSet("uid"); set) {
    uid = v.asString();
    payload["uid"] = uid;
    zlog::Line("publish other session uid -  " + uid);
  } else {
    SavedSession saved = GetSession();
    if (saved.error) return Error{*saved.error};
    uid = saved.uid;
    // No uid in the payload: the server publishes the session of the header.
    zlog::Line("publish current session uid -  " + uid);
  }

  auto [reply, err] = client->ApiCall("publish", payload, client->GetSessionID(),
                                      /*waitForTask=*/true, /*useProxy=*/false);
  if (err || !reply.Success) return Error{callFailure(reply, err)};
  d.setResourceId(uid);
  return std::nullopt;
}

Result createManagementPublish(ResourceState& d, Meta meta) {
  return runCommand(readManagementPublish, d, meta,
                    "the session was published, but no session uid is saved in \"sid.json\" to "
                    "identify this resource; set \"uid\" to the session to publish");
}

}  // namespace

tfplugin::Resource resourceManagementPublish() {
  tfplugin::Resource r;
  r.description = std::string("Publishes a session: makes its changes visible to every administrator (the provider's own session unless `uid` names another). The command runs when the resource is created or replaced (a change of `triggers` replaces it); it is never imported.") + kManagementNeeds;
  r.schema = {{"uid", commandAttr(tfplugin::AttrKind::String, false,
                                  "Session unique identifier. Specify it to publish a different "
                                  "session than the one you currently use.")},
              {"triggers", triggersAttr()}};
  r.create = createManagementPublish;
  r.read = readManagementPublish;
  r.del = forgetCommand;
  r.importer.help = kCommandNoImport;
  return r;
}

}  // namespace zelvor
