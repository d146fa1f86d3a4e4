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
// backslashes and control characters, and "$${" / "%%{" so that a name
// holding "${" stays literal text.
std::string Quote(const std::string& text);

// Whether text is a valid identifier (a letter or underscore first, then
// letters, digits, underscores and hyphens).
bool IsIdentifier(const std::string& text);

// A resource name derived from an object's name: lower case, every run of
// other characters one "_", no "_" at either end; a name that is then empty
// or starts with a digit gets `prefix` and "_" in front.
std::string Identifier(const std::string& name, const std::string& prefix);

// Picks a resource name not yet in `taken` and records it: `base` itself, or
// `base` + "_" + the first eight hex digits of `uid`, or that + "_2", "_3"...
// The uid keeps the name of a colliding object the same from one export to
// the next, whatever the order in which the server lists them.
std::string Unique(const std::string& base, const std::string& uid, std::set<std::string>& taken);

// One word for a POSIX shell: in single quotes, each ' written as '\''.
std::string ShellWord(const std::string& text);

}  // namespace zexport
