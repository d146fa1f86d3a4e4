#include "zelvor/appliance_resource.h"

#include "zelvor/object_resource.h"
#include "zelvor/validation.h"

namespace zelvor::appliance {

Shown show(api::ApiClient& client, const std::string& command, const json& payload) {
  Shown out;
  auto [reply, err] = client.ApiCall(command, payload, client.GetSessionID(), /*waitForTask=*/true,
                                     /*useProxy=*/false);
  if (err) {
    out.error = tfplugin::Error{err->text};
  } else if (!reply.Success) {
    const json* code = object::present(reply.data, "code");
    if (code && objectNotFound(*code)) {
      out.gone = true;
    } else {
      out.error = tfplugin::Error{reply.ErrorMsg};
    }
  } else {
    out.data = std::move(reply.data);
  }
  return out;
}

tfplugin::Result setIdFromName(tfplugin::ResourceState& state, const std::string& command, const json& reply,
                               const json& payload) {
  for (const json* from : {&reply, &payload}) {
    const json* name = object::present(*from, "name");
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      state.setResourceId(name->get<std::string>());
      return std::nullopt;
    }
  }
  return tfplugin::Error{command + " succeeded, but neither its reply nor the request names the \"name\" " +
                         "that identifies this resource; set \"name\" to a non-empty value"};
}

}  // namespace zelvor::appliance
