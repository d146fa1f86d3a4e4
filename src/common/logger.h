// The process's one logger.
//
// Terraform collects whatever a plug-in writes on standard error into its own
// log, so every layer writes its log lines here: one line per call, prefixed
// with a UTC timestamp. Lines from concurrent callbacks never interleave.
#pragma once

#include <string_view>

namespace zlog {

// Writes "<timestamp> <line>\n" on standard error as one write.
void Line(std::string_view line);

}  // namespace zlog
