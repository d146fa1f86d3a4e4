#!/usr/bin/env bash
# The second build CI runs (after scripts/test.sh): clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer, of every target, so that
# code only clang refuses and the libFuzzer targets (which only clang builds)
# cannot rot. It then runs the fuzz targets over their corpora and the tests
# of what reads a peer's or a file's bytes (the API client, the value
# codecs, the state files, the plug-in host and its endpoint), where a
# sanitizer report fails the test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${CLANG_BUILD_DIR:-build-clang}
# Debug: the fuzz targets set their own optimisation, and the rest builds
# fastest unoptimised.
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DZELVOR_SANITIZE=address,undefined \
  -DZELVOR_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" \
  -R 'fuzz|^(ApiCall|Cancellation|ClientSettings|Codec|FailureText|HostileServer|JsonText|Login|PagedQuery|Pinning|ReplyParsing|TaskStatus|TaskWait|StateFiles|ServerTest|Endpoint)\.'
