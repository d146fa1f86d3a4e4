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

// Every diagnostic is made here. Its texts go out as they stand (data,
// never formats), except that bytes which are not UTF-8 become U+FFFD: they
// come from outside (a server's message, a reason phrase, a damaged file),
// and protobuf refuses a string field that is not UTF-8, which would make
// Terraform drop the whole answer and the error with it.
tfplugin5::Diagnostic* newDiagnostic(Diags* diags, tfplugin5::Diagnostic::Severity severity,
                                     std::string_view summary, std::string_view detail) {
  auto* d = diags->Add();
  d->set_severity(severity);
  d->set_summary(zcommon::ValidUtf8(summary));
  if (!detail.empty()) d->set_detail(zcommon::ValidUtf8(detail));
  return d;
}

void addError(Diags* diags, const std::string& text) {
  newDiagnostic(diags, tfplugin5::Diagnostic::ERROR, text, {});
}

void fillPath(tfplugin5::AttributePath* out, const AttrPath& path);

// A callback's diagnostic, its attribute resolved against the schema it
// speaks of (a path the schema lacks is left out: Terraform would refuse it).
void addDiagnostic(Diags* diags, const Diagnostic& diag, const SchemaMap* schema,
                   const std::string& prefix = "") {
  auto* d = newDiagnostic(diags,
                          diag.severity == Diagnostic::Severity::Warning ? tfplugin5::Diagnostic::WARNING
                                                                         : tfplugin5::Diagnostic::ERROR,
                          prefix + diag.text, diag.detail);
  AttrPath path;
  if (schema && !diag.attribute.empty() && ResolvePath(*schema, diag.attribute, &path))
    fillPath(d->mutable_attribute(), path);
}

// What a callback said: its warnings, then its error if it failed.
void addOutcome(Diags* diags, const ResourceState& rs, const Result& r, const SchemaMap* schema,
                const std::string& prefix = "") {
  for (const auto& w : rs.warnings()) addDiagnostic(diags, w, schema);
  if (r) addDiagnostic(diags, *r, schema, prefix);
}

std::string unknownType(const std::string& name) { return "unknown resource type \"" + name + "\""; }
std::string unknownDataSource(const std::string& name) { return "unknown data source type \"" + name + "\""; }
std::string unknownEphemeral(const std::string& name) {
  return "unknown ephemeral resource type \"" + name + "\"";
}

// The frame of every handler that names a type: an unknown type is a
// diagnostic, and nothing the body throws crosses into gRPC (onThrow may say
// more about it than its text, or put the response right).
template <typename Info, typename Resp, typename Body>
grpc::Status guarded(const Info* info, const std::string& unknown, Resp* resp, Body&& body,
                     const std::function<void(const std::string&)>& onThrow = nullptr) {
  if (!info) {
    addError(resp->mutable_diagnostics(), unknown);
    return grpc::Status::OK;
  }
  try {
    body(*info);
  } catch (const std::exception& e) {
    if (onThrow)
      onThrow(e.what());
    else
      addError(resp->mutable_diagnostics(), e.what());
  }
  return grpc::Status::OK;
}

Value decode(const tfplugin5::DynamicValue& dv, const Type& type) {
  if (!dv.msgpack().empty()) return DecodeMsgpack(dv.msgpack(), type);
  if (!dv.json().empty()) return DecodeJson(dv.json(), type);
  return Value();
}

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

// Runs a callback; nothing it throws may cross into gRPC.
Result run(const ResourceFunc& f, ResourceState& rs, Meta meta) {
  try {
    return f(rs, meta);
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"the provider failed with an unexpected exception"};
  }
}

// What the server is known to hold after a failed update or delete: the
// prior state, with whatever the callback read back and stored.
Value knownAfterFailure(const ResourceState& rs) {
  std::map<std::string, Value> out = rs.priorState().entries();
  for (const auto& name : rs.storedAttributes()) {
    auto it = rs.newState().entries().find(name);
    out[name] = it == rs.newState().entries().end() ? Value() : it->second;
  }
  return Value::Object(std::move(out));
}

bool countsExceeded(const SchemaMap& schema, const Value& config, const std::string& prefix, Diags* diags) {
  bool bad = false;
  for (const auto& [name, s] : schema) {
    auto it = config.entries().find(name);
    if (it == config.entries().end() || it->second.isNull() || it->second.isUnknown()) continue;
    const Value& v = it->second;
    if (s.maxItems > 0 && (v.kind() == Value::Kind::List || v.kind() == Value::Kind::Set) &&
        v.elements().size() > static_cast<size_t>(s.maxItems)) {
      addError(diags, prefix + name + ": at most " + std::to_string(s.maxItems) + " item(s) allowed, got " +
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
bool intsInvalid(const SchemaMap& schema, const Value& block, const std::string& prefix, Diags* diags) {
  auto check = [&](const std::string& path, const Value& v) {
    int64_t n;
    if (v.kind() != Value::Kind::Number || v.exactInt(&n)) return false;
    addError(diags,
             path + ": " + v.asString() + " is not a whole number within the range of a 64-bit integer");
    return true;
  };
  bool bad = false;
  for (const auto& [name, s] : schema) {
    auto it = block.entries().find(name);
    if (it == block.entries().end() || it->second.isNull() || it->second.isUnknown()) continue;
    const Value& v = it->second;
    if (s.kind == AttrKind::Int) {
      bad |= check(prefix + name, v);
    } else if (s.elemBlock && s.kind != AttrKind::Map) {
      for (size_t i = 0; i < v.elements().size(); ++i)
        bad |= intsInvalid(s.elemBlock->attributes, v.elements()[i],
                           prefix + name + "." + std::to_string(i) + ".", diags);
    } else if (s.elemKind == AttrKind::Int) {
      if (s.kind == AttrKind::Map) {
        for (const auto& [key, e] : v.entries()) bad |= check(prefix + name + "." + key, e);
      } else {
        for (size_t i = 0; i < v.elements().size(); ++i)
          bad |= check(prefix + name + "." + std::to_string(i), v.elements()[i]);
      }
    }
  }
  return bad;
}

// The schema's own checks; each problem points at its attribute.
bool checksFail(const SchemaMap& schema, const Value& config, Diags* diags) {
  std::vector<Invalid> found = CheckAttributes(schema, config);
  for (const auto& bad : found) {
    addError(diags, bad.text);
    fillPath(diags->rbegin()->mutable_attribute(), bad.path);
  }
  return !found.empty();
}

// The resource's check across attributes, over the configuration with its
// defaults; each problem points at its attribute.
bool configCheckFails(const SchemaMap& schema, const ConfigCheckFunc& check, const Value& config,
                      Diags* diags) {
  if (!check) return false;
  ResourceState rs(&schema, Value(), ApplyDefaults(schema, config));
  rs.setConfig(config);
  std::vector<ConfigProblem> found = check(rs);
  for (const auto& bad : found) {
    addError(diags, bad.text);
    fillPath(diags->rbegin()->mutable_attribute(), {PathStep{bad.attribute}});
  }
  return !found.empty();
}

// A write-only value under a CLI that has not said it keeps such values out
// of its plan and state (Terraform before 1.11): that CLI would store what
// the user meant never to be stored, so the configuration is refused.
bool writeOnlyRefused(const SchemaMap& schema, const Value& config, const tfplugin5::ClientCapabilities& caps,
                      Diags* diags) {
  if (caps.write_only_attributes_allowed()) return false;
  bool bad = false;
  for (const auto& [name, s] : schema) {
    if (!s.writeOnly) continue;
    auto it = config.entries().find(name);
    if (it == config.entries().end() || it->second.isNull()) continue;
    auto* d = diags->Add();
    d->set_severity(tfplugin5::Diagnostic::ERROR);
    d->set_summary(name + " is write-only and needs Terraform 1.11 or later (or OpenTofu 1.11 or later)");
    d->set_detail(
        "This CLI does not support write-only arguments: it would keep the value in its plan and state. "
        "Upgrade the CLI, or set the argument that is kept in the state instead.");
    fillPath(d->mutable_attribute(), {PathStep{name}});
    bad = true;
  }
  return bad;
}

// Each group of a type's exactlyOneOf must have exactly one member given
// (not null; an unknown value will be given).
bool exactlyOneInvalid(const std::vector<std::vector<std::string>>& groups, const Value& config,
                       Diags* diags) {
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
    addError(diags, "exactly one of " + names + " must be set; " + count);
    bad = true;
  }
  return bad;
}

// Every rule an ephemeral resource's configuration must keep; each broken
// one is a diagnostic.
bool ephemeralConfigInvalid(const EphemeralResource& e, const Value& config, Diags* diags) {
  bool bad = countsExceeded(e.schema, config, "", diags);
  bad |= intsInvalid(e.schema, config, "", diags);
  bad |= exactlyOneInvalid(e.exactlyOneOf, config, diags);
  bad |= checksFail(e.schema, config, diags);
  bad |= configCheckFails(e.schema, e.checkConfig, config, diags);
  return bad;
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

// Runs an ephemeral resource's renew or close; nothing it throws crosses
// into gRPC.
template <typename F, typename... Args>
Result runEphemeral(const F& f, Args&&... args) {
  try {
    return f(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"the provider failed with an unexpected exception"};
  }
}

// Every rule a data source's configuration must keep; each broken one is a
// diagnostic.
bool dataConfigInvalid(const DataSource& ds, const Value& config, Diags* diags) {
  bool bad = countsExceeded(ds.schema, config, "", diags);
  bad |= intsInvalid(ds.schema, config, "", diags);
  bad |= exactlyOneInvalid(ds.exactlyOneOf, config, diags);
  bad |= checksFail(ds.schema, config, diags);
  return bad;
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

const ProviderServer::ResourceInfo* ProviderServer::find(const std::string& typeName) const {
  auto it = resources_.find(typeName);
  return it == resources_.end() ? nullptr : &it->second;
}

const ProviderServer::DataSourceInfo* ProviderServer::findDataSource(const std::string& typeName) const {
  auto it = dataSources_.find(typeName);
  return it == dataSources_.end() ? nullptr : &it->second;
}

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
  std::future<void> done = finished->get_future();
  std::thread([close = provider_.close, m, finished] {
    try {
      close(m.get());
    } catch (const std::exception& e) {
      zlog::Line(std::string("tfplugin: close failed: ") + e.what());
    }
    finished->set_value();
  }).detach();
  if (done.wait_for(kCloseLimit) != std::future_status::ready) {
    zlog::Line("tfplugin: the provider's close did not end in time; ending without it");
  }
}

std::shared_ptr<void> ProviderServer::meta() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meta_;
}

grpc::Status ProviderServer::GetMetadata(Ctx*, const tfplugin5::ProviderMetadata::Request*,
                                         tfplugin5::ProviderMetadata::Response* resp) {
  resp->mutable_server_capabilities();
  for (const auto& [name, r] : resources_) resp->add_resources()->set_type_name(name);
  for (const auto& [name, d] : dataSources_) resp->add_data_sources()->set_type_name(name);
  for (const auto& [name, e] : ephemerals_) resp->add_ephemeral_resources()->set_type_name(name);
  return grpc::Status::OK;
}

grpc::Status ProviderServer::GetSchema(Ctx*, const tfplugin5::GetProviderSchema::Request*,
                                       tfplugin5::GetProviderSchema::Response* resp) {
  *resp = schema_;
  return grpc::Status::OK;
}

grpc::Status ProviderServer::PrepareProviderConfig(Ctx*, const tfplugin5::PrepareProviderConfig::Request* req,
                                                   tfplugin5::PrepareProviderConfig::Response* resp) {
  return guarded(&provider_, "", resp, [&](const Provider& p) {
    Value config = decode(req->config(), providerType_);
    if (intsInvalid(p.schema, config, "", resp->mutable_diagnostics())) return;
    encode(resp->mutable_prepared_config(), tfplugin::PrepareProviderConfig(p.schema, config), providerType_);
  });
}

grpc::Status ProviderServer::ValidateResourceTypeConfig(
    Ctx*, const tfplugin5::ValidateResourceTypeConfig::Request* req,
    tfplugin5::ValidateResourceTypeConfig::Response* resp) {
  return guarded(find(req->type_name()), unknownType(req->type_name()), resp, [&](const ResourceInfo& info) {
    Value config = decode(req->config(), info.type);
    writeOnlyRefused(info.resource->schema, config, req->client_capabilities(), resp->mutable_diagnostics());
    countsExceeded(info.resource->schema, config, "", resp->mutable_diagnostics());
    exactlyOneInvalid(info.resource->exactlyOneOf, config, resp->mutable_diagnostics());
    intsInvalid(info.resource->schema, config, "", resp->mutable_diagnostics());
    checksFail(info.resource->schema, config, resp->mutable_diagnostics());
    configCheckFails(info.resource->schema, info.resource->checkConfig, config, resp->mutable_diagnostics());
  });
}

grpc::Status ProviderServer::ValidateDataSourceConfig(Ctx*,
                                                      const tfplugin5::ValidateDataSourceConfig::Request* req,
                                                      tfplugin5::ValidateDataSourceConfig::Response* resp) {
  return guarded(findDataSource(req->type_name()), unknownDataSource(req->type_name()), resp,
                 [&](const DataSourceInfo& info) {
                   dataConfigInvalid(*info.dataSource, decode(req->config(), info.type),
                                     resp->mutable_diagnostics());
                 });
}

grpc::Status ProviderServer::UpgradeResourceState(Ctx*, const tfplugin5::UpgradeResourceState::Request* req,
                                                  tfplugin5::UpgradeResourceState::Response* resp) {
  return guarded(find(req->type_name()), unknownType(req->type_name()), resp, [&](const ResourceInfo& info) {
    Value state;
    if (!req->raw_state().json().empty()) {
      // Keys of attributes the current schema no longer has are dropped.
      Value raw = DecodeJson(req->raw_state().json(), info.type, true);
      if (intsInvalid(info.resource->schema, raw, "", resp->mutable_diagnostics())) return;
      state = FinalizeState(info.resource->schema, raw, true);
    } else if (!req->raw_state().flatmap().empty()) {
      addError(resp->mutable_diagnostics(),
               "state in the flat-map form of Terraform 0.11 cannot be read; refresh it with Terraform 0.12 "
               "first");
      return;
    }
    encode(resp->mutable_upgraded_state(), state, info.type);
  });
}

grpc::Status ProviderServer::GetResourceIdentitySchemas(Ctx*,
                                                        const tfplugin5::GetResourceIdentitySchemas::Request*,
                                                        tfplugin5::GetResourceIdentitySchemas::Response*) {
  return grpc::Status::OK;
}

grpc::Status ProviderServer::Configure(Ctx*, const tfplugin5::Configure::Request* req,
                                       tfplugin5::Configure::Response* resp) {
  return guarded(&provider_, "", resp, [&](const Provider& p) {
    Value config = decode(req->config(), providerType_);
    ResourceState rs(&p.schema, Value(), tfplugin::PrepareProviderConfig(p.schema, config));
    rs.setConfig(config);
    if (!p.configure) return;
    ConfigureResult r = p.configure(rs);
    for (const auto& w : r.warnings) addDiagnostic(resp->mutable_diagnostics(), w, &p.schema);
    addOutcome(resp->mutable_diagnostics(), rs, r.error, &p.schema);
    if (r.error) return;
    std::lock_guard<std::mutex> lock(mu_);
    meta_ = std::move(r.meta);
  });
}

grpc::Status ProviderServer::ReadResource(Ctx*, const tfplugin5::ReadResource::Request* req,
                                          tfplugin5::ReadResource::Response* resp) {
  resp->set_private_(req->private_());
  return guarded(find(req->type_name()), unknownType(req->type_name()), resp, [&](const ResourceInfo& info) {
    Value current = decode(req->current_state(), info.type);
    if (current.isNull()) {
      encode(resp->mutable_new_state(), Value(), info.type);
      return;
    }
    const SchemaMap& schema = info.resource->schema;
    ResourceState rs(&schema, current, current);
    rs.setRefreshing(true);
    auto m = meta();
    Result r = run(info.resource->read, rs, m.get());
    addOutcome(resp->mutable_diagnostics(), rs, r, &schema);
    if (r) {
      encode(resp->mutable_new_state(), current, info.type);
      return;
    }
    Value next = rs.resourceId().empty()
                     ? Value()
                     : FinalizeState(schema, KeepNulls(schema, rs.newState(), current), true);
    encode(resp->mutable_new_state(), next, info.type);
  });
}

grpc::Status ProviderServer::PlanResourceChange(Ctx*, const tfplugin5::PlanResourceChange::Request* req,
                                                tfplugin5::PlanResourceChange::Response* resp) {
  resp->set_legacy_type_system(true);
  resp->set_planned_private(req->prior_private());
  return guarded(find(req->type_name()), unknownType(req->type_name()), resp, [&](const ResourceInfo& info) {
    Value prior = decode(req->prior_state(), info.type);
    Value proposed = decode(req->proposed_new_state(), info.type);
    if (proposed.isNull()) {  // destroy
      encode(resp->mutable_planned_state(), Value(), info.type);
      return;
    }
    Value config = decode(req->config(), info.type);
    if (intsInvalid(info.resource->schema, config, "", resp->mutable_diagnostics())) return;
    if (exactlyOneInvalid(info.resource->exactlyOneOf, config, resp->mutable_diagnostics())) return;
    if (checksFail(info.resource->schema, config, resp->mutable_diagnostics())) return;
    if (configCheckFails(info.resource->schema, info.resource->checkConfig, config,
                         resp->mutable_diagnostics()))
      return;
    Plan plan = PlanResource(*info.resource, prior, config);
    encode(resp->mutable_planned_state(), plan.planned, info.type);
    for (const auto& path : plan.requiresReplace) fillPath(resp->add_requires_replace(), path);
  });
}

grpc::Status ProviderServer::ApplyResourceChange(Ctx*, const tfplugin5::ApplyResourceChange::Request* req,
                                                 tfplugin5::ApplyResourceChange::Response* resp) {
  resp->set_legacy_type_system(true);
  resp->set_private_(req->planned_private());
  const ResourceInfo* found = find(req->type_name());
  Value prior;
  auto onThrow = [&](const std::string& what) {
    addError(resp->mutable_diagnostics(), what);
    try {
      encode(resp->mutable_new_state(), prior, found->type);
    } catch (const std::exception&) {
    }
  };
  return guarded(
      found, unknownType(req->type_name()), resp,
      [&](const ResourceInfo& info) {
        const SchemaMap& schema = info.resource->schema;
        prior = decode(req->prior_state(), info.type);
        Value planned = decode(req->planned_state(), info.type);
        Value config = decode(req->config(), info.type);
        auto m = meta();
        const Resource& res = *info.resource;

        if (planned.isNull()) {
          ResourceState rs(&schema, prior, Value());
          Result r = run(res.del, rs, m.get());
          addOutcome(resp->mutable_diagnostics(), rs, r, &schema);
          Value next;
          if (r) next = rs.idCleared() ? Value() : FinalizeState(schema, knownAfterFailure(rs), true);
          encode(resp->mutable_new_state(), next, info.type);
          return;
        }

        // The callbacks read write-only values as any other; the plan held null.
        ResourceState rs(&schema, prior, WithWriteOnly(schema, planned, config));
        rs.setConfig(config);
        const bool create = prior.isNull();
        const ResourceFunc& f = create ? res.create : res.update;
        if (!f) {
          addError(resp->mutable_diagnostics(),
                   "resource type \"" + req->type_name() + "\" cannot be updated in place");
          encode(resp->mutable_new_state(), prior, info.type);
          return;
        }
        Result r = run(f, rs, m.get());
        addOutcome(resp->mutable_diagnostics(), rs, r, &schema);
        Value next;
        if (r) {
          if (create) {
            // A create that failed before it had an id leaves nothing to track. One
            // that failed after the object got an id (the read that ends it failed)
            // leaves an object on the server: keep the instance, which Terraform
            // then taints and replaces, rather than orphan the object.
            if (!rs.idCleared() && !rs.resourceId().empty()) {
              std::map<std::string, Value> attrs = FinalizeState(schema, rs.newState(), true).entries();
              attrs["id"] = Value::String(rs.resourceId());
              next = Value::Object(std::move(attrs));
            }
          } else if (!rs.idCleared()) {
            next = FinalizeState(schema, knownAfterFailure(rs), true);
          }
        } else if (!rs.resourceId().empty()) {
          std::map<std::string, Value> attrs =
              FinalizeState(schema, KeepNulls(schema, rs.newState(), planned), true).entries();
          attrs["id"] = Value::String(rs.resourceId());
          next = Value::Object(std::move(attrs));
        }
        encode(resp->mutable_new_state(), next, info.type);
      },
      onThrow);
}

grpc::Status ProviderServer::ImportResourceState(Ctx*, const tfplugin5::ImportResourceState::Request* req,
                                                 tfplugin5::ImportResourceState::Response* resp) {
  const std::string& type = req->type_name();
  const std::string& id = req->id();
  const std::string what = type + " \"" + id + "\"";
  auto onThrow = [&](const std::string& text) {
    resp->clear_imported_resources();
    addError(resp->mutable_diagnostics(), "cannot import " + what + ": " + text);
  };
  return guarded(
      find(type), unknownType(type), resp,
      [&](const ResourceInfo& info) {
        const Resource& res = *info.resource;
        if (!res.importer.start) {
          addError(
              resp->mutable_diagnostics(),
              type + " cannot be imported" + (res.importer.help.empty() ? "" : ": " + res.importer.help));
          return;
        }
        if (id.empty()) {
          addError(resp->mutable_diagnostics(),
                   "cannot import " + type + ": the import id is empty; it is " + res.importer.help);
          return;
        }
        const SchemaMap& schema = res.schema;
        // The read fills what the server holds; everything it leaves keeps the
        // schema's default, as if the configuration had left it out, so that a
        // configuration written like the object plans no change after import.
        const Value defaults = ApplyDefaults(schema, Value::Object({}));
        ResourceState rs(&schema, Value(), defaults);
        rs.setImporting(true);
        auto m = meta();
        ResourceFunc start = [&](ResourceState& s, Meta mm) { return res.importer.start(id, s, mm); };
        Result r = run(start, rs, m.get());
        if (!r) r = run(res.read, rs, m.get());
        addOutcome(resp->mutable_diagnostics(), rs, r, &schema, "cannot import " + what + ": ");
        if (r) return;
        if (rs.resourceId().empty()) {
          // Nothing goes into the state: Terraform would otherwise record an
          // instance for an object that does not exist.
          addError(resp->mutable_diagnostics(),
                   "cannot import " + what + ": no such object exists on the server (the import id is " +
                       res.importer.help + ")");
          return;
        }
        // Empty where a configuration that leaves the attribute out holds null.
        std::map<std::string, Value> attrs =
            FinalizeState(schema, KeepNulls(schema, rs.newState(), defaults), true).entries();
        attrs["id"] = Value::String(rs.resourceId());
        auto* out = resp->add_imported_resources();
        out->set_type_name(type);
        encode(out->mutable_state(), Value::Object(std::move(attrs)), info.type);
      },
      onThrow);
}

grpc::Status ProviderServer::ReadDataSource(Ctx*, const tfplugin5::ReadDataSource::Request* req,
                                            tfplugin5::ReadDataSource::Response* resp) {
  return guarded(findDataSource(req->type_name()), unknownDataSource(req->type_name()), resp,
                 [&](const DataSourceInfo& info) {
                   Value config = decode(req->config(), info.type);
                   const DataSource& ds = *info.dataSource;
                   // Terraform validates first; a read that skipped it is held to the same rules.
                   if (dataConfigInvalid(ds, config, resp->mutable_diagnostics())) return;
                   ResourceState rs(&ds.schema, Value(), ApplyDefaults(ds.schema, config));
                   rs.setConfig(config);
                   auto m = meta();
                   Result r = ds.read ? run(ds.read, rs, m.get())
                                      : Result(Error{unknownDataSource(req->type_name())});
                   addOutcome(resp->mutable_diagnostics(), rs, r, &ds.schema);
                   if (r) return;
                   encode(resp->mutable_state(), FinalizeState(ds.schema, rs.newState(), true), info.type);
                 });
}

grpc::Status ProviderServer::ValidateEphemeralResourceConfig(
    Ctx*, const tfplugin5::ValidateEphemeralResourceConfig::Request* req,
    tfplugin5::ValidateEphemeralResourceConfig::Response* resp) {
  return guarded(findEphemeral(req->type_name()), unknownEphemeral(req->type_name()), resp,
                 [&](const EphemeralInfo& info) {
                   ephemeralConfigInvalid(*info.ephemeral, decode(req->config(), info.type),
                                          resp->mutable_diagnostics());
                 });
}

grpc::Status ProviderServer::OpenEphemeralResource(Ctx*, const tfplugin5::OpenEphemeralResource::Request* req,
                                                   tfplugin5::OpenEphemeralResource::Response* resp) {
  return guarded(findEphemeral(req->type_name()), unknownEphemeral(req->type_name()), resp,
                 [&](const EphemeralInfo& info) {
                   const EphemeralResource& e = *info.ephemeral;
                   Value config = decode(req->config(), info.type);
                   // Terraform validates first; an open that skipped it is held to the same rules.
                   if (ephemeralConfigInvalid(e, config, resp->mutable_diagnostics())) return;
                   if (!config.isWhollyKnown()) {
                     // Nothing can be opened on values the plan does not know yet: the
                     // result stays unknown until they are.
                     encode(resp->mutable_result(), Value::Unknown(), info.type);
                     return;
                   }
                   const Value planned = ApplyDefaults(e.schema, config);
                   ResourceState rs(&e.schema, Value(), planned);
                   rs.setConfig(config);
                   Ephemeral opened;
                   auto m = meta();
                   Result r = e.open ? runEphemeral(e.open, rs, opened, m.get())
                                     : Result(Error{unknownEphemeral(req->type_name())});
                   addOutcome(resp->mutable_diagnostics(), rs, r, &e.schema);
                   if (r) return;
                   encode(resp->mutable_result(),
                          FinalizeState(e.schema, KeepNulls(e.schema, rs.newState(), planned), false),
                          info.type);
                   if (!opened.privateData.empty()) resp->set_private_(opened.privateData);
                   if (opened.renewAt) setTimestamp(resp->mutable_renew_at(), *opened.renewAt);
                 });
}

grpc::Status ProviderServer::RenewEphemeralResource(Ctx*,
                                                    const tfplugin5::RenewEphemeralResource::Request* req,
                                                    tfplugin5::RenewEphemeralResource::Response* resp) {
  return guarded(findEphemeral(req->type_name()), unknownEphemeral(req->type_name()), resp,
                 [&](const EphemeralInfo& info) {
                   if (!info.ephemeral->renew) return;
                   Ephemeral held{req->private_(), std::nullopt};
                   auto m = meta();
                   if (Result r = runEphemeral(info.ephemeral->renew, held, m.get())) {
                     addDiagnostic(resp->mutable_diagnostics(), *r, nullptr);
                     return;
                   }
                   if (!held.privateData.empty()) resp->set_private_(held.privateData);
                   if (held.renewAt) setTimestamp(resp->mutable_renew_at(), *held.renewAt);
                 });
}

grpc::Status ProviderServer::CloseEphemeralResource(Ctx*,
                                                    const tfplugin5::CloseEphemeralResource::Request* req,
                                                    tfplugin5::CloseEphemeralResource::Response* resp) {
  return guarded(findEphemeral(req->type_name()), unknownEphemeral(req->type_name()), resp,
                 [&](const EphemeralInfo& info) {
                   if (!info.ephemeral->close) return;
                   auto m = meta();
                   if (Result r = runEphemeral(info.ephemeral->close, req->private_(), m.get()))
                     addDiagnostic(resp->mutable_diagnostics(), *r, nullptr);
                 });
}

grpc::Status ProviderServer::GetFunctions(Ctx*, const tfplugin5::GetFunctions::Request*,
                                          tfplugin5::GetFunctions::Response*) {
  return grpc::Status::OK;
}

grpc::Status ProviderServer::Stop(Ctx*, const tfplugin5::Stop::Request*, tfplugin5::Stop::Response*) {
  zlog::Line("tfplugin: stop requested");
  if (provider_.stop) {
    auto m = meta();
    try {
      provider_.stop(m.get());
    } catch (const std::exception& e) {
      zlog::Line(std::string("tfplugin: stop failed: ") + e.what());
    }
  }
  return grpc::Status::OK;
}

}  // namespace tfplugin
