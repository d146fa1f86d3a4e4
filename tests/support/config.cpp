// Configuration objects as Terraform's core builds them from a schema.
#include <cerrno>
#include <cstdlib>

#include "tfclient.h"

namespace tfclient {

namespace {

using Kind = Value::Kind;

// Accepts a string only if strtod consumes it to the last character. "1e5" passes; "1-2" has only
// allowed characters, but strtod stops at the minus sign, so it is refused.
bool isNumberText(const std::string& s) {
  // Decimal notation only: strtod would also take "inf", "nan", hex and
  // leading blanks, none of which Terraform reads as a number.
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  // Out of double range is still a valid number for Terraform.
  return end == s.c_str() + s.size();
}

std::string numberText(const Value& v) { return v.asString(); }

// Callers tell failure from success by whether the text is empty, so the text passed here must not
// be.
Built fail(std::string text) { return Built{Value(), std::move(text)}; }

// Declared ahead because conformAt and conformElements call each other for nested collections.
Built conformAt(const Value& value, const Type& type, const std::string& path);

// Builds the dotted path that failure messages start with: "" and "rule" give "rule", then "0"
// gives "rule.0", then "nope" gives "rule.0.nope".
std::string join(const std::string& path, const std::string& step) {
  return path.empty() ? step : path + "." + step;
}

// Converts elements in order and stops at the first failure, whose path ends in the element's
// zero-based index. On failure `out` holds only the elements before it, so callers drop it; on
// success the returned value carries nothing and the result is in `out`.
Built conformElements(const Value& value, const Type& element, const std::string& path,
                      std::vector<Value>* out) {
  int i = 0;
  for (const Value& e : value.elements()) {
    Built b = conformAt(e, element, join(path, std::to_string(i++)));
    if (!b.failure.empty()) return b;
    out->push_back(std::move(b.value));
  }
  return Built{};
}

// Converts by recursion on the target type, not on the kind of the value: the type picks the case
// and the case lists which kinds it takes. The first failure anywhere below is handed up
// unchanged, since its text already has the full path.
Built conformAt(const Value& value, const Type& type, const std::string& path) {
  // Null and unknown fit every type, so they must leave before the kind checks, which would refuse
  // them.
  if (value.isNull() || value.isUnknown()) return Built{value, ""};
  const std::string where = path.empty() ? "value" : path;
  switch (type.kind()) {
    case Type::Kind::Dynamic:
      return Built{value, ""};
    case Type::Kind::String:
      switch (value.kind()) {
        case Kind::String:
          return Built{value, ""};
        case Kind::Number:
          return Built{Value::String(numberText(value)), ""};
        case Kind::Bool:
          return Built{Value::String(value.asBool() ? "true" : "false"), ""};
        default:
          return fail(where + ": a string is required");
      }
    case Type::Kind::Number:
      switch (value.kind()) {
        case Kind::Number:
          return Built{value, ""};
        case Kind::String:
          // Passes the digits on as text instead of a parsed double, which would round a long
          // integer such as 12345678901234567890.
          if (isNumberText(value.asString())) return Built{Value::NumberText(value.asString()), ""};
          return fail(where + ": a number is required, got \"" + value.asString() + "\"");
        default:
          return fail(where + ": a number is required");
      }
    case Type::Kind::Bool:
      switch (value.kind()) {
        case Kind::Bool:
          return Built{value, ""};
        case Kind::String:
          // Only these two exact spellings convert; "True", "1" and "yes" are refused.
          if (value.asString() == "true") return Built{Value::Bool(true), ""};
          if (value.asString() == "false") return Built{Value::Bool(false), ""};
          return fail(where + ": a bool is required, got \"" + value.asString() + "\"");
        default:
          return fail(where + ": a bool is required");
      }
    case Type::Kind::List:
    case Type::Kind::Set: {
      // Lists and sets convert into each other. Duplicates are not removed here: every converted
      // element is handed to Value::Set.
      if (value.kind() != Kind::List && value.kind() != Kind::Set)
        return fail(where + ": a list or set is required");
      std::vector<Value> items;
      Built b = conformElements(value, type.element(), path, &items);
      if (!b.failure.empty()) return b;
      return Built{
          type.kind() == Type::Kind::List ? Value::List(std::move(items)) : Value::Set(std::move(items)), ""};
    }
    case Type::Kind::Map: {
      if (value.kind() != Kind::Map && value.kind() != Kind::Object)
        return fail(where + ": a map is required");
      std::map<std::string, Value> entries;
      for (const auto& [k, v] : value.entries()) {
        Built b = conformAt(v, type.element(), join(path, k));
        if (!b.failure.empty()) return b;
        entries.emplace(k, std::move(b.value));
      }
      return Built{Value::Map(std::move(entries)), ""};
    }
    case Type::Kind::Object: {
      if (value.kind() != Kind::Map && value.kind() != Kind::Object)
        return fail(where + ": an object is required");
      // Rejects extra names before filling anything in. The loop below walks the type's
      // attributes, so it would drop a misspelt name silently.
      for (const auto& [k, v] : value.entries())
        if (!type.attributes().count(k)) return fail(join(path, k) + ": unsupported attribute");
      std::map<std::string, Value> attrs;
      for (const auto& [k, t] : type.attributes()) {
        auto it = value.entries().find(k);
        if (it == value.entries().end()) {
          // A missing attribute is not an error: it becomes null, so the result has an entry for
          // every attribute of the type.
          attrs.emplace(k, Value::Null());
          continue;
        }
        Built b = conformAt(it->second, t, join(path, k));
        if (!b.failure.empty()) return b;
        attrs.emplace(k, std::move(b.value));
      }
      return Built{Value::Object(std::move(attrs)), ""};
    }
  }
  // Every case above returns, so this is reached only by a type kind that has no case.
  return fail(where + ": unsupported type");
}

Built buildObject(const Block& block, const std::map<std::string, Value>& attrs, const std::string& path);

// What a block that was not written becomes: an empty collection for the repeated nestings, null
// for the others. An explicit null gets the same treatment in buildBlock.
Value absentBlock(const NestedBlock& nb) {
  switch (nb.nesting) {
    case NestedBlock::Nesting::List:
      return Value::List({});
    case NestedBlock::Nesting::Set:
      return Value::Set({});
    case NestedBlock::Nesting::Map:
      return Value::Map({});
    default:
      return Value::Null();
  }
}

// Builds one block instance against the nested schema. An unknown instance passes whole, since it
// has no fields to check yet.
Built buildItem(const NestedBlock& nb, const Value& item, const std::string& path) {
  if (item.isUnknown()) return Built{item, ""};
  if (item.kind() != Kind::Object && item.kind() != Kind::Map)
    return fail(path + ": a block is given as an object");
  return buildObject(*nb.block, item.entries(), path);
}

// Turns what a test gave for a block into the shape its nesting calls for. Paths use the index or
// key of each instance, so a bad field in the second block of "rule" is reported under "rule.1".
Built buildBlock(const NestedBlock& nb, const Value& given, const std::string& path) {
  if (given.isUnknown()) return Built{given, ""};
  if (given.isNull()) return Built{absentBlock(nb), ""};
  switch (nb.nesting) {
    case NestedBlock::Nesting::List:
    case NestedBlock::Nesting::Set: {
      std::vector<Value> items;
      // The bare block still becomes a collection of one, and its path gets index 0 so that
      // messages match the list form.
      if (given.kind() == Kind::Object) {
        // One block given bare, as HCL writes it.
        Built b = buildItem(nb, given, join(path, "0"));
        if (!b.failure.empty()) return b;
        items.push_back(std::move(b.value));
      } else if (given.kind() == Kind::List || given.kind() == Kind::Set) {
        int i = 0;
        for (const Value& e : given.elements()) {
          Built b = buildItem(nb, e, join(path, std::to_string(i++)));
          if (!b.failure.empty()) return b;
          items.push_back(std::move(b.value));
        }
      } else {
        return fail(path + ": blocks are given as a list of objects");
      }
      return Built{nb.nesting == NestedBlock::Nesting::List ? Value::List(std::move(items))
                                                            : Value::Set(std::move(items)),
                   ""};
    }
    case NestedBlock::Nesting::Map: {
      std::map<std::string, Value> entries;
      for (const auto& [k, v] : given.entries()) {
        Built b = buildItem(nb, v, join(path, k));
        if (!b.failure.empty()) return b;
        entries.emplace(k, std::move(b.value));
      }
      return Built{Value::Map(std::move(entries)), ""};
    }
    // The remaining nestings hold a single instance, so there is no index or key to add to the
    // path.
    default:
      return buildItem(nb, given, path);
  }
}

// Gives the result exactly the names of the schema: unknown names fail first, then attributes and
// blocks are converted, with absent ones filled in. The required, optional and computed flags are
// not consulted, so a test can also build a prior state that sets computed attributes.
Built buildObject(const Block& block, const std::map<std::string, Value>& attrs, const std::string& path) {
  for (const auto& [k, v] : attrs)
    if (!block.attributes.count(k) && !block.blocks.count(k))
      return fail(join(path, k) + ": the schema has no such attribute or block");
  std::map<std::string, Value> out;
  for (const auto& [name, attr] : block.attributes) {
    auto it = attrs.find(name);
    if (it == attrs.end()) {
      out.emplace(name, Value::Null());
      continue;
    }
    Built b = conformAt(it->second, attr.type, join(path, name));
    if (!b.failure.empty()) return b;
    out.emplace(name, std::move(b.value));
  }
  for (const auto& [name, nb] : block.blocks) {
    auto it = attrs.find(name);
    // An absent block skips buildBlock but ends up the same as one given as null.
    Built b = it == attrs.end() ? Built{absentBlock(nb), ""} : buildBlock(nb, it->second, join(path, name));
    if (!b.failure.empty()) return b;
    out.emplace(name, std::move(b.value));
  }
  return Built{Value::Object(std::move(out)), ""};
}

// Returns a reference into `object`, which must therefore outlive the use. Objects that lack the
// name, and values that are not an object or map, yield one shared static null, so the reference
// stays valid and callers can look up members of a null prior without a check.
const Value& member(const Value& object, const std::string& name) {
  static const Value null;
  if (object.kind() != Kind::Object && object.kind() != Kind::Map) return null;
  auto it = object.entries().find(name);
  return it == object.entries().end() ? null : it->second;
}

}  // namespace

// Describes the type of the objects buildObject produces, by recursion through nested blocks: a
// list block with a string "name" becomes a list of objects with a string "name".
Type Block::impliedType() const {
  std::map<std::string, Type> attrs;
  for (const auto& [name, a] : attributes) attrs.emplace(name, a.type);
  for (const auto& [name, nb] : blocks) {
    // A nested block with no schema attached counts as an object without attributes.
    Type inner = nb.block ? nb.block->impliedType() : Type::Object({});
    switch (nb.nesting) {
      case NestedBlock::Nesting::List:
        attrs.emplace(name, Type::List(inner));
        break;
      case NestedBlock::Nesting::Set:
        attrs.emplace(name, Type::Set(inner));
        break;
      case NestedBlock::Nesting::Map:
        attrs.emplace(name, Type::Map(inner));
        break;
      default:
        attrs.emplace(name, inner);
        break;
    }
  }
  return Type::Object(std::move(attrs));
}

// The empty path makes a failure at the top read "value: ..." and one inside start with the index
// or name.
Built Conform(const Value& value, const Type& type) { return conformAt(value, type, ""); }

Built BuildConfig(const Block& block, const std::map<std::string, Value>& attrs) {
  return buildObject(block, attrs, "");
}

// Merges configuration and prior state, one attribute at a time and recursively through blocks.
// Only the blocks present in the configuration appear in the result; the prior state just supplies
// values for them.
Value ProposedNew(const Block& block, const Value& prior, const Value& config) {
  if (config.isNull() || config.isUnknown()) return prior;
  const Value& base = prior.isUnknown() ? Value::Null() : prior;
  std::map<std::string, Value> out;
  for (const auto& [name, attr] : block.attributes) {
    const Value& c = member(config, name);
    // The prior value is used only when the attribute is computed and the configuration leaves it
    // null. An unknown value is not null, so it stays unknown instead of falling back to the prior
    // one.
    out.emplace(name, attr.computed && c.isNull() ? member(base, name) : c);
  }
  for (const auto& [name, nb] : block.blocks) {
    const Value& c = member(config, name);
    const Value& p = member(base, name);
    // With no instances to walk, or no nested schema to walk them by, the configuration's value is
    // taken as it is.
    if (!nb.block || c.isUnknown() || c.isNull()) {
      out.emplace(name, c);
      continue;
    }
    switch (nb.nesting) {
      case NestedBlock::Nesting::List: {
        // List blocks pair up by position, as Terraform pairs them.
        std::vector<Value> items;
        const auto& prior_items = p.elements();
        // The configuration sets the length. With one prior item and two configured, the second
        // merges against an empty prior; with two prior and one configured, the second prior item
        // is dropped.
        for (size_t i = 0; i < c.elements().size(); ++i)
          items.push_back(
              ProposedNew(*nb.block, i < prior_items.size() ? prior_items[i] : Value(), c.elements()[i]));
        out.emplace(name, Value::List(std::move(items)));
        break;
      }
      case NestedBlock::Nesting::Set: {
        std::vector<Value> items;
        // Set elements have no position or key to pair by here, so each merges against an empty
        // prior and a computed attribute left null stays null.
        for (const Value& e : c.elements()) items.push_back(ProposedNew(*nb.block, Value(), e));
        out.emplace(name, Value::Set(std::move(items)));
        break;
      }
      case NestedBlock::Nesting::Map: {
        std::map<std::string, Value> entries;
        // Instances pair by key. A key found only in the prior state drops out, and a new key
        // merges against null.
        for (const auto& [k, v] : c.entries()) entries.emplace(k, ProposedNew(*nb.block, member(p, k), v));
        out.emplace(name, Value::Map(std::move(entries)));
        break;
      }
      default:
        out.emplace(name, ProposedNew(*nb.block, p, c));
        break;
    }
  }
  return Value::Object(std::move(out));
}

}  // namespace tfclient
