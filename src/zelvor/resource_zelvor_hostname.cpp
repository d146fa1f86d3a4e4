// zelvor_hostname: the host name of an appliance. The id is the name the
// appliance reported when it was first set; every read stores the name the
// appliance has now, so a name changed behind Terraform's back is set again
// by the next apply. Destroying it leaves the appliance's name as it is.
#include "zelvor/appliance_resource.h"
#include "zelvor/command_resource.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::Error;
using tfplugin::Meta;
using tfplugin::ResourceState;
using tfplugin::Result;

Result readHostname(ResourceState& d, Meta meta) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return Error{kNotConfigured};
  // The appliance has one host name: the request names nothing.
  appliance::Shown r = appliance::show(*client, "show-hostname", api::json::object());
  if (r.error) return r.error;
  if (r.gone) {
    d.setResourceId("");
    return std::nullopt;
  }
  // A reply without a text "name" leaves the name as it was.
  if (const api::json* name = object::present(r.data, "name"); name && name->is_string()) {
    d.store("name", tfplugin::Value::String(name->get<std::string>()));
  }
  return std::nullopt;
}

Result setHostname(ResourceState& d, Meta meta, bool create) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return Error{kNotConfigured};
  api::json payload = hostnameParseSchemaToMap(d);
  object::CallResult r = object::call(*client, "set-hostname", payload);
  if (r.error) return r.error;
  if (create) {
    if (Result e = appliance::setIdFromName(d, "set-hostname", r.reply.data, payload)) return e;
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
  tfplugin::Resource r;
  r.description =
      std::string("The host name of an appliance. Destroying the resource leaves the name as it is.") +
      kApplianceNeeds;
  r.schema = {{"name", attribute(tfplugin::AttrKind::String, true, "The appliance's host name.")}};
  r.create = createHostname;
  r.read = readHostname;
  r.update = updateHostname;
  r.del = forgetCommand;
  r.importer.help = appliance::kApplianceNoImport;
  return r;
}

}  // namespace zelvor
