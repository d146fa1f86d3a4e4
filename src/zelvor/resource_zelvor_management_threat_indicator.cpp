// zelvor_management_threat_indicator: a named set of observables with an
// action and per-profile overrides. It follows the object pattern except
// where noted below:
//  - the server adds an indicator through a task, so its add (addThroughTask)
//    waits for it, reports a failed task from its details, and then looks
//    the indicator up by name to learn its uid;
//  - read, update and delete name the indicator by its name, never by uid;
//  - observables go on create only and are never read back, nor is the name;
//  - emptied profile overrides are taken out by their profile names.
#include <map>
#include <string>
#include <vector>

#include "zelvor/failures.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;
using tfplugin::Value;

namespace {

json byName(const ResourceState& state) { return json{{"name", state.valueOf("name").asString()}}; }

// The text of a creation task that ended badly, from its first detail.
std::string failedTaskText(const json& reply) {
  const json* tasks = present(reply, "tasks");
  const json* task = tasks && tasks->is_array() && !tasks->empty() ? &tasks->front() : nullptr;
  const json* details = task ? present(*task, "task-details") : nullptr;
  const json* detail = details && details->is_array() && !details->empty() ? &details->front() : nullptr;
  const json* status = detail ? present(*detail, "request-status") : nullptr;
  const json* description = detail ? present(*detail, "request-status-description") : nullptr;
  if (status && status->is_string() && description && description->is_string())
    return "Status: " + status->get<std::string>() + "\nDescription: " + description->get<std::string>();
  std::string text =
      "add-threat-indicator did not succeed, and the server's reply gives no task details to say why";
  if (const json* s = task ? present(*task, "status") : nullptr; s && s->is_string())
    text += " (task status: " + s->get<std::string>() + ")";
  return text;
}

// Each override goes with whatever it sets, changed or not.
std::vector<Field> overrideBlock() {
  return {
      itemFieldWhenSet("action", "action", optionalString("The indicator's action in this profile.")),
      itemFieldWhenSet("profile", "profile",
                       optionalString("The profile in which to override the indicator's action.")),
  };
}

std::vector<Field> observableBlock() {
  return {
      itemField("name", "name", nameAttr()),
      itemField("md5", "md5", optionalString("A valid MD5 sequence.")),
      itemField("url", "url", optionalString("A valid URL.")),
      itemField("ip_address", "ip-address", optionalString("A valid IP-Address.")),
      itemField(
          "ip_address_first", "ip-address-first",
          optionalString("A valid IP-Address, the beginning of the range. If you configure this parameter "
                         "with a value, you must also configure the value of the 'ip-address-last' "
                         "parameter")),
      itemField(
          "ip_address_last", "ip-address-last",
          optionalString("A valid IP-Address, the end of the range. If you configure this parameter with "
                         "a value, you must also configure the value of the 'ip-address-first' "
                         "parameter.")),
      itemField("domain", "domain", optionalString("The name of a domain.")),
      itemField("mail_to", "mail-to", optionalString("A valid E-Mail address, recipient filed.")),
      itemField("mail_from", "mail-from", optionalString("A valid E-Mail address, sender field.")),
      itemField("mail_cc", "mail-cc", optionalString("A valid E-Mail address, cc field.")),
      itemField("mail_reply_to", "mail-reply-to", optionalString("A valid E-Mail address, reply-to field.")),
      itemField("mail_subject", "mail-subject", optionalString("Subject of E-Mail.")),
      itemField(
          "confidence", "confidence",
          optionalString("The confidence level the indicator has that a real threat has been uncovered.")),
      itemField(
          "product", "product",
          optionalString("The software blade that processes the observable: AV - AntiVirus, AB - AntiBot.")),
      itemField("severity", "severity", optionalString("The severity level of the threat.")),
  };
}

// Sets the id to the uid of the indicator of the state's name; one that is
// not found leaves no id.
void lookUpUid(const CallContext& ctx, ResourceState& state, api::ApiClient& client, Diagnostics& diags) {
  const json address = byName(state);
  CallResult shown = call(ctx, client, "show-threat-indicator", address);
  if (!shown.ok()) {
    if (const json* code = present(shown.reply.data, "code"); code && objectNotFound(*code)) return;
    return diags.add(shown.error());
  }
  const json* uid = present(shown.reply.data, "uid");
  if (!uid || !uid->is_string() || uid->get_ref<const std::string&>().empty()) {
    return diags.addError("show-threat-indicator of \"" + address["name"].get<std::string>() +
                          "\" carries no \"uid\" string, so the indicator cannot be tracked");
  }
  state.setResourceId(uid->get<std::string>());
}

// The server adds an indicator through a task, which the call waits for;
// the task's reply names no indicator, so its uid comes from a look-up by
// name.
void addThroughTask(const ObjectKind& kind, const CallContext& ctx, ResourceState& state,
                    api::ApiClient& client, const json& payload, Diagnostics& diags) {
  auto [added, err] = call(ctx, client, "add-threat-indicator", payload);
  if (err && err->mayHaveArrived) {
    // Found by its name in this session, it was made: it goes into the
    // state. Otherwise (its task may still be running) its import id is its
    // name, which is known here. Never is the add sent again.
    // Only one that this session holds changed: an indicator of that name
    // from before would have made the add fail, and is not this add's.
    const object::ByName found = object::findByName(kind, ctx, client, byName(state));
    if (!found.error && !found.notFound && found.lockedHere) {
      state.setResourceId(found.uid);
      return diags.addWarning(
          "The threat-indicator \"" + state.valueOf("name").asString() +
              "\" was created, though the reply to add-threat-indicator was lost",
          "Cause: " + err->full() + "\nThe provider found it by name in its own session (uid " +
              state.resourceId() + ") and recorded it in the Terraform state; the add was not sent again.");
    }
    return diags.add(
        object::lostCreateReply(kind, state, err->full(), "\"" + state.valueOf("name").asString() + "\""));
  }
  if (err) return diags.add(callError(*err));
  // A failed task leaves no message.
  if (!added.Success) {
    if (!added.ErrorMsg.empty()) return diags.add(object::refusalOf(kind, replyError(added), added));
    return diags.addError(failedTaskText(added.data));
  }
  lookUpUid(ctx, state, client, diags);
  if (diags.hasError()) return;
  if (state.resourceId().empty()) {
    // Created but not found under its name: no id to track, and no silent
    // success either, which Terraform would take for a fault of the provider.
    diags.addError("add-threat-indicator succeeded, but show-threat-indicator finds no indicator named \"" +
                   state.valueOf("name").asString() + "\"");
  }
}

}  // namespace

const ObjectKind& threatIndicatorKind() {
  static const ObjectKind kind = table({
      .word = "threat-indicator",
      .logWord = "Threat Indicator",
      .logRead = true,
      .description =
          "A threat indicator: observables (addresses, domains, URLs, file hashes, ...) that threat "
          "prevention acts on. Its observables are set when it is created; a change replaces it.",
      .fields = {
          [] {
            Field f = nameField();
            f.readBack = false;
            return f;
          }(),
          // The server takes observables only when an indicator is added:
          // a change can only be made by replacing the indicator. They
          // are never read back, so a state without any (an imported
          // indicator) takes the configured ones in place.
          [] {
            Field f = blockListField("observables", "observables", "The indicator's observables.",
                                     observableBlock(), 0, "");
            f.update = OnUpdate::Never;
            f.schema.forceNewIf = [](const tfplugin::Value& prior, const tfplugin::Value&) {
              return !prior.elements().empty();
            };
            f.readBack = false;
            return f;
          }(),
          plainField("action", "action", optionalString("The indicator's action.", "Prevent")),
          // Taken out by the profiles they name.
          blockListField("profile_overrides", "profile-overrides",
                         "Profiles in which to override the indicator's default action.", overrideBlock(), 0,
                         "profile"),
          commentsField(),
          colorField(),
          tagsField(),
          ignoreErrorsField(),
          ignoreWarningsField(),
      },
      .address = byName,
      // Everything names an indicator by its name, and so does its import.
      .importId =
          [](const CallContext& ctx, const tfplugin::ImportRequest& req, ResourceResponse& resp) {
            api::ApiClient* client = clientOf(ResourceRequest{req.meta}, resp.diagnostics);
            if (!client) return;
            const std::string& id = req.id;
            if (object::looksLikeUid(id)) {
              // By its uid: the name that everything else goes by comes from the server.
              CallResult shown = call(ctx, *client, "show-threat-indicator", json{{"uid", id}});
              if (const json* code = present(shown.reply.data, "code");
                  !shown.ok() && !shown.failed && code && objectNotFound(*code))
                return resp.diagnostics.addError(
                    "no such object exists on the server: no threat-indicator has the uid " + id);
              if (!shown.ok()) return resp.diagnostics.add(shown.error());
              const std::string name = textOf(shown.reply.data, "name");
              if (name.empty())
                return resp.diagnostics.addError("show-threat-indicator of " + id +
                                                 " answered without a name");
              resp.state.store("name", Value::String(name));
              return resp.state.setResourceId(id);
            }
            resp.state.store("name", Value::String(id));
            lookUpUid(ctx, resp.state, *client, resp.diagnostics);
            if (!resp.diagnostics.hasError() && resp.state.resourceId().empty())
              resp.diagnostics.addError("no threat-indicator is named \"" + id + "\"",
                                        "The name is looked up in the provider's session: another "
                                        "administrator's unpublished indicator is not seen.");
          },
      .importHelp = "the indicator's name, or its uid",
      // The read never fills the name, but the import id does.
      .importFills = {"name"},
      .list = {.command = "show-threat-indicators", .key = "name"},
      .add = addThroughTask,
  });
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementThreatIndicator = &Bound<threatIndicatorKind>::create;
constexpr auto readManagementThreatIndicator = &Bound<threatIndicatorKind>::read;
constexpr auto updateManagementThreatIndicator = &Bound<threatIndicatorKind>::update;
constexpr auto deleteManagementThreatIndicator = &Bound<threatIndicatorKind>::remove;

tfplugin::Resource resourceManagementThreatIndicator() {
  return definition(threatIndicatorKind(), createManagementThreatIndicator, readManagementThreatIndicator,
                    updateManagementThreatIndicator, deleteManagementThreatIndicator);
}

}  // namespace zelvor
