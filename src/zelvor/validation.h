// Recognising the server's answers that callbacks treat specially, and the
// checks of configured values that the server could only refuse at apply.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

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

// A schema with the check added.
tfplugin::Schema checked(tfplugin::Schema s, tfplugin::ValidateFunc check);

}  // namespace zelvor
