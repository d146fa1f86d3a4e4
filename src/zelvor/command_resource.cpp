#include "zelvor/command_resource.h"

#include "zelvor/resources.h"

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

tfplugin::Result runCommand(const tfplugin::ResourceFunc& command, tfplugin::ResourceState& state,
                            tfplugin::Meta meta, const char* missingId) {
  if (tfplugin::Result r = command(state, meta)) return r;
  if (state.resourceId().empty()) return tfplugin::Error{missingId};
  return std::nullopt;
}

tfplugin::Result keepCommand(tfplugin::ResourceState&, tfplugin::Meta) { return std::nullopt; }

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

namespace {

std::string textOf(const api::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

void addMessage(std::string& out, const std::string& m) {
  if (m.empty() || out.find(m) != std::string::npos) return;
  out += out.empty() ? ": " : "; ";
  out += m;
}

// What a task reply's details say: their descriptions and the messages of
// their errors and warnings.
std::string detailMessages(const api::json& task) {
  std::string out;
  addMessage(out, textOf(task, "comments"));
  auto details = task.find("task-details");
  if (details == task.end() || !details->is_array()) return out;
  for (const auto& d : *details) {
    addMessage(out, textOf(d, "request-status-description"));
    addMessage(out, textOf(d, "message"));
    for (const char* list : {"errors", "warnings"}) {
      auto it = d.is_object() ? d.find(list) : d.end();
      if (it == d.end() || !it->is_array()) continue;
      for (const auto& e : *it) addMessage(out, e.is_string() ? e.get<std::string>() : textOf(e, "message"));
    }
  }
  return out;
}

}  // namespace

std::string failedTasksText(const api::json& reply) {
  std::string out;
  auto tasks = reply.is_object() ? reply.find("tasks") : reply.end();
  if (tasks != reply.end() && tasks->is_array()) {
    for (const auto& t : *tasks) {
      const std::string status = textOf(t, "status");
      if (status != "failed" && status != "partially succeeded") continue;
      if (!out.empty()) out += "\n";
      out += "task \"" + textOf(t, "task-name") + "\" (id " + textOf(t, "task-id") +
             ") ended with status \"" + status + "\"" + detailMessages(t);
    }
  }
  return out.empty() ? "the server's task did not succeed, and its reply names no failed task" : out;
}

std::string callFailure(const api::APIResponse& reply, const api::MaybeError& err) {
  if (err) return err->text;
  // A task that failed leaves a reply that was itself successful, so without
  // this the error would have no text at all.
  if (!reply.Success && reply.ErrorMsg.empty()) return failedTasksText(reply.data);
  return reply.ErrorMsg;
}

}  // namespace zelvor
