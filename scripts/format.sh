#!/bin/sh
# Formats the project's C++ sources in place in the style of .clang-format
# (proto/ holds generated code and is left alone). With --check it changes
# nothing and lists the files that are not in that style.
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format.sh: needs clang-format (apt-get install clang-format)" >&2; exit 1; }
files=$(git ls-files '*.cpp' '*.h' | grep -v '^proto/')
if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in $files; do
    clang-format "$f" | cmp -s - "$f" || { echo "$f"; bad=1; }
  done
  exit $bad
fi
# shellcheck disable=SC2086
clang-format -i $files
