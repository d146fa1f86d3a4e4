// What a user sees of a refused command: the summary, the detail under it,
// and the attribute Terraform points at when the server names a field.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "zelvor/failures.h"
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace {

using nlohmann::json;
using zelvor::object::ObjectKind;

// A reply as the client hands it over: refused, its failure text composed.
api::APIResponse refused(const std::string& status, const json& body) {
  // Status, body and flag are set first because composeErrorMessage is handed the whole reply. The
  // text it returns goes into ErrorMsg, which the table test later compares with summary and
  // detail joined again.
  api::APIResponse r;
  r.StatusCode = status;
  r.data = body;
  r.Success = false;
  r.ErrorMsg = api::composeErrorMessage(r);
  return r;
}

// The body has no errors or warnings arrays, so the composed text ends with its Message line. A
// case that needs a different code writes its body out in the table.
json invalid(const std::string& message) {
  return {{"code", "generic_err_invalid_parameter"}, {"message", message}};
}

// The message counts the errors and leaves the warnings out: two errors and one warning give
// "Validation failed with 2 errors". The expected details spell that count out, so this wording
// and theirs have to change together.
json validation(const std::vector<std::string>& errors, const std::vector<std::string>& warnings = {}) {
  json body = {{"code", "err_validation_failed"},
               {"message", "Validation failed with " + std::to_string(errors.size()) +
                               (errors.size() == 1 ? " error" : " errors")}};
  // Indexing creates the key as null and push_back turns null into an array, so an empty list
  // leaves the key out of the body instead of adding an empty array.
  for (const auto& e : errors) body["errors"].push_back({{"message", e}});
  for (const auto& w : warnings) body["warnings"].push_back({{"message", w}});
  return body;
}

struct Case {
  const char* name;
  // Holds the function that returns the kind; the loop calls it. The same wording can then be
  // tried on two kinds: [port] names an attribute of serviceTcpKind but none of networkKind.
  const ObjectKind& (*kind)();
  json body;
  std::string detail;     // under the summary "failed to execute API call"
  std::string attribute;  // "" for none
};

TEST(RefusalTest, SummaryIsTheFixedLineDetailTheRestAndTheNamedFieldItsAttribute) {
  // The expected attribute is a path in schema spelling: hyphens become underscores and dots stay,
  // so nat-settings.hide-behind gives nat_settings.hide_behind. A path that enters a list stops at
  // the list, as the message does not say which item is meant: interfaces.mask-length4 gives
  // interfaces. Where a message names two parameters, the choice is left open and no attribute is
  // set.
  const std::vector<Case> cases = {
      {"a value the server refuses, by its key", zelvor::serviceTcpKind,
       invalid("Invalid value [70000] for parameter [port]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\n"
       "Message: Invalid value [70000] for parameter [port]",
       "port"},
      {"a key unlike its attribute's name", zelvor::serviceTcpKind,
       invalid("Invalid value [x] for parameter [session-timeout]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\n"
       "Message: Invalid value [x] for parameter [session-timeout]",
       "session_timeout"},
      {"an entry of the errors array", zelvor::networkKind, validation({"Invalid mask-length4 [40]"}),
       "Status: 400 Bad Request\nCode: err_validation_failed\nMessage: Validation failed with 1 error\n"
       "Errors: \n1. Invalid mask-length4 [40]",
       "mask_length4"},
      {"the first error that names a field wins; warnings name none", zelvor::networkKind,
       validation({"More than one object named 'lan' exists.", "Invalid color [mauve]"},
                  {"Invalid comments [x]"}),
       "Status: 400 Bad Request\nCode: err_validation_failed\nMessage: Validation failed with 2 errors\n"
       "Errors: \n1. More than one object named 'lan' exists.\n2. Invalid color [mauve]\n"
       "Warnings: \n1. Invalid comments [x]",
       "color"},
      {"a key inside an object, by the naming rule", zelvor::networkKind,
       invalid("Invalid value [sideways] for parameter [nat-settings.hide-behind]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\n"
       "Message: Invalid value [sideways] for parameter [nat-settings.hide-behind]",
       "nat_settings.hide_behind"},
      {"a field of a list's item points at the list", zelvor::hostKind,
       invalid("Invalid value [300] for parameter [interfaces.mask-length4]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\n"
       "Message: Invalid value [300] for parameter [interfaces.mask-length4]",
       "interfaces"},
      {"an item's field named apart from the list points nowhere", zelvor::hostKind,
       validation({"Invalid mask-length4 [40] in interface [eth0]"}),
       "Status: 400 Bad Request\nCode: err_validation_failed\nMessage: Validation failed with 1 error\n"
       "Errors: \n1. Invalid mask-length4 [40] in interface [eth0]",
       ""},
      {"a missing parameter", zelvor::networkKind,
       json{{"code", "generic_err_missing_required_parameters"}, {"message", "Missing parameter: [name]"}},
       "Status: 400 Bad Request\nCode: generic_err_missing_required_parameters\n"
       "Message: Missing parameter: [name]",
       "name"},
      {"one of two parameters is about neither", zelvor::networkKind,
       json{{"code", "generic_err_missing_required_parameters"},
            {"message", "Missing parameter: [name] or [uid]"}},
       "Status: 400 Bad Request\nCode: generic_err_missing_required_parameters\n"
       "Message: Missing parameter: [name] or [uid]",
       ""},
      {"a key that is none of the kind's", zelvor::networkKind, invalid("Unrecognized parameter [colour]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\nMessage: Unrecognized parameter "
       "[colour]",
       ""},
      {"a key of another kind is none of this one's", zelvor::networkKind,
       invalid("Invalid value [0] for parameter [port]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\n"
       "Message: Invalid value [0] for parameter [port]",
       ""},
      {"an object named by its value is no field", zelvor::networkKind,
       json{{"code", "generic_err_object_not_found"}, {"message", "Requested object [color] not found"}},
       "Status: 404 Not Found\nCode: generic_err_object_not_found\nMessage: Requested object [color] not "
       "found",
       ""},
      {"a value quoting a key's wording does not mislead", zelvor::networkKind,
       invalid("Invalid value [for parameter [port]] for parameter [comments]"),
       "Status: 400 Bad Request\nCode: generic_err_invalid_parameter\n"
       "Message: Invalid value [for parameter [port]] for parameter [comments]",
       "comments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status follows from the code in the body and is not stored in the case. The expected
    // details open with it, so a case with a further status needs another branch here.
    const std::string status =
        c.body["code"] == "generic_err_object_not_found" ? "404 Not Found" : "400 Bad Request";
    const api::APIResponse reply = refused(status, c.body);
    const zelvor::CallResult r{reply, std::nullopt};
    const tfplugin::Error e = zelvor::object::refusalOf(c.kind(), r);
    EXPECT_EQ(e.text, "failed to execute API call");
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.attribute, c.attribute);
    // Nothing of the client's text is lost or reworded on the way.
    EXPECT_EQ(e.text + "\n" + e.detail, reply.ErrorMsg);
  }
}

// One reply object is changed and read three times, so the order of the blocks matters: one failed
// task, then two, then a body without tasks. ErrorMsg stays unset, so the expected texts come from
// the body.
TEST(RefusalTest, AFailedTaskIsToldByItsOwnWordsUnderAShortSummary) {
  api::APIResponse waited;
  waited.StatusCode = "200 OK";
  waited.Success = false;  // a task ended badly: the client composes no text
  waited.data = {{"tasks",
                  {{{"task-id", "t-1"},
                    {"task-name", "Publish operation"},
                    {"status", "failed"},
                    {"task-details", {{{"request-status-description", "Object is locked"}}}}},
                   {{"task-id", "t-2"}, {"task-name", "Verify"}, {"status", "succeeded"}}}}};
  // Task t-2 succeeded and is left out, so one line remains and the summary is in the singular.
  // The words after the colon are the request-status-description from task-details.
  tfplugin::Error one = zelvor::callFailure(waited, std::nullopt);
  EXPECT_EQ(one.text, "the server's task did not succeed");
  EXPECT_EQ(one.detail, "task \"Publish operation\" (id t-1) ended with status \"failed\": Object is locked");

  // A partial success counts as a failure too. Both tasks are now told, one per line in the order
  // of the array, and the summary turns plural. t-2 has no task-details, so its line ends after
  // the status.
  waited.data["tasks"][1]["status"] = "partially succeeded";
  tfplugin::Error two = zelvor::callFailure(waited, std::nullopt);
  EXPECT_EQ(two.text, "the server's tasks did not succeed");
  EXPECT_EQ(two.detail,
            "task \"Publish operation\" (id t-1) ended with status \"failed\": Object is locked\n"
            "task \"Verify\" (id t-2) ended with status \"partially succeeded\"");

  // Success is still false, so a failure has to be reported although there is no task to quote.
  waited.data = json::object();
  tfplugin::Error none = zelvor::callFailure(waited, std::nullopt);
  EXPECT_EQ(none.text, "the server's task did not succeed, and its reply names no failed task");
  EXPECT_EQ(none.detail, "");
}

}  // namespace
