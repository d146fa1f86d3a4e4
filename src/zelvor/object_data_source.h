// The object pattern's data sources: one management object looked up by name
// or uid, read by the same table (ObjectKind) as the kind's resource.
//
// The data source's schema is derived from the kind's: the lookup arguments
// (name, uid, and any scope such as a rule's layer) stay configurable, every
// other attribute becomes computed and is filled by the kind's read-back
// rules. Attributes that are only ever sent, never read (a Field with
// readBack false, a Custom field without onRead, a block field named in
// Field::inputOnly), are not part of it.
#pragma once

#include <string>
#include <vector>

#include "tfplugin/provider.h"
#include "zelvor/object_resource.h"

namespace zelvor::object {

// How a data source names the object it looks up.
struct Lookup {
  bool byUid = true;  // false: by name only (name is then required)
  // Further required arguments that travel with the lookup under their
  // field's API key (an access rule's layer). Each is an attribute of the kind.
  std::vector<std::string> scope;
};

tfplugin::SchemaMap dataSourceSchema(const ObjectKind& kind, const Lookup& lookup);

// "show-<word>" by the configured name or uid (and scope); the reply's uid
// becomes the id and "uid", the rest is stored by the kind's fields. An
// object that does not exist is an error naming the kind and the lookup.
void readDataSource(const ObjectKind& kind, const Lookup& lookup, const CallContext& ctx,
                    const ResourceRequest& req, ResourceResponse& resp);

tfplugin::DataSource dataSource(const ObjectKind& kind, Lookup lookup = {});

}  // namespace zelvor::object
