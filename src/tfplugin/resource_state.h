// ResourceState: one resource instance as a callback sees it.
//
// Paths are dotted: "name", "nat_settings.method" (a map entry),
// "interfaces.0.subnet4" (a field of the first block of a list), "tags"
// (a set, yielded as a list in a stable order).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "tfplugin/schema.h"
#include "tfplugin/value.h"

namespace tfplugin {

class ResourceState {
 public:
  // prior: the state before this operation (null for create / configure).
  // planned: the planned new state (the configuration with defaults filled in).
  ResourceState(const SchemaMap* schema, Value prior, Value planned);

  // The value; the zero value of its kind when unset.
  Value valueOf(const std::string& path) const;
  // Value and flag; the flag is false when unset, unknown or a zero value.
  std::pair<Value, bool> valueIfSet(const std::string& path) const;
  // Value and flag; true whenever the configuration or a default gives it.
  std::pair<Value, bool> valueIfPresent(const std::string& path) const;
  // Prior state against the planned state.
  bool changed(const std::string& path) const;
  std::pair<Value, Value> oldAndNew(const std::string& path) const;

  // Writes the new state. Lists given for set attributes become sets;
  // numbers given for int attributes are rounded. Returns false on a path or
  // kind the schema does not have (callers may ignore it).
  bool store(const std::string& path, const Value& value);

  // The instance id: the new state's, else the prior state's.
  std::string resourceId() const;
  // An empty id removes the instance from state.
  void setResourceId(const std::string& id);

  // The host's view.
  const Value& newState() const { return state_; }
  const Value& priorState() const { return prior_; }
  bool idCleared() const { return idCleared_; }
  // The configuration as written (null where left out), when the operation
  // has one; valueIfPresent uses it to tell "set to false" from "absent".
  void setConfig(Value config);
  // Whether the configuration as written gives the value (rather than a
  // default or an environment variable filling it in); false without one.
  bool written(const std::string& path) const;
  // Top-level attributes written through store / setResourceId.
  const std::set<std::string>& storedAttributes() const { return stored_; }

 private:
  const SchemaMap* schema_;
  Value prior_;
  Value planned_;
  Value state_;
  bool idCleared_ = false;
  Value config_;
  bool hasConfig_ = false;
  std::set<std::string> stored_;
};

}  // namespace tfplugin
