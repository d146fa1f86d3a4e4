// What a provider hands the host: schemas and callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tfplugin/diagnostics.h"
#include "tfplugin/resource_state.h"
#include "tfplugin/schema.h"

namespace tfplugin {

// A callback's outcome: nullopt for success, else the error Terraform shows
// (its summary, detail and attribute). Warnings travel in the ResourceState.
using Result = std::optional<Error>;

// The configured object (the provider's API client) handed to every callback.
using Meta = void*;

using ResourceFunc = std::function<Result(ResourceState& state, Meta meta)>;

// terraform import: `id` is what the user typed. The callback sets the
// instance's id (and whatever else the read needs to find the object); the
// host then runs the read over a state holding the schema's defaults.
using ImportFunc = std::function<Result(const std::string& id, ResourceState& state, Meta meta)>;

struct Importer {
  ImportFunc start;  // empty: the type cannot be imported
  // With start: what the import id is ("the object's uid"). Without: why the
  // type cannot be imported. Shown in errors and in the docs.
  std::string help;
  // Attributes the read never fills: an import leaves them at their defaults.
  std::vector<std::string> notRead;
};

// What a check across attributes finds: the attribute Terraform points at (a
// top-level name) and the text, attribute and value included.
struct ConfigProblem {
  std::string attribute;
  std::string text;
};
// A check of a configuration as a whole (two values that must agree), run
// while Terraform validates and plans, beside each attribute's own check. It
// sees the configuration with defaults filled in; an unknown value reads as
// unset, and is checked once the plan knows it.
using ConfigCheckFunc = std::function<std::vector<ConfigProblem>(const ResourceState& config)>;

struct Resource {
  // What the type manages and what it needs, for `terraform providers schema`
  // and editors.
  std::string description;
  SchemaMap schema;
  ResourceFunc create;
  ResourceFunc read;
  ResourceFunc update;  // empty: every attribute forces replacement
  ResourceFunc del;
  int schemaVersion = 0;
  Importer importer;
  ConfigCheckFunc checkConfig;  // may be empty
  // Groups of attributes of which the configuration must give exactly one
  // (an unknown value counts as given): a secret given either kept in the
  // state or write-only.
  std::vector<std::vector<std::string>> exactlyOneOf;
};

// A data source: arguments in, computed attributes out. Its read gets a
// ResourceState whose planned value is the configuration (defaults filled
// in) and stores what it found, the id included; an error fails the read.
struct DataSource {
  std::string description;
  SchemaMap schema;
  ResourceFunc read;
  // Groups of attributes of which the configuration must give exactly one
  // (an unknown value counts as given).
  std::vector<std::vector<std::string>> exactlyOneOf;
};

// What an ephemeral resource keeps between its calls: the provider's handle
// on what it opened (a session id), which Terraform holds in memory and hands
// back to renew and close, never writing it to a plan, a state or a log; and
// when renew must run for it to stay usable (none: it needs no renewal).
struct Ephemeral {
  std::string privateData;
  std::optional<std::chrono::system_clock::time_point> renewAt;
};

// An ephemeral resource: opened while a run needs it (a plan or an apply
// alike), its result held by Terraform in memory only, renewed while in use,
// closed before the run ends. Nothing of it is in the plan or the state.
struct EphemeralResource {
  std::string description;
  // Arguments, and the computed attributes of the result (no id).
  SchemaMap schema;
  // Opens it: the state's planned value is the configuration (defaults
  // filled in); the callback stores the result's computed attributes and
  // fills `opened`. An error leaves nothing open.
  std::function<Result(ResourceState& state, Ephemeral& opened, Meta meta)> open;
  // Keeps it usable: `held` comes with the private data (the callback may
  // replace it) and without a renew time; a renewAt it sets asks for the next
  // renewal. May be empty when open never asks for one.
  std::function<Result(Ephemeral& held, Meta meta)> renew;
  // Ends it (may be empty: nothing to end).
  std::function<Result(const std::string& privateData, Meta meta)> close;
  ConfigCheckFunc checkConfig;  // may be empty
  std::vector<std::vector<std::string>> exactlyOneOf;
};

struct ConfigureResult {
  std::shared_ptr<void> meta;
  Result error;
  // Shown whether or not the configuration succeeded.
  Diagnostics warnings;
};

struct Provider {
  std::string description;  // of the provider block
  SchemaMap schema;
  std::map<std::string, Resource> resources;
  std::map<std::string, DataSource> dataSources;
  std::map<std::string, EphemeralResource> ephemeralResources;
  std::function<ConfigureResult(ResourceState& config)> configure;
  // Called when Terraform interrupts the run: its Stop call, or SIGINT
  // (Ctrl-C reaching the plug-in with the CLI's process group); either may
  // come more than once. May be empty.
  std::function<void(Meta meta)> stop;
  // Called once as the plug-in ends, after its last call, with the meta of
  // a successful configuration (never without one), so that the provider can
  // end what it opened; may be empty. The host waits for it at most
  // kCloseLimit and then ends regardless: Terraform kills a plug-in that has
  // not exited 2 s after asking it to end.
  std::function<void(Meta meta)> close;
};

inline constexpr std::chrono::milliseconds kCloseLimit{1500};

using ProviderFunc = std::function<Provider()>;

// Runs the plug-in launcher handshake and serves protocol 5 until Terraform
// ends the process. After a clean stop it ends the process itself (exit
// status 0, without static destructors; sanitizer builds return 0);
// otherwise it returns the process exit status.
int Serve(const ProviderFunc& provider);

}  // namespace tfplugin
