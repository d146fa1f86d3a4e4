#!/bin/sh
# Runs a test program of the windows_amd64 cross build under wine, in a new
# directory of its own; skips (status 77), saying what is missing, without
# wine or the program.
#   run_under_wine.sh <program.exe> <wine prefix>
exe=$1
case $exe in /*) ;; *) exe=$PWD/$exe ;; esac
prefix=$2
wine=${ZELVOR_WINE:-}
if [ -z "$wine" ]; then wine=$(command -v wine64 || true); fi
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ -z "$wine" ] || [ ! -x "$wine" ]; then
  echo "SKIP: no wine64 (scripts/setup.sh --windows installs it; ZELVOR_WINE names another)"
  exit 77
fi
if [ ! -f "$exe" ]; then
  echo "SKIP: no $exe (scripts/setup.sh --windows, then configure with -DZELVOR_CROSS_WINDOWS=ON" \
       "or build the plugin_windows_amd64 target)"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvor-wine-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
WINEPREFIX=$prefix WINEDEBUG=-all "$wine" "$exe"
