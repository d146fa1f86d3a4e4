#include "zelvor/command_resource.h"

#include "zelvor/resources.h"

namespace zelvor {

tfplugin::Schema commandAttr(tfplugin::AttrKind kind, bool required, const char* description) {
  tfplugin::Schema s = attribute(kind, required, description);
  s.forceNew = true;
  return s;
}

tfplugin::Result runCommand(const tfplugin::ResourceFunc& read, tfplugin::ResourceState& state,
                            tfplugin::Meta meta, const char* missingId) {
  if (tfplugin::Result r = read(state, meta)) return r;
  if (state.resourceId().empty()) return tfplugin::Error{missingId};
  return std::nullopt;
}

tfplugin::Result forgetCommand(tfplugin::ResourceState& state, tfplugin::Meta) {
  state.setResourceId("");
  return std::nullopt;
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

std::string callFailure(const api::APIResponse& reply, const api::MaybeError& err) {
  return err ? err->text : reply.ErrorMsg;
}

}  // namespace zelvor
