// Runs the schema's per-attribute checks over a configuration.
#pragma once

#include <string>
#include <vector>

#include "tfplugin/plan.h"
#include "tfplugin/schema.h"
#include "tfplugin/value.h"

namespace tfplugin {

struct Invalid {
  AttrPath path;     // where Terraform points in the configuration
  std::string text;  // "interfaces.0.subnet4: ..." - the dotted path, then the check's words
};

// Every problem the ValidateFunc of an attribute finds, at any depth (blocks,
// elements of primitive collections, the named keys of a map of strings).
// Unknown and null values are skipped: they are checked once known.
std::vector<Invalid> CheckAttributes(const SchemaMap& schema, const Value& block);

// A dotted path ("interfaces.0.subnet4", "nat_settings.method") as the steps
// Terraform points with: a number after a list is an index, the word after a
// map is a key. A set's elements have no index Terraform could point at, so
// the path stops at the set. False (and *out untouched) when the schema has
// no such attribute.
bool ResolvePath(const SchemaMap& schema, const std::string& dotted, AttrPath* out);

}  // namespace tfplugin
