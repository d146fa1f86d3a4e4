#include "zelvor/object_resource.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <utility>

#include "common/logger.h"
#include "tfplugin/validate.h"
#include "zelvor/bulk_refresh.h"
#include "zelvor/validation.h"

namespace zelvor::object {

using tfplugin::AttrKind;
using tfplugin::Schema;
using tfplugin::Value;

namespace {

// An attribute the schema does not hold is treated as a string.
AttrKind kindOf(const ObjectKind& kind, const std::string& attr) {
  auto it = kind.schema.find(attr);
  return it == kind.schema.end() ? AttrKind::String : it->second.kind;
}

json stringArray(const Value& v) { return toJson(v, AttrKind::Set); }

// Appends a compact one-line form for the log: {"a":[1,true],"b":null} becomes map[a:[1 true]
// b:null]. Strings go in without quotes or escapes, so the text cannot be parsed back into the
// same JSON.
void renderLog(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      // nlohmann keeps object keys in a std::map: ascending byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        renderLog(it.value(), out);
      }
      out += ']';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        renderLog(e, out);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
        break;
      }
      // Plain decimal, never an exponent: the shortest fixed form that reads back.
      char buf[400];
      // In fixed form no finite double needs more than about 330 characters (309 digits before the
      // point at the top of the range, 324 after it at the bottom), so the buffer is large enough
      // and the error code needs no test. 2.0 comes out as "2".
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, res.ptr);
      break;
    }
    case json::value_t::null:
      out += "null";
      break;
    default:
      break;
  }
}

}  // namespace

// A kind's own address function wins. The default relies on the id, so the id must be set before a
// read or a delete.
json addressOf(const ObjectKind& kind, const ResourceState& state) {
  if (kind.address) return kind.address(state);
  return json{{"uid", state.resourceId()}};
}

// ---- Calls ----

CallResult fieldCall(const Context& ctx, const std::string& command, const json& payload) {
  if (!ctx.client) return CallResult{{}, api::ApiError{command + " needs a configured provider"}};
  if (ctx.bulk) return ctx.bulk->lookup(ctx.call, *ctx.client, command, payload);
  return call(ctx.call, *ctx.client, command, payload);
}

// Translates a key from a server message into a path of the schema, or "" when no row has that
// key. For "nat-settings.ipv4-address" the part before the dot finds the row with the attribute
// nat_settings, and the rest becomes ".ipv4_address", giving "nat_settings.ipv4_address". A key
// without a dot is looked up whole, as substr then takes everything.
std::string attributeOfKey(const ObjectKind& kind, const std::string& key) {
  const size_t dot = key.find('.');
  const std::string top = key.substr(0, dot);
  auto field =
      std::find_if(kind.fields.begin(), kind.fields.end(), [&](const Field& f) { return f.key == top; });
  if (field == kind.fields.end()) return "";
  std::string attr = field->attr;
  if (dot != std::string::npos) {
    // Keys inside an object travel by the same rule as the attributes.
    std::string rest = key.substr(dot);
    std::replace(rest.begin(), rest.end(), '-', '_');
    attr += rest;
  }
  // The server names a field of a list's item without its position
  // ("interfaces.subnet4"): point at what the schema has of the path.
  tfplugin::AttrPath resolved;
  // Each turn cuts one segment off the end, so the loop ends either at a path the schema knows or,
  // when no dot is left, with "".
  while (!tfplugin::ResolvePath(kind.schema, attr, &resolved)) {
    const size_t last = attr.rfind('.');
    if (last == std::string::npos) return "";
    attr.resize(last);
  }
  return attr;
}

tfplugin::Error refusalOf(const ObjectKind& kind, const CallResult& r) {
  return refusalOf(kind, r.error(), r.reply);
}

tfplugin::Error refusalOf(const ObjectKind& kind, tfplugin::Error error, const api::APIResponse& reply) {
  if (!reply.Success)
    pointAtNamedAttribute(error, reply.data,
                          [&](const std::string& key) { return attributeOfKey(kind, key); });
  return error;
}

// Builds the error for an add whose outcome is unknown; it sets no id itself. Hyphens in the word
// become underscores for the data source's name, so "simple-gateway" gives
// "zelvor_management_simple_gateway". With a known id the import command is complete; without one
// the text explains what to put in its place.
tfplugin::Error lostCreateReply(const ObjectKind& kind, const ResourceState& state, const std::string& why,
                                const std::string& id) {
  std::string type = "zelvor_management_" + kind.word;
  std::replace(type.begin(), type.end(), '-', '_');
  const std::string name = state.valueOf("name").asString();
  const std::string what = name.empty() ? "The new " + kind.word : "The " + kind.word + " \"" + name + "\"";
  // Sending the add again could make a second object (or fail on the
  // first one's name), so the way on is to look and adopt.
  std::string detail = "Cause: " + why +
                       "\nIt is not in the Terraform state, and the add is not sent again, as that "
                       "could create it twice. If the server holds it (in this session until it is "
                       "published), adopt it with\n  terraform import <resource address> " +
                       (id.empty() ? "<id>" : id);
  if (id.empty()) {
    detail += "\nwhere <id> is " + kind.importHelp + " (a data source \"" + type + "\" looks it up by name).";
  }
  return tfplugin::Error{
      what + " may have been created: add-" + kind.word + " was sent, but its reply was lost", detail};
}

bool looksLikeUid(const std::string& id) {
  static const std::regex uid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(id, uid);
}

ByName findByName(const ObjectKind& kind, const CallContext& ctx, api::ApiClient& client,
                  const json& payload) {
  ByName out;
  CallResult shown = call(ctx, client, "show-" + kind.word, payload);
  if (!shown.ok()) {
    const json* code = present(shown.reply.data, "code");
    out.notFound = !shown.failed && code && objectNotFound(*code);
    if (!out.notFound) out.error = shown.error();
    return out;
  }
  const json* uid = present(shown.reply.data, "uid");
  if (!uid || !uid->is_string() || uid->get_ref<const std::string&>().empty()) {
    out.error = tfplugin::Error{"show-" + kind.word + " answered without a \"uid\" string"};
    return out;
  }
  out.uid = uid->get<std::string>();
  // A server that does not say who holds the object gives no reason to doubt it.
  const json* meta = present(shown.reply.data, "meta-info");
  const json* lock = meta ? present(*meta, "lock") : nullptr;
  out.lockedHere = !lock || !lock->is_string() || *lock == "locked by current session";
  return out;
}

namespace {

// The read that ends a create or an update (below).
void readAfterWrite(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
                    ResourceResponse& resp);

json nameAddressOf(const ObjectKind& kind, const ResourceState& state) {
  if (kind.nameAddress) return kind.nameAddress(state);
  return json{{"name", state.valueOf("name").asString()}};
}

std::string typeName(const ObjectKind& kind) {
  std::string type = "zelvor_management_" + kind.word;
  std::replace(type.begin(), type.end(), '-', '_');
  return type;
}

// Memberships of objects this process deleted, by kind word and name: a
// replacement deletes the object (the server takes it out of its groups)
// and then creates it anew, in the same process, and the create puts it
// back. One provider block per process, so one server.
struct HeldMembership {
  std::string type;  // "group", "service-group"
  std::string uid, name;
};
std::mutex heldMu;
std::map<std::pair<std::string, std::string>, std::vector<HeldMembership>>& heldMemberships() {
  static auto* held = new std::map<std::pair<std::string, std::string>, std::vector<HeldMembership>>;
  return *held;
}

bool hasMemberships(const ObjectKind& kind) {
  return std::any_of(kind.fields.begin(), kind.fields.end(),
                     [](const Field& f) { return f.key == "groups"; });
}

std::vector<HeldMembership> membershipsOf(const json& reply) {
  std::vector<HeldMembership> out;
  const json* groups = present(reply, "groups");
  if (!groups || !groups->is_array()) return out;
  for (const auto& g : *groups) {
    HeldMembership m{textOf(g, "type"), textOf(g, "uid"), textOf(g, "name")};
    if (!m.uid.empty() && (m.type == "group" || m.type == "service-group")) out.push_back(std::move(m));
  }
  return out;
}

// Puts a new object back into the groups that held the object of its kind
// and name that this process deleted (a replacement), except those the add
// already put it in. A group gone meanwhile is passed over; a group that
// refuses is a warning, as the object itself was made.
void restoreMemberships(const ObjectKind& kind, const CallContext& ctx, ResourceState& state,
                        api::ApiClient& client, const std::string& uid, const json& addReply,
                        Diagnostics& diags) {
  const std::string name = state.valueOf("name").asString();
  std::vector<HeldMembership> held;
  {
    std::lock_guard<std::mutex> lock(heldMu);
    auto it = heldMemberships().find({kind.word, name});
    if (it == heldMemberships().end()) return;
    held = std::move(it->second);
    heldMemberships().erase(it);
  }
  std::vector<std::string> already;
  for (const auto& m : membershipsOf(addReply)) already.push_back(m.uid);
  for (const auto& g : held) {
    if (std::find(already.begin(), already.end(), g.uid) != already.end()) continue;
    CallResult r = call(ctx, client, "set-" + g.type, json{{"uid", g.uid}, {"members", {{"add", {uid}}}}});
    if (r.ok()) {
      zlog::Line("Replaced " + kind.word + " \"" + name + "\" put back into " + g.type + " \"" + g.name +
                 "\"");
      continue;
    }
    if (const json* code = present(r.reply.data, "code"); !r.failed && code && objectNotFound(*code))
      continue;
    const tfplugin::Error e = r.error();
    diags.addWarning(
        "The replaced " + kind.word + " \"" + name + "\" is not back in " + g.type + " \"" + g.name + "\"",
        "The " + kind.word + " was replaced: its delete took it out of the " + g.type +
            ", and putting the new one back failed: " + e.text + (e.detail.empty() ? "" : "\n" + e.detail) +
            "\nThe next plan shows the membership as a change; applying it puts the member back.");
  }
}

// After an add whose reply was lost: the object is looked for by its name
// in this session. Found, and made here, it goes into the state as if the
// reply had come; never is the add sent again.
void adoptAfterLostReply(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
                         ResourceResponse& resp, api::ApiClient& client, const std::string& why) {
  ResourceState& state = resp.state;
  const std::string name = state.valueOf("name").asString();
  const std::string what = name.empty() ? "The new " + kind.word : "The " + kind.word + " \"" + name + "\"";
  ByName found = findByName(kind, ctx, client, nameAddressOf(kind, state));
  if (found.error) {
    const tfplugin::Error& e = *found.error;
    return resp.diagnostics.add(lostCreateReply(kind, state,
                                                why + "\nLooking it up by name (show-" + kind.word +
                                                    ") failed as well: " + e.text +
                                                    (e.detail.empty() ? "" : "\n" + e.detail)));
  }
  if (found.notFound) {
    return resp.diagnostics.addError(
        what + " was not created: add-" + kind.word + " was sent, but its reply was lost",
        "Cause: " + why + "\nshow-" + kind.word + " finds no " + kind.word +
            " of that name in this session, so the server did not carry the add out. Nothing is in the "
            "state; apply again to create it.");
  }
  if (!found.lockedHere) {
    return resp.diagnostics.add(
        lostCreateReply(kind, state,
                        why + "\nA " + kind.word + " of that name exists (uid " + found.uid +
                            "), but not as a change of this session: it is not this "
                            "add's, and is not adopted. If it is the one meant, import it."));
  }
  state.setResourceId(found.uid);
  resp.diagnostics.addWarning(what + " was created, though the reply to add-" + kind.word + " was lost",
                              "Cause: " + why + "\nThe provider found it by name in its own session (uid " +
                                  found.uid +
                                  ") and recorded it in the Terraform state; the add was not sent again.");
  readAfterWrite(kind, ctx, req, resp);
  if (!resp.diagnostics.hasError())
    restoreMemberships(kind, ctx, state, client, found.uid, json::object(), resp.diagnostics);
}

}  // namespace

// ---- Values ----

std::optional<Value> plainValue(AttrKind kind, const json& v) {
  switch (kind) {
    case AttrKind::String:
      if (!v.is_string()) return std::nullopt;
      return Value::String(v.get<std::string>());
    case AttrKind::Bool:
      if (!v.is_boolean()) return std::nullopt;
      return Value::Bool(v.get<bool>());
    case AttrKind::Int:
      // Never another number in its place: one beyond 64 bits is none.
      if (auto n = wholeNumberOf(v)) return Value::Number(*n);
      return std::nullopt;
    case AttrKind::Float:
      if (!v.is_number()) return std::nullopt;
      return Value::Number(v.get<double>());
    default:
      return std::nullopt;
  }
}

bool numberFits(AttrKind kind, const json& v) {
  return kind != AttrKind::Int || !v.is_number() || wholeNumberOf(v).has_value();
}

bool storePlain(ResourceState& state, const std::string& path, AttrKind kind, const json& v,
                Diagnostics& diags) {
  if (!numberFits(kind, v)) {
    diags.add(numberDoesNotFit(path, v));
    return false;
  }
  if (std::optional<Value> value = plainValue(kind, v)) state.store(path, *value);
  return true;
}

// No value means the JSON is not an array, while an empty vector means an array without named
// items. storeReply depends on the difference: the first keeps the state, the second stores an
// empty set. [{"name":"a"},{"uid":"x"}] gives just "a".
std::optional<std::vector<std::string>> namesOf(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(v.size());
  for (const auto& e : v) {
    const json* name = present(e, "name");
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// The counterpart of namesOf for arrays of bare strings; elements of other types are dropped
// without an error.
std::optional<std::vector<std::string>> stringsOf(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// ---- Log form ----

std::string logForm(const json& v) {
  std::string out;
  renderLog(v, out);
  return out;
}

void logValue(const std::string& prefix, const json& v) {
  std::string line = prefix;
  line += ' ';
  renderLog(v, line);
  zlog::Line(line);
}

// ---- Lists of blocks ----

namespace {

bool sentOnCreate(const Field& row, const ResourceState& state, const std::string& path) {
  return row.create != OnCreate::Never && state.valueIfSet(path).second;
}

bool sentOnUpdate(const Field& row, const ResourceState& state, const std::string& path) {
  switch (row.update) {
    case OnUpdate::WhenSet:
    case OnUpdate::EveryTime:
      return state.valueIfSet(path).second;
    case OnUpdate::WhenChanged:
      return state.changed(path);
    case OnUpdate::WhenChangedAndSet:
      return state.changed(path) && state.valueIfSet(path).second;
    case OnUpdate::Never:
      return false;
  }
  return false;
}

// A list of at most one block travels as that block's object.
bool travelsAsObject(const Field& list) { return list.schema.maxItems == 1; }

json blocksValue(const Field& list, const ResourceState& state, const std::string& path, bool update);

// One item (at `at`, "interfaces.1") as a payload sends it: each row by its
// rules; a list of blocks inside it on create when set, on update when it
// changed.
json itemValue(const Field& list, const ResourceState& state, const std::string& at, bool update) {
  json item = json::object();
  for (const Field& row : list.items) {
    const std::string path = at + "." + row.attr;
    if (row.shape == Shape::Blocks) {
      if (update ? state.changed(path) : state.valueIfSet(path).second)
        item[row.key] = blocksValue(row, state, path, update);
    } else if (update ? sentOnUpdate(row, state, path) : sentOnCreate(row, state, path)) {
      item[row.key] = toJson(state.valueOf(path), row.schema.kind);
    }
  }
  return item;
}

// The list as a payload sends it: its items in list order.
json blocksValue(const Field& list, const ResourceState& state, const std::string& path, bool update) {
  if (travelsAsObject(list)) return itemValue(list, state, path + ".0", update);
  json items = json::array();
  const size_t n = state.valueOf(path).elements().size();
  for (size_t i = 0; i < n; ++i)
    items.push_back(itemValue(list, state, path + "." + std::to_string(i), update));
  return items;
}

void blocksCreate(const Field& list, const ResourceState& state, json& payload) {
  if (!state.valueIfSet(list.attr).second) return;
  payload[list.key] = blocksValue(list, state, list.attr, false);
}

void blocksUpdate(const Field& list, const ResourceState& state, json& payload) {
  if (list.update == OnUpdate::Never || !state.changed(list.attr)) return;
  if (!state.valueIfSet(list.attr).second) {
    // Without a field that names its items, an emptied list is left as the
    // server has it.
    if (list.removeBy.empty()) return;
    // The server takes items out by the field that names them.
    json names = json::array();
    for (const auto& item : state.oldAndNew(list.attr).first.elements()) {
      auto it = item.entries().find(list.removeBy);
      names.push_back(it == item.entries().end() ? std::string() : it->second.asString());
    }
    payload[list.key] = json{{"remove", std::move(names)}};
    return;
  }
  // The list goes whole: the server replaces its items.
  payload[list.key] = blocksValue(list, state, list.attr, true);
}

std::optional<Value> blocksFromReply(const Field& list, const json& v, const std::string& path);

// A number of a reply that the integer attribute at its path cannot hold:
// the read of the blocks ends with it.
struct NumberDoesNotFit {
  tfplugin::Error error;
};

// One item from its reply object; `path` is the item's ("rules.0").
Value itemFromReply(const Field& list, const json& e, const std::string& path) {
  std::map<std::string, Value> item;
  for (const Field& row : list.items) {
    if (!row.readBack) {
      // Only ever sent: the item holds what leaving it out gives.
      if (row.schema.defaultValue) item[row.attr] = *row.schema.defaultValue;
      continue;
    }
    const json* v = present(e, row.key);
    if (!v) continue;
    if (!numberFits(row.schema.kind, *v)) throw NumberDoesNotFit{numberDoesNotFit(path + "." + row.attr, *v)};
    std::optional<Value> value = row.shape == Shape::Blocks ? blocksFromReply(row, *v, path + "." + row.attr)
                                 : row.readValue            ? row.readValue(*v)
                                                            : plainValue(row.schema.kind, *v);
    if (value) item[row.attr] = std::move(*value);
  }
  return Value::Object(std::move(item));
}

// The list from its reply value; none when the value is not of the
// documented shape.
std::optional<Value> blocksFromReply(const Field& list, const json& v, const std::string& path) {
  if (travelsAsObject(list)) {
    if (!v.is_object()) return std::nullopt;
    return Value::List({itemFromReply(list, v, path + ".0")});
  }
  if (!v.is_array()) return std::nullopt;
  std::vector<Value> items;
  for (const auto& e : v)
    if (e.is_object()) items.push_back(itemFromReply(list, e, path + "." + std::to_string(items.size())));
  return Value::List(std::move(items));
}

void blocksRead(const Field& list, const json& reply, ResourceState& state, Diagnostics& diags) {
  const json* v = present(reply, list.key);
  if (!v) {
    state.store(list.attr, Value::Null());
    return;
  }
  try {
    // Not the documented shape: keep what we had.
    if (std::optional<Value> value = blocksFromReply(list, *v, list.attr)) state.store(list.attr, *value);
  } catch (NumberDoesNotFit& e) {
    diags.add(std::move(e.error));
  }
}

}  // namespace

// ---- Payloads ----

json createPayload(const ObjectKind& kind, const ResourceState& state) {
  json payload = json::object();
  for (const auto& f : kind.fields) {
    if (f.onCreate) {
      f.onCreate(state, payload);
      continue;
    }
    if (f.shape == Shape::Blocks) {
      if (f.create != OnCreate::Never) blocksCreate(f, state, payload);
      continue;
    }
    if (f.shape == Shape::Custom || f.create == OnCreate::Never) continue;
    auto [v, ok] = f.create == OnCreate::IfPresent ? state.valueIfPresent(f.attr) : state.valueIfSet(f.attr);
    if (!ok) continue;
    payload[f.key] = f.shape == Shape::RefSet ? stringArray(v) : toJson(v, kindOf(kind, f.attr));
  }
  return payload;
}

json updatePayload(const ObjectKind& kind, const ResourceState& state) {
  json payload = json::object();
  for (const auto& f : kind.fields) {
    if (f.onUpdate) {
      f.onUpdate(state, payload);
      continue;
    }
    switch (f.shape) {
      case Shape::Custom:
        break;
      case Shape::Blocks:
        blocksUpdate(f, state, payload);
        break;
      case Shape::Name:
        // The name identifies the object on update; there is no uid.
        if (state.changed(f.attr)) {
          auto [oldName, newName] = state.oldAndNew(f.attr);
          payload[f.key] = oldName.asString();
          payload["new-" + f.key] = newName.asString();
        } else {
          payload[f.key] = state.valueOf(f.attr).asString();
        }
        break;
      case Shape::Plain:
        if (f.update == OnUpdate::EveryTime || f.update == OnUpdate::WhenSet) {
          auto [v, ok] =
              f.update == OnUpdate::EveryTime ? state.valueIfPresent(f.attr) : state.valueIfSet(f.attr);
          if (ok) payload[f.key] = toJson(v, kindOf(kind, f.attr));
        } else if (f.update == OnUpdate::WhenChanged && state.changed(f.attr)) {
          payload[f.key] = toJson(state.valueOf(f.attr), kindOf(kind, f.attr));
        }
        break;
      case Shape::RefSet:
        if (f.update == OnUpdate::Never || !state.changed(f.attr)) break;
        if (auto [v, ok] = state.valueIfSet(f.attr); ok) {
          payload[f.key] = stringArray(v);
        } else {
          // An emptied set is taken out element by element.
          payload[f.key] = json{{"remove", stringArray(state.oldAndNew(f.attr).first)}};
        }
        break;
    }
  }
  return payload;
}

Diagnostics storeReply(const ObjectKind& kind, const json& reply, ResourceState& state,
                       api::ApiClient* client, bool lookup) {
  Diagnostics diags;
  storeReply(reply, state, Context{kind, client, lookup}, diags);
  return diags;
}

void storeReply(const json& reply, ResourceState& state, const Context& ctx, Diagnostics& diags) {
  const ObjectKind& kind = ctx.kind;
  for (const auto& f : kind.fields) {
    if (!f.readBack) continue;
    if (f.onRead) {
      Diagnostics found;
      f.onRead(reply, state, ctx, found);
      diags.append(found);
      if (found.hasError()) return;
      continue;
    }
    switch (f.shape) {
      case Shape::Custom:
        break;
      case Shape::Blocks: {
        Diagnostics found;
        blocksRead(f, reply, state, found);
        diags.append(found);
        if (found.hasError()) return;
        break;
      }
      case Shape::Name:
      case Shape::Plain:
        if (const json* v = present(reply, f.key)) {
          if (!storePlain(state, f.attr, kindOf(kind, f.attr), *v, diags)) return;
        }
        break;
      case Shape::RefSet: {
        const json* v = present(reply, f.key);
        if (!v) {
          if (!f.keepWhenAbsent) state.store(f.attr, Value::Null());
          break;
        }
        std::optional<std::vector<std::string>> names;
        if (!f.placeholder.empty() && v->is_string()) {
          // The placeholder alone may come as a bare string; other strings
          // name nothing we can store.
          if (*v == f.placeholder) names = std::vector<std::string>{f.placeholder};
        } else {
          names = namesOf(*v);
        }
        if (!names) break;
        if (!f.placeholder.empty() && !names->empty() && names->front() == f.placeholder &&
            !state.valueIfSet(f.attr).second) {
          // The server's word for "nothing chosen" is no choice of the user's.
          names->clear();
        }
        state.store(f.attr, Value::StringList(*names));
        break;
      }
    }
  }
}

// ---- Callbacks ----

namespace {

// What the configuration gives each reference set that is read back, taken
// before the read that ends a create or an update stores the server's view.
using GivenSets = std::vector<std::pair<const Field*, std::vector<std::string>>>;

// Rows with an onRead hook are skipped because the hook alone decides what is stored for them. The
// lists are sorted since a set has no order and the comparison later needs sorted ranges. The
// result points into kind.fields, so the kind must outlive it.
GivenSets givenReferences(const ObjectKind& kind, const ResourceState& state) {
  GivenSets out;
  for (const auto& f : kind.fields) {
    if (f.shape != Shape::RefSet || !f.readBack || f.onRead) continue;
    std::vector<std::string> given = state.valueOf(f.attr).asStringList();
    std::sort(given.begin(), given.end());
    out.emplace_back(&f, std::move(given));
  }
  return out;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "\"" : ", \"") + i + "\"";
  return out;
}

// A set the server holds otherwise than it was given stays so: the next
// plan shows the difference as a change, applying it changes nothing on the
// server, and so on every run. The usual causes, which the docs warn of:
// an object given by its UID (the server answers names), "all" beside
// gateway names, a membership declared on both sides.
void warnOfLastingChanges(const GivenSets& given, const ResourceState& state, Diagnostics& diags) {
  if (state.resourceId().empty()) return;  // gone meanwhile: nothing stays
  for (const auto& [field, want] : given) {
    std::vector<std::string> got = state.valueOf(field->attr).asStringList();
    std::sort(got.begin(), got.end());
    if (got == want) continue;
    std::vector<std::string> onlyGiven, onlyRead;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(onlyGiven));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(onlyRead));
    std::string detail;
    if (!onlyGiven.empty()) detail += "Given, but not read back: " + quotedList(onlyGiven) + "\n";
    if (!onlyRead.empty()) detail += "Read back, but not given: " + quotedList(onlyRead) + "\n";
    detail +=
        "The server answers references by the names of the objects they refer to, so every plan will "
        "show this as a change. Give each object by its name (a resource's name, not its id); where "
        "membership is also declared on the other side, declare it on one side only.";
    diags.addWarning(field->attr + " reads back otherwise than the configuration gives it", std::move(detail),
                     field->attr);
  }
}

// The read that ends a create or an update, with a warning for each
// reference set the server now holds otherwise than it was given.
void readAfterWrite(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
                    ResourceResponse& resp) {
  const GivenSets given = givenReferences(kind, resp.state);
  read(kind, ctx, req, resp);
  if (!resp.diagnostics.hasError()) warnOfLastingChanges(given, resp.state, resp.diagnostics);
}

}  // namespace

void create(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
            ResourceResponse& resp) {
  ResourceState& state = resp.state;
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (!client) return;
  json payload = createPayload(kind, state);
  logValue("Create " + kind.logWord + " - Map = ", payload);
  if (kind.add) {
    kind.add(kind, ctx, state, *client, payload, resp.diagnostics);
    if (resp.diagnostics.hasError()) return;
    return readAfterWrite(kind, ctx, req, resp);
  }
  const std::string command = "add-" + kind.word;
  CallResult r = call(ctx, *client, command, payload);
  if (r.failed && r.failed->mayHaveArrived)
    return adoptAfterLostReply(kind, ctx, req, resp, *client, r.failed->full());
  if (!r.ok()) return resp.diagnostics.add(refusalOf(kind, r));
  const json* uid = present(r.reply.data, "uid");
  if (!uid || !uid->is_string() || uid->get_ref<const std::string&>().empty()) {
    return resp.diagnostics.addError(command + " succeeded but its reply carries no \"uid\" string, so the " +
                                     kind.word +
                                     " cannot be tracked; it may exist on the server all the same");
  }
  state.setResourceId(uid->get<std::string>());
  restoreMemberships(kind, ctx, state, *client, uid->get<std::string>(), r.reply.data, resp.diagnostics);
  readAfterWrite(kind, ctx, req, resp);
}

namespace {

// The object as the server shows it, stored: one path for a "show-" reply
// and for an object of a bulk listing, so that both give the same state.
void storeShown(const json& shown, ResourceState& state, const Context& ctx, Diagnostics& diags) {
  if (ctx.kind.logRead) logValue("Read " + ctx.kind.logWord + " - Show JSON = ", shown);
  // Memberships this resource leaves to the other side keep what they hold;
  // an import takes both sides as the server shows them.
  std::vector<std::pair<std::string, Value>> undeclared;
  for (const auto& f : ctx.kind.fields)
    if (f.readWhenSet && !ctx.importing && !state.valueIfSet(f.attr).second) {
      const auto& now = state.newState().entries();
      auto it = now.find(f.attr);
      undeclared.emplace_back(f.attr, it == now.end() ? Value() : it->second);
    }
  storeReply(shown, state, ctx, diags);
  for (const auto& [attr, v] : undeclared) state.store(attr, v);
}

}  // namespace

void read(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
          ResourceResponse& resp) {
  ResourceState& state = resp.state;
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (!client) return;
  // Only a refresh may be answered from the listing: the read that ends a
  // create or an update must see what the server now holds.
  BulkReads* bulk = req.refreshing ? bulkReads(req.meta) : nullptr;
  const Context fields{.kind = kind, .client = client, .bulk = bulk, .call = ctx, .importing = req.importing};
  if (bulk) {
    std::optional<json> listed = bulk->find(kind, ctx, state, *client, resp.diagnostics);
    if (resp.diagnostics.hasError()) return;
    if (listed) return storeShown(*listed, state, fields, resp.diagnostics);
    // Not listed (made or renamed since, or beyond the session's view): ask for it.
  }
  showObject(ctx, *client, state, "show-" + kind.word, addressOf(kind, state), resp.diagnostics,
             [&](const json& shown) { storeShown(shown, state, fields, resp.diagnostics); });
}

void update(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
            ResourceResponse& resp) {
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (!client) return;
  json payload = updatePayload(kind, resp.state);
  logValue("Update " + kind.logWord + " - Map = ", payload);
  CallResult r = call(ctx, *client, "set-" + kind.word, payload);
  if (!r.ok()) return resp.diagnostics.add(refusalOf(kind, r));
  readAfterWrite(kind, ctx, req, resp);
}

void remove(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
            ResourceResponse& resp) {
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (!client) return;
  // The groups that hold it: a replacement's create puts the new object
  // back into them (the delete takes it out).
  std::vector<HeldMembership> held;
  if (hasMemberships(kind)) {
    CallResult shown = call(ctx, *client, "show-" + kind.word, addressOf(kind, resp.state));
    if (shown.ok()) held = membershipsOf(shown.reply.data);
  }
  CallResult r = call(ctx, *client, "delete-" + kind.word, addressOf(kind, resp.state));
  if (!r.ok()) return resp.diagnostics.add(r.error());
  if (!held.empty()) {
    std::lock_guard<std::mutex> lock(heldMu);
    heldMemberships()[{kind.word, resp.state.valueOf("name").asString()}] = std::move(held);
  }
  resp.state.setResourceId("");
}

tfplugin::Resource definition(const ObjectKind& kind, tfplugin::ResourceFunc create,
                              tfplugin::ResourceFunc read, tfplugin::ResourceFunc update,
                              tfplugin::ResourceFunc del) {
  tfplugin::Resource r;
  r.description = kind.description + kManagementNeeds;
  r.schema = kind.schema;
  r.create = std::move(create);
  r.read = std::move(read);
  r.update = std::move(update);
  r.del = std::move(del);
  r.importer.help = kind.importHelp;
  r.importer.start = kind.importId;
  r.checkConfig = kind.checkConfig;
  if (!r.importer.start) {
    // A uid, or a name looked up in the session's view.
    r.importer.start = [&kind](const CallContext& ctx, const tfplugin::ImportRequest& req,
                               ResourceResponse& resp) {
      if (looksLikeUid(req.id)) return resp.state.setResourceId(req.id);
      api::ApiClient* client = clientOf(ResourceRequest{req.meta}, resp.diagnostics);
      if (!client) return;
      ByName found = findByName(kind, ctx, *client, json{{"name", req.id}});
      if (found.error) return resp.diagnostics.add(*found.error);
      if (found.notFound)
        return resp.diagnostics.addError("no " + kind.word + " is named \"" + req.id + "\"",
                                         "The import id of " + typeName(kind) + " is " + kind.importHelp +
                                             ". The name is looked up in the provider's session: another "
                                             "administrator's unpublished object is not seen.");
      resp.state.setResourceId(found.uid);
    };
  }
  for (const auto& f : kind.fields) {
    if (std::find(kind.importFills.begin(), kind.importFills.end(), f.attr) != kind.importFills.end())
      continue;
    if (!f.readBack || (f.shape == Shape::Custom && !f.onRead)) r.importer.notRead.push_back(f.attr);
  }
  return r;
}

// ---- Attribute schemas ----

Schema optionalString(std::string description) {
  return attribute(AttrKind::String, Given::Optional, std::move(description));
}

Schema optionalString(std::string description, std::string defaultValue) {
  Schema s = optionalString(std::move(description));
  s.defaultValue = Value::String(std::move(defaultValue));
  return s;
}

Schema optionalInt(std::string description) {
  return attribute(AttrKind::Int, Given::Optional, std::move(description));
}

Schema optionalBool(std::string description) {
  return attribute(AttrKind::Bool, Given::Optional, std::move(description));
}

Schema optionalBool(std::string description, bool defaultValue) {
  Schema s = optionalBool(std::move(description));
  s.defaultValue = Value::Bool(defaultValue);
  return s;
}

Schema stringSet(std::string description) {
  Schema s;
  s.kind = AttrKind::Set;
  s.optional = true;
  s.elemKind = AttrKind::String;
  s.description = std::move(description);
  return s;
}

Schema blockList(std::string description, tfplugin::SchemaMap fields, int maxItems) {
  Schema s;
  s.kind = AttrKind::List;
  s.optional = true;
  s.description = std::move(description);
  s.elemBlock = std::make_shared<tfplugin::Block>(tfplugin::Block{std::move(fields)});
  s.maxItems = maxItems;
  return s;
}

// Each recognised key is a field of the block, so a single entry has a path such as
// nat_settings.method. The keyed map functions below rely on that to test entries one by one.
Schema blockMap(std::string description, tfplugin::SchemaMap keys) {
  Schema s;
  s.kind = AttrKind::Map;
  s.optional = true;
  s.description = std::move(description);
  s.elemBlock = std::make_shared<tfplugin::Block>(tfplugin::Block{std::move(keys)});
  return s;
}

// Taken from nameField so that a table row and a schema written by hand describe the name alike.
Schema nameAttr() { return nameField().schema; }

Schema colorAttr() {
  return optionalString("Color of the object. Should be one of existing colors.", "black");
}

Schema commentsAttr() { return optionalString("Comments string."); }

Schema ignoreWarningsAttr() { return optionalBool("Apply changes ignoring warnings.", false); }

Schema ignoreErrorsAttr() {
  return optionalBool(
      "Apply changes ignoring errors. You won't be able to publish such a changes. If "
      "ignore-warnings flag was omitted - warnings will also be ignored.",
      false);
}

// ---- Rows ----

Field plainField(std::string attr, std::string key, Schema schema) {
  // Members not named in the initializer keep the defaults that Field declares; the other row
  // builders rely on the same rule.
  return Field{.attr = std::move(attr), .key = std::move(key), .schema = std::move(schema)};
}

Field refSetField(std::string attr, std::string key, Schema schema) {
  return Field{
      .attr = std::move(attr), .key = std::move(key), .schema = std::move(schema), .shape = Shape::RefSet};
}

// The attribute's name serves as the API key too, so this suits only names without an underscore
// or hyphen difference between the two. `attr` is passed twice and so must not be moved.
// readWhenSet makes storeShown keep an undeclared membership as it was.
Field membershipField(std::string attr, Schema schema) {
  Field f = refSetField(attr, attr, std::move(schema));
  f.readWhenSet = true;
  return f;
}

// For an option of the request rather than a property of the object: sent with each create and
// update when present, and not read back. That also puts it on the list of attributes an import
// cannot fill.
Field requestFlag(std::string attr, std::string key, Schema schema) {
  return Field{.attr = std::move(attr),
               .key = std::move(key),
               .schema = std::move(schema),
               .create = OnCreate::IfPresent,
               .update = OnUpdate::EveryTime,
               .readBack = false};
}

// Unlike a request flag this is a property of the object, so an update sends it only after a
// change and a read stores the server's value.
Field switchField(std::string attr, std::string key, Schema schema) {
  return Field{.attr = std::move(attr),
               .key = std::move(key),
               .schema = std::move(schema),
               .create = OnCreate::IfPresent,
               .update = OnUpdate::WhenChanged};
}

Field placeholderSetField(std::string attr, std::string key, std::string placeholder, Schema schema) {
  Field f = refSetField(std::move(attr), std::move(key), std::move(schema));
  f.placeholder = std::move(placeholder);
  return f;
}

Field blockListField(std::string attr, std::string key, std::string description, std::vector<Field> items,
                     int maxItems, std::string removeBy) {
  tfplugin::SchemaMap block;
  for (const Field& row : items) block.emplace(row.attr, row.schema);
  return Field{.attr = std::move(attr),
               .key = std::move(key),
               .schema = blockList(std::move(description), std::move(block), maxItems),
               .shape = Shape::Blocks,
               .items = std::move(items),
               .removeBy = std::move(removeBy)};
}

Field itemField(std::string attr, std::string key, Schema schema) {
  return Field{.attr = std::move(attr), .key = std::move(key), .schema = std::move(schema)};
}

Field itemFieldWhenSet(std::string attr, std::string key, Schema schema) {
  Field f = itemField(std::move(attr), std::move(key), std::move(schema));
  f.update = OnUpdate::WhenSet;
  return f;
}

Field itemFlag(std::string attr, std::string key, Schema schema) {
  Field f = itemField(std::move(attr), std::move(key), std::move(schema));
  f.readBack = false;
  return f;
}

// Each hook may be empty. An empty onCreate or onUpdate sends nothing for the row, and an empty
// onRead stores nothing, as the Custom shape has no default behaviour to fall back on.
Field customField(std::string attr, std::string key, Schema schema, PayloadFn onCreate, PayloadFn onUpdate,
                  ReadFn onRead) {
  return Field{.attr = std::move(attr),
               .key = std::move(key),
               .schema = std::move(schema),
               .shape = Shape::Custom,
               .onCreate = std::move(onCreate),
               .onUpdate = std::move(onUpdate),
               .onRead = std::move(onRead)};
}

Field nameField(std::string description) {
  Schema s;
  s.kind = AttrKind::String;
  s.required = true;
  s.description = std::move(description);
  return Field{.attr = "name", .key = "name", .schema = std::move(s), .shape = Shape::Name};
}

Field colorField() { return plainField("color", "color", colorAttr()); }

Field commentsField() { return plainField("comments", "comments", commentsAttr()); }

Field tagsField() { return refSetField("tags", "tags", stringSet("Collection of tag identifiers.")); }

Field groupsField(std::string description) {
  return membershipField("groups", stringSet(std::move(description)));
}

Field ignoreWarningsField() {
  return requestFlag("ignore_warnings", "ignore-warnings", ignoreWarningsAttr());
}

Field ignoreErrorsField() { return requestFlag("ignore_errors", "ignore-errors", ignoreErrorsAttr()); }

// Rebuilds the schema from the rows and discards any schema the argument came with.
ObjectKind table(ObjectKind kind) {
  kind.schema.clear();
  for (const auto& f : kind.fields) {
    // Two rows for one attribute would leave the schema with the first while the payload functions
    // ran both, so a duplicate stops the table from being built.
    if (!kind.schema.emplace(f.attr, f.schema).second)
      throw std::logic_error("the table of \"" + kind.word + "\" has two rows of \"" + f.attr + "\"");
  }
  return kind;
}

// ---- Maps with recognised keys ----

std::optional<std::string> replyText(const json& v) {
  // Entries of a keyed map are held as text, so true becomes "true" and 24 becomes "24". Null,
  // arrays and objects give no value, which keyedMapRead treats as an entry the server did not
  // answer.
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return logForm(v);  // plain decimal
    default:
      return std::nullopt;
  }
}

// Accepts only a JSON boolean; the string "true" gives no value.
std::optional<std::string> replyBoolText(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return replyText(v);
}

// An empty string counts as no entry here, while replyString below keeps it as an entry with empty
// text.
std::optional<std::string> replyNonEmptyString(const json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> replyString(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

namespace {

std::string entryPath(const KeyedMap& m, const Field& k) { return m.attr + "." + k.attr; }

// A map that is not set sends no key at all. {auto_rule = true, method = "hide"} is sent as
// {"auto-rule": "true", "method": "hide"}. Only keys listed in m.keys are looked at, so any other
// key in the map is not sent.
void keyedMapCreate(const KeyedMap& m, const ResourceState& state, json& payload) {
  if (!state.valueIfSet(m.attr).second) return;
  json obj = json::object();
  for (const auto& k : m.keys) {
    auto [v, ok] = state.valueIfSet(entryPath(m, k));
    if (ok) obj[k.key] = v.asString();
  }
  payload[m.key] = std::move(obj);
}

void keyedMapUpdate(const KeyedMap& m, const ResourceState& state, json& payload) {
  if (!state.changed(m.attr)) return;
  if (!state.valueIfSet(m.attr).second) {
    payload[m.key] = m.removed;
    return;
  }
  json obj = json::object();
  for (const auto& k : m.keys) {
    const std::string path = entryPath(m, k);
    // An entry taken out of the map goes back to the server's default where
    // the all-default form names one: "" would reach a bool or a number.
    const bool removed = !state.valueIfPresent(path).second;
    const auto def = m.removed.find(k.key);
    switch (k.update) {
      case OnUpdate::WhenSet:
      case OnUpdate::EveryTime:
        if (auto [v, ok] = state.valueIfSet(path); ok) obj[k.key] = v.asString();
        break;
      case OnUpdate::WhenChanged:
        if (!state.changed(path)) break;
        if (removed && def != m.removed.end())
          obj[k.key] = *def;
        else
          obj[k.key] = state.valueOf(path).asString();
        break;
      case OnUpdate::WhenChangedAndSet:
        if (!state.changed(path)) break;
        if (auto [v, ok] = state.valueIfSet(path); ok)
          obj[k.key] = v.asString();
        else if (removed && def != m.removed.end())
          obj[k.key] = *def;
        break;
      case OnUpdate::Never:
        break;
    }
  }
  payload[m.key] = std::move(obj);
}

void keyedMapRead(const KeyedMap& m, const json& reply, ResourceState& state) {
  const json* obj = present(reply, m.key);
  if (!obj) {
    state.store(m.attr, Value::Null());
    return;
  }
  if (!obj->is_object()) return;  // not the documented shape: keep what we had
  std::map<std::string, std::string> entries;
  for (const auto& k : m.keys) {
    const json* v = present(*obj, k.key);
    if (!v) continue;
    if (auto text = k.readText ? k.readText(*v) : replyText(*v)) entries[k.attr] = std::move(*text);
  }
  auto [held, configured] = state.valueIfSet(m.attr);
  if (!configured) {
    if (!m.allDefault.empty() && entries == m.allDefault) entries.clear();
    state.store(m.attr, Value::StringMap(entries));
    return;
  }
  // A configured map holds the entries the user wrote: the server answers
  // every setting, and the ones left out are its defaults, no difference to
  // plan. Keys the resource does not know are never read back: they stay.
  std::map<std::string, std::string> kept;
  for (const auto& [key, text] : held.asStringMap()) {
    bool known = false;
    for (const auto& k : m.keys) known |= k.attr == key;
    if (!known) {
      kept[key] = text;
    } else if (auto it = entries.find(key); it != entries.end()) {
      kept[key] = it->second;
    }
  }
  state.store(m.attr, Value::StringMap(kept));
}

}  // namespace

Field mapKey(std::string attr, std::string key, Schema schema, OnUpdate update, MapReadFn readText) {
  return Field{.attr = std::move(attr),
               .key = std::move(key),
               .schema = std::move(schema),
               .update = update,
               .readText = std::move(readText)};
}

Field keyedMapField(KeyedMap map, std::string description) {
  tfplugin::SchemaMap keys;
  for (const Field& k : map.keys) keys.emplace(k.attr, k.schema);
  auto m = std::make_shared<const KeyedMap>(std::move(map));
  Field f{.attr = m->attr,
          .key = m->key,
          .schema = blockMap(std::move(description), std::move(keys)),
          .shape = Shape::Custom};
  f.onCreate = [m](const ResourceState& state, json& payload) { keyedMapCreate(*m, state, payload); };
  f.onUpdate = [m](const ResourceState& state, json& payload) { keyedMapUpdate(*m, state, payload); };
  f.onRead = [m](const json& reply, ResourceState& state, const Context&, Diagnostics&) {
    keyedMapRead(*m, reply, state);
  };
  return f;
}

Field natSettingsField(bool declareAutoRuleDefault) {
  Schema autoRule = optionalBool("Whether to add automatic address translation rules.");
  if (declareAutoRuleDefault) autoRule.defaultValue = Value::Bool(false);
  // auto_rule and the addresses go whenever set; the others only when they
  // changed, and read back even when empty. The server answers auto-rule
  // false for an object that has no NAT at all: that is no setting of the
  // user's. On removal the text "false", as every entry of the map travels.
  return keyedMapField(
      KeyedMap{
          .attr = "nat_settings",
          .key = "nat-settings",
          .keys =
              {
                  mapKey("auto_rule", "auto-rule", autoRule, OnUpdate::WhenSet, replyBoolText),
                  mapKey("ipv4_address", "ipv4-address",
                         checked(optionalString("IPv4 address."), ipv4Address()), OnUpdate::WhenSet,
                         replyNonEmptyString),
                  mapKey("ipv6_address", "ipv6-address",
                         checked(optionalString("IPv6 address."), ipv6Address()), OnUpdate::WhenSet,
                         replyNonEmptyString),
                  mapKey(
                      "hide_behind", "hide-behind",
                      optionalString("Hide behind method. This parameter is not required in case \"method\" "
                                     "parameter is \"static\"."),
                      OnUpdate::WhenChanged, replyString),
                  mapKey("install_on", "install-on",
                         optionalString("Which gateway should apply the NAT translation."),
                         OnUpdate::WhenChanged, replyString),
                  mapKey("method", "method", optionalString("NAT translation method."), OnUpdate::WhenChanged,
                         replyString),
              },
          .removed = json{{"auto-rule", "false"}},
          .allDefault = {{"auto_rule", "false"}},
      },
      "NAT settings.");
}

}  // namespace zelvor::object
