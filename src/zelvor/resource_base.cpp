#include "zelvor/resource_base.h"

namespace zelvor {

CallResult call(api::ApiClient& client, const std::string& command, const api::json& payload) {
  auto [reply, err] = client.ApiCall(command, payload, client.GetSessionID(), true, false);
  CallResult out{std::move(reply), std::nullopt};
  if (err || !out.reply.Success) out.error = tfplugin::Error{callFailure(out.reply, err)};
  out.mayHaveArrived = err && err->mayHaveArrived;
  return out;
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

api::json toJson(const tfplugin::Value& v, tfplugin::AttrKind kind) {
  switch (kind) {
    case tfplugin::AttrKind::Bool:
      return v.asBool();
    case tfplugin::AttrKind::Int:
      return v.asInt();
    case tfplugin::AttrKind::Float:
      return v.asDouble();
    case tfplugin::AttrKind::List:
    case tfplugin::AttrKind::Set: {
      api::json arr = api::json::array();
      for (const auto& s : v.asStringList()) arr.push_back(s);
      return arr;
    }
    case tfplugin::AttrKind::Map: {
      api::json obj = api::json::object();
      for (const auto& [k, s] : v.asStringMap()) obj[k] = s;
      return obj;
    }
    case tfplugin::AttrKind::String:
    default:
      return v.asString();
  }
}

const api::json* present(const api::json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

tfplugin::Result forget(tfplugin::ResourceState& state, tfplugin::Meta) {
  state.setResourceId("");
  return std::nullopt;
}

}  // namespace zelvor
