#include "zelvor/command_resource.h"

#include <utility>

namespace zelvor {

tfplugin::Schema commandAttr(tfplugin::AttrKind kind, bool required, const char* description) {
  return replacingAttribute(kind, required ? Given::Required : Given::Optional, description);
}

tfplugin::Schema triggersAttr() {
  tfplugin::Schema s = commandAttr(tfplugin::AttrKind::Map, false,
                                   "A map of values that, whenever any of them changes, replaces "
                                   "this resource and so runs its command again.");
  s.elemKind = tfplugin::AttrKind::String;
  return s;
}

RequestFn payloadOf(api::json (*build)(const tfplugin::ResourceState&)) {
  return [build](const tfplugin::ResourceState& state, const api::ApiClient&, CommandRequest& request,
                 tfplugin::Diagnostics&) { request.payload = build(state); };
}

void runCommand(const CommandType& type, const tfplugin::CallContext& ctx,
                const tfplugin::ResourceRequest& req, tfplugin::ResourceResponse& resp) {
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (client == nullptr) return;
  CommandRequest request;
  if (type.request) {
    type.request(resp.state, *client, request, resp.diagnostics);
    if (resp.diagnostics.hasError()) return;
  }
  CallResult r = call(ctx, *client, type.command, request.payload);
  if (!r.ok()) return resp.diagnostics.add(r.error());
  resp.state.setResourceId(request.id ? *request.id : type.idOf(r.reply.data));
}

tfplugin::Resource commandResource(CommandType type) {
  tfplugin::Resource r;
  r.description = type.description + kManagementNeeds;
  r.schema = type.schema;
  r.create = [type = std::move(type)](const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,
                                      tfplugin::ResourceResponse& resp) {
    runCommand(type, ctx, req, resp);
    if (!resp.diagnostics.hasError() && resp.state.resourceId().empty())
      resp.diagnostics.addError(type.missingId);
  };
  r.read = [](const tfplugin::CallContext&, const tfplugin::ResourceRequest&, tfplugin::ResourceResponse&) {};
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
