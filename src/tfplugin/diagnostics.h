// Diagnostics: what a callback tells the user, as Terraform shows it.
//
// A diagnostic is an error or a warning with a one-line summary, an optional
// detail (the facts behind it: which server, what status, what to do) and
// the attribute it is about. Callbacks return an error as their Result and
// add warnings to their ResourceState; the host passes both to Terraform
// unchanged: texts are data, never formats.
//
// Plain values; no shared state.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tfplugin {

struct Diagnostic {
  enum class Severity { Error, Warning };

  Diagnostic() = default;
  // Error{"summary"}, Error{"summary", "detail"}, Error{"summary", "detail", "attribute"}.
  explicit Diagnostic(std::string text, std::string detail = {}, std::string attribute = {},
                      Severity severity = Severity::Error)
      : text(std::move(text)),
        detail(std::move(detail)),
        attribute(std::move(attribute)),
        severity(severity) {}

  // The summary line, shown exactly as it stands.
  std::string text;
  // More lines under the summary: the facts and what to do. May be empty.
  std::string detail;
  // The attribute it is about, dotted as ResourceState's paths are
  // ("port", "nat_settings.method", "interfaces.0.subnet4"); empty for the
  // block as a whole. The host resolves it against the schema; a path the
  // schema does not have is dropped rather than sent.
  std::string attribute;
  Severity severity = Severity::Error;
};

// A callback's failure: an error diagnostic.
using Error = Diagnostic;

inline Diagnostic Warning(std::string text, std::string detail = {}, std::string attribute = {}) {
  return Diagnostic(std::move(text), std::move(detail), std::move(attribute), Diagnostic::Severity::Warning);
}

using Diagnostics = std::vector<Diagnostic>;

}  // namespace tfplugin
