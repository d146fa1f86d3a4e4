/*
 * Carries appliance commands from a resource callback to the configured client and turns each
 * outcome into a Result, empty on success; the reply that send fills in can go on to
 * setIdFromName, and resource assembles the callbacks into one type.
 */
#include "zelvor/appliance_resource.h"

#include <utility>

namespace zelvor::appliance {

tfplugin::Result send(tfplugin::Meta meta, const std::string& command, const json& payload, json* reply) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return tfplugin::Error{kNotConfigured};
  CallResult r = call(*client, command, payload);
  // Returning here leaves *reply as the caller had it, so its contents mean something only after
  // success.
  if (r.error) return r.error;
  if (reply) *reply = std::move(r.reply.data);
  return std::nullopt;
}

tfplugin::Result show(tfplugin::ResourceState& state, tfplugin::Meta meta, const std::string& command,
                      const json& payload, const std::function<void(const json& data)>& store) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return tfplugin::Error{kNotConfigured};
  // store returns nothing, so this wrapper reports success whenever it runs; only an exception
  // could signal a failed store.
  return showObject(*client, state, command, payload, [&](const json& data) -> tfplugin::Result {
    store(data);
    return std::nullopt;
  });
}

tfplugin::Result setIdFromName(tfplugin::ResourceState& state, const std::string& command, const json& reply,
                               const json& payload) {
  for (const json* from : {&reply, &payload}) {
    const json* name = present(*from, "name");
    // The type test must precede get_ref, which throws on a non-string. An empty name falls
    // through: reply "" with payload "gw1" gives the id "gw1".
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      state.setResourceId(name->get<std::string>());
      return std::nullopt;
    }
  }
  return tfplugin::Error{command + " succeeded, but neither its reply nor the request names the \"name\" " +
                         "that identifies this resource; set \"name\" to a non-empty value"};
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
