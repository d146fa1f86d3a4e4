#!/usr/bin/env bash
# Rewrites the reference parts of docs/ from the provider's schema.
#
# Pages are hand-written (intro, example usage, notes) except between
#   <!-- BEGIN GENERATED name -->  and  <!-- END GENERATED name -->
# which tools/docgen fills: "arguments" and "resources" in docs/index.md,
# "reference" (arguments, attributes, nested blocks, import) in every
# docs/resources/<type without "zelvor_">.md and docs/data-sources/<...>.md.
# Edit the text around the markers; change the schema for what is inside.
# A new type gets its page started here. The ctest docs_match_schema fails
# while docs/ differs from what this writes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target zelvor-docgen -j"${JOBS:-6}" >/dev/null
"$BUILD/tools/docgen/zelvor-docgen" docs
