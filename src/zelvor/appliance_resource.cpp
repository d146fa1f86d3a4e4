#include "zelvor/appliance_resource.h"

#include <utility>

namespace zelvor::appliance {

bool send(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,
          tfplugin::Diagnostics& diags, const std::string& command, const json& payload, json* reply) {
  api::ApiClient* client = clientOf(req, diags);
  if (client == nullptr) return false;
  CallResult r = call(ctx, *client, command, payload);
  if (!r.ok()) {
    diags.add(r.error());
    return false;
  }
  if (reply) *reply = std::move(r.reply.data);
  return true;
}

void show(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,
          tfplugin::ResourceResponse& resp, const std::string& command, const json& payload,
          const std::function<void(const json& data)>& store) {
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (client == nullptr) return;
  showObject(ctx, *client, resp.state, command, payload, resp.diagnostics, store);
}

void setIdFromName(tfplugin::ResourceResponse& resp, const std::string& command, const json& reply,
                   const json& payload) {
  for (const json* from : {&reply, &payload}) {
    const json* name = present(*from, "name");
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      resp.state.setResourceId(name->get<std::string>());
      return;
    }
  }
  resp.diagnostics.addError(command +
                            " succeeded, but neither its reply nor the request names the \"name\" " +
                            "that identifies this resource; set \"name\" to a non-empty value");
}

tfplugin::Resource resource(ApplianceType type) {
  tfplugin::Resource r;
  r.description = type.description + kApplianceNeeds;
  r.schema = std::move(type.schema);
  r.create = std::move(type.create);
  r.read = std::move(type.read);
  r.update = std::move(type.update);
  r.del = forget;
  r.importer.help = std::move(type.importHelp);
  return r;
}

}  // namespace zelvor::appliance
