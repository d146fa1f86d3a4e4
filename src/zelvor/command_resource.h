// What the management command resources share.
//
// Creating a command resource runs its command; nothing on the server can be
// read back, changed or deleted afterwards. So every attribute forces
// replacement, a refresh sends nothing (a plan must never publish, log out or
// start an update on the server), and destroying an instance only forgets it.
#pragma once

#include <string>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"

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

// The create of a command resource: runs the command, which sets the id. The
// command has run once it succeeds, but Terraform refuses a create that ends
// without an id and would only say "inconsistent result"; so an empty id
// becomes an error that says what is missing.
tfplugin::Result runCommand(const tfplugin::ResourceFunc& command, tfplugin::ResourceState& state,
                            tfplugin::Meta meta, const char* missingId);

// The read callback of every command resource: sends nothing and keeps the
// instance as it is in state. Terraform reads on every plan and refresh, so a
// read that ran the command would change the server during a plan.
tfplugin::Result keepCommand(tfplugin::ResourceState& state, tfplugin::Meta meta);

// The delete callback of every command resource: sends nothing.
tfplugin::Result forgetCommand(tfplugin::ResourceState& state, tfplugin::Meta meta);

// The id of the task a command's wait ended on: the final task-status reply's
// own "task-id", else that of its first task; empty when it names none.
std::string finishedTaskId(const api::json& reply);

// The failure text of a call: the call's own error, else the server's
// refusal, else (a task that ended badly) the failed tasks' own words.
std::string callFailure(const api::APIResponse& reply, const api::MaybeError& err);
// One line per failed task of a task-status reply: its name, id, status and
// any message the reply holds.
std::string failedTasksText(const api::json& reply);

}  // namespace zelvor
