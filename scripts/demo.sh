#!/usr/bin/env bash
# The provider's main job, as far as it goes today: build the plug-in, start
# it exactly as Terraform does (through the test client) and print the schema
# it serves.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target terraform-provider-zelvor tfclient-cli -j"$(nproc)"
ROOT=$(pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
"$ROOT/$BUILD/tests/support/tfclient-cli" schema "$ROOT/$BUILD/src/terraform-provider-zelvor"
