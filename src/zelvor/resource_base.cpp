/*
 * Sends a resource callback's command to the server and sorts the outcome. showObject sends
 * through call, then clears the id, adds an error or hands the reply's data on, using present to
 * look for the error code. A callback gets its client from clientOf first, because the senders
 * take it by reference.
 */
#include "zelvor/resource_base.h"

#include "zelvor/validation.h"

namespace zelvor {

CallResult call(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& command,
                const api::json& payload) {
  auto [reply, err] = client.ApiCall(command, payload, client.GetSessionID(), /*waitForTask=*/true,
                                     /*useProxy=*/false, ctx.cancellation());
  return CallResult{std::move(reply), std::move(err)};
}

void showObject(const tfplugin::CallContext& ctx, api::ApiClient& client, tfplugin::ResourceState& state,
                const std::string& command, const api::json& payload, tfplugin::Diagnostics& diags,
                const std::function<void(const api::json& data)>& store) {
  CallResult r = call(ctx, client, command, payload);
  if (r.failed) return diags.add(callError(*r.failed));
  if (!r.reply.Success) {
    // Reached only once a reply was read: a failed call says nothing about whether the object
    // exists, so it must not clear the id.
    if (const api::json* code = present(r.reply.data, "code"); code && objectNotFound(*code)) {
      state.setResourceId("");
      return;
    }
    return diags.add(replyError(r.reply));
  }
  // The data belongs to the local r, so store must copy what it keeps.
  store(r.reply.data);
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
      // Starting from array() makes an empty list travel as [], where a default json would be
      // null.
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
  // Points into obj, so it is valid only while obj lives unchanged.
  return &*it;
}

void forget(const tfplugin::CallContext&, const tfplugin::ResourceRequest&,
            tfplugin::ResourceResponse& resp) {
  resp.state.setResourceId("");
}

api::ApiClient* clientOf(const tfplugin::ResourceRequest& req, tfplugin::Diagnostics& diags) {
  api::ApiClient* client = apiClient(req.meta);
  // The caller must return on null; the error is already added.
  if (!client) diags.addError(kNotConfigured);
  return client;
}

}  // namespace zelvor
