#!/usr/bin/env bash
# The arm64 step of the release target of a build configured before the
# cross toolchain was installed looks for it again when it runs: a compiler
# that appeared since is used (here a stand-in that compiles nothing, so the
# cross configure it starts fails on it), and without one the step fails
# saying what to install.
#   cross_late_test.sh <source dir> <the step's script>
set -euo pipefail
src=$1
script=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-gcc; do
  printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
fail() { echo "FAIL: $*"; exit 1; }

if PATH="$tmp/bin:$PATH" cmake -DSOURCE_DIR="$src" -DBINARY_DIR="$tmp/build" -DBUILD_TYPE=Release \
     "-DWHY=linux_arm64: no aarch64-linux-gnu-g++" -P "$script" >"$tmp/found.out" 2>&1; then
  fail "the cross-build with a compiler that compiles nothing succeeded"
fi
grep -qF "linux_arm64: $tmp/bin/aarch64-linux-gnu-g++ was not there when this build was configured; cross-building with it in $tmp/build" "$tmp/found.out" ||
  { cat "$tmp/found.out"; fail "the compiler installed after the configure was not used"; }
[ -f "$tmp/build/CMakeCache.txt" ] || fail "no cross configure was started in $tmp/build"

if command -v aarch64-linux-gnu-g++ >/dev/null; then
  echo "aarch64-linux-gnu-g++ is installed: the case without one is not run"
else
  if cmake -DSOURCE_DIR="$src" -DBINARY_DIR="$tmp/none" -DBUILD_TYPE=Release \
       "-DWHY=linux_arm64: no aarch64-linux-gnu-g++ (install it)" -P "$script" >"$tmp/none.out" 2>&1; then
    fail "the step succeeded without a cross compiler"
  fi
  grep -qF "linux_arm64: no aarch64-linux-gnu-g++ (install it)" "$tmp/none.out" || { cat "$tmp/none.out"; fail "no reason given"; }
  [ ! -e "$tmp/none" ] || fail "a build directory was made without a compiler"
fi
echo "ok: a toolchain installed after the configure is found"
