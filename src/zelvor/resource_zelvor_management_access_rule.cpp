// zelvor_management_access_rule: one rule of an access layer. It follows the
// object pattern except where noted below:
//  - a rule is named by its uid together with its layer, and the layer goes
//    in every update;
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
#include <map>
#include <optional>
#include <span>
#include <string>

#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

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

struct MapKey {
  const char* attr;
  const char* key;
};

constexpr MapKey kActionSettings[] = {
    {"enable_identity_captive_portal", "enable-identity-captive-portal"}, {"limit", "limit"}};
constexpr MapKey kCustomFields[] = {
    {"field_1", "field-1"}, {"field_2", "field-2"}, {"field_3", "field-3"}};
constexpr MapKey kTrack[] = {{"accounting", "accounting"},
                             {"alert", "alert"},
                             {"enable_firewall_session", "enable-firewall-session"},
                             {"per_connection", "per-connection"},
                             {"per_session", "per-session"},
                             {"type", "type"}};
// The keys of track that the server answers as bools.
constexpr const char* kTrackFlags[] = {"accounting", "enable_firewall_session", "per_connection",
                                       "per_session"};

std::string entry(const std::string& map, const MapKey& k) { return map + "." + k.attr; }

// The object of the map's keys that are set, as the texts they hold.
json setEntries(const ResourceState& state, const std::string& map, std::span<const MapKey> keys) {
  json obj = json::object();
  for (const auto& k : keys)
    if (auto [v, ok] = state.valueIfSet(entry(map, k)); ok) obj[k.key] = v.asString();
  return obj;
}

// The object of the map's keys that changed, with their current texts;
// with onlySet, of those that are also set.
json changedEntries(const ResourceState& state, const std::string& map, std::span<const MapKey> keys,
                    bool onlySet) {
  json obj = json::object();
  for (const auto& k : keys) {
    const std::string path = entry(map, k);
    if (!state.changed(path)) continue;
    auto [v, ok] = state.valueIfSet(path);
    if (onlySet && !ok) continue;
    obj[k.key] = state.valueOf(path).asString();
  }
  return obj;
}

// A map read back: an all-default answer stands for no setting of the
// user's when the configuration gives none.
void storeFolded(ResourceState& state, const std::string& map, std::map<std::string, std::string> m,
                 const std::map<std::string, std::string>& allDefault) {
  if (m == allDefault && !state.valueIfSet(map).second) m.clear();
  state.store(map, Value::StringMap(m));
}

std::string boolText(bool b) { return b ? "true" : "false"; }

void actionSettingsCreate(const ResourceState& state, json& payload) {
  if (state.valueIfSet("action_settings").second)
    payload["action-settings"] = setEntries(state, "action_settings", kActionSettings);
}

void actionSettingsUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("action_settings")) return;
  if (!state.valueIfSet("action_settings").second) {
    payload["action-settings"] = json{{"enable-identity-captive-portal", "false"}};
    return;
  }
  payload["action-settings"] = changedEntries(state, "action_settings", kActionSettings, true);
}

Result actionSettingsRead(const json& reply, ResourceState& state, const Context&) {
  const json* settings = present(reply, "action-settings");
  if (!settings) {
    state.store("action_settings", Value::Null());
    return std::nullopt;
  }
  if (!settings->is_object()) return std::nullopt;
  std::map<std::string, std::string> m;
  if (const json* v = present(*settings, "enable-identity-captive-portal"); v && v->is_boolean())
    m["enable_identity_captive_portal"] = boolText(v->get<bool>());
  if (const json* v = present(*settings, "limit"); v && v->is_string()) m["limit"] = v->get<std::string>();
  // The server answers its default for every rule: without folding it, a
  // rule that configures no action settings would change on every plan.
  storeFolded(state, "action_settings", std::move(m), {{"enable_identity_captive_portal", "false"}});
  return std::nullopt;
}

void customFieldsCreate(const ResourceState& state, json& payload) {
  if (state.valueIfSet("custom_fields").second)
    payload["custom-fields"] = setEntries(state, "custom_fields", kCustomFields);
}

void customFieldsUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("custom_fields")) return;
  if (!state.valueIfSet("custom_fields").second) {
    payload["custom-fields"] = json{{"field-1", ""}, {"field-2", ""}, {"field-3", ""}};
    return;
  }
  payload["custom-fields"] = changedEntries(state, "custom_fields", kCustomFields, false);
}

Result customFieldsRead(const json& reply, ResourceState& state, const Context&) {
  const json* fields = present(reply, "custom-fields");
  if (!fields) {
    state.store("custom_fields", Value::Null());
    return std::nullopt;
  }
  if (!fields->is_object()) return std::nullopt;
  std::map<std::string, std::string> m;
  for (const auto& k : kCustomFields)
    if (const json* v = present(*fields, k.key); v && v->is_string()) m[k.attr] = v->get<std::string>();
  storeFolded(state, "custom_fields", std::move(m), {{"field_1", ""}, {"field_2", ""}, {"field_3", ""}});
  return std::nullopt;
}

void trackCreate(const ResourceState& state, json& payload) {
  if (state.valueIfSet("track").second) payload["track"] = setEntries(state, "track", kTrack);
}

void trackUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("track")) return;
  if (!state.valueIfSet("track").second) {
    payload["track"] = json{{"accounting", false},     {"alert", "none"},
                            {"enable-firewall-session", false}, {"per-connection", false},
                            {"per-session", false},    {"type", "None"}};
    return;
  }
  payload["track"] = changedEntries(state, "track", kTrack, false);
}

Result trackRead(const json& reply, ResourceState& state, const Context&) {
  const json* track = present(reply, "track");
  if (!track) {
    state.store("track", Value::Null());
    return std::nullopt;
  }
  if (!track->is_object()) return std::nullopt;
  std::map<std::string, std::string> m;
  for (const auto& k : kTrack) {
    const std::string attr = k.attr;
    const json* v = present(*track, k.key);
    if (!v) continue;
    if (attr == "type") {
      if (auto name = nameOf(v)) m[attr] = *name;
    } else if (attr == "alert") {
      if (v->is_string()) m[attr] = v->get<std::string>();
    } else if (v->is_boolean()) {
      m[attr] = boolText(v->get<bool>());
    }
  }
  std::map<std::string, std::string> allDefault{{"alert", "none"}, {"type", "None"}};
  for (const char* flag : kTrackFlags) allDefault[flag] = "false";
  storeFolded(state, "track", std::move(m), allDefault);
  return std::nullopt;
}

// ---- user_check ----

constexpr const char* kUserCheck = "user_check.0.";
constexpr const char* kFrequency = "user_check.0.custom_frequency";

std::string check(const char* field) { return std::string(kUserCheck) + field; }

bool hasItem(const ResourceState& state, const std::string& list) {
  return state.valueIfSet(list).second && !state.valueOf(list).elements().empty();
}

void userCheckCreate(const ResourceState& state, json& payload) {
  if (!hasItem(state, "user_check")) return;
  json uc = json::object();
  for (const char* f : {"confirm", "frequency", "interaction"})
    if (auto [v, ok] = state.valueIfSet(check(f)); ok) uc[f] = v.asString();
  if (state.valueIfSet(kFrequency).second) {
    json freq = json::object();
    if (auto [v, ok] = state.valueIfSet(std::string(kFrequency) + ".0.every"); ok) freq["every"] = v.asInt();
    if (auto [v, ok] = state.valueIfSet(std::string(kFrequency) + ".0.unit"); ok) freq["unit"] = v.asString();
    uc["custom-frequency"] = std::move(freq);
  }
  payload["user-check"] = std::move(uc);
}

void userCheckUpdate(const ResourceState& state, json& payload) {
  // An emptied user check is left as the server has it.
  if (!state.changed("user_check") || !hasItem(state, "user_check")) return;
  json uc = json::object();
  for (const char* f : {"confirm", "frequency", "interaction"})
    if (state.changed(check(f))) uc[f] = state.valueOf(check(f)).asString();
  if (state.changed(kFrequency)) {
    const std::string every = std::string(kFrequency) + ".0.every";
    const std::string unit = std::string(kFrequency) + ".0.unit";
    json freq = json::object();
    if (state.changed(every)) freq["every"] = state.valueOf(every).asInt();
    if (state.changed(unit)) freq["unit"] = state.valueOf(unit).asString();
    uc["custom-frequency"] = std::move(freq);
  }
  payload["user-check"] = std::move(uc);
}

Result userCheckRead(const json& reply, ResourceState& state, const Context&) {
  const json* uc = present(reply, "user-check");
  if (!uc) {
    state.store("user_check", Value::Null());
    return std::nullopt;
  }
  if (!uc->is_object()) return std::nullopt;
  std::map<std::string, Value> item;
  for (const char* f : {"confirm", "frequency"})
    if (const json* v = present(*uc, f); v && v->is_string()) item[f] = Value::String(v->get<std::string>());
  if (auto name = nameOf(present(*uc, "interaction"))) item["interaction"] = Value::String(*name);
  if (const json* freq = present(*uc, "custom-frequency"); freq && freq->is_object()) {
    std::map<std::string, Value> f;
    if (const json* v = present(*freq, "every"); v && v->is_number())
      f["every"] = Value::Number(static_cast<int64_t>(v->get<double>()));
    if (const json* v = present(*freq, "unit"); v && v->is_string()) f["unit"] = Value::String(v->get<std::string>());
    item["custom_frequency"] = Value::List({Value::Object(std::move(f))});
  }
  state.store("user_check", Value::List({Value::Object(std::move(item))}));
  return std::nullopt;
}

// ---- object lists and named objects ----

// A list of objects read back by name. The server answers a list that holds
// nothing with its placeholder object; for a list the configuration leaves
// out that is no choice of the user's. A reply without the key leaves the
// list as it was, or, with nullWhenAbsent, empties it.
ReadFn namesWithPlaceholder(std::string attr, std::string key, std::string placeholder,
                            bool nullWhenAbsent = false) {
  return [=](const json& reply, ResourceState& state, const Context&) -> Result {
    const json* v = present(reply, key);
    if (!v) {
      if (nullWhenAbsent) state.store(attr, Value::Null());
      return std::nullopt;
    }
    auto names = namesOf(*v);
    if (!names) return std::nullopt;
    if (!names->empty() && names->front() == placeholder && !state.valueIfSet(attr).second) names->clear();
    state.store(attr, Value::StringList(*names));
    return std::nullopt;
  };
}

Field objectList(std::string attr, std::string key, std::string placeholder, bool nullWhenAbsent = false) {
  Field f = refSetField(attr, key);
  f.onRead = namesWithPlaceholder(std::move(attr), std::move(key), std::move(placeholder), nullWhenAbsent);
  return f;
}

// A plain string attribute that the server answers as an object (or, with
// first, as an array of objects): its name is stored.
Field namedObject(std::string attr, std::string key, bool first = false) {
  Field f = plainField(attr, key);
  f.onRead = [=](const json& reply, ResourceState& state, const Context&) -> Result {
    const json* v = present(reply, key);
    if (v && first) v = v->is_array() && !v->empty() ? &v->front() : nullptr;
    if (auto name = nameOf(v)) state.store(attr, Value::String(*name));
    return std::nullopt;
  };
  return f;
}

Field flag(std::string attr, std::string key) {
  Field f = plainField(std::move(attr), std::move(key));
  f.create = OnCreate::IfPresent;
  return f;
}

Field custom(std::string attr, std::string key, PayloadFn onCreate, PayloadFn onUpdate, ReadFn onRead) {
  return Field{.attr = std::move(attr),
               .key = std::move(key),
               .shape = Shape::Custom,
               .onCreate = std::move(onCreate),
               .onUpdate = std::move(onUpdate),
               .onRead = std::move(onRead)};
}

// ---- schema ----

tfplugin::Schema stringMap(std::string description, tfplugin::SchemaMap keys) {
  tfplugin::Schema s;
  s.kind = tfplugin::AttrKind::Map;
  s.optional = true;
  s.description = std::move(description);
  s.elemBlock = std::make_shared<tfplugin::Block>(tfplugin::Block{std::move(keys)});
  return s;
}

tfplugin::Schema requiredString(std::string description) {
  tfplugin::Schema s = optionalString(std::move(description));
  s.optional = false;
  s.required = true;
  return s;
}

tfplugin::Schema mapBool(std::string description, std::optional<bool> def = std::nullopt) {
  tfplugin::Schema s;
  s.kind = tfplugin::AttrKind::Bool;
  s.optional = true;
  s.description = std::move(description);
  if (def) s.defaultValue = Value::Bool(*def);
  return s;
}

tfplugin::SchemaMap ruleSchema() {
  tfplugin::Schema position = stringMap(
      "Position in the rulebase.", {{"top", optionalString("N/A")},
                                    {"above", optionalString("N/A")},
                                    {"below", optionalString("N/A")},
                                    {"bottom", optionalString("N/A")}});
  position.optional = false;
  position.required = true;
  tfplugin::Schema userCheck = blockList(
      "User check settings.",
      {{"confirm", optionalString("N/A")},
       {"custom_frequency",
        blockList("N/A", {{"every", optionalInt("N/A")}, {"unit", optionalString("N/A")}}, 1)},
       {"frequency", optionalString("N/A")},
       {"interaction", optionalString("N/A")}},
      1);
  const std::string objects = "Collection of Network objects identified by the name or UID.";
  return {
      {"layer", requiredString("Layer that the rule belongs to identified by the name or UID.")},
      {"position", position},
      {"name", requiredString("Rule name.")},
      {"action", optionalString("\"Accept\", \"Drop\", \"Ask\", \"Inform\", \"Reject\", \"User Auth\", "
                                "\"Client Auth\", \"Apply Layer\".",
                                "Drop")},
      {"action_settings",
       stringMap("Action settings.", {{"enable_identity_captive_portal", mapBool("N/A")},
                                      {"limit", optionalString("N/A")}})},
      {"content", stringSet("List of processed file types that this rule applies on.")},
      {"content_direction", optionalString("On which direction the file types processing is applied.", "any")},
      {"content_negate", optionalBool("True if negate is set for data.", false)},
      {"custom_fields", stringMap("Custom fields.", {{"field_1", optionalString("First custom field.")},
                                                     {"field_2", optionalString("Second custom field.")},
                                                     {"field_3", optionalString("Third custom field.")}})},
      {"destination", stringSet(objects)},
      {"destination_negate", optionalBool("True if negate is set for destination.", false)},
      {"enabled", optionalBool("Enable/Disable the rule.", true)},
      {"inline_layer", optionalString("Inline Layer identified by the name or UID. Relevant only if \"Action\" "
                                      "was set to \"Apply Layer\".")},
      {"install_on", stringSet("Which Gateways identified by the name or UID to install the policy on.")},
      {"service", stringSet(objects)},
      {"service_negate", optionalBool("True if negate is set for service.", false)},
      {"source", stringSet(objects)},
      {"source_negate", optionalBool("True if negate is set for source.", false)},
      {"time", stringSet("List of time objects. For example: \"Weekend\", \"Off-Work\", \"Every-Day\".")},
      {"track",
       stringMap("Track Settings.",
                 {{"accounting", mapBool("Turns accounting for track on and off.", false)},
                  {"alert", optionalString("Type of alert for the track.", "none")},
                  {"enable_firewall_session",
                   mapBool("Determine whether to generate session log to firewall only connections.", false)},
                  {"per_connection", mapBool("Determines whether to perform the log per connection.", false)},
                  {"per_session", mapBool("Determines whether to perform the log per session.", false)},
                  {"type", optionalString("\"Log\", \"Extended Log\", \"Detailed Log\", \"None\".", "None")}})},
      {"user_check", userCheck},
      {"vpn", optionalString("Communities or Directional.", "Any")},
      {"ignore_warnings", ignoreWarningsAttr()},
      {"ignore_errors", ignoreErrorsAttr()},
      {"comments", commentsAttr()},
  };
}

// The inline layer goes on update only when it changed to a value.
void inlineLayerUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("inline_layer")) return;
  if (auto [v, ok] = state.valueIfSet("inline_layer"); ok) payload["inline-layer"] = v.asString();
}

}  // namespace

const ObjectKind& accessRuleKind() {
  static const ObjectKind kind{
      .word = "access-rule",
      .logWord = "Access Rule",
      .logRead = true,
      .schema = ruleSchema(),
      .fields =
          {
              Field{.attr = "layer",
                    .key = "layer",
                    .update = OnUpdate::EveryTime,
                    .readBack = false},
              custom("position", "position", positionCreate, positionUpdate, nullptr),
              nameField(),
              namedObject("action", "action"),
              custom("action_settings", "action-settings", actionSettingsCreate, actionSettingsUpdate,
                     actionSettingsRead),
              objectList("content", "content", "Any", /*nullWhenAbsent=*/true),
              plainField("content_direction", "content-direction"),
              flag("content_negate", "content-negate"),
              custom("custom_fields", "custom-fields", customFieldsCreate, customFieldsUpdate,
                     customFieldsRead),
              objectList("destination", "destination", "Any"),
              flag("destination_negate", "destination-negate"),
              flag("enabled", "enabled"),
              [] {
                Field f = plainField("inline_layer", "inline-layer");
                f.onUpdate = inlineLayerUpdate;
                return f;
              }(),
              objectList("install_on", "install-on", "Policy Targets"),
              objectList("service", "service", "Any"),
              flag("service_negate", "service-negate"),
              objectList("source", "source", "Any"),
              flag("source_negate", "source-negate"),
              [] {
                Field f = objectList("time", "time", "Any");
                f.create = OnCreate::IfPresent;
                return f;
              }(),
              custom("track", "track", trackCreate, trackUpdate, trackRead),
              custom("user_check", "user-check", userCheckCreate, userCheckUpdate, userCheckRead),
              namedObject("vpn", "vpn", /*first=*/true),
              plainField("comments", "comments"),
              requestFlag("ignore_errors", "ignore-errors"),
              requestFlag("ignore_warnings", "ignore-warnings"),
          },
      .address =
          [](const ResourceState& state) {
            return json{{"uid", state.resourceId()}, {"layer", state.valueOf("layer").asString()}};
          },
  };
  return kind;
}

tfplugin::Result createManagementAccessRule(tfplugin::ResourceState& state, tfplugin::Meta meta) {
  return object::create(accessRuleKind(), state, meta);
}

tfplugin::Result readManagementAccessRule(tfplugin::ResourceState& state, tfplugin::Meta meta) {
  return object::read(accessRuleKind(), state, meta);
}

tfplugin::Result updateManagementAccessRule(tfplugin::ResourceState& state, tfplugin::Meta meta) {
  return object::update(accessRuleKind(), state, meta);
}

tfplugin::Result deleteManagementAccessRule(tfplugin::ResourceState& state, tfplugin::Meta meta) {
  return object::remove(accessRuleKind(), state, meta);
}

tfplugin::Resource resourceManagementAccessRule() {
  return object::definition(accessRuleKind(), createManagementAccessRule, readManagementAccessRule,
                            updateManagementAccessRule, deleteManagementAccessRule);
}

}  // namespace zelvor
