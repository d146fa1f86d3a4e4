/*
 * Turns server text into pieces that can be written into Terraform files and shell scripts. Quote,
 * NeedsEscapes and ShellFormat walk the bytes the same way: ASCII is judged byte by byte, while
 * anything from 0x80 up is decoded and looked up in Hidden, so the configuration and the script
 * escape the same characters. Labels come from Identifier, and Unique then settles collisions
 * through the caller's `taken` set. Nothing is kept between calls.
 */
#include "hcl_text.h"

#include <cstdio>

#include <openssl/evp.h>

namespace zexport {

namespace {

std::string escaped(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  return buf;
}

// The code point of the UTF-8 sequence at `at` and its length; a length of 0
// for bytes that are no well-formed sequence.
char32_t decodeUtf8(const std::string& s, size_t at, size_t* len) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  *len = 0;
  // The length check comes before the loop, so the reads at `at + k` stay inside the string when
  // the text ends in mid-sequence.
  if (n == 0 || at + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for n = 2, 3 or 4. For e2 80 ae, cp
  // goes 0x2, 0x80, 0x202e.
  char32_t cp = lead & (0x3f >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3f);
  }
  *len = n;
  return cp;
}

}  // namespace

// ASCII controls are not covered, so callers test for those themselves. A range added above U+FFFF
// would also need a longer escape than `escaped` writes.
bool Hidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) ||      // C1 controls
         cp == 0xad ||                      // soft hyphen
         cp == 0x61c ||                     // Arabic letter mark
         (cp >= 0x200b && cp <= 0x200f) ||  // zero-width characters, LRM, RLM
         (cp >= 0x2028 && cp <= 0x202e) ||  // line and paragraph separators, bidirectional embeddings
         (cp >= 0x2060 && cp <= 0x2069) ||  // word joiner, invisible operators, bidirectional isolates
         cp == 0xfeff;                      // zero-width no-break space
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only a "$" or "%" directly before "{" is doubled; "$5" and "100%" stay as they are.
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
          out += escaped(c);
        } else if (c >= 0x80) {
          // A sequence of a character that shows as nothing, or reorders
          // the text around it, goes as its escape: the reviewer then sees
          // what Terraform reads. Other UTF-8 passes through as it is.
          size_t len = 0;
          const char32_t cp = decodeUtf8(text, i, &len);
          if (len > 0 && Hidden(cp)) {
            out += escaped(cp);
          } else {
            // A byte that does not decode is copied alone, and scanning resumes at the byte after
            // it.
            out.append(text, i, len > 0 ? len : 1);
          }
          // One less than the bytes consumed, since the loop's own ++i adds the last.
          i += (len > 0 ? len : 1) - 1;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// Plain ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up never
// match.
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
      // The "_" is written only once another kept character follows, which leaves none at either
      // end: " Web--Server #1 " gives "web_server_1".
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      gap = true;  // any other byte, "_" included, separates words
    }
  }
  if (out.empty()) return prefix;
  if (digit(out[0])) out = prefix + "_" + out;
  if (out.size() <= kMaxLabel) return out;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // Hashes the raw name, not the folded label, so long names that differ only in case or
  // punctuation still get different suffixes.
  if (EVP_Digest(name.data(), name.size(), md, &mdLen, EVP_sha1(), nullptr) != 1 || mdLen < 4) mdLen = 0;
  char suffix[10] = "_";
  // Each pass writes two digits and a NUL over the previous NUL; the last one ends exactly at
  // suffix[9].
  for (unsigned k = 0; k < 4 && mdLen; ++k) std::snprintf(suffix + 1 + 2 * k, 3, "%02x", md[k]);
  // 55 characters stay, and "_" plus eight digits brings the label to 64.
  out.resize(kMaxLabel - 9);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out + suffix;
}

std::string Unique(const std::string& base, const std::string& uid, std::set<std::string>& taken) {
  if (taken.insert(base).second) return base;
  std::string hex;
  for (char c : uid) {
    if (hex.size() == 8) break;
    if (digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
      hex += (c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c;
  }
  // The suffix is added after any cut by Identifier, so a 64-character base can grow past
  // kMaxLabel. A uid without hex digits leaves the base unchanged, and the numbering below then
  // starts at base + "_2".
  std::string withUid = hex.empty() ? base : base + "_" + hex;
  if (taken.insert(withUid).second) return withUid;
  for (int n = 2;; ++n) {
    std::string candidate = withUid + "_" + std::to_string(n);
    if (taken.insert(candidate).second) return candidate;
  }
}

bool NeedsEscapes(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Newline and tab count as well, so multi-line text also takes the printf route.
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) continue;
    size_t len = 0;
    const char32_t cp = decodeUtf8(text, i, &len);
    if (len > 0 && Hidden(cp)) return true;
    if (len > 1) i += len - 1;
  }
  return false;
}

std::string ShellFormat(const std::string& text) {
  std::string out = "'";
  auto octal = [&out](unsigned char c) {
    char buf[8];
    // Always three digits, the most printf reads: a newline before "3" becomes "\0123", which
    // still ends after "\012".
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens the string again.
      out += "'\\''";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      octal(c);
    } else if (c >= 0x80) {
      size_t len = 0;
      const char32_t cp = decodeUtf8(text, i, &len);
      const size_t n = len > 0 ? len : 1;
      for (size_t k = 0; k < n; ++k) {
        // The decision is made for the whole sequence, so its bytes are either all escaped or all
        // raw.
        if (len > 0 && Hidden(cp))
          octal(static_cast<unsigned char>(text[i + k]));
        else
          out += text[i + k];
      }
      i += n - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  return out;
}

// Unlike ShellFormat, leaves "%" and backslashes single, since the shell takes them literally
// inside single quotes; the result is an argument, not a printf format.
std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace zexport
