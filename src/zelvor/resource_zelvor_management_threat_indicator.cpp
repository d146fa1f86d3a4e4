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

struct ItemField {
  const char* attr;
  const char* key;
};

constexpr ItemField kObservable[] = {
    {"name", "name"},
    {"md5", "md5"},
    {"url", "url"},
    {"ip_address", "ip-address"},
    {"ip_address_first", "ip-address-first"},
    {"ip_address_last", "ip-address-last"},
    {"domain", "domain"},
    {"mail_to", "mail-to"},
    {"mail_from", "mail-from"},
    {"mail_cc", "mail-cc"},
    {"mail_reply_to", "mail-reply-to"},
    {"mail_subject", "mail-subject"},
    {"confidence", "confidence"},
    {"product", "product"},
    {"severity", "severity"},
};

constexpr ItemField kOverride[] = {{"action", "action"}, {"profile", "profile"}};

// The list's items as JSON objects of their set fields, in list order;
// nothing when the list is unset or has no item.
template <size_t N>
std::optional<json> items(const ResourceState& state, const std::string& list, const ItemField (&fields)[N]) {
  if (!state.valueIfSet(list).second) return std::nullopt;
  const size_t n = state.valueOf(list).elements().size();
  if (n == 0) return std::nullopt;
  json arr = json::array();
  for (size_t i = 0; i < n; ++i) {
    json item = json::object();
    for (const auto& f : fields) {
      auto [v, ok] = state.valueIfSet(list + "." + std::to_string(i) + "." + f.attr);
      if (ok) item[f.key] = v.asString();
    }
    arr.push_back(std::move(item));
  }
  return arr;
}

void observablesCreate(const ResourceState& state, json& payload) {
  if (auto arr = items(state, "observables", kObservable)) payload["observables"] = std::move(*arr);
}

void overridesCreate(const ResourceState& state, json& payload) {
  if (auto arr = items(state, "profile_overrides", kOverride)) payload["profile-overrides"] = std::move(*arr);
}

void overridesUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("profile_overrides")) return;
  if (auto arr = items(state, "profile_overrides", kOverride)) {
    payload["profile-overrides"] = std::move(*arr);
    return;
  }
  // The server takes overrides out by the profile they name.
  json profiles = json::array();
  for (const auto& item : state.oldAndNew("profile_overrides").first.elements()) {
    auto it = item.entries().find("profile");
    profiles.push_back(it == item.entries().end() ? std::string() : it->second.asString());
  }
  payload["profile-overrides"] = json{{"remove", std::move(profiles)}};
}

void overridesRead(const json& reply, ResourceState& state, const Context&, Diagnostics&) {
  const json* list = present(reply, "profile-overrides");
  if (!list) {
    state.store("profile_overrides", Value::Null());
    return;
  }
  if (!list->is_array()) return;
  std::vector<Value> out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    std::map<std::string, Value> item;
    for (const auto& f : kOverride)
      if (const json* v = present(e, f.key); v && v->is_string())
        item[f.attr] = Value::String(v->get<std::string>());
    out.push_back(Value::Object(std::move(item)));
  }
  state.store("profile_overrides", Value::List(std::move(out)));
}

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

tfplugin::SchemaMap overrideBlock() {
  return {
      {"action", optionalString("The indicator's action in this profile.")},
      {"profile", optionalString("The profile in which to override the indicator's action.")},
  };
}

tfplugin::SchemaMap observableBlock() {
  return {
      {"name", nameAttr()},
      {"md5", optionalString("A valid MD5 sequence.")},
      {"url", optionalString("A valid URL.")},
      {"ip_address", optionalString("A valid IP-Address.")},
      {"ip_address_first",
       optionalString(
           "A valid IP-Address, the beginning of the range. If you configure this parameter with a "
           "value, you must also configure the value of the 'ip-address-last' parameter")},
      {"ip_address_last",
       optionalString(
           "A valid IP-Address, the end of the range. If you configure this parameter with a value, "
           "you must also configure the value of the 'ip-address-first' parameter.")},
      {"domain", optionalString("The name of a domain.")},
      {"mail_to", optionalString("A valid E-Mail address, recipient filed.")},
      {"mail_from", optionalString("A valid E-Mail address, sender field.")},
      {"mail_cc", optionalString("A valid E-Mail address, cc field.")},
      {"mail_reply_to", optionalString("A valid E-Mail address, reply-to field.")},
      {"mail_subject", optionalString("Subject of E-Mail.")},
      {"confidence",
       optionalString("The confidence level the indicator has that a real threat has been uncovered.")},
      {"product",
       optionalString("The software blade that processes the observable: AV - AntiVirus, AB - AntiBot.")},
      {"severity", optionalString("The severity level of the threat.")},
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
    // Its import id is its name, which is known here.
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
            Field f = customField("observables", "observables",
                                  blockList("The indicator's observables.", observableBlock(), 0),
                                  observablesCreate, nullptr, nullptr);
            f.schema.forceNewIf = [](const tfplugin::Value& prior, const tfplugin::Value&) {
              return !prior.elements().empty();
            };
            f.readBack = false;
            return f;
          }(),
          plainField("action", "action", optionalString("The indicator's action.", "Prevent")),
          customField(
              "profile_overrides", "profile-overrides",
              blockList("Profiles in which to override the indicator's default action.", overrideBlock(), 0),
              overridesCreate, overridesUpdate, overridesRead),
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
            api::ApiClient* client = apiClient(req.meta);
            if (!client) return resp.diagnostics.addError(kNotConfigured);
            resp.state.store("name", Value::String(req.id));
            lookUpUid(ctx, resp.state, *client, resp.diagnostics);
          },
      .importHelp = "the indicator's name",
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
