// The ephemeral zelvor_management_login: a management session of its own
// that lives as long as the run that uses it. Open logs in, renew keeps the
// session from timing out while the run still needs it, close logs it out;
// Terraform holds the session id in memory only, so it is in no plan, state
// or file.
#include <chrono>

#include "common/logger.h"
#include "common/text_limits.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::AttrKind;
using tfplugin::CloseEphemeralResponse;
using tfplugin::EphemeralRequest;
using tfplugin::Error;
using tfplugin::OpenEphemeralResponse;
using tfplugin::RenewEphemeralResponse;
using tfplugin::Schema;

// What Terraform holds for renew and close: the session and the timeout the
// server gave it.
struct Held {
  std::string sid;
  int64_t timeoutS = 0;
};

std::string encodeHeld(const Held& h) { return api::json{{"sid", h.sid}, {"timeout", h.timeoutS}}.dump(); }

std::optional<Held> decodeHeld(const std::string& text) {
  api::json j;
  try {
    j = zcommon::ParseJsonBounded(text, zcommon::JsonLimits{});
  } catch (const zcommon::JsonError&) {
    return std::nullopt;
  }
  if (!j.is_object() || !j.contains("sid") || !j["sid"].is_string()) return std::nullopt;
  Held h;
  h.sid = j["sid"].get<std::string>();
  if (j.contains("timeout") && j["timeout"].is_number_integer())
    h.timeoutS = wholeNumberOf(j["timeout"]).value_or(0);
  return h;
}

// Half the session's timeout from now: time enough for a renewal that
// Terraform starts late, or that waits on a slow server, to arrive before
// the server ends the session.
std::optional<std::chrono::system_clock::time_point> renewAt(int64_t timeoutS) {
  // None, or one so long (past 2^31 s) that the session needs no renewal
  // in any run, and the product below cannot overflow.
  if (timeoutS <= 0 || timeoutS > (int64_t{1} << 31)) return std::nullopt;
  return std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutS * 500);
}

const char* const kNotHeld =
    "the ephemeral login's session is unknown to the provider (its private data is not "
    "the provider's); it was neither renewed nor logged out";

void openLogin(const CallContext& ctx, const ResourceRequest& req, OpenEphemeralResponse& resp) {
  api::ApiClient* client = apiClient(req.meta);
  if (client == nullptr) return resp.diagnostics.addError(kNotConfigured);
  // As the resource's: a "login" of its own, without a session header, that
  // leaves the client's session as it is.
  CallResult r = call(ctx, *client, "login", loginParseSchemaToMap(resp.state));
  if (!r.ok()) return resp.diagnostics.add(r.error());
  Held held{textOf(r.reply.data, "sid"), 0};
  if (held.sid.empty())
    return resp.diagnostics.addError(
        "the login succeeded, but the server's reply has no session id to hand over");
  if (const api::json* t = present(r.reply.data, "session-timeout"); t && t->is_number_integer())
    held.timeoutS = wholeNumberOf(*t).value_or(0);  // beyond 64 bits: none known, never another
  if (OwnSessions* own = ownSessions(req.meta)) own->opened(held.sid);
  resp.state.store("sid", tfplugin::Value::String(held.sid));
  resp.state.store("uid", tfplugin::Value::String(textOf(r.reply.data, "uid")));
  zlog::Line("Ephemeral login: session opened");
  resp.opened.privateData = encodeHeld(held);
  resp.opened.renewAt = renewAt(held.timeoutS);
}

void renewLogin(const CallContext& ctx, const EphemeralRequest& req, RenewEphemeralResponse& resp) {
  if (apiClient(req.meta) == nullptr) return resp.diagnostics.addError(kNotConfigured);
  std::optional<Held> h = decodeHeld(req.privateData);
  if (!h) return resp.diagnostics.addError(kNotHeld);
  // Any command keeps a session from timing out; "keepalive" is the one
  // that does nothing else.
  auto client = sessionClient(req.meta, h->sid);
  CallResult r = call(ctx, *client, "keepalive", api::json::object());
  if (!r.ok()) {
    Error e = r.error();
    e.text = "the ephemeral login's session could not be kept alive: " + e.text;
    return resp.diagnostics.add(std::move(e));
  }
  resp.held.renewAt = renewAt(h->timeoutS);
}

void closeLogin(const CallContext& ctx, const EphemeralRequest& req, CloseEphemeralResponse& resp) {
  if (apiClient(req.meta) == nullptr) return resp.diagnostics.addError(kNotConfigured);
  std::optional<Held> h = decodeHeld(req.privateData);
  if (!h) return resp.diagnostics.addError(kNotHeld);
  // A client Terraform's Stop does not reach: an interrupted run still logs
  // its session out as it ends.
  api::ApiClient client(sessionArgs(req.meta, h->sid));
  auto [reply, err] = client.ApiCall("logout", api::json::object(), client.GetSessionID(),
                                     /*waitForTask=*/false, /*useProxy=*/false, ctx.cancellation());
  // A session that already ended (timed out, or logged out by someone else)
  // leaves nothing to close.
  const bool gone = !err && !reply.Success && textOf(reply.data, "code") == "generic_err_wrong_session_id";
  if (err || (!reply.Success && !gone)) {
    Error e = callFailure(reply, err);
    e.text = "the ephemeral login's session could not be logged out: " + e.text;
    return resp.diagnostics.add(std::move(e));
  }
  if (OwnSessions* own = ownSessions(req.meta)) own->closed(h->sid);
  zlog::Line("Ephemeral login: session logged out");
}

}  // namespace

tfplugin::EphemeralResource ephemeralManagementLogin() {
  tfplugin::EphemeralResource e;
  e.description =
      "A management session of its own for the length of one run: opened (\"login\") when the run needs it, "
      "kept alive while the run goes on, logged out when it ends. Its session id is in no plan, state or "
      "log, "
      "for a script (local-exec) or another provider's block that needs a session. Needs a provider in "
      "context \"web_api\".";
  // The resource's arguments, none of which forces anything here (nothing is
  // kept to replace); the password is given as it is: an ephemeral
  // resource's arguments are never stored.
  for (auto [name, s] : resourceManagementLogin().schema) {
    if (name == "password_wo" || name == "password_wo_version") continue;
    s.forceNew = false;
    if (name == "password") {
      s.required = true;
      s.optional = false;
      s.description = "Administrator password.";
    }
    e.schema.emplace(name, std::move(s));
  }
  Schema sid;
  sid.kind = AttrKind::String;
  sid.computed = true;
  sid.sensitive = true;
  sid.description = "The session's id, for the session header \"X-zlvr-sid\".";
  e.schema["sid"] = sid;
  Schema uid = sid;
  uid.sensitive = false;
  uid.description = "The session's object uid on the server (as show-session names it).";
  e.schema["uid"] = uid;
  e.open = openLogin;
  e.renew = renewLogin;
  e.close = closeLogin;
  return e;
}

}  // namespace zelvor
