// zelvor_management_publish: makes a session's changes public.
//
// Creating the resource publishes. A refresh asks the server, read only, how
// many changes the session still holds unpublished ("show-session"): every
// plan gives unpublished_changes 0 and that attribute forces replacement, so
// a count above 0 plans a publish, and `plan -detailed-exitcode` is 0 only
// when nothing is left unpublished. With publish_on_destroy, destroying it
// publishes too: a publish resource that the objects depend on is destroyed
// after them, so the run that deletes them also makes the deletions public.
#include "common/logger.h"
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"
#include "zelvor/utils.h"
#include "zelvor/validation.h"

namespace zelvor {

namespace {

using tfplugin::ResourceState;

// Publishes the session named by `uid`, else the client's own; on success
// the id is the published session's uid.
void publishRequest(const ResourceState& d, const api::ApiClient& client, CommandRequest& req,
                    tfplugin::Diagnostics& diags) {
  std::string uid;
  if (auto [v, set] = d.valueIfSet("uid"); set) {
    uid = v.asString();
    req.payload["uid"] = uid;
    zlog::Line("publish other session uid -  " + uid);
  } else {
    SessionFile saved = GetSession();
    if (saved.error) return diags.addError(*saved.error);
    // The file may hold the sessions of other provider blocks too: this
    // one's is the session its client works in.
    if (const SavedSession* own = saved.withSid(client.GetSessionID())) uid = own->uid;
    // No uid in the payload: the server publishes the session of the header.
    zlog::Line("publish current session uid -  " + uid);
  }
  req.id = uid;
}

constexpr const char* kUnpublished = "unpublished_changes";

// The session's count of changes not yet published, as "show-session"
// answers it: the session `uid` names, else the client's own (the one of the
// request's session header). A session the server no longer knows holds
// nothing to publish.
void readManagementPublish(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (client == nullptr) return;
  api::json payload = api::json::object();
  if (auto [v, set] = resp.state.valueIfSet("uid"); set) payload["uid"] = v.asString();
  CallResult r = call(ctx, *client, "show-session", payload);
  long long changes = 0;
  if (!r.ok()) {
    const api::json* code = present(r.reply.data, "code");
    if (r.failed || !(code && objectNotFound(*code))) return resp.diagnostics.add(r.error());
  } else if (const api::json* n = present(r.reply.data, "changes"); n && n->is_number()) {
    changes = n->is_number_float() ? static_cast<long long>(n->get<double>()) : n->get<long long>();
  }
  resp.state.store(kUnpublished, tfplugin::Value::Number(static_cast<int64_t>(changes)));
}

tfplugin::Schema unpublishedAttr() {
  tfplugin::Schema s;
  s.kind = tfplugin::AttrKind::Int;
  s.computed = true;
  s.forceNew = true;
  s.plannedValue = tfplugin::Value::Number(int64_t{0});
  s.description =
      "How many changes the session holds that are not published, as the server counted them when this "
      "resource was last refreshed. Every plan wants 0, so a count above 0 (changes made since the last "
      "publish: an apply that set drifted objects back, one that failed half way, objects left out of "
      "`triggers`) replaces this resource, and the apply publishes them.";
  return s;
}

const CommandType& publishType() {
  static const CommandType type{
      .description =
          "Publishes a session: makes its changes visible to every administrator (the provider's own session "
          "unless `uid` names another). The command runs when the resource is created or replaced (a change "
          "of `triggers` replaces it, and so does a refresh that finds changes left unpublished: "
          "`unpublished_changes`), and with `publish_on_destroy` also when it is destroyed; a refresh only "
          "reads the session's count of changes (\"show-session\"); it is never imported.",
      .schema =
          {
              {"uid", commandAttr(tfplugin::AttrKind::String, false,
                                  "Session unique identifier. Specify it to publish a different "
                                  "session than the one you currently use.")},
              {"triggers", triggersAttr()},
              {kUnpublished, unpublishedAttr()},
              {"publish_on_destroy",
               [] {
                 tfplugin::Schema s =
                     attribute(tfplugin::AttrKind::Bool, Given::Optional,
                               "Publish the session also when this resource is destroyed, so that deletions "
                               "become public in the run that makes them. Make the objects depend on this "
                               "resource (depends_on), so that it is destroyed after them.");
                 s.defaultValue = tfplugin::Value::Bool(false);
                 return s;
               }()},
          },
      .command = "publish",
      .request = publishRequest,
      .missingId =
          "the session was published, but no session uid is saved in \"sid.json\" to identify this "
          "resource; set \"uid\" to the session to publish",
  };
  return type;
}

// Only publish_on_destroy can change in place, and it sends nothing: it
// matters when the instance is destroyed.
void updateManagementPublish(const CallContext&, const ResourceRequest&, ResourceResponse&) {}

void deleteManagementPublish(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  // The delete sees only the prior state: the flag as it was last applied.
  if (resp.state.valueIfSet("publish_on_destroy").second) {
    ResourceResponse published{resp.state, {}};
    runCommand(publishType(), ctx, req, published);
    for (tfplugin::Diagnostic d : published.diagnostics) {
      if (d.isError())
        d.text =
            "publishing on destroy failed (publish_on_destroy is true; the session's changes stay "
            "unpublished): " +
            d.text;
      resp.diagnostics.add(std::move(d));
    }
    if (resp.diagnostics.hasError()) return;
  }
  forget(ctx, req, resp);
}

}  // namespace

tfplugin::Resource resourceManagementPublish() {
  tfplugin::Resource r = commandResource(publishType());
  auto publish = r.create;
  // A publish leaves nothing unpublished in the session it published.
  r.create = [publish](const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
    publish(ctx, req, resp);
    if (!resp.diagnostics.hasError()) resp.state.store(kUnpublished, tfplugin::Value::Number(int64_t{0}));
  };
  r.read = readManagementPublish;
  r.update = updateManagementPublish;
  r.del = deleteManagementPublish;
  return r;
}

}  // namespace zelvor
