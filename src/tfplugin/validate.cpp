/*
 * Walks a schema and a configuration value side by side, and turns dotted text into path steps
 * with the schema as guide. CheckAttributes starts walk at an empty path; walk goes down through
 * lists, sets and maps, lengthening the path on the way, and hands values to checkOne, which runs
 * the attribute's check and puts the path on what it finds. ResolvePath goes the other way,
 * reading words against the schema to tell names, keys and indexes apart. Nothing is kept between
 * calls.
 */
#include "tfplugin/validate.h"

namespace tfplugin {

namespace {

std::string dotted(const AttrPath& path) {
  std::string out;
  for (const auto& step : path) {
    if (!out.empty()) out += '.';
    out += step.index >= 0 ? std::to_string(step.index) : step.name;
  }
  return out;
}

// Takes the parent by value, so sibling elements can extend the same path without seeing each
// other's steps.
AttrPath with(AttrPath path, PathStep step) {
  path.push_back(std::move(step));
  return path;
}

void checkOne(const ValidateFunc& check, const AttrPath& path, const Value& v, Diagnostics& out) {
  if (v.isNull() || v.isUnknown()) return;
  // A list of its own, so that the path is put before the new findings and not before those
  // already in out.
  Diagnostics found;
  check(v, found);
  for (Diagnostic d : found) {
    d.text = dotted(path) + ": " + d.text;
    d.path = path;
    out.add(std::move(d));
  }
}

void walk(const SchemaMap& schema, const Value& block, const AttrPath& at, Diagnostics& out) {
  if (block.kind() != Value::Kind::Object) return;
  EntriesInOrder given(block);
  for (const auto& [name, s] : schema) {
    // Nothing is checked in an attribute without a check of its own or
    // blocks below: no path is made for it.
    if (!s.validate && !s.elemBlock) continue;
    const Value& v = given[name];
    if (v.isNull() || v.isUnknown()) continue;
    const AttrPath path = with(at, PathStep{name});
    switch (s.kind) {
      case AttrKind::List:
      case AttrKind::Set:
        for (size_t i = 0; i < v.elements().size(); ++i) {
          // Set elements have no stable index Terraform could point at.
          const AttrPath elem =
              s.kind == AttrKind::List ? with(path, PathStep{"", static_cast<int64_t>(i)}) : path;
          if (s.elemBlock) {
            walk(s.elemBlock->attributes, v.elements()[i], elem, out);
          } else if (s.validate) {
            checkOne(s.validate, elem, v.elements()[i], out);
          }
        }
        break;
      case AttrKind::Map:
        for (const auto& [key, e] : v.entries()) {
          const AttrPath entry = with(path, PathStep{key, -1, true});
          if (s.elemBlock) {
            // A map whose block names its keys: each named key has its own check.
            auto k = s.elemBlock->attributes.find(key);
            // A key the block does not name is passed over here without a diagnostic.
            if (k != s.elemBlock->attributes.end() && k->second.validate)
              checkOne(k->second.validate, entry, e, out);
          } else if (s.validate) {
            checkOne(s.validate, entry, e, out);
          }
        }
        break;
      default:
        if (s.validate) checkOne(s.validate, path, v, out);
    }
  }
}

}  // namespace

bool CheckAttributes(const SchemaMap& schema, const Value& block, Diagnostics& diagnostics) {
  // Collected apart, so that errors the caller already had do not turn the answer true.
  Diagnostics found;
  walk(schema, block, {}, found);
  diagnostics.append(found);
  return found.hasError();
}

bool ResolvePath(const SchemaMap& schema, const std::string& dotted, AttrPath* out) {
  if (dotted.empty()) return false;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dot = dotted.find('.', start);
    // Empty parts are kept: "a..b" gives "a", "" and "b".
    parts.push_back(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  AttrPath path;
  const SchemaMap* block = &schema;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (block == nullptr) return false;  // a primitive has nothing below it
    auto it = block->find(parts[i]);
    if (it == block->end()) return false;
    const Schema& s = it->second;
    path.push_back(PathStep{parts[i]});
    block = nullptr;
    // A path may end at an attribute of whatever kind. Past this line another part exists, so the
    // ++i below stays in range.
    if (i + 1 == parts.size()) break;
    if (s.kind == AttrKind::Map) {
      path.push_back(PathStep{parts[++i], -1, true});
      if (i + 1 != parts.size()) return false;
    } else if (s.kind == AttrKind::Set) {
      break;
    } else if (s.kind == AttrKind::List) {
      const std::string& index = parts[++i];
      // At most nine digits, so std::stoll cannot overflow; a sign is refused as well.
      if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos || index.size() > 9)
        return false;
      path.push_back(PathStep{"", std::stoll(index)});
      if (s.elemBlock) block = &s.elemBlock->attributes;
    } else {
      return false;
    }
  }
  *out = std::move(path);
  return true;
}

}  // namespace tfplugin
