// What the three families of resource types (management objects, management
// commands, appliance settings) stand on: the configured client, the one way
// a callback sends a command (under its call's context, so that the call's
// cancellation ends it), the text of its failure, and the delete that sends
// nothing. The families build on this header and never on each other.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"
#include "zelvor/failures.h"

namespace zelvor {

namespace object {
class BulkReads;
// What a Custom field's read gets besides the state (object_resource.h).
struct Context;
}  // namespace object

// The contract's names, as every callback here spells them.
using tfplugin::CallContext;
using tfplugin::ResourceRequest;
using tfplugin::ResourceResponse;

// The sessions that ephemeral logins opened and that are not closed yet, so
// that the plug-in's end can close what a run left open.
class OwnSessions {
 public:
  void opened(const std::string& sid) {
    std::lock_guard<std::mutex> lock(mu_);
    sids_.insert(sid);
  }
  void closed(const std::string& sid) {
    std::lock_guard<std::mutex> lock(mu_);
    sids_.erase(sid);
  }
  std::vector<std::string> open() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {sids_.begin(), sids_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> sids_;
};

// What configuration hands every callback: the process's one client and,
// when bulk refresh is on, the listings its refreshes share.
struct Configured {
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<object::BulkReads> bulk;  // null: bulk refresh off
  // The settings the client was made with (no session), for the clients of
  // sessions the provider opens besides its own (the API client sends only
  // its own session's id).
  api::ApiClientArgs clientArgs;
  std::shared_ptr<OwnSessions> sessions;
};

// The configured client; null only when the host calls a resource before
// configuring the provider.
inline api::ApiClient* apiClient(tfplugin::Meta meta) {
  return meta ? static_cast<Configured*>(meta)->client.get() : nullptr;
}
// The bulk refresh listings; null when the setting is off.
inline object::BulkReads* bulkReads(tfplugin::Meta meta) {
  return meta ? static_cast<Configured*>(meta)->bulk.get() : nullptr;
}
inline OwnSessions* ownSessions(tfplugin::Meta meta) {
  return meta ? static_cast<Configured*>(meta)->sessions.get() : nullptr;
}
inline constexpr const char* kNotConfigured = "zelvor-provider is not configured";

// The settings of a client for another session `sid` on the configured
// server (the configured client's, its API version included); an exchange
// limit above 0 caps the exchange's time. meta must be configured.
api::ApiClientArgs sessionArgs(tfplugin::Meta meta, const std::string& sid, api::Duration limit = {});
// A client for that session that Terraform's Stop also reaches.
std::shared_ptr<api::ApiClient> sessionClient(tfplugin::Meta meta, const std::string& sid);
// Logs the client's session out, within `cancel`; false (and a log line
// saying why) when that failed.
bool endSession(api::ApiClient& client, const zcommon::Cancellation* cancel);

// What the descriptions of the two families say about the provider they need.
inline constexpr const char* kManagementNeeds =
    " Needs a provider in context \"web_api\" (a management server); changes stay in the provider's "
    "session, unseen by other administrators, until a zelvor_management_publish.";
inline constexpr const char* kApplianceNeeds =
    " Needs a provider in context \"orvo_api\" (an appliance's operating system); changes take effect "
    "at once.";

// How the configuration gives an attribute: it must, it may, or the
// provider fills it in (always, or where the configuration leaves it out).
enum class Given { Required, Optional, Computed, OptionalComputed };

// A plain attribute of a kind, given as `given` says: every simple
// attribute of every family is made here.
inline tfplugin::Schema attribute(tfplugin::AttrKind kind, Given given, std::string description) {
  tfplugin::Schema s;
  s.kind = kind;
  s.required = given == Given::Required;
  s.optional = given == Given::Optional || given == Given::OptionalComputed;
  s.computed = given == Given::Computed || given == Given::OptionalComputed;
  s.description = std::move(description);
  return s;
}

// An attribute as attribute() makes it whose change replaces the resource.
inline tfplugin::Schema replacingAttribute(tfplugin::AttrKind kind, Given given, std::string description) {
  tfplugin::Schema s = attribute(kind, given, std::move(description));
  s.forceNew = true;
  return s;
}

// An optional, sensitive attribute that is never kept in the plan or the
// state (Terraform 1.11 or later): a secret sent to the server only.
inline tfplugin::Schema writeOnlyAttribute(tfplugin::AttrKind kind, std::string description) {
  tfplugin::Schema s = attribute(kind, Given::Optional, std::move(description));
  s.sensitive = true;
  s.writeOnly = true;
  return s;
}

// How a field is handled.
enum class Shape {
  Plain,   // string, int or bool attribute, one API key
  Name,    // the object's name: "name" always, "new-name" on a rename
  RefSet,  // set of strings sent as given, read back as the "name" of each reply object
  Blocks,  // list of blocks, sent and read by the rows of its items (an array, or one object)
  Custom,  // the field's own functions do all three steps
};

// When a plain or set field goes into the create payload.
enum class OnCreate { IfSet, IfPresent, Never };
// When it goes into the update payload. EveryTime: whenever the
// configuration gives it (false included); WhenSet: whenever it holds a
// value that is not its kind's zero; WhenChangedAndSet: when it changed and
// still holds one.
enum class OnUpdate { WhenChanged, EveryTime, WhenSet, WhenChangedAndSet, Never };

using PayloadFn = std::function<void(const tfplugin::ResourceState& state, api::json& payload)>;
// Turns a reply value into a map entry's text; nothing skips the entry.
using MapReadFn = std::function<std::optional<std::string>(const api::json& v)>;
// Stores the field from the reply; an error it adds stops the read there.
using ReadFn = std::function<void(const api::json& reply, tfplugin::ResourceState& state,
                                  const object::Context& ctx, tfplugin::Diagnostics& diags)>;

// One row of a resource's table: an attribute as Terraform sees it (its
// schema) and how it travels (its API key and the rules of its shape). A
// management object kind's table is made of them (object_resource.h), the
// items of its lists of blocks and the keys of its maps included, and so is
// an appliance resource's list of settings.
struct Field {
  std::string attr;  // Terraform attribute
  std::string key;   // API key
  tfplugin::Schema schema;
  Shape shape = Shape::Plain;
  OnCreate create = OnCreate::IfSet;
  OnUpdate update = OnUpdate::WhenChanged;
  bool readBack = true;
  // RefSet fields only: the name by which the server answers "nothing
  // chosen" ("all", "Any"). A reply naming it first, or as a bare string,
  // stores an empty set unless the configuration gives the set.
  std::string placeholder;
  // RefSet fields only: a reply without the key leaves the set as it was
  // (by default the set becomes empty).
  bool keepWhenAbsent = false;
  // RefSet fields only: a membership, which either side may declare (an
  // object's groups, a group's members). The resource reads it back only
  // when its own configuration holds it (the state, on a refresh): declared
  // by the other side alone, it stays unset here, or every plan would take
  // the object out of the group that lists it (and the group would put it
  // back on the next). An import reads it as the server holds it.
  bool readWhenSet = false;
  // Blocks fields only: the rows of one item, each a field of the item (its
  // attr and key inside the item) with its own rules: sent on create when
  // set, on update by its OnUpdate (WhenSet or WhenChanged) whenever the list
  // changed, and read back by its kind; one never read back holds its
  // default in every item read (and is left out of the kind's data source).
  std::vector<Field> items;
  // Blocks fields only: the item field that names the prior items when an
  // emptied list is taken out ({"remove": [...]}).
  std::string removeBy;
  // A key of a map (keyedMapField): how its reply value becomes the entry's
  // text (default: replyText).
  MapReadFn readText;
  // A row of a block's item: how its reply value becomes its value
  // (default: by its kind); none skips it.
  std::function<std::optional<tfplugin::Value>(const api::json& v)> readValue;
  // A field's own step, where given, replaces its shape's handling of that
  // step (a Custom field has nothing else): a plain attribute that the
  // server answers as an object keeps the shape's payloads.
  PayloadFn onCreate;
  PayloadFn onUpdate;
  ReadFn onRead;
};

// One server command as every resource callback sends it: the client's
// session id, waiting for tasks, no proxy, ended by the call's
// cancellation.
struct CallResult {
  api::APIResponse reply;
  // The call itself failed (no reply was read); its mayHaveArrived says
  // whether the server may have carried the command out all the same.
  api::MaybeError failed;

  bool ok() const { return !failed && reply.Success; }
  // The failure as the user sees it (callFailure, failures.h); for a call
  // that is not ok().
  tfplugin::Error error() const { return callFailure(reply, failed); }
};
CallResult call(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& command,
                const api::json& payload);

// A "show-" command as every read sends it (as call sends it). An
// object the server says does not exist is no error: the instance leaves
// the state. Otherwise a success hands the reply's data to `store`, and a
// failure is an error in `diags`.
void showObject(const tfplugin::CallContext& ctx, api::ApiClient& client, tfplugin::ResourceState& state,
                const std::string& command, const api::json& payload, tfplugin::Diagnostics& diags,
                const std::function<void(const api::json& data)>& store);

// An attribute's value as it travels: a string, number or bool by its kind,
// a list or set as an array of its strings, a map as an object of them.
api::json toJson(const tfplugin::Value& v, tfplugin::AttrKind kind);

// A reply key that counts: present and not null.
const api::json* present(const api::json& obj, const std::string& key);

// The delete of a resource whose server side outlives it (a command that
// ran, a setting the appliance keeps): sends nothing, and the instance
// leaves the state.
void forget(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,
            tfplugin::ResourceResponse& resp);

// The configured client of a callback's request; null (with the error in
// the response) when the provider is not configured.
api::ApiClient* clientOf(const tfplugin::ResourceRequest& req, tfplugin::Diagnostics& diags);

}  // namespace zelvor
