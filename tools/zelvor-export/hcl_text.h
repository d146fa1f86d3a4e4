// Text for the files zelvor-export writes: configuration-language strings
// and identifiers, and shell words.
//
// Object names come from the server and may hold anything: quotes,
// backslashes, "${" (which Terraform would otherwise evaluate), newlines,
// bytes that are not ASCII. Everything that puts a server's text into a file
// goes through these functions. Pure functions; safe from any thread.
#pragma once

#include <set>
#include <string>

namespace zexport {

// A quoted string of the configuration language: escapes for quotes,
// backslashes and control characters, "\\u" escapes for the characters that
// Hidden names, and "$${" / "%%{" so that a name holding "${" stays literal
// text. Every server text in a comment goes through it as well, so that no
// file holds a character that a reviewer cannot see.
std::string Quote(const std::string& text);

// Whether a character shows as nothing or changes how the text around it is
// shown: C1 controls, zero-width characters, bidirectional marks, embeddings,
// overrides and isolates, and the like. A reviewer reading a file that held
// one raw would see another text than Terraform reads.
bool Hidden(char32_t cp);

// Whether text is a valid identifier (a letter or underscore first, then
// letters, digits, underscores and hyphens).
bool IsIdentifier(const std::string& text);

// A resource name derived from an object's name: lower case, every run of
// other characters one "_", no "_" at either end; a name that is then empty
// or starts with a digit gets `prefix` and "_" in front. Only ASCII letters
// and digits are kept, so no hidden character reaches a label. A result
// longer than kMaxLabel is cut, and ends in "_" and eight hex digits of the
// SHA-1 of the whole name: as long as kMaxLabel at most, the same in every
// export of that name, and apart from every other name's cut.
inline constexpr size_t kMaxLabel = 64;
std::string Identifier(const std::string& name, const std::string& prefix);

// Picks a resource name not yet in `taken` and records it: `base` itself, or
// `base` + "_" + the first eight hex digits of `uid`, or that + "_2", "_3"...
// The uid keeps the name of a colliding object the same from one export to
// the next, whatever the order in which the server lists them.
std::string Unique(const std::string& base, const std::string& uid, std::set<std::string>& taken);

// One word for a POSIX shell: in single quotes, each ' written as '\''.
std::string ShellWord(const std::string& text);

// Whether text holds a control or a character that Hidden names: a shell
// script then carries it as a printf format (ShellFormat), never raw.
bool NeedsEscapes(const std::string& text);
// One shell word that, given to printf as its format, prints text: in single
// quotes, "%" and "\\" doubled, and every control byte and every byte of a
// hidden character as a three-digit octal escape ("\\342\\200\\256").
std::string ShellFormat(const std::string& text);

}  // namespace zexport
