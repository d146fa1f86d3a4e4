#include "zelvor/failures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace zelvor {

std::string textOf(const api::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {

void addMessage(std::string& out, const std::string& m) {
  if (m.empty() || out.find(m) != std::string::npos) return;
  out += out.empty() ? ": " : "; ";
  out += m;
}

// What a task reply's details say: their descriptions and the messages of
// their errors and warnings.
std::string detailMessages(const api::json& task) {
  std::string out;
  addMessage(out, textOf(task, "comments"));
  auto details = task.find("task-details");
  if (details == task.end() || !details->is_array()) return out;
  for (const auto& d : *details) {
    addMessage(out, textOf(d, "request-status-description"));
    addMessage(out, textOf(d, "message"));
    for (const char* list : {"errors", "warnings"}) {
      auto it = d.is_object() ? d.find(list) : d.end();
      if (it == d.end() || !it->is_array()) continue;
      for (const auto& e : *it) addMessage(out, e.is_string() ? e.get<std::string>() : textOf(e, "message"));
    }
  }
  return out;
}

constexpr const char* kNoFailedTask = "the server's task did not succeed, and its reply names no failed task";

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The text between the "[" at `open` and its "]" when it reads as an API
// key; `end` gets the position after the "]".
std::optional<std::string> bracketedKey(const std::string& m, size_t open, size_t* end) {
  if (open >= m.size() || m[open] != '[') return std::nullopt;
  const size_t close = m.find(']', open + 1);
  if (close == std::string::npos || close == open + 1) return std::nullopt;
  std::string key = m.substr(open + 1, close - open - 1);
  if (!std::all_of(key.begin(), key.end(), isKeyChar)) return std::nullopt;
  *end = close + 1;
  return key;
}

// The keys one message names, as the server words them.
std::vector<std::string> keysOfMessage(const std::string& m) {
  std::vector<std::string> keys;
  // "Invalid color [pink]": the word before the value is the key ("Invalid
  // value [...]" is not). One the message goes on to place elsewhere
  // ("Invalid mask-length4 [40] in interface [eth0]") is a field of some
  // item, not the attribute of that name.
  static const std::string kInvalid = "Invalid ";
  if (m.rfind(kInvalid, 0) == 0 && m.back() == ']' && m.find("] ") == std::string::npos) {
    const size_t space = m.find(' ', kInvalid.size());
    if (space != std::string::npos && space + 1 < m.size() && m[space + 1] == '[') {
      const std::string word = m.substr(kInvalid.size(), space - kInvalid.size());
      if (word != "value" && !word.empty() && std::all_of(word.begin(), word.end(), isKeyChar))
        keys.push_back(word);
    }
  }
  // "... for parameter [port]", "Unrecognized parameter [x]", "Missing
  // parameter: [name] or [uid]". The last mention: a value quoted before it
  // may hold any text.
  for (const std::string lead : {"parameter [", "parameter: ["}) {
    const size_t at = m.rfind(lead);
    if (at == std::string::npos) continue;
    size_t end = 0;
    auto key = bracketedKey(m, at + lead.size() - 1, &end);
    while (key) {
      keys.push_back(*key);
      if (m.compare(end, 4, " or ") != 0) break;
      key = bracketedKey(m, end + 4, &end);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

tfplugin::Error callError(const api::ApiError& err) {
  tfplugin::Error e{err.text, err.detail};
  if (err.timedOut) {
    if (!e.detail.empty()) e.detail += "\n";
    e.detail += std::string("The limit is the provider's `timeout` setting (or ") + kTimeoutVariable +
                "), in seconds: raise it for a server that is slow under load.";
  }
  return e;
}

tfplugin::Error replyError(const api::APIResponse& reply) {
  const std::string& text = reply.ErrorMsg;
  const std::string lead = std::string(api::kCallFailed) + "\n";
  if (text.rfind(lead, 0) == 0) return tfplugin::Error{api::kCallFailed, text.substr(lead.size())};
  return tfplugin::Error{text};
}

tfplugin::Error statementAndFacts(const std::string& text) {
  const size_t eol = text.find('\n');
  if (eol == std::string::npos || eol + 1 == text.size()) return tfplugin::Error{text};
  return tfplugin::Error{text.substr(0, eol), text.substr(eol + 1)};
}

std::string failedTasksText(const api::json& reply) {
  std::string out;
  auto tasks = reply.is_object() ? reply.find("tasks") : reply.end();
  if (tasks != reply.end() && tasks->is_array()) {
    for (const auto& t : *tasks) {
      const std::string status = textOf(t, "status");
      if (status != "failed" && status != "partially succeeded") continue;
      if (!out.empty()) out += "\n";
      out += "task \"" + textOf(t, "task-name") + "\" (id " + textOf(t, "task-id") +
             ") ended with status \"" + status + "\"" + detailMessages(t);
    }
  }
  return out.empty() ? kNoFailedTask : out;
}

tfplugin::Error callFailure(const api::APIResponse& reply, const api::MaybeError& err) {
  if (err) return callError(*err);
  // A task that failed leaves a reply that was itself successful, so without
  // this the error would have no text at all.
  if (!reply.Success && reply.ErrorMsg.empty()) {
    const std::string tasks = failedTasksText(reply.data);
    if (tasks == kNoFailedTask) return tfplugin::Error{tasks};
    const bool several = tasks.find('\n') != std::string::npos;
    return tfplugin::Error{
        several ? "the server's tasks did not succeed" : "the server's task did not succeed", tasks};
  }
  return replyError(reply);
}

std::vector<std::string> namedKeys(const api::json& reply) {
  std::vector<std::string> messages;
  if (reply.is_object()) {
    if (auto errors = reply.find("errors"); errors != reply.end()) {
      if (errors->is_string()) messages.push_back(errors->get<std::string>());
      if (errors->is_array()) {
        for (const auto& e : *errors) {
          if (e.is_string()) messages.push_back(e.get<std::string>());
          if (std::string m = textOf(e, "message"); !m.empty()) messages.push_back(m);
        }
      }
    }
    if (std::string m = textOf(reply, "message"); !m.empty()) messages.push_back(m);
  }
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::vector<std::string> keys = keysOfMessage(m);
    if (keys.size() != 1) continue;
    if (std::find(out.begin(), out.end(), keys.front()) == out.end()) out.push_back(keys.front());
  }
  return out;
}

void pointAtNamedAttribute(tfplugin::Error& error, const api::json& reply,
                           const std::function<std::string(const std::string& key)>& attributeOf) {
  if (!error.attribute.empty()) return;
  for (const auto& key : namedKeys(reply)) {
    if (std::string attr = attributeOf(key); !attr.empty()) {
      error.attribute = std::move(attr);
      return;
    }
  }
}

std::optional<int64_t> wholeNumberOf(const api::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  const double d = std::round(v.get<double>());
  // -2^63 and 2^63 are exact doubles; only the first is an int64_t.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

tfplugin::Error numberDoesNotFit(const std::string& path, const api::json& v) {
  return tfplugin::Error{
      "The server's " + path + " is " + v.dump() + ", which " + path + " cannot hold",
      path +
          " holds whole numbers from -9223372036854775808 to 9223372036854775807; the value was not "
          "stored, so that no other number stands in for the server's.",
      path};
}

}  // namespace zelvor
