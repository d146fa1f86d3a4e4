#!/usr/bin/env bash
# The release step with windows_amd64 among its platforms: without the
# toolchain or the sysroot it packs what it has, with the same arguments as
# a release without windows_amd64, and says what is missing; with them it
# cross-builds first (here a stand-in compiler that compiles nothing, so the
# cross-build fails) and packs nothing when the cross-build fails.
#   release_windows_test.sh <source dir> <the step's script>
set -euo pipefail
src=$1
script=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/windows_stand_ins.sh"
# The packer's stand-in writes down the arguments it was given, one a line.
printf '#!/bin/sh\nfor a in "$@"; do echo "$a"; done >"%s/packed"\n' "$tmp" >"$tmp/release.sh"
chmod +x "$tmp/release.sh"

step() { # <PATH> <sysroot> <output>
  local rc=0
  rm -f "$tmp/packed"
  PATH="$1" cmake -DSOURCE_DIR="$src" -DBINARY_DIR="$tmp/windows_amd64" -DSYSROOT="$2" -DBUILD_TYPE=Release \
    -DWERROR=OFF "-DRELEASE=$tmp/release.sh|0.1.0|$tmp/out|h|ns|linux_amd64=/the/plugin|--export|linux_amd64=/the/export" \
    -P "$script" >"$3.raw" 2>&1 || rc=$?
  tr -s ' \n' '  ' <"$3.raw" >"$3"
  return $rc
}

step "$tmp/bin:$PATH" "$tmp/empty" "$tmp/missing.out" || { cat "$tmp/missing.out"; fail "the release failed without a sysroot"; }
grep -qF "windows_amd64: not packed: no $tmp/empty/lib/libssl.a" "$tmp/missing.out" &&
  grep -qF "scripts/setup.sh --windows" "$tmp/missing.out" ||
  { cat "$tmp/missing.out"; fail "no word of what is missing"; }
[ "$(tr '\n' ' ' <"$tmp/packed")" = "0.1.0 $tmp/out h ns linux_amd64=/the/plugin --export linux_amd64=/the/export " ] ||
  fail "packed without windows_amd64: $(cat "$tmp/packed")"
[ ! -e "$tmp/windows_amd64" ] || fail "a windows build directory was made without a sysroot"

if step "$tmp/bin:$PATH" "$tmp/sysroot" "$tmp/found.out"; then
  fail "the release succeeded with a cross-build that failed"
fi
[ -f "$tmp/windows_amd64/CMakeCache.txt" ] || { cat "$tmp/found.out"; fail "no cross configure was started"; }
[ ! -e "$tmp/packed" ] || fail "the release packed after the cross-build failed"
echo "ok: windows_amd64 is packed when it can be built, and otherwise said to be missing"
