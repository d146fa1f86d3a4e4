#include "zelvor/validation.h"

namespace zelvor {

bool objectNotFound(const nlohmann::json& code) {
  return code.is_string() && code.get_ref<const std::string&>() == "generic_err_object_not_found";
}

}  // namespace zelvor
