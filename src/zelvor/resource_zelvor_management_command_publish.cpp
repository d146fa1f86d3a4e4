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
  if (Result r = readManagementPublish(d, meta)) return r;
  if (d.resourceId().empty()) {
    // The publish did happen; without a uid Terraform would only report an
    // inconsistent result, so say what is missing.
    return Error{
        "the session was published, but no session uid is saved in \"sid.json\" to identify "
        "this resource; set \"uid\" to the session to publish"};
  }
  return std::nullopt;
}

}  // namespace

tfplugin::Resource resourceManagementPublish() {
  tfplugin::Resource r;
  r.schema = {{"uid", commandAttr(tfplugin::AttrKind::String, false,
                                  "Session unique identifier. Specify it to publish a different "
                                  "session than the one you currently use.")}};
  r.create = createManagementPublish;
  r.read = readManagementPublish;
  r.del = forgetCommand;
  return r;
}

}  // namespace zelvor
