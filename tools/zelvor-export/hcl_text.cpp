/*
 * Turns arbitrary text into pieces of Terraform configuration and of shell commands. Quote and
 * ShellWord escape a value for one syntax each, so their results are not interchangeable.
 * Identifier reduces a name to lower-case words, which can make different names equal; Unique then
 * separates them through the caller's set of taken names.
 */
#include "hcl_text.h"

#include <cstdio>

namespace zexport {

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as below 0x20 and get escaped.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool opensTemplate = i + 1 < text.size() && text[i + 1] == '{';
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
      case '%':
        out += static_cast<char>(c);
        if (opensTemplate) out += static_cast<char>(c);  // "$${" is a literal "${"
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // UTF-8 passes through as it is
        }
    }
  }
  out += '"';
  return out;
}

namespace {
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool IsIdentifier(const std::string& text) {
  if (text.empty() || !(letter(text[0]) || text[0] == '_')) return false;
  for (char c : text)
    if (!letter(c) && !digit(c) && c != '_' && c != '-') return false;
  return true;
}

std::string Identifier(const std::string& name, const std::string& prefix) {
  std::string out;
  bool gap = false;
  for (char c : name) {
    if (letter(c) || digit(c)) {
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      gap = true;  // any other byte, "_" included, separates words
    }
  }
  if (out.empty()) return prefix;
  if (digit(out[0])) return prefix + "_" + out;
  return out;
}

// Tries base, then base plus up to eight hex digits of uid, then a counter from 2; each insert
// both tests and reserves the name, so results depend on call order.
std::string Unique(const std::string& base, const std::string& uid, std::set<std::string>& taken) {
  if (taken.insert(base).second) return base;
  std::string hex;
  for (char c : uid) {
    if (hex.size() == 8) break;
    if (digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
      hex += (c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c;
  }
  std::string withUid = hex.empty() ? base : base + "_" + hex;
  if (taken.insert(withUid).second) return withUid;
  for (int n = 2;; ++n) {
    std::string candidate = withUid + "_" + std::to_string(n);
    if (taken.insert(candidate).second) return candidate;
  }
}

std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote can't be escaped inside single quotes, so close, escape, reopen: it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace zexport
