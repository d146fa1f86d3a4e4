// The plug-in's JSON reader against the library's own parser on arbitrary
// bytes. Input: one byte picking strictness and the nesting bound, then the
// text. Both must give the same value with the same number kinds, or an
// error of the same kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <typeinfo>

#include "../json_outcome.h"
#include "common/text_limits.h"

using jsontest::outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool strict = data[0] & 1;
  const int depth = 1 + (data[0] >> 1) % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string reader = outcome(text, depth, strict);
  const std::string library = jsontest::referenceOutcome(text, depth, strict);
  if (reader != library) {
    std::fprintf(stderr, "readers differ\nreader:  %s\nlibrary: %s\n", reader.substr(0, 2000).c_str(),
                 library.substr(0, 2000).c_str());
    std::abort();
  }
  return 0;
}
