// Recognising the server's answers that callbacks treat specially.
#pragma once

#include <nlohmann/json.hpp>

namespace zelvor {

// True when a refused "show-" reply's "code" says the object does not exist:
// the instance then leaves the state instead of failing the refresh.
bool objectNotFound(const nlohmann::json& code);

}  // namespace zelvor
