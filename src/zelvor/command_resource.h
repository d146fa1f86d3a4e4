// What the management command resources share.
//
// Creating a command resource runs its command; nothing on the server can be
// read back, changed or deleted afterwards. So every attribute forces
// replacement, a refresh sends nothing (a plan must never publish, log out or
// start an update on the server), and destroying an instance only forgets it.
// A type's file describes its command as a CommandType; commandResource makes
// the type of it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"
#include "zelvor/resource_base.h"

namespace zelvor {

// Why a command resource cannot be imported (the error and the docs say it).
inline constexpr const char* kCommandNoImport =
    "creating it runs a management command; the server keeps no object that it could be read back from";

// An attribute of a command resource: optional unless required, and it
// forces replacement.
tfplugin::Schema commandAttr(tfplugin::AttrKind kind, bool required, const char* description);

// "triggers": values of the user's choosing that, when any changes, replace
// the instance and so run its command again (Terraform's null resource has
// the same convention).
tfplugin::Schema triggersAttr();

// What one run of a command sends.
struct CommandRequest {
  api::json payload = api::json::object();
  // The id a success gives, where it is known before the call (the session
  // a publish names); otherwise CommandType::idOf takes it from the reply.
  std::optional<std::string> id;
};

// Fills a command's request from the instance.
using RequestFn = std::function<void(const tfplugin::ResourceState&, const api::ApiClient&, CommandRequest&,
                                     tfplugin::Diagnostics&)>;

// One command resource type.
struct CommandType {
  // What it does; the family's note on the provider it needs follows.
  std::string description;
  tfplugin::SchemaMap schema;
  std::string command;  // the API command its creation sends: "publish"
  // Fills the request from the instance (default: the empty payload). It
  // gets the configured client for what the request depends on; an error
  // it adds stops the run before anything is sent.
  RequestFn request;
  // The instance's id from the successful reply's data.
  std::function<std::string(const api::json& reply)> idOf;
  // The command has run once it succeeds, but Terraform refuses a create
  // that ends without an id and would only say "inconsistent result"; so an
  // empty id fails the create with this text, which says what is missing.
  std::string missingId;
};

// A request that is only the payload `build` makes of the instance.
RequestFn payloadOf(api::json (*build)(const tfplugin::ResourceState&));

// Runs the type's command on the configured client, as every command
// resource does (session id, waiting for tasks, no proxy; the failure text of
// callFailure), and on success sets the id.
void runCommand(const CommandType& type, const tfplugin::CallContext& ctx,
                const tfplugin::ResourceRequest& req, tfplugin::ResourceResponse& resp);

// The resource type: create runs the command (an empty id is an error), read
// sends nothing and keeps the instance (Terraform reads on every plan and
// refresh, so a read that ran the command would change the server during a
// plan), delete forgets it, and it is never imported.
tfplugin::Resource commandResource(CommandType type);

// The id of the task a command's wait ended on: the final task-status reply's
// own "task-id", else that of its first task; empty when it names none.
std::string finishedTaskId(const api::json& reply);

}  // namespace zelvor
