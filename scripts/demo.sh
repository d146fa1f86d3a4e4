#!/usr/bin/env bash
# The provider's main job: build the plug-in and the server simulator, start
# the simulator on 127.0.0.2:443, and drive the plug-in through two runs the
# way Terraform does (through the test client): the first creates a network
# and publishes the session, the second continues the saved session.
# Binding port 443 needs root (or CAP_NET_BIND_SERVICE).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target terraform-provider-zelvor zelvor-sim zelvor-demo -j"$(nproc)"
exec "$BUILD/tests/e2e/zelvor-demo"
