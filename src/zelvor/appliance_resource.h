// What the appliance resources share.
//
// They configure an appliance through its operating-system API (provider
// context "orvo_api"). What they set exists on the appliance before and after
// them: create and update post the same "set-" command, and destroying an
// instance only forgets it (forgetCommand, command_resource.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"

namespace zelvor::appliance {

using json = nlohmann::json;

// A "show-" command's answer. gone: the appliance says the object does not
// exist, which is no error (the instance leaves the state).
struct Shown {
  json data = json::object();
  bool gone = false;
  tfplugin::Result error;
};
Shown show(api::ApiClient& client, const std::string& command, const json& payload);

// Sets the id of a successful "set-" command: the "name" the reply reports,
// else (a reply that names nothing) the "name" the request sent. Neither: an
// error that says the command went through but the instance has no id.
tfplugin::Result setIdFromName(tfplugin::ResourceState& state, const std::string& command, const json& reply,
                               const json& payload);

// Why the host name and an interface are not imported (the error and the docs
// say it): what they set always exists, so declaring them and applying adopts
// it, and sends only what the configuration sets.
inline constexpr const char* kApplianceNoImport =
    "it configures what the appliance always has, so declaring it and applying adopts it "
    "(only the attributes the configuration sets are sent; the rest are read from the appliance)";

}  // namespace zelvor::appliance
