// zelvor_management_login: opens a session of its own, apart from the
// provider client's (which keeps its sid).
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::AttrKind;
using tfplugin::ResourceState;
using tfplugin::Schema;

Schema sensitive(Schema s) {
  s.sensitive = true;
  return s;
}

// The attributes the login sends, each under its key; false, 0 and empty
// values are not sent.
const std::vector<Field>& loginFields() {
  static const std::vector<Field> fields = {
      {.attr = "user",
       .key = "user",
       .schema = commandAttr(AttrKind::String, true, "Administrator user name.")},
      {.attr = "password",
       .key = "password",
       .schema = sensitive(commandAttr(AttrKind::String, false,
                                       "Administrator password. Kept in the state; `password_wo` is not."))},
      {.attr = "continue_last_session",
       .key = "continue-last-session",
       .schema =
           commandAttr(AttrKind::Bool, false,
                       "When 'continue-last-session' is set to 'True', the new session would continue where "
                       "the last session was stopped. This option is available when the administrator has "
                       "only one session that can be continued. If there is more than one session, see "
                       "'switch-session' API.")},
      {.attr = "domain",
       .key = "domain",
       .schema = commandAttr(AttrKind::String, false,
                             "Use domain to login to specific domain. Domain can be identified by name or "
                             "UID.")},
      {.attr = "enter_last_published_session",
       .key = "enter-last-published-session",
       .schema = commandAttr(AttrKind::Bool, false,
                             "Login to the last published session. Such login is done with the Read Only "
                             "permissions.")},
      {.attr = "read_only",
       .key = "read-only",
       .schema = commandAttr(AttrKind::Bool, false,
                             "Login with Read Only permissions. This parameter is not considered in case "
                             "continue-last-session is true.")},
      {.attr = "session_comments",
       .key = "session-comments",
       .schema = commandAttr(AttrKind::String, false, "Session comments.")},
      {.attr = "session_description",
       .key = "session-description",
       .schema = commandAttr(AttrKind::String, false, "Session description.")},
      {.attr = "session_name",
       .key = "session-name",
       .schema = commandAttr(AttrKind::String, false, "Session unique name.")},
      {.attr = "session_timeout",
       .key = "session-timeout",
       .schema =
           commandAttr(AttrKind::Int, false, "Session expiration timeout in seconds. Default 600 seconds.")},
  };
  return fields;
}

}  // namespace

// False, 0 and empty values are not sent.
api::json loginParseSchemaToMap(const ResourceState& d) {
  api::json payload = api::json::object();
  for (const Field& f : loginFields()) {
    auto [v, set] = d.valueIfSet(f.attr);
    if (!set) continue;
    switch (f.schema.kind) {
      case AttrKind::Bool:
        payload[f.key] = true;
        break;
      case AttrKind::Int:
        payload[f.key] = v.asInt();
        break;
      default:
        payload[f.key] = v.asString();
        break;
    }
  }
  // The write-only password travels under the same key; the plan and the
  // state never hold it.
  if (!payload.contains("password")) {
    if (auto [v, set] = d.valueIfSet("password_wo"); set) payload["password"] = v.asString();
  }
  return payload;
}

tfplugin::Resource resourceManagementLogin() {
  tfplugin::SchemaMap schema = {
      {"password_wo",
       writeOnlyAttribute(AttrKind::String,
                          "Administrator password, write-only: sent at the login and never kept in the "
                          "plan or the state (Terraform 1.11 or later). Terraform cannot see it change: "
                          "change `password_wo_version` to log in again with a new one.")},
      {"password_wo_version",
       commandAttr(AttrKind::Int, false,
                   "Any number; changing it replaces the resource, so that it logs in again with "
                   "the `password_wo` configured now.")},
  };
  for (const Field& f : loginFields()) schema.emplace(f.attr, f.schema);
  tfplugin::Resource r = commandResource({
      .description =
          "Opens a management session of its own, apart from the provider's, and keeps its session id "
          "(sensitive) in the state. The command runs when the resource is created or replaced (`terraform "
          "apply -replace=...` runs it again); it is never imported. For a session that must not outlive "
          "the run, or stay in the state, use the ephemeral resource of the same name.",
      .schema = std::move(schema),
      // A "login" of its own, not the client's Login: the client's session
      // must stay as it is. As a "login" the request carries no session
      // header.
      .command = "login",
      .request = payloadOf(loginParseSchemaToMap),
      .idOf = [](const api::json& reply) { return textOf(reply, "sid"); },
      .missingId = "the login succeeded, but the server's reply has no session id to identify this resource",
  });
  r.exactlyOneOf = {{"password", "password_wo"}};
  return r;
}

}  // namespace zelvor
