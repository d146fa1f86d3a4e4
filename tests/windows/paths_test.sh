#!/bin/sh
# The windows_amd64 binaries, stripped as the release packs them, say
# nothing of the machine that built them: no path of the source tree, the
# build directory or the sysroot (the bytes would then depend on where they
# were built), and OpenSSL's compiled-in directories are Windows' own, which
# only administrators can write (a path of the build machine would be read
# on the user's current drive, where anyone may create it).
#   paths_test.sh <source dir> <build dir> <sysroot> <exe>...
src=$1 build=$2 sysroot=$3
shift 3
strip=$(command -v x86_64-w64-mingw32-strip || true)
if [ -z "$strip" ]; then
  echo "SKIP: no x86_64-w64-mingw32-strip (scripts/setup.sh --windows installs it)"
  exit 77
fi
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
for exe in "$@"; do
  if [ ! -f "$exe" ]; then
    echo "SKIP: no $exe (configure with -DZELVOR_CROSS_WINDOWS=ON)"
    exit 77
  fi
  "$strip" -o "$tmp/stripped.exe" "$exe" || exit 1
  strings -a "$tmp/stripped.exe" >"$tmp/strings"
  for path in "$src" "$build" "$sysroot" /work/ /tmp/ /home/ /root/; do
    if grep -F -- "$path" "$tmp/strings" >"$tmp/found"; then
      echo "FAIL: $(basename "$exe") names $path:"
      head -5 "$tmp/found"
      status=1
    fi
  done
  grep -q -x -F 'C:/Program Files/Common Files/SSL' "$tmp/strings" ||
    { echo "FAIL: $(basename "$exe"): OpenSSL's directory is not C:/Program Files/Common Files/SSL"; status=1; }
done
[ $status -eq 0 ] && echo "ok: $# binaries name no build path"
exit $status
