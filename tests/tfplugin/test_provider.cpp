// tfplugin-test-provider: a small generic provider served by the host
// library, for tests that drive a real plug-in process.
//
// Provider block:
//   endpoint  string, env default TFTEST_ENDPOINT, fallback "mem://default"
//   token     string, optional, sensitive
//   Configure fails with "configure refused: 100% <endpoint>" when endpoint is "fail".
//   endpoint "hold:<prefix>": Configure writes <prefix>.started and waits (20 s at
//   most) as a call to a slow server would, until the call's cancellation or
//   the provider's stop ends it: then it writes <prefix>.cancelled (holding the
//   cancellation's reason) or <prefix>.stopped and fails with
//   "configure cancelled: <reason>" or "configure stopped".
//   endpoint "stuck:<ms>": Configure sleeps that long heeding nothing, then
//   succeeds (a call that ignores its cancellation).
//
// Resource "tftest_thing" (has update), objects kept in the process's memory:
//   name     string, required
//   size     int, default 3
//   enabled  bool, default true
//   zone     string, optional, forces replacement
//   label    string, optional, diff suppressed when old and new differ only in case
//   comments string, optional (read back as "" when never set)
//   tags     set of string, optional
//   groups   set of string, optional (read back as [] when never set)
//   labels   map of string, optional
//   nat      map whose element is a block {method, ip}: a map of strings
//   rule     list of blocks, max 2 items: {port int required, proto string default "tcp",
//            zone string forces replacement}
//   serial   string, computed ("serial-<id>-<revision>", changes on each update)
//   endpoint_seen string, computed: the provider's endpoint at create time
//   secret_wo string, optional, write-only, sensitive: never in plan or state
//   secret_length int, computed: how long the secret_wo the last create or
//            update got was (-1: none), so tests see it reached the apply
//   id       "thing-<n>"; importable by it ("terraform import tftest_thing.x thing-1")
// Failures: name "fail-create" -> create fails with "create refused: 100% <name>";
//   label "fail-update" -> update fails after storing what it read back,
//   with "update refused: 100%"; name "fail-delete" -> delete fails.
//   With TFTEST_STORE_FILE set, the objects are kept in that JSON file between
//   processes, so a real Terraform can refresh and plan against them.
//   name "vanish" -> create succeeds but read reports the object gone.
//   name "fail-after-add" -> the object is added (id set), then create fails
//   with "read after add refused", as when the read that ends a create fails.
//   name "fail-with-bytes" -> create warns and fails with texts holding bytes
//   that are not UTF-8, as a server's message or reason phrase may.
//   name "gather:<dir>:<n>" -> create adds a file to <dir> and waits until
//   <dir> holds n files (fails with "gather timed out: <k> of <n>" after
//   20 s), like a call that waits on a slow server: tests run creates side
//   by side with it, or release it themselves by adding a file.
//
// Resource "tftest_once" (no update: every attribute forces replacement):
//   value string required; note string optional; id "once-<n>"; cannot be imported.
//
// Ephemeral resource "tftest_lease": name string required; ttl_ms int
//   optional; token string computed, sensitive ("lease-<n>", also its private
//   data). With ttl_ms, open and every renew ask to be renewed ttl_ms later.
//   Renew and close of a lease that is not open fail with
//   "lease-<n> is not open"; name "fail-open" -> open fails with
//   "open refused: 100% fail-open"; name "hold:<prefix>" -> open waits as
//   Configure's hold does (until its call is cancelled, or 20 s).
//
// Data source "tftest_thing": a thing looked up by exactly one of name or
// thing_id (both optional and computed); size, tags and rule (a computed list
// of objects) read back; id the thing's. A thing that does not exist fails
// the read with "no thing named <name> (100%)" or "no thing <thing_id> (100%)".
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "test_provider.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/cancel.h"
#include "tfplugin/codec.h"
#include "tfplugin/schema_types.h"

using namespace tfplugin;

namespace {

struct Store {
  std::string endpoint;
  std::string file;  // TFTEST_STORE_FILE: objects outlive the process (for runs of a real Terraform)
  std::mutex mu;
  std::map<std::string, Value> objects;  // id -> attributes as last written
  std::map<std::string, int> revision;
  std::map<std::string, bool> leases;  // token -> open
  std::atomic<int> next{1};

  // Called with mu held.
  void save() {
    if (file.empty()) return;
    std::map<std::string, Value> rev;
    for (const auto& [id, n] : revision) rev[id] = Value::Number(int64_t{n});
    // Each object on its own: the two resource types have different shapes.
    std::map<std::string, Value> each;
    for (const auto& [id, v] : objects) each[id] = Value::String(EncodeJson(v, Type::Dynamic()));
    Value all = Value::Object({{"objects", Value::Map(each)},
                               {"revision", Value::Map(rev)},
                               {"next", Value::Number(int64_t{next.load()})}});
    std::ofstream(file, std::ios::trunc) << EncodeJson(all, Type::Dynamic());
  }
  void load() {
    if (file.empty()) return;
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return;
    Value all = DecodeJson(text, Type::Dynamic());
    for (const auto& [id, v] : all.entries().at("objects").entries())
      objects[id] = DecodeJson(v.asString(), Type::Dynamic());
    for (const auto& [id, n] : all.entries().at("revision").entries())
      revision[id] = static_cast<int>(n.asInt());
    next = static_cast<int>(all.entries().at("next").asInt());
  }
};

Store* store(Meta meta) { return static_cast<Store*>(meta); }

const char* kThingAttrs[] = {"name", "size",   "enabled", "zone", "label", "comments",
                             "tags", "groups", "labels",  "nat",  "rule"};

Schema attr(AttrKind kind, bool required = false) {
  Schema s;
  s.kind = kind;
  s.required = required;
  s.optional = !required;
  return s;
}

void readThing(const CallContext&, const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& st = resp.state;
  Store* s = store(req.meta);
  std::lock_guard<std::mutex> lock(s->mu);
  auto it = s->objects.find(st.resourceId());
  if (it == s->objects.end() || it->second.entries().at("name").asString() == "vanish") {
    st.setResourceId("");
    return;
  }
  for (const auto& [k, v] : it->second.entries()) {
    // The "server" answers zero values for what was never set.
    if (k == "comments" && v.isNull())
      st.store(k, Value::String(""));
    else if (k == "groups" && v.isNull())
      st.store(k, Value::List({}));
    else
      st.store(k, v);
  }
  st.store("serial", Value::String("serial-" + it->first + "-" + std::to_string(s->revision[it->first])));
}

Value collect(const ResourceState& st) {
  std::map<std::string, Value> out;
  for (const char* name : kThingAttrs) {
    auto [v, present] = st.valueIfPresent(name);
    out[name] = present ? v : Value();
  }
  return Value::Object(std::move(out));
}

// What the "server" keeps of a write-only secret: its length only.
Value withSecretLength(const Value& attrs, const ResourceState& st) {
  std::map<std::string, Value> out = attrs.entries();
  const auto [v, present] = st.valueIfPresent("secret_wo");
  out["secret_length"] = Value::Number(present ? static_cast<int64_t>(v.asString().size()) : int64_t{-1});
  return Value::Object(std::move(out));
}

// "gather:<dir>:<n>": see the top of this file.
void gather(const std::string& spec, Diagnostics& diags) {
  const size_t colon = spec.rfind(':');
  const std::filesystem::path dir = spec.substr(0, colon);
  const size_t n = std::stoul(spec.substr(colon + 1));
  static std::atomic<int> seq{0};
  std::ofstream(dir / ("arrived-" + std::to_string(::getpid()) + "-" + std::to_string(seq++)));
  size_t k = 0;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    k = std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
    if (k >= n) return;
  }
  diags.addError("gather timed out: " + std::to_string(k) + " of " + std::to_string(n));
}

void createThing(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& st = resp.state;
  Store* s = store(req.meta);
  const std::string name = st.valueOf("name").asString();
  if (name == "fail-create") return resp.diagnostics.addError("create refused: 100% " + name);
  if (name == "fail-on-field") {
    resp.diagnostics.addWarning("the server is slow today", "", "labels.team");
    return resp.diagnostics.addError("port refused", "the server says: port 0 is reserved", "rule.0.port");
  }
  if (name == "fail-with-bytes") {
    resp.diagnostics.addWarning("slow \xff server");
    return resp.diagnostics.addError("refused: \xc3\x28 \xe2\x82",
                                     "Message: caf\xe9 \xed\xa0\x80 done\xf0\x9f");
  }
  if (name.rfind("gather:", 0) == 0) {
    gather(name.substr(7), resp.diagnostics);
    if (resp.diagnostics.hasError()) return;
  }
  std::string id = "thing-" + std::to_string(s->next++);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->objects[id] = withSecretLength(collect(st), st);
    s->revision[id] = 0;
    s->save();
  }
  st.setResourceId(id);
  st.store("endpoint_seen", Value::String(s->endpoint));
  if (name == "fail-after-add") return resp.diagnostics.addError("read after add refused");
  readThing(ctx, req, resp);
}

void updateThing(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& st = resp.state;
  Store* s = store(req.meta);
  const bool fail = st.valueOf("label").asString() == "fail-update";
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!fail) {
      s->objects[st.resourceId()] = withSecretLength(collect(st), st);
      s->revision[st.resourceId()]++;
      s->save();
    }
  }
  readThing(ctx, req, resp);
  if (resp.diagnostics.hasError()) return;
  if (fail) resp.diagnostics.addError("update refused: 100%");
}

void deleteThing(const CallContext&, const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& st = resp.state;
  Store* s = store(req.meta);
  if (st.valueOf("name").asString() == "fail-delete")
    return resp.diagnostics.addError("delete refused: 100%");
  std::lock_guard<std::mutex> lock(s->mu);
  s->objects.erase(st.resourceId());
  s->save();
  st.setResourceId("");
}

Resource thing() {
  Resource r;
  r.schema["name"] = attr(AttrKind::String, true);
  r.schema["size"] = attr(AttrKind::Int);
  r.schema["size"].defaultValue = Value::Number(int64_t{3});
  r.schema["enabled"] = attr(AttrKind::Bool);
  r.schema["enabled"].defaultValue = Value::Bool(true);
  r.schema["zone"] = attr(AttrKind::String);
  r.schema["zone"].forceNew = true;
  r.schema["label"] = attr(AttrKind::String);
  r.schema["label"].diffSuppress = [](const std::string&, const std::string& o, const std::string& n,
                                      const ResourceState&) {
    if (o.size() != n.size()) return false;
    for (size_t i = 0; i < o.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(o[i])) != std::tolower(static_cast<unsigned char>(n[i])))
        return false;
    return true;
  };
  r.schema["comments"] = attr(AttrKind::String);
  r.schema["tags"] = attr(AttrKind::Set);
  r.schema["tags"].elemKind = AttrKind::String;
  r.schema["groups"] = attr(AttrKind::Set);
  r.schema["groups"].elemKind = AttrKind::String;
  r.schema["labels"] = attr(AttrKind::Map);
  r.schema["labels"].elemKind = AttrKind::String;
  auto nat = std::make_shared<Block>();
  nat->attributes["method"] = attr(AttrKind::String);
  nat->attributes["ip"] = attr(AttrKind::String);
  r.schema["nat"] = attr(AttrKind::Map);
  r.schema["nat"].elemBlock = nat;
  auto rule = std::make_shared<Block>();
  rule->attributes["port"] = attr(AttrKind::Int, true);
  rule->attributes["proto"] = attr(AttrKind::String);
  rule->attributes["proto"].defaultValue = Value::String("tcp");
  rule->attributes["zone"] = attr(AttrKind::String);
  rule->attributes["zone"].forceNew = true;
  r.schema["rule"] = attr(AttrKind::List);
  r.schema["rule"].elemBlock = rule;
  r.schema["rule"].maxItems = 2;
  Schema computed;
  computed.kind = AttrKind::String;
  computed.computed = true;
  r.schema["serial"] = computed;
  r.schema["endpoint_seen"] = computed;
  r.schema["secret_wo"] = attr(AttrKind::String);
  r.schema["secret_wo"].writeOnly = true;
  r.schema["secret_wo"].sensitive = true;
  r.schema["secret_length"] = computed;
  r.schema["secret_length"].kind = AttrKind::Int;
  r.create = createThing;
  r.read = readThing;
  r.update = updateThing;
  r.del = deleteThing;
  r.importer.help = "the thing's id";
  r.importer.start = [](const CallContext&, const ImportRequest& req, ResourceResponse& resp) {
    resp.state.setResourceId(req.id);
  };
  return r;
}

DataSource thingData() {
  DataSource d;
  Resource full = thing();
  for (const char* name : {"name", "thing_id", "size", "tags", "rule"}) {
    Schema s = full.schema.count(name) ? full.schema.at(name) : attr(AttrKind::String);
    s.required = false;
    s.optional = std::string(name) == "name" || std::string(name) == "thing_id";
    s.computed = true;
    s.defaultValue.reset();
    d.schema[name] = s;
  }
  d.exactlyOneOf = {{"name", "thing_id"}};
  d.read = [](const CallContext&, const ResourceRequest& req, ResourceResponse& resp) {
    ResourceState& st = resp.state;
    Store* s = store(req.meta);
    std::lock_guard<std::mutex> lock(s->mu);
    const auto [name, byName] = st.valueIfSet("name");
    for (const auto& [id, v] : s->objects) {
      if (!v.entries().count("size")) continue;  // a tftest_once
      if (byName ? v.entries().at("name") == name : id == st.valueOf("thing_id").asString()) {
        st.setResourceId(id);
        st.store("thing_id", Value::String(id));
        for (const char* k : {"name", "size", "tags", "rule"}) st.store(k, v.entries().at(k));
        return;
      }
    }
    if (byName) return resp.diagnostics.addError("no thing named " + name.asString() + " (100%)");
    resp.diagnostics.addError("no thing " + st.valueOf("thing_id").asString() + " (100%)");
  };
  return d;
}

Resource once() {
  Resource r;
  r.schema["value"] = attr(AttrKind::String, true);
  r.schema["note"] = attr(AttrKind::String);
  r.create = [](const CallContext&, const ResourceRequest& req, ResourceResponse& resp) {
    ResourceState& st = resp.state;
    Store* s = store(req.meta);
    std::string id = "once-" + std::to_string(s->next++);
    std::lock_guard<std::mutex> lock(s->mu);
    s->objects[id] = Value::Object({{"value", st.valueOf("value")}, {"note", st.valueOf("note")}});
    s->save();
    st.setResourceId(id);
  };
  r.read = [](const CallContext&, const ResourceRequest& req, ResourceResponse& resp) {
    ResourceState& st = resp.state;
    Store* s = store(req.meta);
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = s->objects.find(st.resourceId());
    if (it == s->objects.end()) {
      st.setResourceId("");
      return;
    }
    st.store("value", it->second.entries().at("value"));
    st.store("note", it->second.entries().at("note"));
  };
  r.del = [](const CallContext&, const ResourceRequest& req, ResourceResponse& resp) {
    Store* s = store(req.meta);
    std::lock_guard<std::mutex> lock(s->mu);
    s->objects.erase(resp.state.resourceId());
    s->save();
    resp.state.setResourceId("");
  };
  r.importer.help = "it is made anew on every change";
  return r;
}

// Bumped by every stop: a hold started before it ends.
std::atomic<int> stops{0};

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Holds the configuration until its call is cancelled or the provider is
// stopped, as a configuration waiting on a server does.
void hold(const CallContext& ctx, const std::string& prefix, Diagnostics& diags) {
  const int stopsAtStart = stops.load();
  writeFile(prefix + ".started", "");
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (ctx.cancelled()) {
      writeFile(prefix + ".cancelled", ctx.reason());
      return diags.addError("configure cancelled: " + ctx.reason());
    }
    if (stops.load() != stopsAtStart) {
      writeFile(prefix + ".stopped", "");
      return diags.addError("configure stopped");
    }
  }
  diags.addError("configure held for 20 s");
}

EphemeralResource lease() {
  EphemeralResource e;
  e.schema["name"] = attr(AttrKind::String, true);
  e.schema["ttl_ms"] = attr(AttrKind::Int);
  Schema token;
  token.kind = AttrKind::String;
  token.computed = true;
  token.sensitive = true;
  e.schema["token"] = token;
  auto renewAt = [](const Value& ttl) -> std::optional<std::chrono::system_clock::time_point> {
    if (ttl.isNull()) return std::nullopt;
    return std::chrono::system_clock::now() + std::chrono::milliseconds(ttl.asInt());
  };
  e.open = [renewAt](const CallContext& ctx, const ResourceRequest& req, OpenEphemeralResponse& resp) {
    ResourceState& st = resp.state;
    Ephemeral& opened = resp.opened;
    const std::string name = st.valueOf("name").asString();
    if (name == "fail-open") return resp.diagnostics.addError("open refused: 100% " + name);
    if (name.rfind("hold:", 0) == 0) return hold(ctx, name.substr(5), resp.diagnostics);
    Store* s = store(req.meta);
    const std::string token = "lease-" + std::to_string(s->next++);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->leases[token] = true;
    }
    st.store("token", Value::String(token));
    opened.privateData = token;
    // The ttl travels in the private data, so that every renewal asks for the next.
    auto [ttl, set] = st.valueIfPresent("ttl_ms");
    opened.renewAt = renewAt(set ? ttl : Value());
    if (set) opened.privateData += ":" + std::to_string(ttl.asInt());
  };
  auto tokenOf = [](const std::string& priv) { return priv.substr(0, priv.find(':')); };
  e.renew = [renewAt, tokenOf](const CallContext&, const EphemeralRequest& req,
                               RenewEphemeralResponse& resp) {
    Ephemeral& held = resp.held;
    Store* s = store(req.meta);
    const std::string token = tokenOf(held.privateData);
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->leases[token]) return resp.diagnostics.addError(token + " is not open");
    const size_t colon = held.privateData.find(':');
    if (colon != std::string::npos)
      held.renewAt = renewAt(Value::Number(int64_t{std::stoll(held.privateData.substr(colon + 1))}));
  };
  e.close = [tokenOf](const CallContext&, const EphemeralRequest& req, CloseEphemeralResponse& resp) {
    Store* s = store(req.meta);
    const std::string token = tokenOf(req.privateData);
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->leases[token]) return resp.diagnostics.addError(token + " is not open");
    s->leases[token] = false;
  };
  return e;
}

}  // namespace

Provider MakeTestProvider() {
  Provider p;
  p.schema["endpoint"] = attr(AttrKind::String);
  p.schema["endpoint"].envDefault = EnvDefault{"TFTEST_ENDPOINT", Value::String("mem://default")};
  p.schema["endpoint"].description = "Where the test objects live.";
  p.schema["token"] = attr(AttrKind::String);
  p.schema["token"].sensitive = true;
  p.resources["tftest_thing"] = thing();
  p.resources["tftest_once"] = once();
  p.dataSources["tftest_thing"] = thingData();
  p.ephemeralResources["tftest_lease"] = lease();
  p.stop = [](Meta) { ++stops; };
  p.configure = [](const CallContext& ctx, const ConfigureRequest& req, ConfigureResponse& resp) {
    std::string endpoint = req.config.valueOf("endpoint").asString();
    if (endpoint == "fail") return resp.diagnostics.addError("configure refused: 100% " + endpoint);
    if (endpoint.rfind("hold:", 0) == 0) return hold(ctx, endpoint.substr(5), resp.diagnostics);
    if (endpoint.rfind("stuck:", 0) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(endpoint.substr(6))));
    auto s = std::make_shared<Store>();
    s->endpoint = endpoint;
    if (const char* f = std::getenv("TFTEST_STORE_FILE")) s->file = f;
    s->load();
    resp.meta = s;
  };
  return p;
}

std::string TestProviderConfig(const std::string& endpoint) {
  return EncodeMsgpack(Value::Object({{"endpoint", Value::String(endpoint)}, {"token", Value()}}),
                       BlockType(MakeTestProvider().schema));
}
