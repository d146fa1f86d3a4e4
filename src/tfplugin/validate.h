// Runs the schema's per-attribute checks over a configuration.
#pragma once

#include <string>
#include <vector>

#include "tfplugin/diagnostics.h"
#include "tfplugin/schema.h"
#include "tfplugin/value.h"

namespace tfplugin {

// Adds every problem the ValidateFunc of an attribute finds, at any depth
// (blocks, elements of primitive collections, the named keys of a map of
// strings), each an error whose summary opens with the dotted path
// ("interfaces.0.subnet4: ...") and whose path is where Terraform points in
// the configuration. Unknown and null values are skipped: they are checked
// once known. True when it found any.
bool CheckAttributes(const SchemaMap& schema, const Value& block, Diagnostics& diagnostics);

// A dotted path ("interfaces.0.subnet4", "nat_settings.method") as the steps
// Terraform points with: a number after a list is an index, the word after a
// map is a key. A set's elements have no index Terraform could point at, so
// the path stops at the set. False (and *out untouched) when the schema has
// no such attribute.
bool ResolvePath(const SchemaMap& schema, const std::string& dotted, AttrPath* out);

}  // namespace tfplugin
