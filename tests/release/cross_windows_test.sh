#!/usr/bin/env bash
# The windows_amd64 step looks for its toolchain and sysroot when it runs:
# without either it fails saying what to install and makes no build
# directory; with a compiler that appeared since the configure (here a
# stand-in that compiles nothing) and a sysroot, it starts the cross
# configure, which fails on that compiler.
#   cross_windows_test.sh <source dir> <the step's script>
set -euo pipefail
src=$1
script=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/windows_stand_ins.sh"

# CMake wraps an error's lines: the output is kept as one line of words.
step() { # <PATH> <sysroot> <build dir> <output>
  local rc=0
  PATH="$1" cmake -DSOURCE_DIR="$src" -DBINARY_DIR="$3" -DSYSROOT="$2" -DBUILD_TYPE=Release -DWERROR=OFF \
    -P "$script" >"$4.raw" 2>&1 || rc=$?
  tr -s ' \n' '  ' <"$4.raw" >"$4"
  return $rc
}

# Without a sysroot, whatever the compiler.
if step "$tmp/bin:$PATH" "$tmp/empty" "$tmp/nosysroot" "$tmp/nosysroot.out"; then
  fail "the step succeeded without a sysroot"
fi
grep -qF "windows_amd64: no $tmp/empty/lib/libssl.a" "$tmp/nosysroot.out" &&
  grep -qF "scripts/setup.sh --windows" "$tmp/nosysroot.out" ||
  { cat "$tmp/nosysroot.out"; fail "no reason given for the missing sysroot"; }
[ ! -e "$tmp/nosysroot" ] || fail "a build directory was made without a sysroot"

if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "x86_64-w64-mingw32-g++-posix is installed: the case without one is not run"
else
  if step "$PATH" "$tmp/sysroot" "$tmp/nocxx" "$tmp/nocxx.out"; then
    fail "the step succeeded without a cross compiler"
  fi
  grep -qF "windows_amd64: no x86_64-w64-mingw32-g++-posix" "$tmp/nocxx.out" ||
    { cat "$tmp/nocxx.out"; fail "no reason given for the missing compiler"; }
  [ ! -e "$tmp/nocxx" ] || fail "a build directory was made without a compiler"
fi

if step "$tmp/bin:$PATH" "$tmp/sysroot" "$tmp/build" "$tmp/found.out"; then
  fail "the cross-build with a compiler that compiles nothing succeeded"
fi
[ -f "$tmp/build/CMakeCache.txt" ] || { cat "$tmp/found.out"; fail "no cross configure was started"; }
grep -q "^CMAKE_TOOLCHAIN_FILE:.*=$src/cmake/x86_64-w64-mingw32.cmake$" "$tmp/build/CMakeCache.txt" ||
  fail "the cross configure does not use the mingw toolchain"
echo "ok: the windows_amd64 step finds its toolchain and sysroot when it runs"
