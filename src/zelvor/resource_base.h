// What the three families of resource types (management objects, management
// commands, appliance settings) stand on: the configured client, the one way
// a callback sends a command (under its call's context, so that the call's
// cancellation ends it), the text of its failure, and the delete that sends
// nothing. The families build on this header and never on each other.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
}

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

// A plain attribute: optional unless required.
inline tfplugin::Schema attribute(tfplugin::AttrKind kind, bool required, const char* description) {
  tfplugin::Schema s;
  s.kind = kind;
  s.required = required;
  s.optional = !required;
  s.description = description;
  return s;
}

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
