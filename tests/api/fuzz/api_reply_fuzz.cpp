// Reply parsing and the failure text on arbitrary bytes. Input: the status
// text, a newline, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "APIFiles/APIClient.h"
#include "common/text_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string status = nl == std::string::npos ? in : in.substr(0, nl);
  const std::string body = nl == std::string::npos ? std::string() : in.substr(nl + 1);

  auto [reply, err] = api::fromHTTPResponse(status, body);
  if (err) {
    if (reply.Success || !reply.StatusCode.empty() || err->text.empty()) std::abort();
    // However long the body, the error quotes only a prefix of it.
    if (err->text.size() > 1024) std::abort();
    return 0;
  }
  if (!reply.data.is_object() || reply.Success != (status == "200 OK")) std::abort();
  const std::string text = api::composeErrorMessage(reply);
  if (text.rfind("failed to execute API call\nStatus: " + zcommon::TextPrefix(status, 128) + "\nCode: ", 0) !=
      0)
    std::abort();
  // Two lists of at most 100 entries of at most 1 KiB each, and two texts.
  if (text.size() > 256 * 1024) std::abort();
  api::ApiClient::checkTasksStatus(reply);
  (void)reply.data.dump(-1, ' ', false, api::json::error_handler_t::replace);
  return 0;
}
