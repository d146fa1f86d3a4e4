/*
 * Commands go out under the client's current session id and wait for their tasks, and each reply
 * ends as an error, as data or as a change of state. call returns the reply beside its error so
 * the caller can look at both, while showObject settles the outcome itself and passes on only the
 * data of a success.
 */
#include "zelvor/resource_base.h"

#include "zelvor/validation.h"

namespace zelvor {

CallResult call(api::ApiClient& client, const std::string& command, const api::json& payload) {
  auto [reply, err] = client.ApiCall(command, payload, client.GetSessionID(), true, false);
  CallResult out{std::move(reply), std::nullopt};
  // A call can complete and still be refused, so both signs are tested; the reply is read through
  // out because it was moved there.
  if (err || !out.reply.Success) out.error = callFailure(out.reply, err);
  out.mayHaveArrived = err && err->mayHaveArrived;
  return out;
}

tfplugin::Result showObject(api::ApiClient& client, tfplugin::ResourceState& state,
                            const std::string& command, const api::json& payload,
                            const std::function<tfplugin::Result(const api::json& data)>& store) {
  auto [reply, err] = client.ApiCall(command, payload, client.GetSessionID(), /*waitForTask=*/true,
                                     /*useProxy=*/false);
  if (err) return callError(*err);
  if (!reply.Success) {
    // Clearing the id without an error drops the instance; store is not run.
    if (const api::json* code = present(reply.data, "code"); code && objectNotFound(*code)) {
      state.setResourceId("");
      return std::nullopt;
    }
    return replyError(reply);
  }
  return store(reply.data);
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
      // Starting from an array makes an empty list travel as [] and not as null.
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
  // The result points into obj, so it must not outlive it.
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
