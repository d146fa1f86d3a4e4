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

AttrPath with(AttrPath path, PathStep step) {
  path.push_back(std::move(step));
  return path;
}

void checkOne(const ValidateFunc& check, const AttrPath& path, const Value& v,
              std::vector<Invalid>& out) {
  if (v.isNull() || v.isUnknown()) return;
  if (auto problem = check(v)) out.push_back({path, dotted(path) + ": " + *problem});
}

void walk(const SchemaMap& schema, const Value& block, const AttrPath& at, std::vector<Invalid>& out) {
  if (block.kind() != Value::Kind::Object) return;
  for (const auto& [name, s] : schema) {
    auto it = block.entries().find(name);
    if (it == block.entries().end() || it->second.isNull() || it->second.isUnknown()) continue;
    const Value& v = it->second;
    const AttrPath path = with(at, PathStep{name});
    switch (s.kind) {
      case AttrKind::List:
      case AttrKind::Set:
        for (size_t i = 0; i < v.elements().size(); ++i) {
          // Set elements have no stable index Terraform could point at.
          const AttrPath elem = s.kind == AttrKind::List
                                    ? with(path, PathStep{"", static_cast<int64_t>(i)})
                                    : path;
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

std::vector<Invalid> CheckAttributes(const SchemaMap& schema, const Value& block) {
  std::vector<Invalid> out;
  walk(schema, block, {}, out);
  return out;
}

}  // namespace tfplugin
