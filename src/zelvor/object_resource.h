// The object-resource pattern: how every management object resource maps its
// attributes onto the server's "add-", "show-", "set-" and "delete-" commands.
//
// A resource describes itself as an ObjectKind: its command and log words and
// its table, one Field per attribute that gives the attribute's schema and
// how it travels; the four callbacks here do the rest. The attributes most
// kinds share are rows of their own (nameField, colorField, ...). What a kind
// does differently from the common rules lives in Custom fields or in the
// kind's hooks, next to the kind's table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "tfplugin/provider.h"
#include "zelvor/resource_base.h"

namespace zelvor::object {

using json = nlohmann::json;
using tfplugin::CallContext;
using tfplugin::Diagnostics;
using tfplugin::ResourceRequest;
using tfplugin::ResourceResponse;
using tfplugin::ResourceState;

// The one row type (resource_base.h), as the pattern's tables use it.
using zelvor::Field;
using zelvor::MapReadFn;
using zelvor::OnCreate;
using zelvor::OnUpdate;
using zelvor::PayloadFn;
using zelvor::ReadFn;
using zelvor::Shape;

// The kind's paged list command, which a bulk refresh fetches its objects
// through (bulk_refresh.h).
struct ListCommand {
  std::string command;                // "show-networks"; empty: the kind has none
  std::string container = "objects";  // the array each page holds
  // The key of the read's address (ObjectKind::address) that a listed
  // object is found by: "uid", or "name" for a kind read by name.
  std::string key = "uid";
  // The list payload for the scope the object lives in (a rule's layer);
  // empty: one listing serves the whole kind.
  std::function<json(const ResourceState&)> scope;
};

struct ObjectKind;

// A kind's own add, where it departs from the pattern's (which sends
// "add-<word>" and takes the reply's "uid" for the id): sends the create
// payload, as the pattern has built and logged it, and sets the id. The
// read that ends every create follows it unless it added an error.
using AddFn = std::function<void(const ObjectKind& kind, const CallContext& ctx, ResourceState& state,
                                 api::ApiClient& client, const json& payload, Diagnostics& diags)>;

struct ObjectKind {
  std::string word;      // in command names: "network", "address-range"
  std::string logWord;   // in log lines: "Network", "Address Range"
  bool logRead = false;  // writes "Read <logWord> - Show JSON = " on every successful read
  // What the resource manages, as the schema describes the type.
  std::string description;
  // The table: one row per attribute, in the order in which read stores
  // them.
  std::vector<Field> fields;
  // How read and delete name the object; default {"uid": resourceId}.
  std::function<json(const ResourceState&)> address;
  // How a look-up by name names the object (after a lost create reply, an
  // import by name); default {"name": name}.
  std::function<json(const ResourceState&)> nameAddress;
  // terraform import: how the typed id becomes the instance (default: the id
  // is the uid) and what docs and errors call that id.
  tfplugin::ImportFunc importId;
  std::string importHelp = "the object's uid, or its name";
  // Attributes that read never fills but the import id does (a rule's
  // layer): the import's docs do not list them as left to the configuration.
  std::vector<std::string> importFills;
  // A check across attributes while Terraform validates and plans.
  tfplugin::ConfigCheckFunc checkConfig;
  ListCommand list;
  AddFn add;  // empty: the pattern's add
  // The type's schema, gathered from the rows by table(): a kind's table
  // leaves it out.
  tfplugin::SchemaMap schema;
};

// The kind with its schema gathered from its rows; every kind's table is
// made through it. Two rows of one attribute are a fault of the table.
ObjectKind table(ObjectKind kind);

class BulkReads;  // bulk_refresh.h

struct Context {
  const ObjectKind& kind;
  api::ApiClient* client;  // null only where no server is at hand (tests)
  // A data source's read: there is no configuration of the block to keep
  // the server's filled-in defaults out of.
  bool lookup = false;
  // Set in a bulk refresh: the calls a field makes besides the object's
  // own reply are answered once per process (fieldCall below).
  BulkReads* bulk = nullptr;
  // The call the read serves, for the calls its fields make.
  CallContext call;
  // An import's read (ResourceRequest::importing).
  bool importing = false;
};

// How read and delete name the object (ObjectKind::address, or its uid).
json addressOf(const ObjectKind& kind, const ResourceState& state);

// The four callbacks of the pattern.
void create(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
            ResourceResponse& resp);
void read(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp);
void update(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
            ResourceResponse& resp);
void remove(const ObjectKind& kind, const CallContext& ctx, const ResourceRequest& req,
            ResourceResponse& resp);

// The payloads, apart from the calls (for tests and for kinds that need them).
json createPayload(const ObjectKind& kind, const ResourceState& state);
json updatePayload(const ObjectKind& kind, const ResourceState& state);
// Stores a successful reply's data by the kind's fields, up to the first
// field that fails. A read stores a "show-" reply and a listed object (bulk
// refresh) alike through this.
void storeReply(const json& reply, ResourceState& state, const Context& ctx, Diagnostics& diags);
// The same outside a call (tools, tests): what it found.
Diagnostics storeReply(const ObjectKind& kind, const json& reply, ResourceState& state,
                       api::ApiClient* client, bool lookup = false);

// The four callbacks bound to one kind, the function that returns its
// table: a kind's file names them as its type's callbacks.
template <const ObjectKind& (*kindOf)()>
struct Bound {
  static void create(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
    object::create(kindOf(), ctx, req, resp);
  }
  static void read(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
    object::read(kindOf(), ctx, req, resp);
  }
  static void update(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
    object::update(kindOf(), ctx, req, resp);
  }
  static void remove(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
    object::remove(kindOf(), ctx, req, resp);
  }
};

// The definition handed to the host: the kind's schema and its callbacks.
tfplugin::Resource definition(const ObjectKind& kind, tfplugin::ResourceFunc create,
                              tfplugin::ResourceFunc read, tfplugin::ResourceFunc update,
                              tfplugin::ResourceFunc del);

// A further command a field's read sends (the host's "show-object"): in a
// bulk refresh asked once per process for each payload, otherwise sent.
CallResult fieldCall(const Context& ctx, const std::string& command, const json& payload);

// The attribute that an API key the server names stands for: the kind's
// field of its first part ("nat-settings"), the rest by the naming rule
// ("nat-settings.method" is nat_settings.method), cut to what the schema
// has; empty for a key that is none of the kind's.
std::string attributeOfKey(const ObjectKind& kind, const std::string& key);
// The error of a failed call, pointed at the attribute that the server's
// refusal names ("Invalid value [70000] for parameter [port]" is about
// port), where it names one of the kind's.
tfplugin::Error refusalOf(const ObjectKind& kind, const CallResult& r);
tfplugin::Error refusalOf(const ObjectKind& kind, tfplugin::Error error, const api::APIResponse& reply);

// Whether an import id is in the form of a uid (8-4-4-4-12 hexadecimal
// digits): a uid, where anything else is a name.
bool looksLikeUid(const std::string& id);

// The uid of the one object of the kind that `payload` names ("show-" by
// name, in this session's view); an error that says so when none matches.
struct ByName {
  std::string uid;
  bool lockedHere = false;  // this session holds it changed (it made it)
  bool notFound = false;
  std::optional<tfplugin::Error> error;
};
ByName findByName(const ObjectKind& kind, const CallContext& ctx, api::ApiClient& client,
                  const json& payload);

// The error of an add whose reply was lost (`why`): the object may exist on
// the server all the same, so it says so, names it, and gives the import
// that adopts it. `id` is the import id when it is known (else the kind's
// import help says what to give).
tfplugin::Error lostCreateReply(const ObjectKind& kind, const ResourceState& state, const std::string& why,
                                const std::string& id = "");

// ---- Values between state and wire ----

// A reply value as an attribute of the kind holds it; none when its JSON
// kind does not fit (a whole number may come as a float) or it is a number
// an integer attribute cannot hold.
std::optional<tfplugin::Value> plainValue(tfplugin::AttrKind kind, const json& v);
// Stores a reply value into a plain attribute when its JSON kind fits the
// attribute's kind; a value of another kind is skipped. A number that an
// integer attribute cannot hold (beyond 64 bits) is an error in `diags`,
// naming the attribute and the number: false then.
bool storePlain(ResourceState& state, const std::string& path, tfplugin::AttrKind kind, const json& v,
                Diagnostics& diags);
// The "name" of each object of a reply array, in order; elements that are not
// objects with a string "name" are left out. Nothing when v is not an array.
std::optional<std::vector<std::string>> namesOf(const json& v);
// The strings of a reply array as they are; other elements are left out.
std::optional<std::vector<std::string>> stringsOf(const json& v);

// ---- The log form ----

// map[k:v ...] with sorted keys, [a b], bare strings, plain decimal numbers.
std::string logForm(const json& v);
// Writes the prefix, one further space and the log form of v as one log line.
void logValue(const std::string& prefix, const json& v);

// ---- Attribute schemas ----

tfplugin::Schema optionalString(std::string description);
tfplugin::Schema optionalString(std::string description, std::string defaultValue);
tfplugin::Schema optionalInt(std::string description);
tfplugin::Schema optionalBool(std::string description);
tfplugin::Schema optionalBool(std::string description, bool defaultValue);
tfplugin::Schema stringSet(std::string description);
tfplugin::Schema blockList(std::string description, tfplugin::SchemaMap fields, int maxItems);
// A map whose element is a block: Terraform sees a map of strings; the block
// only documents the keys the resource uses.
tfplugin::Schema blockMap(std::string description, tfplugin::SchemaMap keys);

// Attributes of the shared kind, for the blocks that repeat them (a host's
// interfaces, an indicator's observables).
tfplugin::Schema nameAttr();
tfplugin::Schema colorAttr();
tfplugin::Schema commentsAttr();
tfplugin::Schema ignoreWarningsAttr();
tfplugin::Schema ignoreErrorsAttr();

// ---- Rows ----

// The rows that most kinds share, typed once: their schema and their rules.
// name: "name" always, and "new-name" on a rename.
Field nameField(std::string description = "Object name. Should be unique in the domain.");
Field colorField();     // "black" by default
Field commentsField();  // a plain string
Field tagsField();      // a set of references
// A membership (membershipField): read back only where this resource
// declares it.
Field groupsField(std::string description = "Collection of group identifiers.");
// Request flags (requestFlag): sent on every create and update, never read.
Field ignoreWarningsField();
Field ignoreErrorsField();
// The NAT settings map with its recognised keys, all-default removal form
// and read-back rules; declareAutoRuleDefault only documents a default that
// the host does not apply to maps.
Field natSettingsField(bool declareAutoRuleDefault);

// Rows of a kind's own attributes, by their rules.
Field plainField(std::string attr, std::string key, tfplugin::Schema schema);
Field refSetField(std::string attr, std::string key, tfplugin::Schema schema);
// groups, members: a RefSet read back only where this resource declares it.
Field membershipField(std::string attr, tfplugin::Schema schema);
// Sent on every create and update, never read.
Field requestFlag(std::string attr, std::string key, tfplugin::Schema schema);
// A bool with a server-side meaning (a service flag, a policy switch): sent
// on every create, on update only when it changed, read back.
Field switchField(std::string attr, std::string key, tfplugin::Schema schema);
// A set of references whose reply names `placeholder` for "nothing chosen".
Field placeholderSetField(std::string attr, std::string key, std::string placeholder,
                          tfplugin::Schema schema);
// A list of blocks, its schema made of its item rows' (maxItems 0: no
// limit). Its items travel as an array of objects, or, for a list of at
// most one (maxItems 1), as that one block's object; a row of an item may
// be a list of blocks itself. An emptied list is taken out by the prior
// items' `removeBy`, or without one left as the server has it.
Field blockListField(std::string attr, std::string key, std::string description, std::vector<Field> items,
                     int maxItems, std::string removeBy);
// A row of a block list's item: sent when set, on update when it changed.
Field itemField(std::string attr, std::string key, tfplugin::Schema schema);
// A row of a block list's item sent whenever set, changed or not.
Field itemFieldWhenSet(std::string attr, std::string key, tfplugin::Schema schema);
// A row of a block list's item that is only sent: when set on create, when
// changed on update; it reads back as its default.
Field itemFlag(std::string attr, std::string key, tfplugin::Schema schema);

// A field whose own functions do all three steps (any may be empty).
Field customField(std::string attr, std::string key, tfplugin::Schema schema, PayloadFn onCreate,
                  PayloadFn onUpdate, ReadFn onRead);

// ---- Maps with recognised keys ----
//
// A map attribute whose element is a block travels as a JSON object of the
// recognised keys, each value the entry's text. Other keys are neither sent
// nor read back.

// A map's keys are rows of their own (mapKey): the key in the Terraform map,
// its API key inside the object, its documented schema, how it goes into an
// update payload while the map is set (WhenSet: whenever set, changed or
// not; WhenChanged: when it changed, a removed entry going as "";
// WhenChangedAndSet: when it changed and is still set) and how its reply
// value reads back.
Field mapKey(std::string attr, std::string key, tfplugin::Schema schema,
             OnUpdate update = OnUpdate::WhenChanged, MapReadFn readText = nullptr);

struct KeyedMap {
  std::string attr;  // the map attribute
  std::string key;   // its API key
  std::vector<Field> keys;
  // Sent on update when the map was removed or emptied: the server cannot
  // drop the settings, so their all-default object stands for none.
  json removed;
  // The read-back that stands for "no settings": an unconfigured map that
  // reads back exactly this stores as empty. Empty: no such form.
  std::map<std::string, std::string> allDefault;
};

// The map's row: its schema documents the keys' rows.
Field keyedMapField(KeyedMap map, std::string description);

// Reply values as map text: a string as it is, a number in plain decimal
// (600 as "600"), a bool as "true" or "false"; other kinds are skipped.
std::optional<std::string> replyText(const json& v);
// Only a JSON bool, as "true" or "false".
std::optional<std::string> replyBoolText(const json& v);
// Only a string that is not empty.
std::optional<std::string> replyNonEmptyString(const json& v);
// Only a string, empty or not.
std::optional<std::string> replyString(const json& v);

}  // namespace zelvor::object
