// Diagnostics: what a call tells the user, as Terraform shows it.
//
// A diagnostic is an error or a warning with a one-line summary, an optional
// detail (the facts behind it: which server, what status, what to do) and
// the attribute it is about. Every callback, and every check the host runs
// itself, adds what it finds to one collector, Diagnostics; the host passes
// the collector's diagnostics to Terraform in the order they were added,
// unchanged: texts are data, never formats. A call failed when its
// collector holds an error.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tfplugin {

// One step of an attribute path: an attribute name, or a list index / map
// key (index >= 0 for a list index).
struct PathStep {
  std::string name;
  int64_t index = -1;
  bool isKey = false;
};
using AttrPath = std::vector<PathStep>;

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
  // The attribute as Terraform's steps, where the one who found the problem
  // walked the value itself (a map key may hold a dot): it stands for
  // `attribute` when given.
  AttrPath path;
  Severity severity = Severity::Error;

  bool isError() const { return severity == Severity::Error; }
};

// An error diagnostic. A name of its own, as "the error" is how callers
// think of one they build.
using Error = Diagnostic;

inline Diagnostic Warning(std::string text, std::string detail = {}, std::string attribute = {}) {
  return Diagnostic(std::move(text), std::move(detail), std::move(attribute), Diagnostic::Severity::Warning);
}

// The collector every call fills: errors and warnings in the order found.
class Diagnostics {
 public:
  // Adds one as it is (its severity kept).
  void add(Diagnostic d) { all_.push_back(std::move(d)); }
  void addError(std::string text, std::string detail = {}, std::string attribute = {}) {
    add(Diagnostic(std::move(text), std::move(detail), std::move(attribute)));
  }
  void addWarning(std::string text, std::string detail = {}, std::string attribute = {}) {
    add(Warning(std::move(text), std::move(detail), std::move(attribute)));
  }
  void append(const Diagnostics& other) { all_.insert(all_.end(), other.all_.begin(), other.all_.end()); }

  // Whether the call failed.
  bool hasError() const {
    for (const auto& d : all_)
      if (d.isError()) return true;
    return false;
  }
  // The first error; null when there is none.
  const Diagnostic* firstError() const {
    for (const auto& d : all_)
      if (d.isError()) return &d;
    return nullptr;
  }
  bool empty() const { return all_.empty(); }
  size_t size() const { return all_.size(); }
  const Diagnostic& operator[](size_t i) const { return all_[i]; }
  auto begin() const { return all_.begin(); }
  auto end() const { return all_.end(); }
  auto begin() { return all_.begin(); }
  auto end() { return all_.end(); }

 private:
  std::vector<Diagnostic> all_;
};

}  // namespace tfplugin
