#include "tfplugin/provider_server.h"

#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "common/logger.h"
#include "common/text_limits.h"
#include "tfplugin/codec.h"
#include "tfplugin/plan.h"
#include "tfplugin/resource_state.h"
#include "tfplugin/schema_types.h"
#include "tfplugin/validate.h"

namespace tfplugin {

namespace {

using Diags = google::protobuf::RepeatedPtrField<tfplugin5::Diagnostic>;

// Declared ahead of its definition because addDiagnostic needs it first.
void fillPath(tfplugin5::AttributePath* out, const AttrPath& path);

// Every diagnostic is made here: what a call found, in the order found,
// each one's attribute resolved against the schema it speaks of (a path the
// schema lacks is left out: Terraform would refuse it). Its texts go out as
// they stand (data, never formats), except that bytes which are not UTF-8
// become U+FFFD: they come from outside (a server's message, a reason
// phrase, a damaged file), and protobuf refuses a string field that is not
// UTF-8, which would make Terraform drop the whole answer and the error
// with it.
void send(Diags* out, const Diagnostics& found, const SchemaMap* schema) {
  for (const Diagnostic& diag : found) {
    auto* d = out->Add();
    d->set_severity(diag.isError() ? tfplugin5::Diagnostic::ERROR : tfplugin5::Diagnostic::WARNING);
    d->set_summary(zcommon::ValidUtf8(diag.text));
    if (!diag.detail.empty()) d->set_detail(zcommon::ValidUtf8(diag.detail));
    AttrPath path = diag.path;
    if (path.empty() && schema && !diag.attribute.empty()) ResolvePath(*schema, diag.attribute, &path);
    if (!path.empty()) fillPath(d->mutable_attribute(), path);
  }
}

std::string unknownType(const std::string& name) { return "unknown resource type \"" + name + "\""; }
std::string unknownDataSource(const std::string& name) { return "unknown data source type \"" + name + "\""; }
std::string unknownEphemeral(const std::string& name) {
  return "unknown ephemeral resource type \"" + name + "\"";
}

// What a call naming a type the provider lacks answers: spelled out only
// then (most calls name a type it has).
struct Unknown {
  std::string (*text)(const std::string&) = nullptr;
  const std::string* name = nullptr;
};

template <typename Info>
const SchemaMap* schemaOf(const Info& info) {
  return info.schema();
}
const SchemaMap* schemaOf(const Provider& p) { return &p.schema; }

// The frame of every handler: an unknown type is a diagnostic, nothing the
// body throws crosses into gRPC (onThrow may say more about it than its
// text, or put the response right), and what the body found goes out.
template <typename Info, typename Resp, typename Body>
rpc::Status guarded(const Info* info, const Unknown& unknown, Resp* resp, Body&& body,
                    const std::function<void(const std::string&, Diagnostics&)>& onThrow = nullptr) {
  Diagnostics diags;
  if (!info) {
    diags.addError(unknown.text ? unknown.text(*unknown.name) : std::string());
    send(resp->mutable_diagnostics(), diags, nullptr);
    return rpc::Status::OK;
  }
  try {
    body(*info, diags);
  } catch (const std::exception& e) {
    if (onThrow)
      onThrow(e.what(), diags);
    else
      diags.addError(e.what());
  }
  send(resp->mutable_diagnostics(), diags, schemaOf(*info));
  return rpc::Status::OK;
}

// Msgpack wins if both forms are filled. If neither is, the result is a null Value, which the
// handlers read as "no object": a null prior means create, a null planned state means destroy.
Value decode(const tfplugin5::DynamicValue& dv, const Type& type) {
  if (!dv.msgpack().empty()) return DecodeMsgpack(dv.msgpack(), type);
  if (!dv.json().empty()) return DecodeJson(dv.json(), type);
  return Value();
}

// Answers use msgpack only, although decode also accepts JSON.
void encode(tfplugin5::DynamicValue* out, const Value& v, const Type& type) {
  out->set_msgpack(EncodeMsgpack(v, type));
}

void fillBlock(tfplugin5::Schema::Block* out, const SchemaMap& schema, bool withId) {
  for (const auto& [name, s] : schema) {
    if (IsNestedBlock(s)) {
      auto* nb = out->add_block_types();
      nb->set_type_name(name);
      nb->set_nesting(s.kind == AttrKind::Set ? tfplugin5::Schema::NestedBlock::SET
                                              : tfplugin5::Schema::NestedBlock::LIST);
      if (s.required) nb->set_min_items(1);
      if (s.maxItems > 0) nb->set_max_items(s.maxItems);
      fillBlock(nb->mutable_block(), s.elemBlock->attributes, false);
      if (!s.description.empty()) nb->mutable_block()->set_description(s.description);
      continue;
    }
    auto* a = out->add_attributes();
    a->set_name(name);
    a->set_type(AttrType(s).toJson());
    a->set_description(s.description);
    a->set_required(s.required);
    a->set_computed(s.computed);
    // An attribute that is neither required nor computed-only is optional.
    a->set_optional(!s.required && (s.optional || !s.computed));
    a->set_sensitive(s.sensitive);
    a->set_write_only(s.writeOnly);
  }
  if (withId && !schema.count("id")) {
    auto* a = out->add_attributes();
    a->set_name("id");
    a->set_type("\"string\"");
    a->set_computed(true);
  }
}

// The index is tested first, and 0 is a valid one, which is why PathStep uses -1 for "no index".
// The steps {"disk"}, {"", 1}, {"size"} become attribute disk, element 1, attribute size.
void fillPath(tfplugin5::AttributePath* out, const AttrPath& path) {
  for (const auto& step : path) {
    auto* s = out->add_steps();
    if (step.index >= 0)
      s->set_element_key_int(step.index);
    else if (step.isKey)
      s->set_element_key_string(step.name);
    else
      s->set_attribute_name(step.name);
  }
}

// Runs a callback; nothing it throws may cross into gRPC: it is the
// callback's error.
template <typename Func, typename Req, typename Resp>
void run(const Func& f, const CallContext& ctx, const Req& req, Resp& resp) {
  try {
    f(ctx, req, resp);
  } catch (const std::exception& e) {
    resp.diagnostics.addError(e.what());
  } catch (...) {
    resp.diagnostics.addError("the provider failed with an unexpected exception");
  }
}

// The state recorded for an instance the callback left with an id: its new
// state, unknowns made null, with the zero values that stand where
// `reference` holds null put back to null (when a reference is given), and
// the id it has.
Value recorded(const SchemaMap& schema, const ResourceState& rs, const Value* reference) {
  Value out =
      FinalizeState(schema, reference ? KeepNulls(schema, rs.newState(), *reference) : rs.newState(), true);
  (*out.mutableEntries())["id"] = Value::String(rs.resourceId());  // its own entries: changed in place
  return out;
}

// What the server is known to hold after a failed update or delete: the
// prior state, with whatever the callback read back and stored; nothing
// once the callback found the object gone.
Value knownAfterFailure(const SchemaMap& schema, const ResourceState& rs) {
  if (rs.idCleared()) return Value();
  std::map<std::string, Value> out = rs.priorState().entries();
  for (const auto& name : rs.storedAttributes()) {
    auto it = rs.newState().entries().find(name);
    out[name] = it == rs.newState().entries().end() ? Value() : it->second;
  }
  return FinalizeState(schema, Value::Object(std::move(out)), true);
}

// The error of a failed import, what it was about first.
std::string cannotImport(const std::string& what, const std::string& why) {
  return "cannot import " + what + ": " + why;
}

bool countsExceeded(const SchemaMap& schema, const Value& config, const std::string& prefix,
                    Diagnostics& diags) {
  bool bad = false;
  EntriesInOrder given(config);
  for (const auto& [name, s] : schema) {
    if (s.maxItems <= 0 && !s.elemBlock) continue;  // nothing to count
    const Value& v = given[name];
    if (v.isNull() || v.isUnknown()) continue;
    if (s.maxItems > 0 && (v.kind() == Value::Kind::List || v.kind() == Value::Kind::Set) &&
        v.elements().size() > static_cast<size_t>(s.maxItems)) {
      diags.addError(prefix + name + ": at most " + std::to_string(s.maxItems) + " item(s) allowed, got " +
                     std::to_string(v.elements().size()));
      bad = true;
    }
    if (s.elemBlock && s.kind != AttrKind::Map) {
      for (size_t i = 0; i < v.elements().size(); ++i)
        bad |= countsExceeded(s.elemBlock->attributes, v.elements()[i],
                              prefix + name + "." + std::to_string(i) + ".", diags);
    }
  }
  return bad;
}

// An int attribute takes a whole number in the int64 range as given; a
// fraction or a number beyond that range is refused rather than rounded or
// clamped into something the user did not write.
bool intsInvalid(const SchemaMap& schema, const Value& block, const std::string& prefix, Diagnostics& diags) {
  // The path is spelled out only for a number that is refused.
  auto check = [&](const Value& v, auto&& path) {
    int64_t n;
    if (v.kind() != Value::Kind::Number || v.exactInt(&n)) return false;
    diags.addError(path() + ": " + v.asString() +
                   " is not a whole number within the range of a 64-bit integer");
    return true;
  };
  bool bad = false;
  EntriesInOrder given(block);
  for (const auto& attr : schema) {
    // Named, not bound: the lambdas below capture them.
    const std::string& name = attr.first;
    const auto& s = attr.second;
    const bool ofInts = s.kind == AttrKind::Int || s.elemKind == AttrKind::Int;
    if (!ofInts && !(s.elemBlock && s.kind != AttrKind::Map)) continue;  // no number below it
    const Value& v = given[name];
    if (v.isNull() || v.isUnknown()) continue;
    if (s.kind == AttrKind::Int) {
      bad |= check(v, [&] { return prefix + name; });
    } else if (s.elemBlock && s.kind != AttrKind::Map) {
      for (size_t i = 0; i < v.elements().size(); ++i)
        bad |= intsInvalid(s.elemBlock->attributes, v.elements()[i],
                           prefix + name + "." + std::to_string(i) + ".", diags);
    } else if (s.elemKind == AttrKind::Int) {
      if (s.kind == AttrKind::Map) {
        for (const auto& entry : v.entries())
          bad |= check(entry.second, [&] { return prefix + name + "." + entry.first; });
      } else {
        for (size_t i = 0; i < v.elements().size(); ++i)
          bad |= check(v.elements()[i], [&] { return prefix + name + "." + std::to_string(i); });
      }
    }
  }
  return bad;
}

// The resource's check across attributes, over the configuration with its
// defaults; each problem points at its attribute.
bool configCheckFails(const SchemaMap& schema, const ConfigCheckFunc& check, const Value& config,
                      Diagnostics& diags) {
  if (!check) return false;
  ResourceState rs(&schema, Value(), ApplyDefaults(schema, config));
  rs.setConfig(config);
  Diagnostics found;
  check(rs, found);
  diags.append(found);
  return found.hasError();
}

// A write-only value under a CLI that has not said it keeps such values out
// of its plan and state (Terraform before 1.11): that CLI would store what
// the user meant never to be stored, so the configuration is refused.
bool writeOnlyRefused(const SchemaMap& schema, const Value& config, const tfplugin5::ClientCapabilities& caps,
                      Diagnostics& diags) {
  if (caps.write_only_attributes_allowed()) return false;
  bool bad = false;
  for (const auto& [name, s] : schema) {
    if (!s.writeOnly) continue;
    auto it = config.entries().find(name);
    if (it == config.entries().end() || it->second.isNull()) continue;
    Diagnostic d(
        name + " is write-only and needs Terraform 1.11 or later (or OpenTofu 1.11 or later)",
        "This CLI does not support write-only arguments: it would keep the value in its plan and state. "
        "Upgrade the CLI, or set the argument that is kept in the state instead.");
    d.path = {PathStep{name}};
    diags.add(std::move(d));
    bad = true;
  }
  return bad;
}

// Each group of a type's exactlyOneOf must have exactly one member given
// (not null; an unknown value will be given).
bool exactlyOneInvalid(const std::vector<std::vector<std::string>>& groups, const Value& config,
                       Diagnostics& diags) {
  bool bad = false;
  for (const auto& group : groups) {
    std::string names;
    size_t given = 0;
    for (size_t i = 0; i < group.size(); ++i) {
      if (i > 0) names += i + 1 == group.size() ? " or " : ", ";
      names += "\"" + group[i] + "\"";
      auto it = config.entries().find(group[i]);
      if (it != config.entries().end() && !it->second.isNull()) ++given;
    }
    if (given == 1) continue;
    const std::string count = given == 0                        ? "none is"
                              : given == 2 && group.size() == 2 ? "both are"
                                                                : std::to_string(given) + " are";
    diags.addError("exactly one of " + names + " must be set; " + count);
    bad = true;
  }
  return bad;
}

// Every rule an ephemeral resource's or a data source's configuration must
// keep (a data source has no check across attributes); each broken one is a
// diagnostic.
bool configInvalid(const SchemaMap& schema, const std::vector<std::vector<std::string>>& exactlyOneOf,
                   const ConfigCheckFunc& check, const Value& config, Diagnostics& diags) {
  bool bad = countsExceeded(schema, config, "", diags);
  bad |= intsInvalid(schema, config, "", diags);
  bad |= exactlyOneInvalid(exactlyOneOf, config, diags);
  bad |= CheckAttributes(schema, config, diags);
  bad |= configCheckFails(schema, check, config, diags);
  return bad;
}

bool ephemeralConfigInvalid(const EphemeralResource& e, const Value& config, Diagnostics& diags) {
  return configInvalid(e.schema, e.exactlyOneOf, e.checkConfig, config, diags);
}

// What renew and close say is about the resource as a whole: Terraform
// has no configuration of it at hand to point into.
void aboutTheWhole(const Diagnostics& found, Diagnostics& diags) {
  for (Diagnostic d : found) {
    d.attribute.clear();
    d.path.clear();
    diags.add(std::move(d));
  }
}

void setTimestamp(tfplugin5::Timestamp* out, std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000, nanos = ns % 1000000000;
  if (nanos < 0) {  // Timestamp's nanos are never negative
    --seconds;
    nanos += 1000000000;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(nanos));
}

bool dataConfigInvalid(const DataSource& ds, const Value& config, Diagnostics& diags) {
  return configInvalid(ds.schema, ds.exactlyOneOf, nullptr, config, diags);
}

}  // namespace

ProviderServer::ProviderServer(Provider provider) : provider_(std::move(provider)) {
  providerType_ = BlockType(provider_.schema);
  schema_.mutable_provider()->set_version(0);
  fillBlock(schema_.mutable_provider()->mutable_block(), provider_.schema, false);
  schema_.mutable_provider()->mutable_block()->set_description(provider_.description);
  for (const auto& [name, r] : provider_.resources) {
    resources_.emplace(name, ResourceInfo{&r, ResourceType(r.schema)});
    auto& s = (*schema_.mutable_resource_schemas())[name];
    s.set_version(r.schemaVersion);
    fillBlock(s.mutable_block(), r.schema, true);
    s.mutable_block()->set_description(r.description);
  }
  for (const auto& [name, d] : provider_.dataSources) {
    dataSources_.emplace(name, DataSourceInfo{&d, ResourceType(d.schema)});
    auto* block = (*schema_.mutable_data_source_schemas())[name].mutable_block();
    fillBlock(block, d.schema, true);
    block->set_description(d.description);
  }
  for (const auto& [name, e] : provider_.ephemeralResources) {
    ephemerals_.emplace(name, EphemeralInfo{&e, BlockType(e.schema)});
    auto* block = (*schema_.mutable_ephemeral_resource_schemas())[name].mutable_block();
    fillBlock(block, e.schema, false);
    block->set_description(e.description);
  }
}

const ProviderServer::EphemeralInfo* ProviderServer::findEphemeral(const std::string& typeName) const {
  auto it = ephemerals_.find(typeName);
  return it == ephemerals_.end() ? nullptr : &it->second;
}

// The pointer stays valid as long as the server, since the table is filled only in the
// constructor. A null result is meant for guarded, which turns it into a diagnostic.
const ProviderServer::ResourceInfo* ProviderServer::find(const std::string& typeName) const {
  auto it = resources_.find(typeName);
  return it == resources_.end() ? nullptr : &it->second;
}

const ProviderServer::DataSourceInfo* ProviderServer::findDataSource(const std::string& typeName) const {
  auto it = dataSources_.find(typeName);
  return it == dataSources_.end() ? nullptr : &it->second;
}

// Takes the meta out of the server and gives the provider's close hook a bounded time with it.
// Without a hook, or if no configuration left a meta, it only drops the reference.
ProviderServer::~ProviderServer() {
  std::shared_ptr<void> m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    m = std::move(meta_);
  }
  if (!provider_.close || !m) return;
  // On a thread of its own, holding the meta, so that a hook stuck on the
  // network cannot hold up the exit past the limit.
  auto finished = std::make_shared<std::promise<void>>();
  // The promise is shared with the thread because the thread may outlive this destructor. A future
  // taken from a promise does not block when destroyed, as one from std::async would, so giving up
  // on the wait really lets go.
  std::future<void> done = finished->get_future();
  // Captures copies and not this: after a timeout the hook may still be running when the server's
  // members are gone.
  std::thread([close = provider_.close, m, finished] {
    try {
      close(m.get());
    } catch (const std::exception& e) {
      zlog::Line(std::string("tfplugin: close failed: ") + e.what());
    }
    // Reached after a logged exception too, so a hook that fails quickly ends the wait at once
    // instead of using up the limit.
    finished->set_value();
  }).detach();
  if (done.wait_for(kCloseLimit) != std::future_status::ready) {
    zlog::Line("tfplugin: the provider's close did not end in time; ending without it");
  }
}

// Returns a copy of the pointer, so a callback keeps its client alive even if Configure replaces
// it meanwhile. The lock covers just the copy; held through a callback, it would make Stop wait
// for the very work it should interrupt. The pointer is null until a configuration has succeeded.
std::shared_ptr<void> ProviderServer::meta() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meta_;
}

rpc::Status ProviderServer::GetMetadata(const CallContext&, const tfplugin5::ProviderMetadata::Request*,
                                        tfplugin5::ProviderMetadata::Response* resp) {
  resp->mutable_server_capabilities();
  for (const auto& [name, r] : resources_) resp->add_resources()->set_type_name(name);
  for (const auto& [name, d] : dataSources_) resp->add_data_sources()->set_type_name(name);
  for (const auto& [name, e] : ephemerals_) resp->add_ephemeral_resources()->set_type_name(name);
  return rpc::Status::OK;
}

rpc::Status ProviderServer::GetSchema(const CallContext&, const tfplugin5::GetProviderSchema::Request*,
                                      tfplugin5::GetProviderSchema::Response* resp) {
  *resp = schema_;
  return rpc::Status::OK;
}

rpc::Status ProviderServer::PrepareProviderConfig(const CallContext&,
                                                  const tfplugin5::PrepareProviderConfig::Request* req,
                                                  tfplugin5::PrepareProviderConfig::Response* resp) {
  return guarded(&provider_, Unknown{}, resp, [&](const Provider& p, Diagnostics& diags) {
    Value config = decode(req->config(), providerType_);
    if (intsInvalid(p.schema, config, "", diags)) return;
    encode(resp->mutable_prepared_config(), tfplugin::PrepareProviderConfig(p.schema, config), providerType_);
  });
}

rpc::Status ProviderServer::ValidateResourceTypeConfig(
    const CallContext&, const tfplugin5::ValidateResourceTypeConfig::Request* req,
    tfplugin5::ValidateResourceTypeConfig::Response* resp) {
  return guarded(find(req->type_name()), Unknown{unknownType, &req->type_name()}, resp,
                 [&](const ResourceInfo& info, Diagnostics& diags) {
                   Value config = decode(req->config(), info.type);
                   writeOnlyRefused(info.resource->schema, config, req->client_capabilities(), diags);
                   countsExceeded(info.resource->schema, config, "", diags);
                   exactlyOneInvalid(info.resource->exactlyOneOf, config, diags);
                   intsInvalid(info.resource->schema, config, "", diags);
                   CheckAttributes(info.resource->schema, config, diags);
                   configCheckFails(info.resource->schema, info.resource->checkConfig, config, diags);
                 });
}

rpc::Status ProviderServer::ValidateDataSourceConfig(const CallContext&,
                                                     const tfplugin5::ValidateDataSourceConfig::Request* req,
                                                     tfplugin5::ValidateDataSourceConfig::Response* resp) {
  return guarded(findDataSource(req->type_name()), Unknown{unknownDataSource, &req->type_name()}, resp,
                 [&](const DataSourceInfo& info, Diagnostics& diags) {
                   dataConfigInvalid(*info.dataSource, decode(req->config(), info.type), diags);
                 });
}

rpc::Status ProviderServer::UpgradeResourceState(const CallContext&,
                                                 const tfplugin5::UpgradeResourceState::Request* req,
                                                 tfplugin5::UpgradeResourceState::Response* resp) {
  return guarded(find(req->type_name()), Unknown{unknownType, &req->type_name()}, resp,
                 [&](const ResourceInfo& info, Diagnostics& diags) {
                   Value state;
                   if (!req->raw_state().json().empty()) {
                     // Keys of attributes the current schema no longer has are dropped.
                     Value raw = DecodeJson(req->raw_state().json(), info.type, true);
                     if (intsInvalid(info.resource->schema, raw, "", diags)) return;
                     state = FinalizeState(info.resource->schema, raw, true);
                   } else if (!req->raw_state().flatmap().empty()) {
                     diags.addError(
                         "state in the flat-map form of Terraform 0.11 cannot be read; refresh it with "
                         "Terraform 0.12 first");
                     return;
                   }
                   encode(resp->mutable_upgraded_state(), state, info.type);
                 });
}

rpc::Status ProviderServer::GetResourceIdentitySchemas(const CallContext&,
                                                       const tfplugin5::GetResourceIdentitySchemas::Request*,
                                                       tfplugin5::GetResourceIdentitySchemas::Response*) {
  return rpc::Status::OK;
}

rpc::Status ProviderServer::Configure(const CallContext& ctx, const tfplugin5::Configure::Request* req,
                                      tfplugin5::Configure::Response* resp) {
  return guarded(&provider_, Unknown{}, resp, [&](const Provider& p, Diagnostics& diags) {
    Value config = decode(req->config(), providerType_);
    ResourceState rs(&p.schema, Value(), tfplugin::PrepareProviderConfig(p.schema, config));
    rs.setConfig(config);
    if (!p.configure) return;
    ConfigureResponse out;
    run(p.configure, ctx, ConfigureRequest{rs}, out);
    diags.append(out.diagnostics);
    if (out.diagnostics.hasError()) return;
    std::lock_guard<std::mutex> lock(mu_);
    meta_ = std::move(out.meta);
  });
}

rpc::Status ProviderServer::ReadResource(const CallContext& ctx, const tfplugin5::ReadResource::Request* req,
                                         tfplugin5::ReadResource::Response* resp) {
  resp->set_private_(req->private_());
  return guarded(find(req->type_name()), Unknown{unknownType, &req->type_name()}, resp,
                 [&](const ResourceInfo& info, Diagnostics& diags) {
                   Value current = decode(req->current_state(), info.type);
                   if (current.isNull()) {
                     encode(resp->mutable_new_state(), Value(), info.type);
                     return;
                   }
                   const SchemaMap& schema = info.resource->schema;
                   ResourceState rs(&schema, current, current);
                   auto m = meta();
                   ResourceResponse out{rs, {}};
                   run(info.resource->read, ctx, ResourceRequest{.meta = m.get(), .refreshing = true}, out);
                   diags.append(out.diagnostics);
                   Value next = current;
                   if (!out.diagnostics.hasError())
                     next = rs.resourceId().empty()
                                ? Value()
                                : FinalizeState(schema, KeepNulls(schema, rs.newState(), current), true);
                   encode(resp->mutable_new_state(), next, info.type);
                 });
}

rpc::Status ProviderServer::PlanResourceChange(const CallContext&,
                                               const tfplugin5::PlanResourceChange::Request* req,
                                               tfplugin5::PlanResourceChange::Response* resp) {
  resp->set_legacy_type_system(true);
  resp->set_planned_private(req->prior_private());
  return guarded(find(req->type_name()), Unknown{unknownType, &req->type_name()}, resp,
                 [&](const ResourceInfo& info, Diagnostics& diags) {
                   Value prior = decode(req->prior_state(), info.type);
                   Value proposed = decode(req->proposed_new_state(), info.type);
                   if (proposed.isNull()) {  // destroy
                     encode(resp->mutable_planned_state(), Value(), info.type);
                     return;
                   }
                   Value config = decode(req->config(), info.type);
                   if (intsInvalid(info.resource->schema, config, "", diags)) return;
                   if (exactlyOneInvalid(info.resource->exactlyOneOf, config, diags)) return;
                   if (CheckAttributes(info.resource->schema, config, diags)) return;
                   if (configCheckFails(info.resource->schema, info.resource->checkConfig, config, diags))
                     return;
                   Plan plan = PlanResource(*info.resource, prior, config);
                   encode(resp->mutable_planned_state(), plan.planned, info.type);
                   for (const auto& path : plan.requiresReplace) fillPath(resp->add_requires_replace(), path);
                 });
}

// The three changes an apply makes, each its own handler. Each runs the
// resource's callback and answers the state Terraform records.

// A destroy: nothing stays, unless the delete failed while the object
// still exists.
Value ProviderServer::applyDelete(const CallContext& ctx, const Resource& res, const Value& prior,
                                  Diagnostics& diags) {
  ResourceState rs(&res.schema, prior, Value());
  ResourceResponse out{rs, {}};
  auto m = meta();
  run(res.del, ctx, ResourceRequest{m.get()}, out);
  diags.append(out.diagnostics);
  return out.diagnostics.hasError() ? knownAfterFailure(res.schema, rs) : Value();
}

Value ProviderServer::applyCreate(const CallContext& ctx, const Resource& res, const Value& planned,
                                  const Value& config, Diagnostics& diags) {
  // The callbacks read write-only values as any other; the plan held null.
  ResourceState rs(&res.schema, Value(), WithWriteOnly(res.schema, planned, config));
  rs.setConfig(config);
  ResourceResponse out{rs, {}};
  auto m = meta();
  run(res.create, ctx, ResourceRequest{m.get()}, out);
  diags.append(out.diagnostics);
  if (rs.idCleared() || rs.resourceId().empty()) return Value();
  // A create that failed after the object got an id (the read that ends it
  // failed) leaves an object on the server: keep the instance, which
  // Terraform then taints and replaces, rather than orphan the object.
  return recorded(res.schema, rs, out.diagnostics.hasError() ? nullptr : &planned);
}

Value ProviderServer::applyUpdate(const CallContext& ctx, const Resource& res, const Value& prior,
                                  const Value& planned, const Value& config, Diagnostics& diags) {
  ResourceState rs(&res.schema, prior, WithWriteOnly(res.schema, planned, config));
  rs.setConfig(config);
  ResourceResponse out{rs, {}};
  auto m = meta();
  run(res.update, ctx, ResourceRequest{m.get()}, out);
  diags.append(out.diagnostics);
  if (out.diagnostics.hasError()) return knownAfterFailure(res.schema, rs);
  return rs.resourceId().empty() ? Value() : recorded(res.schema, rs, &planned);
}

rpc::Status ProviderServer::ApplyResourceChange(const CallContext& ctx,
                                                const tfplugin5::ApplyResourceChange::Request* req,
                                                tfplugin5::ApplyResourceChange::Response* resp) {
  resp->set_legacy_type_system(true);
  resp->set_private_(req->planned_private());
  const ResourceInfo* found = find(req->type_name());
  Value prior;
  auto onThrow = [&](const std::string& what, Diagnostics& diags) {
    diags.addError(what);
    try {
      encode(resp->mutable_new_state(), prior, found->type);
    } catch (const std::exception&) {
    }
  };
  return guarded(
      found, Unknown{unknownType, &req->type_name()}, resp,
      [&](const ResourceInfo& info, Diagnostics& diags) {
        const Resource& res = *info.resource;
        prior = decode(req->prior_state(), info.type);
        Value planned = decode(req->planned_state(), info.type);
        Value next;
        if (planned.isNull()) {
          next = applyDelete(ctx, res, prior, diags);
        } else if (prior.isNull()) {
          next = applyCreate(ctx, res, planned, decode(req->config(), info.type), diags);
        } else if (!res.update) {
          diags.addError("resource type \"" + req->type_name() + "\" cannot be updated in place");
          next = prior;
        } else {
          next = applyUpdate(ctx, res, prior, planned, decode(req->config(), info.type), diags);
        }
        encode(resp->mutable_new_state(), next, info.type);
      },
      onThrow);
}

rpc::Status ProviderServer::ImportResourceState(const CallContext& ctx,
                                                const tfplugin5::ImportResourceState::Request* req,
                                                tfplugin5::ImportResourceState::Response* resp) {
  const std::string& type = req->type_name();
  const std::string& id = req->id();
  const std::string what = type + " \"" + id + "\"";
  auto onThrow = [&](const std::string& text, Diagnostics& diags) {
    resp->clear_imported_resources();
    diags.addError(cannotImport(what, text));
  };
  return guarded(
      find(type), Unknown{unknownType, &type}, resp,
      [&](const ResourceInfo& info, Diagnostics& diags) {
        const Resource& res = *info.resource;
        if (!res.importer.start) {
          diags.addError(type + " cannot be imported" +
                         (res.importer.help.empty() ? "" : ": " + res.importer.help));
          return;
        }
        if (id.empty()) {
          diags.addError(cannotImport(type, "the import id is empty; it is " + res.importer.help));
          return;
        }
        const SchemaMap& schema = res.schema;
        // The read fills what the server holds; everything it leaves keeps the
        // schema's default, as if the configuration had left it out, so that a
        // configuration written like the object plans no change after import.
        const Value defaults = ApplyDefaults(schema, Value::Object({}));
        ResourceState rs(&schema, Value(), defaults);
        auto m = meta();
        ResourceResponse out{rs, {}};
        run(res.importer.start, ctx, ImportRequest{m.get(), id}, out);
        if (!out.diagnostics.hasError())
          run(res.read, ctx, ResourceRequest{.meta = m.get(), .importing = true}, out);
        for (Diagnostic d : out.diagnostics) {
          if (d.isError()) d.text = cannotImport(what, d.text);
          diags.add(std::move(d));
        }
        if (out.diagnostics.hasError()) return;
        if (rs.resourceId().empty()) {
          // Nothing goes into the state: Terraform would otherwise record an
          // instance for an object that does not exist.
          diags.addError(cannotImport(
              what, "no such object exists on the server (the import id is " + res.importer.help + ")"));
          return;
        }
        auto* imported = resp->add_imported_resources();
        imported->set_type_name(type);
        // Empty where a configuration that leaves the attribute out holds null.
        encode(imported->mutable_state(), recorded(schema, rs, &defaults), info.type);
      },
      onThrow);
}

rpc::Status ProviderServer::ReadDataSource(const CallContext& ctx,
                                           const tfplugin5::ReadDataSource::Request* req,
                                           tfplugin5::ReadDataSource::Response* resp) {
  return guarded(findDataSource(req->type_name()), Unknown{unknownDataSource, &req->type_name()}, resp,
                 [&](const DataSourceInfo& info, Diagnostics& diags) {
                   Value config = decode(req->config(), info.type);
                   const DataSource& ds = *info.dataSource;
                   // Terraform validates first; a read that skipped it is held to the same rules.
                   if (dataConfigInvalid(ds, config, diags)) return;
                   if (!ds.read) {
                     diags.addError(unknownDataSource(req->type_name()));
                     return;
                   }
                   ResourceState rs(&ds.schema, Value(), ApplyDefaults(ds.schema, config));
                   rs.setConfig(config);
                   auto m = meta();
                   ResourceResponse out{rs, {}};
                   run(ds.read, ctx, ResourceRequest{m.get()}, out);
                   diags.append(out.diagnostics);
                   if (out.diagnostics.hasError()) return;
                   encode(resp->mutable_state(), FinalizeState(ds.schema, rs.newState(), true), info.type);
                 });
}

rpc::Status ProviderServer::ValidateEphemeralResourceConfig(
    const CallContext&, const tfplugin5::ValidateEphemeralResourceConfig::Request* req,
    tfplugin5::ValidateEphemeralResourceConfig::Response* resp) {
  return guarded(findEphemeral(req->type_name()), Unknown{unknownEphemeral, &req->type_name()}, resp,
                 [&](const EphemeralInfo& info, Diagnostics& diags) {
                   ephemeralConfigInvalid(*info.ephemeral, decode(req->config(), info.type), diags);
                 });
}

rpc::Status ProviderServer::OpenEphemeralResource(const CallContext& ctx,
                                                  const tfplugin5::OpenEphemeralResource::Request* req,
                                                  tfplugin5::OpenEphemeralResource::Response* resp) {
  return guarded(findEphemeral(req->type_name()), Unknown{unknownEphemeral, &req->type_name()}, resp,
                 [&](const EphemeralInfo& info, Diagnostics& diags) {
                   const EphemeralResource& e = *info.ephemeral;
                   Value config = decode(req->config(), info.type);
                   // Terraform validates first; an open that skipped it is held to the same rules.
                   if (ephemeralConfigInvalid(e, config, diags)) return;
                   if (!config.isWhollyKnown()) {
                     // Nothing can be opened on values the plan does not know yet: the
                     // result stays unknown until they are.
                     encode(resp->mutable_result(), Value::Unknown(), info.type);
                     return;
                   }
                   if (!e.open) return diags.addError(unknownEphemeral(req->type_name()));
                   const Value planned = ApplyDefaults(e.schema, config);
                   ResourceState rs(&e.schema, Value(), planned);
                   rs.setConfig(config);
                   auto m = meta();
                   OpenEphemeralResponse out{rs, {}, {}};
                   run(e.open, ctx, ResourceRequest{m.get()}, out);
                   diags.append(out.diagnostics);
                   if (out.diagnostics.hasError()) return;
                   encode(resp->mutable_result(),
                          FinalizeState(e.schema, KeepNulls(e.schema, rs.newState(), planned), false),
                          info.type);
                   if (!out.opened.privateData.empty()) resp->set_private_(out.opened.privateData);
                   if (out.opened.renewAt) setTimestamp(resp->mutable_renew_at(), *out.opened.renewAt);
                 });
}

rpc::Status ProviderServer::RenewEphemeralResource(const CallContext& ctx,
                                                   const tfplugin5::RenewEphemeralResource::Request* req,
                                                   tfplugin5::RenewEphemeralResource::Response* resp) {
  return guarded(findEphemeral(req->type_name()), Unknown{unknownEphemeral, &req->type_name()}, resp,
                 [&](const EphemeralInfo& info, Diagnostics& diags) {
                   if (!info.ephemeral->renew) return;
                   auto m = meta();
                   RenewEphemeralResponse out{Ephemeral{req->private_(), std::nullopt}, {}};
                   run(info.ephemeral->renew, ctx, EphemeralRequest{m.get(), req->private_()}, out);
                   aboutTheWhole(out.diagnostics, diags);
                   if (out.diagnostics.hasError()) return;
                   if (!out.held.privateData.empty()) resp->set_private_(out.held.privateData);
                   if (out.held.renewAt) setTimestamp(resp->mutable_renew_at(), *out.held.renewAt);
                 });
}

rpc::Status ProviderServer::CloseEphemeralResource(const CallContext& ctx,
                                                   const tfplugin5::CloseEphemeralResource::Request* req,
                                                   tfplugin5::CloseEphemeralResource::Response* resp) {
  return guarded(findEphemeral(req->type_name()), Unknown{unknownEphemeral, &req->type_name()}, resp,
                 [&](const EphemeralInfo& info, Diagnostics& diags) {
                   if (!info.ephemeral->close) return;
                   auto m = meta();
                   CloseEphemeralResponse out;
                   run(info.ephemeral->close, ctx, EphemeralRequest{m.get(), req->private_()}, out);
                   aboutTheWhole(out.diagnostics, diags);
                 });
}

rpc::Status ProviderServer::GetFunctions(const CallContext&, const tfplugin5::GetFunctions::Request*,
                                         tfplugin5::GetFunctions::Response*) {
  return rpc::Status::OK;
}

rpc::Status ProviderServer::Stop(const CallContext&, const tfplugin5::Stop::Request*,
                                 tfplugin5::Stop::Response*) {
  zlog::Line("tfplugin: stop requested");
  if (provider_.stop) {
    auto m = meta();
    try {
      provider_.stop(m.get());
    } catch (const std::exception& e) {
      zlog::Line(std::string("tfplugin: stop failed: ") + e.what());
    }
  }
  return rpc::Status::OK;
}

}  // namespace tfplugin
