// Small helpers both APIs of the simulator use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zsim {

// Lower-case hex of `bytes` bytes from the CSPRNG: session ids are bearer
// credentials. Throws when the CSPRNG fails.
std::string randomHex(size_t bytes);

// "2026-01-31T12:00:00.123Z" (UTC, milliseconds).
std::string isoTime(std::chrono::system_clock::time_point t);

// `s` in ASCII lower case.
std::string lower(std::string s);

// Request bodies nest no deeper than this; a deeper one is refused while it
// is parsed, so no reply, log line or error text ever walks it.
constexpr int kMaxBodyDepth = 64;
// Largest request body read; a longer one is answered 413 unread.
constexpr size_t kMaxBodyBytes = 1024 * 1024;

// Parses a request body under the nesting bound. Returns a discarded value
// for malformed text and sets *tooDeep when the bound stopped it.
nlohmann::json parseBody(std::string_view text, bool* tooDeep);

// What an error text quotes of a request value: a string as it is, anything
// else as JSON, cut to a short prefix.
std::string shownValue(const nlohmann::json& v);
std::string shownText(std::string_view s);

}  // namespace zsim
