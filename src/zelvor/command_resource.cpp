/*
 * Builds resource types whose creation runs one server command. commandResource wraps a
 * CommandType in a tfplugin::Resource whose create handler calls runCommand, and that goes from
 * the configured client through the type's request callback and the call itself to the id.
 * runCommand writes to the state only after the call has succeeded, so a failure at an earlier
 * step sets no id.
 */
#include "zelvor/command_resource.h"

#include <utility>

namespace zelvor {

tfplugin::Schema commandAttr(tfplugin::AttrKind kind, bool required, const char* description) {
  tfplugin::Schema s = attribute(kind, required, description);
  s.forceNew = true;
  return s;
}

tfplugin::Schema triggersAttr() {
  tfplugin::Schema s = commandAttr(tfplugin::AttrKind::Map, false,
                                   "A map of values that, whenever any of them changes, replaces "
                                   "this resource and so runs its command again.");
  s.elemKind = tfplugin::AttrKind::String;
  return s;
}

std::function<tfplugin::Result(const tfplugin::ResourceState&, const api::ApiClient&, CommandRequest&)>
payloadOf(api::json (*build)(const tfplugin::ResourceState&)) {
  // `build` is captured as a plain function pointer, so the returned callable depends on no
  // object's lifetime.
  return [build](const tfplugin::ResourceState& state, const api::ApiClient&, CommandRequest& request) {
    request.payload = build(state);
    return tfplugin::Result{};
  };
}

tfplugin::Result runCommand(const CommandType& type, tfplugin::ResourceState& state, tfplugin::Meta meta) {
  api::ApiClient* client = apiClient(meta);
  if (client == nullptr) return tfplugin::Error{kNotConfigured};
  CommandRequest request;
  if (type.request) {
    if (tfplugin::Result r = type.request(state, *client, request)) return r;
  }
  CallResult r = call(*client, type.command, request.payload);
  if (r.error) return r.error;
  // An id the request already carries wins, and idOf is then not called; without one, idOf must be
  // set, since calling an empty std::function throws.
  state.setResourceId(request.id ? *request.id : type.idOf(r.reply.data));
  return std::nullopt;
}

tfplugin::Resource commandResource(CommandType type) {
  tfplugin::Resource r;
  // Description and schema are copied out before the capture below moves `type`; reading them
  // after it would find moved-from members.
  r.description = type.description + kManagementNeeds;
  r.schema = type.schema;
  r.create = [type = std::move(type)](tfplugin::ResourceState& state,
                                      tfplugin::Meta meta) -> tfplugin::Result {
    if (tfplugin::Result r = runCommand(type, state, meta)) return r;
    if (state.resourceId().empty()) return tfplugin::Error{type.missingId};
    return std::nullopt;
  };
  r.read = [](tfplugin::ResourceState&, tfplugin::Meta) -> tfplugin::Result { return std::nullopt; };
  r.del = forget;
  r.importer.help = kCommandNoImport;
  return r;
}

std::string finishedTaskId(const api::json& reply) {
  if (!reply.is_object()) return "";
  if (auto it = reply.find("task-id"); it != reply.end() && it->is_string()) {
    return it->get<std::string>();
  }
  // The final task-status reply lists the tasks waited on.
  auto tasks = reply.find("tasks");
  if (tasks == reply.end() || !tasks->is_array()) return "";
  for (const auto& t : *tasks) {
    if (!t.is_object()) continue;
    if (auto id = t.find("task-id"); id != t.end() && id->is_string() && !id->empty()) {
      return id->get<std::string>();
    }
  }
  return "";
}

}  // namespace zelvor
