/*
 * Derives a data source from the same ObjectKind table that describes a resource, so one
 * description of an object serves both. The schema step turns the kind's attributes into computed
 * ones and adds the arguments that find the object: a name, or a name or uid, plus any scope
 * attributes. The read builds an address from those arguments, sends the kind's show command and
 * hands the reply to storeReply. Schema and read take the same Lookup, and must, because the read
 * expects just the arguments that the schema declared.
 */
#include "zelvor/object_data_source.h"

#include <algorithm>
#include <memory>

#include "zelvor/failures.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor::object {

using tfplugin::AttrKind;
using tfplugin::Schema;
using tfplugin::Value;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The attribute as something the data source fills: no default, nothing to
// configure, and the same for every field of its block but those left out.
Schema computedOnly(Schema s, const std::vector<std::string>& leaveOut) {
  // Everything that belongs to a configurable attribute is cleared, since a default or a
  // replacement rule has no meaning for a value that only the server supplies.
  s.required = false;
  s.optional = false;
  s.computed = true;
  s.forceNew = false;
  s.forceNewIf = nullptr;
  s.defaultValue.reset();
  s.envDefault.reset();
  s.diffSuppress = nullptr;
  s.maxItems = 0;
  // The copied Schema still shares its elemBlock with the kind's own, so a new block is built;
  // changing the shared one in place would alter the resource's schema too.
  if (s.elemBlock) {
    auto block = std::make_shared<tfplugin::Block>();
    // leaveOut applies to this block's direct fields only: the recursion passes an empty list, so
    // deeper blocks keep all their fields.
    for (const auto& [name, field] : s.elemBlock->attributes)
      if (!contains(leaveOut, name)) block->attributes[name] = computedOnly(field, {});
    s.elemBlock = std::move(block);
  }
  return s;
}

// Null means that the attribute has no Field entry, which callers must allow for. The pointer
// leads into kind.fields and is good only while that vector is unchanged.
const Field* fieldOf(const ObjectKind& kind, const std::string& attr) {
  for (const auto& f : kind.fields)
    if (f.attr == attr) return &f;
  return nullptr;
}

// True for a field that no reply can fill: one not read back, or a custom one without an onRead
// function. The data source leaves it out, as it would have no value to show.
bool sentOnly(const Field& f) { return !f.readBack || (f.shape == Shape::Custom && !f.onRead); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

tfplugin::SchemaMap dataSourceSchema(const ObjectKind& kind, const Lookup& lookup) {
  tfplugin::SchemaMap out;
  for (const auto& [name, s] : kind.schema) {
    // The name and the scope attributes are inputs here, so they skip the computed-only treatment
    // and are added after the loop.
    if (name == "name" || contains(lookup.scope, name)) continue;
    const Field* f = fieldOf(kind, name);
    if (f && sentOnly(*f)) continue;
    std::vector<std::string> inputOnly;
    if (f)
      for (const Field& item : f->items)
        if (!item.readBack) inputOnly.push_back(item.attr);
    out[name] = computedOnly(s, inputOnly);
  }
  // With byUid both are optional and computed, as the user gives one of them; this also replaces
  // any "uid" entry that the loop made.
  if (lookup.byUid) {
    out["name"] = attribute(AttrKind::String, Given::OptionalComputed,
                            "Object name. Exactly one of name and uid names the object to read.");
    out["uid"] = attribute(AttrKind::String, Given::OptionalComputed,
                           "Object unique identifier. Exactly one of name and uid names the object to read.");
  } else {
    out["name"] =
        attribute(AttrKind::String, Given::Required, "Object name, which names the object to read.");
  }
  for (const auto& name : lookup.scope) {
    // at() throws for a name the kind's schema lacks, so each scope name must be an attribute of
    // the kind. The copy keeps its type and description and becomes a required argument.
    Schema s = kind.schema.at(name);
    s.required = true;
    s.optional = false;
    s.computed = false;
    s.forceNew = false;
    s.defaultValue.reset();
    s.envDefault.reset();
    out[name] = std::move(s);
  }
  return out;
}

void readDataSource(const ObjectKind& kind, const Lookup& lookup, const CallContext& ctx,
                    const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& state = resp.state;
  Diagnostics& diags = resp.diagnostics;
  api::ApiClient* client = clientOf(req, diags);
  if (!client) return;
  json address = json::object();
  std::string what;
  // A uid counts only if the lookup allows it, and then wins over the name. "what" collects the
  // same address in words for the error texts.
  if (auto [uid, byUid] = state.valueIfPresent("uid"); lookup.byUid && byUid) {
    address["uid"] = uid.asString();
    what = "uid " + quoted(uid.asString());
  } else {
    const std::string name = state.valueOf("name").asString();
    address["name"] = name;
    what = "name " + quoted(name);
  }
  for (const auto& attr : lookup.scope) {
    const Field* f = fieldOf(kind, attr);
    const Value v = state.valueOf(attr);
    // The server's key can differ from the attribute's name; without a Field the name itself is
    // the key. A scope attribute "package" holding "Standard" makes "what" read: name "web" in
    // package "Standard".
    address[f ? f->key : attr] = toJson(v, kind.schema.at(attr).kind);
    what += " in " + attr + " " + quoted(v.asString());
  }
  const std::string command = "show-" + kind.word;
  auto [reply, err] = call(ctx, *client, command, address);
  if (err) return diags.add(callError(*err));
  if (!reply.Success) {
    // Not finding the object is an error here, and gets a text that names what was looked for;
    // other refusals keep the server's own words.
    if (const json* code = present(reply.data, "code"); code && objectNotFound(*code))
      return diags.addError("no " + kind.word + " with " + what + " exists");
    return diags.add(replyError(reply));
  }
  if (kind.logRead) logValue("Read " + kind.logWord + " - Show JSON = ", reply.data);
  // The uid becomes the instance's id, so a reply without a usable one stops the read before
  // anything is stored.
  const json* uid = present(reply.data, "uid");
  if (!uid || !uid->is_string() || uid->get_ref<const std::string&>().empty())
    return diags.addError(command + " answered no \"uid\" for the " + kind.word + " with " + what);
  state.setResourceId(uid->get<std::string>());
  state.store("uid", Value::String(uid->get<std::string>()));
  storeReply(reply.data, state, Context{.kind = kind, .client = client, .lookup = true, .call = ctx}, diags);
}

tfplugin::DataSource dataSource(const ObjectKind& kind, Lookup lookup) {
  tfplugin::DataSource d;
  d.description = std::string("Reads one existing object of this kind, found by ") +
                  (lookup.byUid ? "its name or uid" : "its name") +
                  (lookup.scope.empty() ? "" : " in its " + lookup.scope.front()) +
                  ", as the resource of the same type reads it. The kind: " + kind.description +
                  " Needs a provider in context \"web_api\"; it sees what the provider's session sees, "
                  "unpublished changes included.";
  d.schema = dataSourceSchema(kind, lookup);
  // Declares the rule that readDataSource relies on when it takes the name because no uid is
  // present.
  if (lookup.byUid) d.exactlyOneOf = {{"name", "uid"}};
  // The kinds are tables that live as long as the process.
  d.read = [&kind, lookup](const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
    readDataSource(kind, lookup, ctx, req, resp);
  };
  return d;
}

}  // namespace zelvor::object
