// The parsed reply of one API call.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace api {

using json = nlohmann::json;

struct APIResponse {
  std::string StatusCode;        // "200 OK"
  json data = json::object();    // the decoded reply body
  bool Success = false;          // StatusCode == "200 OK" and no task failed
  std::string ErrorMsg;          // composed failure text when !Success
  json resObj = json::object();  // always empty

  const json& GetData() const { return data; }
  const json& GetResTmp() const { return resObj; }
};

}  // namespace api
