// The parsed reply of one API call.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace api {

using json = nlohmann::json;

struct APIResponse {
  std::string StatusCode;      // "200 OK"
  json data = json::object();  // the decoded reply body
  bool Success = false;        // StatusCode == "200 OK" and no task failed
  std::string ErrorMsg;        // composed failure text when !Success

  const json& GetData() const { return data; }
  // An object that no reply fills: always empty, and the same one for every
  // reply, so that no reply carries a copy of it.
  const json& GetResTmp() const {
    static const json empty = json::object();
    return empty;
  }
};

}  // namespace api
