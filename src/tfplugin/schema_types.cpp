/*
 * Derives Terraform types from a schema and converts values into the shape those types describe.
 * Two recursions run side by side: AttrType and BlockType walk the schema to build a type, Conform
 * and ConformBlock walk a value along the same schema. Both must choose alike for maps of blocks,
 * default elements and nested collections, so a change to one side needs its counterpart in the
 * other. Nothing is shared between calls: the functions depend on their arguments alone and return
 * new values.
 */
#include "tfplugin/schema_types.h"

#include <cmath>

#include "tfplugin/codec.h"

namespace tfplugin {

namespace {

Type primitiveType(AttrKind k) {
  switch (k) {
    case AttrKind::Bool:
      return Type::Bool();
    case AttrKind::Int:
    case AttrKind::Float:
      return Type::Number();
    case AttrKind::String:
      return Type::String();
    case AttrKind::List:
      return Type::List(Type::String());
    case AttrKind::Set:
      return Type::Set(Type::String());
    case AttrKind::Map:
      return Type::Map(Type::String());
  }
  return Type::String();
}

bool isCollection(AttrKind k) { return k == AttrKind::List || k == AttrKind::Set || k == AttrKind::Map; }

// Whether d, rounded, is a 64-bit whole number (-2^63 and 2^63 are exact
// doubles; only the first is one).
bool fitsInt64(double d) {
  // NaN fails both comparisons and infinity fails one, so neither counts as fitting.
  d = std::round(d);
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Converts between scalar kinds. What cannot be converted becomes null instead of raising an
// error, so a caller that must report bad input has to check before this.
Value conformPrimitive(const Value& v, AttrKind k) {
  if (v.isNull() || v.isUnknown()) return v;
  switch (k) {
    case AttrKind::Bool:
      if (v.kind() == Value::Kind::Bool) return v;
      // Text other than exactly "true" or "1" gives false, not null.
      if (v.kind() == Value::Kind::String) return Value::Bool(v.asString() == "true" || v.asString() == "1");
      if (v.kind() == Value::Kind::Number) return Value::Bool(v.asDouble() != 0);
      return Value();
    case AttrKind::Int:
      // Rounded to a whole number while one of 64 bits holds it; a number
      // beyond is kept as it is rather than clamped into another one.
      if (v.kind() == Value::Kind::Number) return fitsInt64(v.asDouble()) ? Value::Number(v.asInt()) : v;
      if (v.kind() == Value::Kind::String) {
        char* end = nullptr;
        double d = std::strtod(v.asString().c_str(), &end);
        // The whole text must parse: "12x" stops before the terminator and gives null. The empty
        // string needs its own test, since strtod stops at once there, already on the terminator.
        // The range check keeps llround defined; "2.6" becomes 3.
        if (end && *end == 0 && !v.asString().empty() && fitsInt64(d))
          return Value::Number(static_cast<int64_t>(std::llround(d)));
      }
      if (v.kind() == Value::Kind::Bool) return Value::Number(int64_t{v.asBool() ? 1 : 0});
      return Value();
    case AttrKind::Float:
      if (v.kind() == Value::Kind::Number) return v;
      if (v.kind() == Value::Kind::String) {
        char* end = nullptr;
        double d = std::strtod(v.asString().c_str(), &end);
        // The finite check turns "inf", "nan" and an overflowing "1e999" into null.
        if (end && *end == 0 && !v.asString().empty() && std::isfinite(d)) return Value::Number(d);
      }
      return Value();
    case AttrKind::String:
      if (v.kind() == Value::Kind::String) return v;
      if (v.kind() == Value::Kind::Number) return Value::String(v.asString());
      if (v.kind() == Value::Kind::Bool) return Value::String(v.asBool() ? "true" : "false");
      return Value();
    default:
      return v;
  }
}

}  // namespace

// The flags exclude only a purely computed attribute: optional with computed is still a nested
// block.
bool IsNestedBlock(const Schema& s) {
  return (s.kind == AttrKind::List || s.kind == AttrKind::Set) && s.elemBlock &&
         (s.required || s.optional || !s.computed);
}

// Recurses through BlockType for block elements, so a block must not contain itself. With neither
// elemBlock nor elemKind set, the elements are strings.
Type AttrType(const Schema& s) {
  if (!isCollection(s.kind)) return primitiveType(s.kind);
  Type elem = Type::String();
  if (s.elemBlock) {
    // A map's block only names its keys: the map holds strings.
    if (s.kind != AttrKind::Map) elem = BlockType(s.elemBlock->attributes);
  } else if (s.elemKind) {
    // A schema has no field for the element of an inner collection, so an inner one is typed as a
    // list of strings.
    elem = isCollection(*s.elemKind) ? Type::List(Type::String()) : primitiveType(*s.elemKind);
  }
  switch (s.kind) {
    case AttrKind::List:
      return Type::List(elem);
    case AttrKind::Set:
      return Type::Set(elem);
    default:
      return Type::Map(elem);
  }
}

Type BlockType(const SchemaMap& attributes) {
  std::map<std::string, Type> attrs;
  for (const auto& [name, s] : attributes) attrs.emplace(name, AttrType(s));
  return Type::Object(std::move(attrs));
}

Type ResourceType(const SchemaMap& attributes) {
  std::map<std::string, Type> attrs;
  for (const auto& [name, s] : attributes) attrs.emplace(name, AttrType(s));
  // Assignment, unlike emplace, replaces an `id` the schema declares itself, so it is a string in
  // every resource.
  attrs["id"] = Type::String();
  return Type::Object(std::move(attrs));
}

Value ZeroOf(AttrKind kind) {
  switch (kind) {
    case AttrKind::Bool:
      return Value::Bool(false);
    case AttrKind::Int:
    case AttrKind::Float:
      return Value::Number(int64_t{0});
    case AttrKind::String:
      return Value::String("");
    case AttrKind::List:
      return Value::List({});
    case AttrKind::Set:
      return Value::Set({});
    case AttrKind::Map:
      return Value::Map({});
  }
  return Value();
}

Value ZeroOf(const Schema& s) { return ZeroOf(s.kind); }

// The result has exactly the schema's keys: a missing attribute becomes null and an undeclared key
// is dropped.
Value ConformBlock(const Value& v, const SchemaMap& attributes) {
  if (v.isNull() || v.isUnknown()) return v;
  if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Map) return Value();
  const auto& in = v.entries();
  std::map<std::string, Value> out;
  for (const auto& [name, s] : attributes) {
    auto it = in.find(name);
    // The schema map iterates in key order, so each insertion lands at the end and the hint saves
    // the search.
    out.emplace_hint(out.end(), name, it == in.end() ? Value() : Conform(it->second, s));
  }
  return Value::Object(std::move(out));
}

// A value of the wrong collection kind becomes null as a whole, while a bad element becomes null
// in its place: for a list of Int, ["2", "x"] gives [2, null].
Value Conform(const Value& v, const Schema& s) {
  if (v.isNull() || v.isUnknown()) return v;
  if (!isCollection(s.kind)) return conformPrimitive(v, s.kind);
  if (s.kind == AttrKind::Map) {
    if (v.kind() != Value::Kind::Map && v.kind() != Value::Kind::Object) return Value();
    // Block elements are read as strings here to match the type AttrType gives such a map.
    AttrKind ek = s.elemBlock ? AttrKind::String : s.elemKind.value_or(AttrKind::String);
    std::map<std::string, Value> out;
    for (const auto& [k, e] : v.entries())
      out.emplace_hint(out.end(), k, isCollection(ek) ? e : conformPrimitive(e, ek));
    return Value::Map(std::move(out));
  }
  if (v.kind() != Value::Kind::List && v.kind() != Value::Kind::Set) return Value();
  std::vector<Value> out;
  out.reserve(v.elements().size());
  for (const auto& e : v.elements()) {
    if (s.elemBlock)
      out.push_back(ConformBlock(e, s.elemBlock->attributes));
    else {
      AttrKind ek = s.elemKind.value_or(AttrKind::String);
      out.push_back(isCollection(ek) ? e : conformPrimitive(e, ek));
    }
  }
  // The set is built last, from elements already converted.
  return s.kind == AttrKind::Set ? Value::Set(std::move(out)) : Value::List(std::move(out));
}

}  // namespace tfplugin
