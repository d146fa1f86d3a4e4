// zelvor_hostname: the host name of an appliance. The id is the name the
// appliance reported when it was first set; every read stores the name the
// appliance has now, so a name changed behind Terraform's back is set again
// by the next apply. Destroying it leaves the appliance's name as it is.
#include "zelvor/appliance_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::ResourceState;

void readHostname(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& d = resp.state;
  // The appliance has one host name: the request names nothing.
  appliance::show(ctx, req, resp, "show-hostname", api::json::object(), [&](const api::json& data) {
    // A reply without a text "name" leaves the name as it was.
    if (const api::json* name = present(data, "name"); name && name->is_string()) {
      d.store("name", tfplugin::Value::String(name->get<std::string>()));
    }
  });
}

void setHostname(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp, bool create) {
  api::json payload = hostnameParseSchemaToMap(resp.state);
  api::json reply;
  if (!appliance::send(ctx, req, resp.diagnostics, "set-hostname", payload, &reply)) return;
  if (create) {
    appliance::setIdFromName(resp, "set-hostname", reply, payload);
    if (resp.diagnostics.hasError()) return;
  }
  readHostname(ctx, req, resp);
}

void createHostname(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  setHostname(ctx, req, resp, true);
}
void updateHostname(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  setHostname(ctx, req, resp, false);
}

}  // namespace

api::json hostnameParseSchemaToMap(const ResourceState& d) {
  api::json m = api::json::object();
  if (auto [v, set] = d.valueIfSet("name"); set) m["name"] = v.asString();
  return m;
}

tfplugin::Resource resourceHostname() {
  return appliance::resource({
      .description = "The host name of an appliance. Destroying the resource leaves the name as it is.",
      .schema = {{"name",
                  attribute(tfplugin::AttrKind::String, Given::Required, "The appliance's host name.")}},
      .create = createHostname,
      .read = readHostname,
      .update = updateHostname,
  });
}

}  // namespace zelvor
