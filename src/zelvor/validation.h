// Recognising the server's answers that callbacks treat specially, and the
// checks of configured values that the server could only refuse at apply.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tfplugin/provider.h"
#include "tfplugin/schema.h"

namespace zelvor {

// True when a refused "show-" reply's "code" says the object does not exist:
// the instance then leaves the state instead of failing the refresh.
bool objectNotFound(const nlohmann::json& code);

// Address syntax in dotted-quad and RFC 4291 text forms. The empty text
// passes (an empty attribute is never sent), and so does each of `alsoAccepted`
// (a kind's own "not set" marker, say).
tfplugin::ValidateFunc ipv4Address(std::initializer_list<const char*> alsoAccepted = {});
tfplugin::ValidateFunc ipv6Address(std::initializer_list<const char*> alsoAccepted = {});
// Prefix lengths: 0 to 32 and 0 to 128.
tfplugin::ValidateFunc maskLength4();
tfplugin::ValidateFunc maskLength6();

// A service's port: one port (1 to 65535) or a range of two joined by "-",
// the lower first. The empty text passes (never sent).
tfplugin::ValidateFunc portOrRange();

// An address range's first address must not lie above its last; checked for
// each family whose two ends are both set and valid.
void addressRangeOrder(const tfplugin::ResourceState& config, tfplugin::Diagnostics& diags);

// The object types the management server knows, as "show-objects" takes them
// in "type"; a type it does not know lists nothing rather than failing.
const std::vector<std::string>& knownObjectTypes();
tfplugin::ValidateFunc knownObjectType();

// A schema with the check added.
tfplugin::Schema checked(tfplugin::Schema s, tfplugin::ValidateFunc check);

}  // namespace zelvor
