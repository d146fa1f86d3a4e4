// The plan engine: how an SDK-style provider turns configuration and prior
// state into a planned state, and what counts as "no change".
#pragma once

#include <string>
#include <vector>

#include "tfplugin/provider.h"
#include "tfplugin/value.h"

namespace tfplugin {

// Zero-value equivalence: equal values; null and the zero value of a kind
// ("" / 0 / false / empty collection); sets element-wise whatever the order;
// recursively inside lists, maps and objects.
bool Equivalent(const Value& a, const Value& b);

struct Plan {
  Value planned;
  std::vector<AttrPath> requiresReplace;
};

// prior: null on create. config: the resource block as Terraform sends it.
Plan PlanResource(const Resource& resource, const Value& prior, const Value& config);

// The provider block with defaults and environment defaults filled in.
Value PrepareProviderConfig(const SchemaMap& schema, const Value& config);

// Fills defaults for attributes the configuration leaves out (recursively in
// blocks). Environment defaults apply too.
Value ApplyDefaults(const SchemaMap& schema, const Value& config);

// The planned state of an apply with the configured values of its
// write-only attributes in place of the plan's nulls, for the callbacks to
// read; FinalizeState takes them out of the new state again.
Value WithWriteOnly(const SchemaMap& schema, const Value& planned, const Value& config);

// A new state as the server's read-back left it, with every zero value ("",
// 0, false, an empty collection) that stands where `reference` holds null put
// back to null, recursively in lists of blocks whose items line up. The
// reference is the planned state on apply and the prior state on refresh: a
// value the plan or the state left null and the server answers empty must not
// change, or Terraform sees a new value for an unchanged attribute (and values
// computed from it, such as a hash of the whole resource, change between plan
// and apply).
Value KeepNulls(const SchemaMap& schema, const Value& state, const Value& reference);

// Unknown values left after apply become null (Terraform rejects unknowns in
// a new state), write-only attributes are null, and every attribute of the
// schema is present.
Value FinalizeState(const SchemaMap& schema, const Value& state, bool withId);

}  // namespace tfplugin
