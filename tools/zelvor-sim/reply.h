// What a command handler answers: an HTTP status and a JSON body.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zsim {

using json = nlohmann::json;

struct Reply {
  int status = 200;
  json body = json::object();
};

inline Reply ok(json body) { return Reply{200, std::move(body)}; }

// A refused command: "code" and "message", as every failure of the server reads.
inline Reply fail(int status, std::string_view code, std::string_view message) {
  return Reply{status, json{{"code", code}, {"message", message}}};
}

inline Reply notFound(std::string_view what) {
  return fail(404, "generic_err_object_not_found", "Requested object [" + std::string(what) + "] not found");
}

inline Reply invalidParam(std::string_view message) {
  return fail(400, "generic_err_invalid_parameter", message);
}

// Validation failures carry one entry per problem under "errors" / "warnings".
inline Reply validationFailed(const json& errors, const json& warnings = json::array()) {
  Reply r = fail(
      400, "err_validation_failed",
      "Validation failed with " + std::to_string(errors.size()) + " error" + (errors.size() == 1 ? "" : "s") +
          (warnings.empty()
               ? std::string()
               : " and " + std::to_string(warnings.size()) + " warning" + (warnings.size() == 1 ? "" : "s")));
  if (!errors.empty()) r.body["errors"] = errors;
  if (!warnings.empty()) r.body["warnings"] = warnings;
  return r;
}

inline json msgList(std::initializer_list<std::string> msgs) {
  json a = json::array();
  for (const auto& m : msgs) a.push_back(json{{"message", m}});
  return a;
}

}  // namespace zsim
