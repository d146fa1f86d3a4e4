#!/usr/bin/env bash
# Set-up, build and every test. This is the command CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${BUILD_DIR:-build}
# In CI a compiler warning fails the build.
WERROR=OFF
if [ "${CI:-}" = true ]; then WERROR=ON; fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVOR_WERROR=$WERROR >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
