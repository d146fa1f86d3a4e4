// Small helpers both APIs of the simulator use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zsim {

// Lower-case hex of `bytes` bytes from the CSPRNG: session ids are bearer
// credentials. Throws when the CSPRNG fails.
std::string randomHex(size_t bytes);

// "2026-01-31T12:00:00.123Z" (UTC, milliseconds).
std::string isoTime(std::chrono::system_clock::time_point t);

// `s` in ASCII lower case.
std::string lower(std::string s);

}  // namespace zsim
