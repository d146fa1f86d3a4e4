// The provider description handed to the plug-in host, and configuration.
#pragma once

#include <optional>
#include <string>

#include "tfplugin/provider.h"

#include "APIFiles/APIClient.h"

namespace zelvor {

// Builds the provider block, the resource table and the configure callback.
tfplugin::Provider Provider();

// Builds the process's one API client from the provider block and gives it
// a session: the one saved in "sid.json" for this server, context and user
// while the server still knows it, else a new login (saved for the next
// run). "orvo_api" always logs in, and logs out when the process ends.
void providerConfigure(const tfplugin::CallContext& ctx, const tfplugin::ConfigureRequest& req,
                       tfplugin::ConfigureResponse& resp);

// A new session for the user: its id and uid; a failure is an error in
// `diags` (and both are empty).
struct LoginResult {
  std::string sid;
  std::string uid;
};
// passwordFrom: where the password came from, for a refused login's error
// (never the password itself).
LoginResult login(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& user,
                  const std::string& password, tfplugin::Diagnostics& diags,
                  const std::string& passwordFrom = "");

// Whether the server still knows the session with this uid. Gone only when
// there is none to ask after or the server says so, with the server's word
// for why; a failed call or any other refusal is Unknown, with its error.
struct SessionCheck {
  enum State { Alive, Gone, Unknown } state;
  tfplugin::Error error;
  // Gone: what the server said of it ("it expired"); empty when there was
  // no session to ask after.
  std::string why;
  // Unknown because the call failed: that failure, as the client gave it.
  std::optional<api::ApiError> callFailure;
  // Alive: how many changes the session holds unpublished, as the server
  // counts them ("changes"); -1 when the reply does not say.
  long long changes = -1;
};
SessionCheck CheckSession(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& uid);

}  // namespace zelvor
