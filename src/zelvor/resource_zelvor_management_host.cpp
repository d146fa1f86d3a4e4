// zelvor_management_host: a named address with interfaces, NAT settings and
// server roles. It follows the object pattern except where noted below:
//  - interfaces, host_servers and web_server_config are lists of blocks,
//    addressed item by item ("interfaces.1.comments");
//  - interfaces go whole on every change and are taken out by the prior
//    items' names;
//  - "listen-standard-port" travels as text on create but as a bool on update,
//    where it goes with every change of web_server_config, as does
//    "web-server";
//  - a removed host_servers block is sent as its all-false form;
//  - read logs the reply, and names protected_by through "show-object";
//  - interface ignore flags are request flags: they read back as false.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;
using tfplugin::Value;

namespace {

// Used twice, as the schema default of protected_by and in isDefaultWebConfig. Both must hold the
// same uid, or a configuration filled in by the server would no longer be recognised as the
// default.
constexpr const char* kDefaultProtectedBy = "97aeb368-9aea-11d5-bd16-0090272ccb30";
// This path names a list, so its fields are reached by adding ".0." and the attribute name, as in
// "host_servers.0.web_server_config.0.protected_by".
constexpr const char* kWebServerConfig = "host_servers.0.web_server_config";

size_t itemCount(const ResourceState& state, const std::string& path) {
  return state.valueOf(path).elements().size();
}

// An empty set gives [] and not null, so hostServersUpdate can send a list that has been emptied.
json strings(const Value& v) {
  json arr = json::array();
  for (const auto& s : v.asStringList()) arr.push_back(s);
  return arr;
}

// ---- host_servers ----

constexpr std::pair<const char*, const char*> kRoles[] = {
    {"dns_server", "dns-server"}, {"mail_server", "mail-server"}, {"web_server", "web-server"}};

// Only what is set goes out on create: a role that is false gets no key, and without a
// web_server_config block there is no "web-server-config" key.
void hostServersCreate(const ResourceState& state, json& payload) {
  if (!state.valueIfSet("host_servers").second || itemCount(state, "host_servers") == 0) return;
  json servers = json::object();
  for (const auto& [attr, key] : kRoles) {
    if (state.valueIfSet(std::string("host_servers.0.") + attr).second) servers[key] = true;
  }
  if (state.valueIfSet(kWebServerConfig).second) {
    const std::string base = std::string(kWebServerConfig) + ".0.";
    // The lists and texts below are skipped when empty. The port flag is fetched with
    // valueIfPresent instead, because valueIfSet treats false as not set and an explicit false has
    // to reach the server.
    json config = json::object();
    for (const auto& [attr, key] : {std::pair{"additional_ports", "additional-ports"},
                                    std::pair{"application_engines", "application-engines"}}) {
      if (auto [v, ok] = state.valueIfSet(base + attr); ok) config[key] = strings(v);
    }
    // The server takes this one flag as text when a host is added.
    if (auto [v, ok] = state.valueIfPresent(base + "listen_standard_port"); ok)
      config["listen-standard-port"] = v.asBool() ? "true" : "false";
    for (const auto& [attr, key] :
         {std::pair{"operating_system", "operating-system"}, std::pair{"protected_by", "protected-by"}}) {
      if (auto [v, ok] = state.valueIfSet(base + attr); ok) config[key] = v.asString();
    }
    servers["web-server-config"] = std::move(config);
  }
  payload["host-servers"] = std::move(servers);
}

// Unlike create, this sends the roles that changed, false included: turning dns_server from true
// to false gives "dns-server": false. Leaving the key out would not tell the server that the role
// has ended.
void hostServersUpdate(const ResourceState& state, json& payload) {
  if (!state.changed("host_servers")) return;
  if (!state.valueIfSet("host_servers").second || itemCount(state, "host_servers") == 0) {
    // All three roles are named without looking at the prior state, so the same payload ends
    // whichever of them the host had.
    payload["host-servers"] = json{{"dns-server", false}, {"mail-server", false}, {"web-server", false}};
    return;
  }
  json servers = json::object();
  for (const auto& [attr, key] : kRoles) {
    const std::string path = std::string("host_servers.0.") + attr;
    if (state.changed(path)) servers[key] = state.valueOf(path).asBool();
  }
  if (state.changed(kWebServerConfig)) {
    // The role travels with its configuration, whether or not it changed.
    servers["web-server"] = state.valueOf("host_servers.0.web_server").asBool();
    const std::string base = std::string(kWebServerConfig) + ".0.";
    // If only operating_system changed, this object holds "listen-standard-port" and
    // "operating-system", and "web-server" goes beside it. Ports, engines and protector stay out
    // because they did not change.
    json config = json::object();
    for (const auto& [attr, key] : {std::pair{"additional_ports", "additional-ports"},
                                    std::pair{"application_engines", "application-engines"}}) {
      if (state.changed(base + attr)) config[key] = strings(state.valueOf(base + attr));
    }
    config["listen-standard-port"] = state.valueOf(base + "listen_standard_port").asBool();
    for (const auto& [attr, key] :
         {std::pair{"operating_system", "operating-system"}, std::pair{"protected_by", "protected-by"}}) {
      if (state.changed(base + attr)) config[key] = state.valueOf(base + attr).asString();
    }
    servers["web-server-config"] = std::move(config);
  }
  payload["host-servers"] = std::move(servers);
}

// The web server configuration a server answers when none was given: no
// ports or engines, the standard port, "other", protected by the default.
bool isDefaultWebConfig(const json& config) {
  // A list that is missing or empty counts as default. A single port, or a value that is not an
  // array, makes the whole configuration count as given.
  for (const char* list : {"additional-ports", "application-engines"}) {
    const json* v = present(config, list);
    if (v && !(v->is_array() && v->empty())) return false;
  }
  const json* listen = present(config, "listen-standard-port");
  const json* os = present(config, "operating-system");
  const json* by = present(config, "protected-by");
  // Missing keys count as default too, so {} passes. The JSON comparison is strict about type: the
  // text "true" does not equal the bool true, and such a reply would be kept as a real
  // configuration.
  return (!listen || *listen == true) && (!os || *os == "other") && (!by || *by == kDefaultProtectedBy);
}

void hostServersRead(const json& reply, ResourceState& state, const Context& ctx, Diagnostics& diags) {
  const json* servers = present(reply, "host-servers");
  if (!servers) {
    state.store("host_servers", Value::Null());
    return;
  }
  if (!servers->is_object()) return;
  std::map<std::string, Value> block;
  for (const auto& [attr, key] : kRoles) {
    if (const json* v = present(*servers, key); v && v->is_boolean())
      block[attr] = Value::Bool(v->get<bool>());
  }
  const json* config = present(*servers, "web-server-config");
  // The server fills in a web server configuration of defaults for every host
  // with server roles; a configuration without the block wants none.
  if (config && config->is_object() && !ctx.lookup && isDefaultWebConfig(*config) &&
      itemCount(state, "host_servers.0.web_server_config") == 0) {
    config = nullptr;
  }
  if (config && config->is_object()) {
    std::map<std::string, Value> web;
    for (const auto& [attr, key] : {std::pair{"additional_ports", "additional-ports"},
                                    std::pair{"application_engines", "application-engines"}}) {
      if (const json* v = present(*config, key)) {
        if (auto items = stringsOf(*v)) web[attr] = Value::StringSet(*items);
      }
    }
    if (const json* v = present(*config, "listen-standard-port"); v && v->is_boolean())
      web["listen_standard_port"] = Value::Bool(v->get<bool>());
    if (const json* v = present(*config, "operating-system"); v && v->is_string())
      web["operating_system"] = Value::String(v->get<std::string>());
    if (const json* by = present(*config, "protected-by");
        by && by->is_string() &&
        *by == state.valueOf(std::string(kWebServerConfig) + ".0.protected_by").asString()) {
      // Written as the uid the server answers (the default is one): kept as
      // written, not turned into the object's name.
      web["protected_by"] = Value::String(by->get<std::string>());
    } else if (by) {
      // Many hosts name one protector: a bulk refresh asks for each once.
      CallResult r = fieldCall(ctx, "show-object", json{{"uid", *by}});
      if (!r.ok()) return diags.add(r.error());
      const json* object = present(r.reply.data, "object");
      const json* name = object ? present(*object, "name") : nullptr;
      if (name && name->is_string()) web["protected_by"] = Value::String(name->get<std::string>());
    }
    block["web_server_config"] = Value::List({Value::Object(std::move(web))});
  }
  state.store("host_servers", Value::List({Value::Object(std::move(block))}));
}

// The three defaults here are the values isDefaultWebConfig compares with. If one changes on this
// side only, a reply made of defaults is judged wrongly on read.
tfplugin::SchemaMap webServerConfigBlock() {
  return {
      {"additional_ports", stringSet("Server additional ports.")},
      {"application_engines", stringSet("Application engines of this web server.")},
      {"listen_standard_port", optionalBool("Whether server listens to standard port.", true)},
      {"operating_system", optionalString("Operating System.", "other")},
      {"protected_by",
       optionalString("Network object which protects this server identified by the name or UID.",
                      kDefaultProtectedBy)},
  };
}

// The create, update and read functions work on item 0 of host_servers and of web_server_config
// alone, so a higher limit on either list would need loops there first.
tfplugin::SchemaMap hostServersBlock() {
  return {
      {"dns_server", optionalBool("Gets True if this server is a DNS Server.", false)},
      {"mail_server", optionalBool("Gets True if this server is a Mail Server.", false)},
      {"web_server", optionalBool("Gets True if this server is a Web Server.", false)},
      {"web_server_config", blockList("Web Server configuration.", webServerConfigBlock(), 1)},
  };
}

}  // namespace

const ObjectKind& hostKind() {
  static const ObjectKind kind = table({
      .word = "host",
      .logWord = "Host",
      .logRead = true,
      .description =
          "A host object: one IPv4 and/or IPv6 address, with its interfaces and the server roles it plays.",
      // Read stores in this order; a failed "show-object" stops it after nat_settings.
      .fields =
          {
              nameField(),
              plainField("ipv4_address", "ipv4-address",
                         checked(optionalString("IPv4 address."), ipv4Address())),
              plainField("ipv6_address", "ipv6-address",
                         checked(optionalString("IPv6 address."), ipv6Address())),
              commentsField(),
              colorField(),
              // Its name, addresses and mask lengths go whenever set; the rest
              // when they changed, the request flags reading back as false.
              blockListField(
                  "interfaces", "interfaces", "Host interfaces.",
                  {
                      itemFieldWhenSet("name", "name",
                                       optionalString("Object name. Should be unique in the domain.")),
                      itemFieldWhenSet("subnet4", "subnet4",
                                       checked(optionalString("IPv4 network address."), ipv4Address())),
                      itemFieldWhenSet("subnet6", "subnet6",
                                       checked(optionalString("IPv6 network address."), ipv6Address())),
                      itemFieldWhenSet("mask_length4", "mask-length4",
                                       checked(optionalInt("IPv4 network mask length."), maskLength4())),
                      itemFieldWhenSet("mask_length6", "mask-length6",
                                       checked(optionalInt("IPv6 network mask length."), maskLength6())),
                      itemFlag("ignore_warnings", "ignore-warnings", ignoreWarningsAttr()),
                      itemFlag("ignore_errors", "ignore-errors", ignoreErrorsAttr()),
                      itemField("color", "color", colorAttr()),
                      itemField("comments", "comments", commentsAttr()),
                  },
                  0, "name"),
              natSettingsField(true),
              customField("host_servers", "host-servers",
                          blockList("Servers Configuration.", hostServersBlock(), 1), hostServersCreate,
                          hostServersUpdate, hostServersRead),
              groupsField(),
              tagsField(),
              ignoreErrorsField(),
              ignoreWarningsField(),
          },
      .list = {.command = "show-hosts"},
  });
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementHost = &Bound<hostKind>::create;
constexpr auto readManagementHost = &Bound<hostKind>::read;
constexpr auto updateManagementHost = &Bound<hostKind>::update;
constexpr auto deleteManagementHost = &Bound<hostKind>::remove;

tfplugin::Resource resourceManagementHost() {
  return definition(hostKind(), createManagementHost, readManagementHost, updateManagementHost,
                    deleteManagementHost);
}

}  // namespace zelvor
