#include "tfplugin/plan.h"

#include <algorithm>
#include <cstdlib>

#include "common/environment.h"
#include "tfplugin/resource_state.h"
#include "tfplugin/schema_types.h"
#include "tfplugin/value_order.h"

namespace tfplugin {

namespace {

const Value& field(const Value& obj, const std::string& name) {
  static const Value null;
  auto it = obj.entries().find(name);
  return it == obj.entries().end() ? null : it->second;
}

bool isPrimitive(AttrKind k) { return k != AttrKind::List && k != AttrKind::Set && k != AttrKind::Map; }

std::string textOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Kind::Number:
    case Value::Kind::String:
      return v.asString();
    default:
      return "";
  }
}

// The text a suppress-diff rule sees for a planned value: a value the
// configuration leaves out reads as its kind's zero ("0" for an int), as it
// would once stored, so a rule can tell "unset" the same way as "set to 0".
std::string plannedText(const Value& v, const Schema& s) { return textOf(v.isNull() ? ZeroOf(s) : v); }

std::optional<Value> defaultFor(const Schema& s) {
  if (s.defaultValue) return Conform(*s.defaultValue, s);
  if (s.envDefault) {
    const std::optional<std::string> env = zplatform::GetEnv(s.envDefault->variable.c_str());
    if (env && !env->empty()) return Conform(Value::String(*env), s);
    return Conform(s.envDefault->fallback, s);
  }
  return std::nullopt;
}

struct Planner {
  const ResourceState* state;  // for suppress-diff rules

  Value planBlock(const SchemaMap& schema, const Value& config, const Value& prior, bool priorExists,
                  const std::string& prefix) const {
    if (config.isUnknown()) return config;
    std::map<std::string, Value> out;
    EntriesInOrder configured(config), before(prior);
    for (const auto& [name, s] : schema) {
      if (s.writeOnly) {  // the plan never holds it; apply reads it from the configuration
        out.emplace_hint(out.end(), name, Value());
        continue;
      }
      out.emplace_hint(out.end(), name,
                       planAttr(s, Conform(configured[name], s), before[name], priorExists, prefix + name));
    }
    return Value::Object(std::move(out));
  }

  Value planAttr(const Schema& s, const Value& c, const Value& p, bool priorExists,
                 const std::string& key) const {
    if (c.isUnknown()) return c;
    Value v;
    if (c.isNull()) {
      if (auto d = defaultFor(s))
        v = *d;
      else if (s.computed && s.plannedValue)
        return *s.plannedValue;
      else if (s.computed)
        return priorExists ? p : Value::Unknown();
    } else if (IsNestedBlock(s)) {
      std::vector<Value> items;
      const auto& pe = p.elements();
      const bool isSet = s.kind == AttrKind::Set;
      for (size_t i = 0; i < c.elements().size(); ++i) {
        // Set items have no position to match a prior item by.
        bool has = !isSet && priorExists && i < pe.size();
        items.push_back(planBlock(s.elemBlock->attributes, c.elements()[i], has ? pe[i] : Value(), has,
                                  key + "." + std::to_string(i) + "."));
      }
      v = isSet ? Value::Set(std::move(items)) : Value::List(std::move(items));
    } else {
      v = c;
    }
    const bool ruled = s.diffSuppress && isPrimitive(s.kind) && !v.isUnknown();
    if (!priorExists) {
      // A new instance has nothing to keep: a suppressed value (say, a
      // default marker meaning "leave it to the server") is planned as
      // unset, so the create neither sees it as set nor as changed.
      if (ruled && !v.isNull() && s.diffSuppress(key, "", textOf(v), *state)) return Value();
      return v;
    }
    if (Equivalent(v, p)) return p;
    // A prior null reads as its kind's zero, as it does for a new instance: a
    // state keeps null where the server answered a zero value the plan left
    // null (KeepNulls).
    if (ruled && !p.isUnknown() && s.diffSuppress(key, plannedText(p, s), plannedText(v, s), *state))
      return p;
    return v;
  }
};

bool anyForceNew(const Block& b) {
  for (const auto& [n, s] : b.attributes)
    if (s.forceNew || s.forceNewIf) return true;
  return false;
}

// Whether a change of the attribute from `prior` to `planned` replaces the
// resource by the attribute's own rule.
bool forcesNew(const Schema& s, const Value& prior, const Value& planned) {
  return s.forceNew || (s.forceNewIf && s.forceNewIf(prior, planned));
}

bool computedOnly(const Schema& s) { return s.computed && !s.optional && !s.required; }

void replacePaths(const Resource& r, const Value& prior, const Value& planned, std::vector<AttrPath>* out) {
  const bool allForceNew = !r.update;
  EntriesInOrder before(prior), after(planned);
  for (const auto& [name, s] : r.schema) {
    if (computedOnly(s) && !(s.plannedValue && s.forceNew)) continue;
    const Value& o = before[name];
    const Value& n = after[name];
    if (Equivalent(o, n)) continue;
    if (allForceNew || forcesNew(s, o, n)) {
      out->push_back({PathStep{name}});
      continue;
    }
    if (!IsNestedBlock(s) || !anyForceNew(*s.elemBlock)) continue;
    if (n.isUnknown() || s.kind == AttrKind::Set) {
      out->push_back({PathStep{name}});
      continue;
    }
    // Items added or removed compare against nothing: a new item forces
    // replacement only where it sets a force-new field.
    const auto& oe = o.elements();
    const auto& ne = n.elements();
    static const Value none;
    for (size_t i = 0; i < std::max(oe.size(), ne.size()); ++i) {
      const Value& oi = i < oe.size() ? oe[i] : none;
      const Value& ni = i < ne.size() ? ne[i] : none;
      for (const auto& [fname, fs] : s.elemBlock->attributes) {
        const Value& of = field(oi, fname);
        const Value& nf = field(ni, fname);
        if (forcesNew(fs, of, nf) && !Equivalent(of, nf))
          out->push_back({PathStep{name}, PathStep{"", static_cast<int64_t>(i)}, PathStep{fname}});
      }
    }
  }
}

Value fillDefaults(const SchemaMap& schema, const Value& config) {
  if (config.isUnknown()) return config;
  std::map<std::string, Value> out;
  EntriesInOrder configured(config);
  for (const auto& [name, s] : schema) {
    Value c = Conform(configured[name], s);
    if (c.isNull()) {
      if (auto d = defaultFor(s)) c = *d;
    } else if (IsNestedBlock(s) && !c.isUnknown()) {
      std::vector<Value> items;
      for (const auto& e : c.elements()) items.push_back(fillDefaults(s.elemBlock->attributes, e));
      c = s.kind == AttrKind::Set ? Value::Set(std::move(items)) : Value::List(std::move(items));
    }
    out.emplace_hint(out.end(), name, std::move(c));
  }
  return Value::Object(std::move(out));
}

Value dropUnknown(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Unknown:
      return Value();
    case Value::Kind::List:
    case Value::Kind::Set: {
      if (v.isWhollyKnown()) return v;
      std::vector<Value> e;
      for (const auto& x : v.elements()) e.push_back(dropUnknown(x));
      return v.kind() == Value::Kind::Set ? Value::Set(std::move(e)) : Value::List(std::move(e));
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      if (v.isWhollyKnown()) return v;
      std::map<std::string, Value> m;
      for (const auto& [k, x] : v.entries()) m.emplace_hint(m.end(), k, dropUnknown(x));
      return v.kind() == Value::Kind::Map ? Value::Map(std::move(m)) : Value::Object(std::move(m));
    }
    default:
      return v;
  }
}

}  // namespace

bool Equivalent(const Value& a, const Value& b) {
  if (a.isUnknown() || b.isUnknown()) return a.isUnknown() && b.isUnknown();
  if (a.isZero() && b.isZero()) return true;
  auto ka = a.kind(), kb = b.kind();
  if (ka != kb) {
    bool seqs = (ka == Value::Kind::List || ka == Value::Kind::Set) &&
                (kb == Value::Kind::List || kb == Value::Kind::Set);
    bool maps = (ka == Value::Kind::Map || ka == Value::Kind::Object) &&
                (kb == Value::Kind::Map || kb == Value::Kind::Object);
    if (!seqs && !maps) return false;
    if (seqs && ka != kb) return Equivalent(Value::Set(a.elements()), Value::Set(b.elements()));
  }
  switch (ka) {
    case Value::Kind::Number:
      return CompareNumbers(a.asString(), b.asString()) == 0;
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::List: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Equivalent(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Set: {
      if (a == b) return true;
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      // Sets of plain values are equivalent only when equal; matching them
      // pairwise below would be quadratic in the size of the set.
      auto plain = [](const Value& e) {
        return e.kind() == Value::Kind::String || e.kind() == Value::Kind::Number ||
               e.kind() == Value::Kind::Bool;
      };
      if (std::all_of(x.begin(), x.end(), plain) && std::all_of(y.begin(), y.end(), plain)) return false;
      std::vector<bool> used(y.size(), false);
      for (const auto& e : x) {
        bool found = false;
        for (size_t j = 0; j < y.size() && !found; ++j)
          if (!used[j] && Equivalent(e, y[j])) used[j] = found = true;
        if (!found) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const auto& x = a.entries();
      const auto& y = b.entries();
      if (x.size() != y.size()) return false;
      for (const auto& [k, e] : x) {
        auto it = y.find(k);
        if (it == y.end() || !Equivalent(e, it->second)) return false;
      }
      return true;
    }
    case Value::Kind::Object: {
      EntriesInOrder other(b);
      for (const auto& [k, e] : a.entries())
        if (!Equivalent(e, other[k])) return false;
      for (const auto& [k, e] : b.entries())
        if (!Equivalent(Value(), e) && !a.entries().count(k)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

Plan PlanResource(const Resource& resource, const Value& prior, const Value& config) {
  Plan plan;
  const bool create = prior.isNull();
  ResourceState rs(&resource.schema, prior, fillDefaults(resource.schema, config));
  rs.setConfig(config);
  Planner planner{&rs};
  plan.planned = planner.planBlock(resource.schema, config, prior, !create, "");
  if (auto* attrs = plan.planned.mutableEntries())  // its own entries: changed in place
    (*attrs)["id"] =
        create ? Value::Unknown() : (field(prior, "id").isNull() ? Value::Unknown() : field(prior, "id"));
  else
    plan.planned = Value::Object(
        {{"id", create || field(prior, "id").isNull() ? Value::Unknown() : field(prior, "id")}});
  if (!create) replacePaths(resource, prior, plan.planned, &plan.requiresReplace);
  return plan;
}

Value KeepNulls(const SchemaMap& schema, const Value& state, const Value& reference) {
  if (state.kind() != Value::Kind::Object || reference.kind() != Value::Kind::Object) return state;
  std::map<std::string, Value> out = state.entries();
  EntriesInOrder referenced(reference);
  for (auto& [name, v] : out) {
    auto s = schema.find(name);
    if (s == schema.end() || v.isNull() || v.isUnknown()) continue;
    const Value& ref = referenced[name];
    if (ref.isUnknown()) continue;
    if (ref.isNull()) {
      if (v.isZero()) v = Value();
      continue;
    }
    // Items of a list of blocks line up by position; a set's do not.
    if (s->second.kind == AttrKind::List && s->second.elemBlock && v.kind() == Value::Kind::List &&
        ref.kind() == Value::Kind::List && v.elements().size() == ref.elements().size()) {
      std::vector<Value> items;
      for (size_t i = 0; i < v.elements().size(); ++i)
        items.push_back(KeepNulls(s->second.elemBlock->attributes, v.elements()[i], ref.elements()[i]));
      v = Value::List(std::move(items));
    }
  }
  return Value::Object(std::move(out));
}

Value ApplyDefaults(const SchemaMap& schema, const Value& config) { return fillDefaults(schema, config); }

Value WithWriteOnly(const SchemaMap& schema, const Value& planned, const Value& config) {
  if (planned.kind() != Value::Kind::Object) return planned;
  // Most schemas have no write-only attribute: the plan is then taken as it is.
  if (std::none_of(schema.begin(), schema.end(), [](const auto& a) { return a.second.writeOnly; }))
    return planned;
  std::map<std::string, Value> out = planned.entries();
  for (const auto& [name, s] : schema)
    if (s.writeOnly) out[name] = Conform(field(config, name), s);
  return Value::Object(std::move(out));
}

Value PrepareProviderConfig(const SchemaMap& schema, const Value& config) {
  return fillDefaults(schema, config);
}

namespace {

// Terraform holds a list or set of blocks as never null (it normalizes a
// refreshed null to empty), at every depth, so every response says empty
// alike: a state from apply and one from refresh then compare, and hash, the
// same, and so do the plan's value and the apply's.
Value emptyBlocks(const Schema& s, Value v) {
  const bool ofObjects = (s.kind == AttrKind::List || s.kind == AttrKind::Set) && s.elemBlock;
  if (!ofObjects) return v;
  if (v.isNull()) return s.kind == AttrKind::Set ? Value::Set({}) : Value::List({});
  if (v.isUnknown()) return v;
  std::vector<Value> items;
  for (const auto& item : v.elements()) {
    if (item.kind() != Value::Kind::Object) {
      items.push_back(item);
      continue;
    }
    std::map<std::string, Value> fields = item.entries();
    for (const auto& [fname, fs] : s.elemBlock->attributes) {
      auto it = fields.find(fname);
      if (it != fields.end())
        it->second = emptyBlocks(fs, std::move(it->second));
      else if (IsNestedBlock(fs))
        fields.emplace(fname, emptyBlocks(fs, Value()));
    }
    items.push_back(Value::Object(std::move(fields)));
  }
  return s.kind == AttrKind::Set ? Value::Set(std::move(items)) : Value::List(std::move(items));
}

}  // namespace

Value FinalizeState(const SchemaMap& schema, const Value& state, bool withId) {
  std::map<std::string, Value> out;
  EntriesInOrder stored(state);
  for (const auto& [name, s] : schema) {
    Value v = s.writeOnly ? Value() : Conform(stored[name], s);
    if (!v.isWhollyKnown()) v = dropUnknown(v);
    // A computed list of objects (a data source's view of such blocks) too.
    v = emptyBlocks(s, std::move(v));
    out.emplace_hint(out.end(), name, std::move(v));
  }
  if (withId) {
    const Value& id = field(state, "id");
    out["id"] = id.kind() == Value::Kind::String ? id : Value();
  }
  return Value::Object(std::move(out));
}

}  // namespace tfplugin
