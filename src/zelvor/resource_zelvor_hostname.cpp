// zelvor_hostname: the host name of an appliance. The id is the name the
// appliance reported when it was first set; every read stores the name the
// appliance has now, so a name changed behind Terraform's back is set again
// by the next apply. Destroying it leaves the appliance's name as it is.
#include "zelvor/appliance_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::Meta;
using tfplugin::ResourceState;
using tfplugin::Result;

Result readHostname(ResourceState& d, Meta meta) {
  // The appliance has one host name: the request names nothing.
  return appliance::show(d, meta, "show-hostname", api::json::object(), [&](const api::json& data) {
    // A reply without a text "name" leaves the name as it was.
    if (const api::json* name = present(data, "name"); name && name->is_string()) {
      d.store("name", tfplugin::Value::String(name->get<std::string>()));
    }
  });
}

Result setHostname(ResourceState& d, Meta meta, bool create) {
  api::json payload = hostnameParseSchemaToMap(d);
  api::json reply;
  if (Result e = appliance::send(meta, "set-hostname", payload, &reply)) return e;
  if (create) {
    if (Result e = appliance::setIdFromName(d, "set-hostname", reply, payload)) return e;
  }
  return readHostname(d, meta);
}

Result createHostname(ResourceState& d, Meta meta) { return setHostname(d, meta, true); }
Result updateHostname(ResourceState& d, Meta meta) { return setHostname(d, meta, false); }

}  // namespace

api::json hostnameParseSchemaToMap(const ResourceState& d) {
  api::json m = api::json::object();
  if (auto [v, set] = d.valueIfSet("name"); set) m["name"] = v.asString();
  return m;
}

tfplugin::Resource resourceHostname() {
  return appliance::resource({
      .description = "The host name of an appliance. Destroying the resource leaves the name as it is.",
      .schema = {{"name", attribute(tfplugin::AttrKind::String, true, "The appliance's host name.")}},
      .create = createHostname,
      .read = readHostname,
      .update = updateHostname,
  });
}

}  // namespace zelvor
