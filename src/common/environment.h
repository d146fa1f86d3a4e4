#pragma once
// The process environment, read the same way on Linux and Windows.
//
// Thread safety: as getenv; nothing here sets a variable.
#include <optional>
#include <string>

namespace zplatform {

// The value of the environment variable `name` (ASCII), in UTF-8;
// std::nullopt when it is not set, "" when it is set to nothing. Windows
// gives the narrow environment in the user's code page, which cannot hold
// every password or path: there it is read wide and converted.
std::optional<std::string> GetEnv(const char* name);

}  // namespace zplatform
