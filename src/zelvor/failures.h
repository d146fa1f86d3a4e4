// How a failed server call reaches the user: as an error with a summary, a
// detail and, where the server names a field, the attribute it is about.
//
// The client (APIFiles) knows nothing of Terraform. A call that failed is an
// ApiError, its statement apart from the facts behind it; a command the
// server refused is a reply whose composed ErrorMsg opens with the line
// "failed to execute API call". Here both become tfplugin errors: the
// statement (that first line) is the summary, the facts (status, code,
// message, errors, warnings; the underlying error; what to do) the detail.
// Summary, a line break and detail together are the text the client
// composed, unchanged.
//
// Plain functions; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "APIFiles/APIClient.h"
#include "tfplugin/diagnostics.h"

namespace zelvor {

// The text of a reply key; empty when it is absent or not text.
std::string textOf(const api::json& reply, const char* key);

// The environment variable of the provider's `timeout` setting.
inline constexpr const char* kTimeoutVariable = "ZELVOR_TIMEOUT";

// A call that failed: its statement and its facts; one that ran out of time
// names the setting that gives the limit.
tfplugin::Error callError(const api::ApiError& err);
// A command the server refused: the composed text's first line, and the
// rest of it as the detail.
tfplugin::Error replyError(const api::APIResponse& reply);
// A text whose first line is the statement and whose further lines are the
// facts and what to do, as this provider writes its own failure texts.
tfplugin::Error statementAndFacts(const std::string& text);

// The failure of a call: the call's own error, else the server's refusal,
// else (a task that ended badly, which leaves the reply without a failure
// text) the failed tasks' own words.
tfplugin::Error callFailure(const api::APIResponse& reply, const api::MaybeError& err);
// One line per failed task of a task-status reply: its name, id, status and
// any message the reply holds.
std::string failedTasksText(const api::json& reply);

// The API keys that a refused reply's messages name, its "errors" first and
// then its "message", in order and without repeats: "Invalid value [x] for
// parameter [port]", "Unrecognized parameter [nat-settings.mode]", "Missing
// parameter: [name]", "Invalid color [pink]". A message that names two keys
// ("Missing parameter: [user] or [password]") names neither: it is not
// about one attribute.
std::vector<std::string> namedKeys(const api::json& reply);

// Sets the attribute of a refused command's error to that of the first key
// the reply names for which `attributeOf` gives one (empty: not a key of this
// resource). An error that already has an attribute keeps it.
void pointAtNamedAttribute(tfplugin::Error& error, const api::json& reply,
                           const std::function<std::string(const std::string& key)>& attributeOf);

// A number of a reply as an attribute of whole numbers (64-bit) holds it:
// a signed or unsigned one while it fits, a double while it is within the
// range (rounded to the nearest, as 24.0 is 24). Nothing for a number
// beyond it (2^63, 2^64 - 1, 1e308) or a value that is no number: never a
// different number in its place.
std::optional<int64_t> wholeNumberOf(const api::json& v);
// The error for a number of a reply that the attribute at `path` (dotted,
// as ResourceState's paths are) cannot hold: it names both and points at
// the attribute.
tfplugin::Error numberDoesNotFit(const std::string& path, const api::json& v);

}  // namespace zelvor
