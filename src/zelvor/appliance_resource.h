// What the appliance resources share.
//
// They configure an appliance through its operating-system API (provider
// context "orvo_api"). What they set exists on the appliance before and after
// them: create and update post the same "set-" command, and destroying an
// instance only forgets it. A type's file keeps its named callbacks; the
// steps they share, and the type around them, are here.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"
#include "zelvor/resource_base.h"

namespace zelvor::appliance {

using json = nlohmann::json;

// Sends a "set-" (or "put-") command on the configured client, as every
// appliance callback does (session id, waiting for tasks, no proxy; the
// failure text of callFailure, added to `diags`). On success `reply`, when
// given, receives the reply's data. True when it succeeded.
bool send(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,
          tfplugin::Diagnostics& diags, const std::string& command, const json& payload,
          json* reply = nullptr);

// Sends a "show-" command on the configured client. An appliance that says
// the object does not exist is no error: the instance leaves the state.
// Otherwise a success hands the reply's data to `store`.
void show(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,
          tfplugin::ResourceResponse& resp, const std::string& command, const json& payload,
          const std::function<void(const json& data)>& store);

// Sets the id of a successful "set-" command: the "name" the reply reports,
// else (a reply that names nothing) the "name" the request sent. Neither: an
// error that says the command went through but the instance has no id.
void setIdFromName(tfplugin::ResourceResponse& resp, const std::string& command, const json& reply,
                   const json& payload);

// Why the host name and an interface are not imported (the error and the docs
// say it): what they set always exists, so declaring them and applying adopts
// it, and sends only what the configuration sets.
inline constexpr const char* kApplianceNoImport =
    "it configures what the appliance always has, so declaring it and applying adopts it "
    "(only the attributes the configuration sets are sent; the rest are read from the appliance)";

// One appliance resource type, its callbacks named in its file.
struct ApplianceType {
  // What it sets; the family's note on the provider it needs follows.
  std::string description;
  tfplugin::SchemaMap schema;
  tfplugin::ResourceFunc create, read, update;
  std::string importHelp = kApplianceNoImport;  // why it is never imported
};

// The resource type: its callbacks, and a delete that sends nothing.
tfplugin::Resource resource(ApplianceType type);

}  // namespace zelvor::appliance
