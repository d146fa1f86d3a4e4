// What a provider hands the host: schemas and callbacks, and the contract
// every callback is called under.
//
// Each callback gets the context of the call it serves (CallContext: its
// cancellation and deadline), a request (what it is asked, the configured
// provider's data included) and a response to fill: the new state, through
// the ResourceState it carries, and one Diagnostics collector for every
// error and warning. A callback failed when it added an error; what it
// stored before failing still says what the server holds.
//
// Threading: the host runs the callbacks that may wait on the network
// (Configure, ReadResource, ApplyResourceChange, ImportResourceState,
// ReadDataSource, and the opening, renewal and closing of ephemeral
// resources) on up to 32 workers at once, as Terraform sends them, and
// the checks (validate, plan) on the endpoint's own thread, at the same time
// as those. So every callback may run concurrently with any other, the same
// one included. A callback's request, response and ResourceState are its
// own; what they share is the Meta that configure made (the provider's
// client), which must be safe to use from many threads, and the provider's
// tables (schemas, kinds), which are only read once the host serves. stop
// may come on any thread while callbacks run; close runs after the last.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "tfplugin/diagnostics.h"
#include "tfplugin/resource_state.h"
#include "tfplugin/schema.h"

namespace tfplugin {

// The call a callback serves. Its cancellation fires when Terraform resets
// the call, its deadline passes, or the plug-in shuts down; a callback hands
// it to every wait of its own (the API client's calls take it), so that the
// wait ends with the call.
class CallContext {
 public:
  using Clock = zcommon::Cancellation::Clock;

  // A call nothing cancels and no deadline bounds (tests, tools).
  CallContext() = default;
  explicit CallContext(const zcommon::Cancellation* cancel) : cancel_(cancel) {}

  // Null when nothing can cancel the call.
  const zcommon::Cancellation* cancellation() const { return cancel_; }
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }
  // Why the call was cancelled; empty while it is not.
  std::string reason() const { return cancel_ ? cancel_->reason() : std::string(); }
  // When Terraform stops waiting for the answer; none: no limit.
  std::optional<Clock::time_point> deadline() const { return cancel_ ? cancel_->deadline() : std::nullopt; }

 private:
  const zcommon::Cancellation* cancel_ = nullptr;
};

// The configured object (the provider's API client) that configure made.
using Meta = void*;

// What a resource's or data source's callback is asked.
struct ResourceRequest {
  Meta meta = nullptr;  // null while the provider is not configured
  // A read's occasion. A refresh of stored state (Terraform's ReadResource)
  // may be answered from what the provider fetched earlier in the process;
  // an import's read records the object as the server holds it, as there is
  // no configuration or state yet to say which of its attributes the user
  // declares. Neither: the read that ends a create or an update, which must
  // see the server as it is now.
  bool refreshing = false;
  bool importing = false;
};

// What it fills: the instance's state (prior and planned state in, new
// state out: an empty id takes the instance out of the state) and what the
// call tells the user.
struct ResourceResponse {
  ResourceState& state;
  Diagnostics diagnostics;
};

using ResourceFunc =
    std::function<void(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp)>;

// terraform import: `id` is what the user typed.
struct ImportRequest {
  Meta meta = nullptr;
  std::string id;
};
// The callback sets the instance's id (and whatever else the read needs to
// find the object); the host then runs the read over a state holding the
// schema's defaults.
using ImportFunc =
    std::function<void(const CallContext& ctx, const ImportRequest& req, ResourceResponse& resp)>;

struct Importer {
  ImportFunc start;  // empty: the type cannot be imported
  // With start: what the import id is ("the object's uid"). Without: why the
  // type cannot be imported. Shown in errors and in the docs.
  std::string help;
  // Attributes the read never fills: an import leaves them at their defaults.
  std::vector<std::string> notRead;
};

// A check of a configuration as a whole (two values that must agree), run
// while Terraform validates and plans, beside each attribute's own check. It
// sees the configuration with defaults filled in; an unknown value reads as
// unset, and is checked once the plan knows it. Each problem is an error
// pointed at the (top-level) attribute it is about.
using ConfigCheckFunc = std::function<void(const ResourceState& config, Diagnostics& diagnostics)>;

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

// What open fills: the result's computed attributes (through the state,
// whose planned value is the configuration, defaults filled in), what it
// opened, and what the call tells the user. An error leaves nothing open.
struct OpenEphemeralResponse {
  ResourceState& state;
  Ephemeral opened;
  Diagnostics diagnostics;
};

// What renew and close are asked: the private data open (or the last
// renew) gave.
struct EphemeralRequest {
  Meta meta = nullptr;
  std::string privateData;
};
// What renew fills: `held` comes with the private data (the callback may
// replace it) and without a renew time; a renewAt it sets asks for the next
// renewal.
struct RenewEphemeralResponse {
  Ephemeral held;
  Diagnostics diagnostics;
};
struct CloseEphemeralResponse {
  Diagnostics diagnostics;
};

// An ephemeral resource: opened while a run needs it (a plan or an apply
// alike), its result held by Terraform in memory only, renewed while in use,
// closed before the run ends. Nothing of it is in the plan or the state.
struct EphemeralResource {
  std::string description;
  // Arguments, and the computed attributes of the result (no id).
  SchemaMap schema;
  std::function<void(const CallContext& ctx, const ResourceRequest& req, OpenEphemeralResponse& resp)> open;
  // May be empty when open never asks for renewal.
  std::function<void(const CallContext& ctx, const EphemeralRequest& req, RenewEphemeralResponse& resp)>
      renew;
  // May be empty: nothing to end.
  std::function<void(const CallContext& ctx, const EphemeralRequest& req, CloseEphemeralResponse& resp)>
      close;
  ConfigCheckFunc checkConfig;  // may be empty
  std::vector<std::vector<std::string>> exactlyOneOf;
};

struct ConfigureRequest {
  const ResourceState& config;  // the provider block, defaults filled in
};
struct ConfigureResponse {
  // What every later callback gets as its Meta; kept only when the
  // diagnostics hold no error.
  std::shared_ptr<void> meta;
  Diagnostics diagnostics;  // shown whether or not configuration succeeded
};
using ConfigureFunc =
    std::function<void(const CallContext& ctx, const ConfigureRequest& req, ConfigureResponse& resp)>;

struct Provider {
  std::string description;  // of the provider block
  SchemaMap schema;
  std::map<std::string, Resource> resources;
  std::map<std::string, DataSource> dataSources;
  std::map<std::string, EphemeralResource> ephemeralResources;
  ConfigureFunc configure;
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
