/*
 * Reads and edits a resource's attributes by dotted path, such as `rules.0.port`, over its prior,
 * planned and configured values. A path is split into steps, and resolve() walks schema and value
 * together to find both the kind of thing named and what is held there. Readers replace missing
 * values with the zero of that kind, while store() conforms a new value and has assign() write it
 * into the working state. That working state starts from the planned or prior value; both
 * originals stay untouched, so comparing old and new ignores later writes. The configuration has
 * to be set before a question about what the user wrote can take it into account.
 */
#include "tfplugin/resource_state.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "tfplugin/plan.h"
#include "tfplugin/schema_types.h"

namespace tfplugin {

namespace {

// A path's steps: views into its text, held in place for the few levels a
// path has, so that reading an attribute allocates nothing.
using Steps = boost::container::small_vector<std::string_view, 4>;

// The result has at least one step, even for an empty path, so front() is valid. A trailing or
// doubled dot gives an empty step. The views point into the caller's text, which must outlive
// them.
Steps splitPath(std::string_view path) {
  Steps out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Undoes the split for map keys that contain dots: in `tags.a.b`, joining from step 1 gives back
// the key `a.b`.
std::string joinFrom(const Steps& steps, size_t from) {
  std::string out;
  for (size_t i = from; i < steps.size(); ++i) {
    if (i > from) out += '.';
    out += steps[i];
  }
  return out;
}

// The whole step must be a number: an empty step, `-1`, `1x` or a value too large for size_t gives
// nullopt, while `01` is read as 1.
std::optional<size_t> parseIndex(std::string_view s) {
  size_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Stands in for an `id` the schema does not declare. It is static because a Target keeps a pointer
// to it.
const Schema& idSchema() {
  static const Schema s = [] {
    Schema x;
    x.kind = AttrKind::String;
    x.computed = true;
    return x;
  }();
  return s;
}

// What a path names in the schema.
struct Target {
  // When this is true, exactly one of the three fields below is set, and it says which zero and
  // which conversion apply.
  bool valid = false;
  const Schema* attr = nullptr;      // the attribute, for a top-level or block field
  std::optional<AttrKind> elemKind;  // a primitive element / map entry
  const Block* blockItem = nullptr;  // an item of a list or set of blocks
};

// Static, so a pointer to it stays usable after resolve() has returned.
const Value& nullValue() {
  static const Value v;
  return v;
}

// What `key` holds in `m`: null when absent.
const Value& entryOf(const std::map<std::string, Value>& m, const std::string& key) {
  auto e = m.find(key);
  return e == m.end() ? nullValue() : e->second;
}

// Walks value and schema together. `value`, when given, is pointed at what
// the path holds in `root` (null when absent).
Target resolve(const SchemaMap& schema, const Value& root, const Steps& steps, const Value** value) {
  // Validity depends on the schema and the form of the steps, not on what root holds. `*value` is
  // written only for a valid path and points into root or at the shared null, so root must outlive
  // it.
  Target t;
  const SchemaMap* block = &schema;
  const Value* cur = &root;
  bool topLevel = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string name(steps[i]);
    const Schema* s = nullptr;
    if (auto it = block->find(name); it != block->end())
      s = &it->second;
    else if (topLevel && name == "id")
      s = &idSchema();
    else
      return t;
    topLevel = false;
    cur = &entryOf(cur->entries(), name);
    if (i + 1 == steps.size()) {
      t.valid = true;
      t.attr = s;
      if (value) *value = cur;
      return t;
    }
    // Each block level uses two steps, a name and an index. For `rules.0.port`, i goes from 0 to 1
    // here, and the loop's own increment then brings it to `port` at 2.
    ++i;
    if (s->kind == AttrKind::Map) {
      // All remaining steps form one key, so a map entry is always the end of a path.
      if (value) *value = &entryOf(cur->entries(), joinFrom(steps, i));
      t.valid = true;
      t.elemKind = s->elemBlock ? AttrKind::String : s->elemKind.value_or(AttrKind::String);
      return t;
    }
    if (s->kind != AttrKind::List && s->kind != AttrKind::Set) return t;
    auto idx = parseIndex(steps[i]);
    if (!idx) return t;
    const auto& els = cur->elements();
    // An index past the end is still a valid path that holds null, so readers answer a zero for
    // it.
    cur = *idx < els.size() ? &els[*idx] : &nullValue();
    if (!s->elemBlock) {
      if (i + 1 != steps.size()) return t;
      t.valid = true;
      t.elemKind = s->elemKind.value_or(AttrKind::String);
      if (value) *value = cur;
      return t;
    }
    if (i + 1 == steps.size()) {
      t.valid = true;
      t.blockItem = s->elemBlock.get();
      if (value) *value = cur;
      return t;
    }
    block = &s->elemBlock->attributes;
  }
  return t;
}

Value zeroFor(const Target& t) {
  if (t.attr) return ZeroOf(*t.attr);
  if (t.elemKind) return ZeroOf(*t.elemKind);
  if (t.blockItem) return ConformBlock(Value::Object({}), t.blockItem->attributes);
  return Value();
}

// Sets are handed out as lists in their stable order.
Value asSeen(const Value& v) {
  // Only the outermost value is converted; a set nested inside a block item stays a set.
  if (v.kind() == Value::Kind::Set) return Value::List(v.elements());
  return v;
}

Value conformFor(const Target& t, const Value& v) {
  if (t.attr) return Conform(v, *t.attr);
  if (t.blockItem) return ConformBlock(v, t.blockItem->attributes);
  if (t.elemKind) {
    // An element has only a kind, so a temporary schema carrying it lets the same Conform serve.
    Schema s;
    s.kind = *t.elemKind;
    return Conform(v, s);
  }
  return v;
}

// Replaces the value at `steps` in `root`, in place where no other value
// shares what changes. False, with `root` as it was, when the path runs
// through something that does not exist (a list item past the end).
bool assign(const SchemaMap& schema, Value& root, const Steps& steps, size_t i, const Value& v,
            bool topLevel) {
  const std::string name(steps[i]);
  const Schema* s = nullptr;
  if (auto it = schema.find(name); it != schema.end())
    s = &it->second;
  else if (topLevel && name == "id")
    s = &idSchema();
  else
    return false;
  // Whatever root was, it ends as an object of its entries.
  auto entries = [&root]() -> std::map<std::string, Value>& {
    if (root.kind() != Value::Kind::Object) root = Value::Object(root.entries());
    return *root.mutableEntries();
  };
  // Each refusal returns before entries() is called, which is what leaves root unchanged on
  // failure.
  if (i + 1 == steps.size()) {
    entries()[name] = v;
    return true;
  }
  size_t j = i + 1;
  if (s->kind == AttrKind::Map) {
    Value& child = entries()[name];
    // A null or differently shaped value becomes a map first. Writing null afterwards keeps the
    // key with a null value instead of removing it.
    if (child.kind() != Value::Kind::Map) child = Value::Map(child.entries());
    (*child.mutableEntries())[joinFrom(steps, j)] = v;
    return true;
  }
  if (s->kind != AttrKind::List && s->kind != AttrKind::Set) return false;
  auto idx = parseIndex(steps[j]);
  if (!idx) return false;
  std::vector<Value> els = entryOf(root.entries(), name).elements();
  // An index equal to the size appends. With two items, `rules.2` adds a third and `rules.3` is
  // refused, so no gaps arise.
  if (*idx > els.size()) return false;
  if (*idx == els.size())
    els.emplace_back(s->elemBlock ? ConformBlock(Value::Object({}), s->elemBlock->attributes) : Value());
  if (j + 1 == steps.size()) {
    els[*idx] = v;
  } else {
    if (!s->elemBlock) return false;
    // The recursion edits a copy, so a failure deeper down leaves this level as it was.
    Value item = els[*idx];
    if (item.kind() != Value::Kind::Object) item = ConformBlock(Value::Object({}), s->elemBlock->attributes);
    if (!assign(s->elemBlock->attributes, item, steps, j + 1, v, false)) return false;
    els[*idx] = item;
  }
  entries()[name] = s->kind == AttrKind::Set ? Value::Set(std::move(els)) : Value::List(std::move(els));
  return true;
}

// Elements and block items have no attribute of their own, so this is false for them.
bool hasDefault(const Target& t) { return t.attr && (t.attr->defaultValue || t.attr->envDefault); }

}  // namespace

ResourceState::ResourceState(const SchemaMap* schema, Value prior, Value planned)
    : schema_(schema), prior_(std::move(prior)), planned_(std::move(planned)) {
  // A null plan falls back to the prior state, and if that is null too, an empty object gives
  // later writes something to build on.
  state_ = planned_.isNull() ? prior_ : planned_;
  if (state_.isNull()) state_ = Value::Object({});
}

// The flag records that a configuration was given, so even a null one counts as given.
void ResourceState::setConfig(Value config) {
  config_ = std::move(config);
  hasConfig_ = true;
}

// An explicit `false` or empty string counts as written; null and unknown do not.
bool ResourceState::written(const std::string& path) const {
  if (!hasConfig_) return false;
  const Value* c = nullptr;
  if (!resolve(*schema_, config_, splitPath(path), &c).valid) return false;
  return !c->isNull() && !c->isUnknown();
}

Value ResourceState::valueOf(const std::string& path) const {
  const Value* v = nullptr;
  Target t = resolve(*schema_, state_, splitPath(path), &v);
  if (!t.valid) return Value();
  if (v->isNull() || v->isUnknown()) return asSeen(zeroFor(t));
  return asSeen(*v);
}

// The flag is false for a zero the user set on purpose: a stored 0 answers {0, false}.
// valueIfPresent() can tell that case apart.
std::pair<Value, bool> ResourceState::valueIfSet(const std::string& path) const {
  const Value* v = nullptr;
  Target t = resolve(*schema_, state_, splitPath(path), &v);
  if (!t.valid) return {Value(), false};
  if (v->isNull() || v->isUnknown()) return {asSeen(zeroFor(t)), false};
  return {asSeen(*v), !v->isZero()};
}

std::pair<Value, bool> ResourceState::valueIfPresent(const std::string& path) const {
  const auto steps = splitPath(path);
  const Value* v = nullptr;
  Target t = resolve(*schema_, state_, steps, &v);
  if (!t.valid) return {Value(), false};
  const bool known = !v->isNull() && !v->isUnknown();
  bool present;
  // With a configuration, a computed value that is known in the state but not configured is not
  // present, while one filled by a default is. The returned value comes from the state either way.
  if (hasConfig_) {
    const Value* c = &nullValue();
    resolve(*schema_, config_, steps, &c);
    // The configuration gives it, or a default filled it in.
    present = (!c->isNull() && !c->isUnknown()) || (hasDefault(t) && known);
  } else {
    present = known;
  }
  return {asSeen(known ? *v : zeroFor(t)), present};
}

// A null counts as the zero of its kind, so going from null to an empty string is no change.
bool ResourceState::changed(const std::string& path) const {
  auto [o, n] = oldAndNew(path);
  return !Equivalent(o, n);
}

std::pair<Value, Value> ResourceState::oldAndNew(const std::string& path) const {
  const auto steps = splitPath(path);
  const Value* o = nullptr;
  const Value* n = &nullValue();
  Target t = resolve(*schema_, prior_, steps, &o);
  if (!t.valid) return {Value(), Value()};
  // Without a plan both sides come from the prior state, so nothing appears changed.
  resolve(*schema_, planned_.isNull() ? prior_ : planned_, steps, &n);
  // Only null is replaced here; an unknown planned value is passed on as unknown, unlike in
  // valueOf().
  if (o->isNull() || n->isNull()) {
    const Value zero = zeroFor(t);
    return {asSeen(o->isNull() ? zero : *o), asSeen(n->isNull() ? zero : *n)};
  }
  return {asSeen(*o), asSeen(*n)};
}

bool ResourceState::store(const std::string& path, const Value& value) {
  const auto steps = splitPath(path);
  Target t = resolve(*schema_, state_, steps, nullptr);
  if (!t.valid) return false;
  Value v = conformFor(t, value);
  // A null given on purpose passes; a null that came out of a non-null value means the conversion
  // failed.
  if (!value.isNull() && v.isNull()) return false;  // no conversion to this kind
  // Can still fail after a valid resolve(), because an index beyond the end resolves but cannot be
  // assigned.
  if (!assign(*schema_, state_, steps, 0, v, true)) return false;
  // Only the top-level name is recorded: storing `rules.0.port` adds `rules`.
  stored_.insert(std::string(steps.front()));  // a node is made only for a name not yet held
  return true;
}

std::string ResourceState::resourceId() const {
  // Without this check, an id cleared on purpose would come back from the prior state below.
  if (idCleared_) return "";
  auto it = state_.entries().find("id");
  if (it != state_.entries().end() && it->second.kind() == Value::Kind::String &&
      !it->second.asString().empty())
    return it->second.asString();
  auto p = prior_.entries().find("id");
  if (p != prior_.entries().end() && p->second.kind() == Value::Kind::String) return p->second.asString();
  return "";
}

void ResourceState::setResourceId(const std::string& id) {
  // A later non-empty id lifts the cleared mark again.
  idCleared_ = id.empty();
  assign(*schema_, state_, Steps{"id"}, 0, id.empty() ? Value() : Value::String(id), true);
  stored_.insert("id");
}

}  // namespace tfplugin
