// data "zelvor_management_objects": every object of one server type (and,
// optionally, matching a search text), gathered over all pages of
// "show-objects".
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvor/failures.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

namespace {

using json = nlohmann::json;
using tfplugin::AttrKind;
using tfplugin::Schema;
using tfplugin::Value;

// The three inner attributes match the three keys that readManagementObjects puts into each
// element, so a field added here needs its counterpart there. The type argument is checked against
// knownObjectType().
tfplugin::SchemaMap objectsSchema() {
  Schema objects;
  objects.kind = AttrKind::List;
  objects.computed = true;
  objects.description = "The objects found, in the server's order.";
  objects.elemBlock = std::make_shared<tfplugin::Block>(tfplugin::Block{{
      {"uid", attribute(AttrKind::String, Given::Computed, "Object unique identifier.")},
      {"name", attribute(AttrKind::String, Given::Computed, "Object name.")},
      {"type", attribute(AttrKind::String, Given::Computed, "Object type.")},
  }});
  return {
      {"type",
       checked(attribute(AttrKind::String, Given::Required,
                         "The server's object type, such as \"network\", \"host\" or \"simple-gateway\"."),
               knownObjectType())},
      {"filter",
       attribute(AttrKind::String, Given::Optional,
                 "Search text: only objects whose name or another text field (an address, the comments) "
                 "holds it.")},
      {"objects", objects},
  };
}

// Gives an empty string when the key is absent or its value is not text, so one incomplete entry
// does not fail the whole read.
std::string field(const json& obj, const char* key) {
  const json* v = present(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Sends one query built from type and filter, then turns the gathered reply into the objects list.
// Every failure returns before the id or the list is stored, so a failed read leaves both unset
// here.
void readManagementObjects(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  tfplugin::ResourceState& state = resp.state;
  api::ApiClient* client = clientOf(req, resp.diagnostics);
  if (!client) return;
  const std::string type = state.valueOf("type").asString();
  json payload = {{"type", type}};
  // The same arguments give the same id: the type, and "/" and the filter
  // when one is sent.
  std::string id = type;
  // The filter goes into the payload and the id together: type "host" with filter "web" asks for
  // both and gives the id "host/web", while type "host" alone gives "host".
  if (auto [filter, ok] = state.valueIfSet("filter"); ok) {
    payload["filter"] = filter.asString();
    id += "/" + filter.asString();
  }
  // "objects" is the reply key under which the pages' entries are gathered; the loop below reads
  // the same key, so the two must stay equal.
  auto [reply, err] =
      client->ApiQuery("show-objects", "standard", "objects", true, payload, ctx.cancellation());
  if (err) return resp.diagnostics.add(callError(*err));
  if (!reply.Success) {
    // A refusal without any text would reach the user as an empty error, so this case gets a text
    // of its own before replyError is tried.
    if (reply.ErrorMsg.empty())
      return resp.diagnostics.addError(
          "show-objects got no reply from the server (the provider's log holds the cause)");
    return resp.diagnostics.add(replyError(reply));
  }
  std::vector<Value> objects;
  // A successful reply without an "objects" array is no error: the list is then stored empty.
  if (const json* list = present(reply.data, "objects"); list && list->is_array()) {
    for (const auto& o : *list) {
      // An entry that is not a JSON object is left out, so the stored list can be shorter than the
      // server's.
      if (!o.is_object()) continue;
      objects.push_back(Value::Object({{"uid", Value::String(field(o, "uid"))},
                                       {"name", Value::String(field(o, "name"))},
                                       {"type", Value::String(field(o, "type"))}}));
    }
  }
  state.setResourceId(id);
  state.store("objects", Value::List(std::move(objects)));
}

tfplugin::DataSource dataSourceManagementObjects() {
  tfplugin::DataSource d;
  d.description = std::string(
                      "Lists every object of one server type (optionally only those matching a search text), "
                      "over all pages of the server's answer.") +
                  " Needs a provider in context \"web_api\"; it sees what the provider's session sees.";
  d.schema = objectsSchema();
  d.read = readManagementObjects;
  return d;
}

}  // namespace zelvor
