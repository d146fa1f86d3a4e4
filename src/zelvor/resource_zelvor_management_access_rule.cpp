// zelvor_management_access_rule: one rule of an access layer. It follows the
// object pattern except where noted below:
//  - read and delete name a rule by its uid together with its layer; update
//    names it by its name, and the layer goes in every update;
//  - its place goes as "position" on create and as "new-position" when it
//    changes, taken from the position map (the last of top, above, below,
//    bottom that is set wins); it is never read back;
//  - action_settings, custom_fields and track are maps of strings whose keys
//    travel under hyphenated names; removed, they go as their all-default
//    objects (track with JSON bools, action_settings with the text "false"),
//    and each reads back empty when the server answers its all-default form
//    and none is configured;
//  - the six object lists read back empty when the server answers its "Any"
//    (or "Policy Targets") placeholder for a list the configuration leaves out;
//  - action, track type and user-check interaction come back as objects, vpn
//    as an array of them: their names are stored.
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;
using tfplugin::Value;

namespace {

// The "name" of a reply object; nothing for any other shape.
std::optional<std::string> nameOf(const json* v) {
  const json* name = v ? present(*v, "name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

// ---- position ----

std::optional<json> positionForm(const ResourceState& state) {
  std::optional<json> form;
  if (state.valueIfSet("position.top").second) form = "top";
  if (auto [v, ok] = state.valueIfSet("position.above"); ok) form = json{{"above", v.asString()}};
  if (auto [v, ok] = state.valueIfSet("position.below"); ok) form = json{{"below", v.asString()}};
  if (state.valueIfSet("position.bottom").second) form = "bottom";
  return form;
}

void positionCreate(const ResourceState& state, json& payload) {
  if (!state.valueIfSet("position").second) return;
  if (auto form = positionForm(state)) payload["position"] = std::move(*form);
}

void positionUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("position") || !state.valueIfSet("position").second) return;
  if (auto form = positionForm(state)) payload["new-position"] = std::move(*form);
}

// ---- maps of strings with recognised keys ----

// The "name" of a reply object, as map text.
std::optional<std::string> replyName(const json& v) { return nameOf(&v); }

// The server answers the captive-portal flag false for every rule: folded,
// a rule that configures no action settings does not change on every plan.
Field actionSettingsField() {
  return keyedMapField(
      KeyedMap{
          .attr = "action_settings",
          .key = "action-settings",
          .keys = {mapKey(
                       "enable_identity_captive_portal", "enable-identity-captive-portal",
                       optionalBool("Send users the server does not identify to the identity captive portal "
                                    "(\"true\" or \"false\")."),
                       OnUpdate::WhenChangedAndSet, replyBoolText),
                   mapKey("limit", "limit",
                          optionalString("The bandwidth limit applied to matching traffic, by name or uid."),
                          OnUpdate::WhenChangedAndSet, replyString)},
          .removed = json{{"enable-identity-captive-portal", "false"}},
          .allDefault = {{"enable_identity_captive_portal", "false"}},
      },
      "Action settings.");
}

Field customFieldsField() {
  return keyedMapField(
      KeyedMap{
          .attr = "custom_fields",
          .key = "custom-fields",
          .keys = {mapKey("field_1", "field-1", optionalString("First custom field."), OnUpdate::WhenChanged,
                          replyString),
                   mapKey("field_2", "field-2", optionalString("Second custom field."), OnUpdate::WhenChanged,
                          replyString),
                   mapKey("field_3", "field-3", optionalString("Third custom field."), OnUpdate::WhenChanged,
                          replyString)},
          .removed = json{{"field-1", ""}, {"field-2", ""}, {"field-3", ""}},
          .allDefault = {{"field_1", ""}, {"field_2", ""}, {"field_3", ""}},
      },
      "Custom fields.");
}

// Removed, the track goes with JSON bools, unlike the action settings.
Field trackField() {
  return keyedMapField(
      KeyedMap{
          .attr = "track",
          .key = "track",
          .keys = {mapKey("accounting", "accounting",
                          optionalBool("Turns accounting for track on and off.", false),
                          OnUpdate::WhenChanged, replyBoolText),
                   mapKey("alert", "alert", optionalString("Type of alert for the track.", "none"),
                          OnUpdate::WhenChanged, replyString),
                   mapKey(
                       "enable_firewall_session", "enable-firewall-session",
                       optionalBool("Determine whether to generate session log to firewall only connections.",
                                    false),
                       OnUpdate::WhenChanged, replyBoolText),
                   mapKey("per_connection", "per-connection",
                          optionalBool("Determines whether to perform the log per connection.", false),
                          OnUpdate::WhenChanged, replyBoolText),
                   mapKey("per_session", "per-session",
                          optionalBool("Determines whether to perform the log per session.", false),
                          OnUpdate::WhenChanged, replyBoolText),
                   mapKey("type", "type",
                          optionalString("\"Log\", \"Extended Log\", \"Detailed Log\", \"None\".", "None"),
                          OnUpdate::WhenChanged, replyName)},
          .removed = json{{"accounting", false},
                          {"alert", "none"},
                          {"enable-firewall-session", false},
                          {"per-connection", false},
                          {"per-session", false},
                          {"type", "None"}},
          .allDefault = {{"accounting", "false"},
                         {"alert", "none"},
                         {"enable_firewall_session", "false"},
                         {"per_connection", "false"},
                         {"per_session", "false"},
                         {"type", "None"}},
      },
      "Track Settings.");
}

// ---- user_check ----

// One block, sent as an object: on create what it sets, on update what
// changed; emptied, it is left as the server has it. The interaction comes
// back as an object, whose name is stored.
Field userCheckField() {
  Field every = itemField("every", "every", optionalInt("The number of units between two showings."));
  every.readValue = [](const json& v) -> std::optional<Value> {
    // One beyond 64 bits never gets here: the blocks' read refuses it.
    if (auto n = wholeNumberOf(v)) return Value::Number(*n);
    return std::nullopt;
  };
  Field interaction =
      itemField("interaction", "interaction",
                optionalString("The user-check interaction (the message shown), by name or uid."));
  interaction.readValue = [](const json& v) -> std::optional<Value> {
    if (auto name = nameOf(&v)) return Value::String(*name);
    return std::nullopt;
  };
  return blockListField(
      "user_check", "user-check", "User check settings.",
      {
          itemField("confirm", "confirm",
                    optionalString("What the user confirms the message for (the server's confirm scope).")),
          blockListField(
              "custom_frequency", "custom-frequency",
              "How often the message is shown again, when frequency is custom.",
              {every, itemField("unit", "unit",
                                optionalString("The unit of every (such as \"hours\" or \"days\")."))},
              1, ""),
          itemField("frequency", "frequency", optionalString("How often the message is shown to one user.")),
          interaction,
      },
      1, "");
}

// ---- object lists and named objects ----

// A list of objects read back by name, whose "nothing chosen" the server
// answers with its placeholder. A reply without the key leaves the list as
// it was, except for content, which then becomes empty.
Field objectList(std::string attr, std::string key, std::string placeholder, std::string description,
                 bool emptyWhenAbsent = false) {
  Field f = placeholderSetField(std::move(attr), std::move(key), std::move(placeholder),
                                stringSet(std::move(description)));
  f.keepWhenAbsent = !emptyWhenAbsent;
  return f;
}

// A plain string attribute that the server answers as an object (or, with
// first, as an array of objects): its name is stored.
Field namedObject(std::string attr, std::string key, tfplugin::Schema schema, bool first = false) {
  Field f = plainField(attr, key, std::move(schema));
  f.onRead = [=](const json& reply, ResourceState& state, const Context&, Diagnostics&) {
    const json* v = present(reply, key);
    if (v && first) v = v->is_array() && !v->empty() ? &v->front() : nullptr;
    if (auto name = nameOf(v)) state.store(attr, Value::String(*name));
  };
  return f;
}

// ---- schema ----

tfplugin::Schema positionSchema() {
  tfplugin::Schema position = blockMap(
      "Position in the rulebase: exactly one of the keys.",
      {{"top", optionalString("At the top of the named section (\"top\" for the top of the layer).")},
       {"above", optionalString("Just above the named rule or section (name or uid).")},
       {"below", optionalString("Just below the named rule or section (name or uid).")},
       {"bottom",
        optionalString("At the bottom of the named section (\"bottom\" for the bottom of the layer).")}});
  position.optional = false;
  position.required = true;
  return position;
}

constexpr const char* kObjects = "Collection of Network objects identified by the name or UID.";

// The inline layer goes on update only when it changed to a value.
void inlineLayerUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("inline_layer")) return;
  if (auto [v, ok] = state.valueIfSet("inline_layer"); ok) payload["inline-layer"] = v.asString();
}

// The rulebase payload for a layer that `layer` names by uid or by name: a
// uid has the form 8-4-4-4-12 of hex digits, which a layer's name is not
// taken to have.
json layerRef(const std::string& layer) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  bool uid = true;
  for (int g = 0; g < 5 && uid; ++g) {
    for (int i = 0; i < kGroups[g] && uid; ++i, ++at)
      uid = at < layer.size() && std::isxdigit(static_cast<unsigned char>(layer[at]));
    if (g < 4 && uid) uid = at < layer.size() && layer[at++] == '-';
  }
  uid = uid && at == layer.size();
  return json{{uid ? "uid" : "name", layer}};
}

// The uids of the rules of a layer that bear a name, walked page by page
// through its rulebase; a layer the server does not know is no error (an
// import id's split may name none).
struct RulesNamed {
  bool layerFound = true;
  std::vector<std::string> uids;
  std::optional<tfplugin::Error> error;
};
RulesNamed rulesNamed(const CallContext& ctx, api::ApiClient& client, const std::string& layer,
                      const std::string& name) {
  RulesNamed out;
  constexpr int kPage = 500;
  for (long long offset = 0;; offset += kPage) {
    json payload = layerRef(layer);
    payload["limit"] = kPage;
    payload["offset"] = offset;
    payload["details-level"] = "standard";
    CallResult page = call(ctx, client, "show-access-rulebase", payload);
    if (!page.ok()) {
      if (const json* code = present(page.reply.data, "code");
          !page.failed && code && objectNotFound(*code)) {
        out.layerFound = false;
      } else {
        out.error = page.error();
      }
      return out;
    }
    const json* rules = present(page.reply.data, "rulebase");
    if (!rules || !rules->is_array()) return out;
    for (const auto& r : *rules)
      if (textOf(r, "name") == name && !textOf(r, "uid").empty()) out.uids.push_back(textOf(r, "uid"));
    const json* total = present(page.reply.data, "total");
    if (rules->empty() || !total || !total->is_number() ||
        offset + static_cast<long long>(rules->size()) >= total->get<long long>())
      return out;
  }
}

}  // namespace

const ObjectKind& accessRuleKind() {
  static const ObjectKind kind = table({
      .word = "access-rule",
      .logWord = "Access Rule",
      .logRead = true,
      .description =
          "An access rule in an access layer: its sources, destinations, services and action, at a position "
          "in the layer's rulebase.",
      .fields =
          {
              // A rule cannot move to another layer: "set-access-rule" finds it
              // only in its own, so another layer means another rule.
              Field{.attr = "layer",
                    .key = "layer",
                    .schema =
                        replacingAttribute(tfplugin::AttrKind::String, Given::Required,
                                           "Layer that the rule belongs to identified by the name or UID."),
                    .update = OnUpdate::EveryTime,
                    .readBack = false},
              customField("position", "position", positionSchema(), positionCreate, positionUpdate, nullptr),
              nameField("Rule name."),
              namedObject(
                  "action", "action",
                  optionalString("\"Accept\", \"Drop\", \"Ask\", \"Inform\", \"Reject\", \"User Auth\", "
                                 "\"Client Auth\", \"Apply Layer\".",
                                 "Drop")),
              actionSettingsField(),
              objectList("content", "content", "Any",
                         "List of processed file types that this rule applies on.",
                         /*emptyWhenAbsent=*/true),
              plainField("content_direction", "content-direction",
                         optionalString("On which direction the file types processing is applied.", "any")),
              switchField("content_negate", "content-negate",
                          optionalBool("True if negate is set for data.", false)),
              customFieldsField(),
              objectList("destination", "destination", "Any", kObjects),
              switchField("destination_negate", "destination-negate",
                          optionalBool("True if negate is set for destination.", false)),
              switchField("enabled", "enabled", optionalBool("Enable/Disable the rule.", true)),
              [] {
                Field f =
                    plainField("inline_layer", "inline-layer",
                               optionalString("Inline Layer identified by the name or UID. Relevant only if "
                                              "\"Action\" was set to \"Apply Layer\"."));
                f.onUpdate = inlineLayerUpdate;
                return f;
              }(),
              objectList("install_on", "install-on", "Policy Targets",
                         "Which Gateways identified by the name or UID to install the policy on."),
              objectList("service", "service", "Any", kObjects),
              switchField("service_negate", "service-negate",
                          optionalBool("True if negate is set for service.", false)),
              objectList("source", "source", "Any", kObjects),
              switchField("source_negate", "source-negate",
                          optionalBool("True if negate is set for source.", false)),
              [] {
                Field f = objectList("time", "time", "Any",
                                     "List of time objects. For example: \"Weekend\", \"Off-Work\", "
                                     "\"Every-Day\".");
                f.create = OnCreate::IfPresent;
                return f;
              }(),
              trackField(),
              userCheckField(),
              namedObject("vpn", "vpn", optionalString("Communities or Directional.", "Any"), /*first=*/true),
              commentsField(),
              ignoreErrorsField(),
              ignoreWarningsField(),
          },
      .address =
          [](const ResourceState& state) {
            return json{{"uid", state.resourceId()}, {"layer", state.valueOf("layer").asString()}};
          },
      .nameAddress =
          [](const ResourceState& state) {
            return json{{"name", state.valueOf("name").asString()},
                        {"layer", state.valueOf("layer").asString()}};
          },
      // The rule's uid alone names nothing: the layer comes with it. A layer
      // name may hold a "/", a uid never does; a rule's name may too, so a
      // name is tried after each "/" from the last, in the layer before it.
      .importId =
          [](const CallContext& ctx, const tfplugin::ImportRequest& req, ResourceResponse& resp) {
            const std::string& id = req.id;
            const size_t slash = id.rfind('/');
            if (slash == std::string::npos || slash == 0 || slash + 1 == id.size()) {
              return resp.diagnostics.addError(
                  "an access rule's import id is \"<layer>/<name or uid>\" (its layer by name or uid, "
                  "a \"/\", then the rule's name or uid), not \"" +
                  id + "\"");
            }
            if (object::looksLikeUid(id.substr(slash + 1))) {
              resp.state.store("layer", Value::String(id.substr(0, slash)));
              return resp.state.setResourceId(id.substr(slash + 1));
            }
            api::ApiClient* client = clientOf(ResourceRequest{req.meta}, resp.diagnostics);
            if (!client) return;
            std::string tried;
            for (size_t at = slash; at != std::string::npos && at > 0; at = id.rfind('/', at - 1)) {
              const std::string layer = id.substr(0, at), name = id.substr(at + 1);
              RulesNamed found = rulesNamed(ctx, *client, layer, name);
              if (found.error) return resp.diagnostics.add(*found.error);
              if (!found.layerFound) continue;
              if (found.uids.size() > 1)
                return resp.diagnostics.addError(std::to_string(found.uids.size()) + " rules of layer \"" +
                                                     layer + "\" are named \"" + name + "\"",
                                                 "Import the one meant by its uid: \"" + layer + "/<uid>\".");
              if (found.uids.empty()) {
                tried += "\nno rule of layer \"" + layer + "\" is named \"" + name + "\"";
                continue;
              }
              resp.state.store("layer", Value::String(layer));
              return resp.state.setResourceId(found.uids.front());
            }
            resp.diagnostics.addError(
                "no access rule matches the import id \"" + id + "\"",
                tried.empty() ? "No layer of that name exists (the part before a \"/\")." : tried.substr(1));
          },
      .importHelp =
          "\"<layer>/<name or uid>\": the rule's layer, by name or uid as `layer` gives it, and the rule's "
          "name or uid",
      // The layer is never read back, but the import id carries it.
      .importFills = {"layer"},
      // A layer's rules are listed by its rulebase, one listing per layer.
      .list = {.command = "show-access-rulebase",
               .container = "rulebase",
               .scope =
                   [](const ResourceState& state) { return layerRef(state.valueOf("layer").asString()); }},
  });
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementAccessRule = &Bound<accessRuleKind>::create;
constexpr auto readManagementAccessRule = &Bound<accessRuleKind>::read;
constexpr auto updateManagementAccessRule = &Bound<accessRuleKind>::update;
constexpr auto deleteManagementAccessRule = &Bound<accessRuleKind>::remove;

tfplugin::Resource resourceManagementAccessRule() {
  return definition(accessRuleKind(), createManagementAccessRule, readManagementAccessRule,
                    updateManagementAccessRule, deleteManagementAccessRule);
}

}  // namespace zelvor
