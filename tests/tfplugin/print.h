// Readable values in test failure messages.
#pragma once

#include <ostream>

#include "tfplugin/codec.h"

namespace tfplugin {
inline void PrintTo(const Value& v, std::ostream* os) { *os << DebugString(v); }
}  // namespace tfplugin
