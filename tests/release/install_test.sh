#!/usr/bin/env bash
# Installs the built plug-in under a scratch DESTDIR and checks that both
# plug-in directory layouts got an executable copy without debug information.
set -euo pipefail
build=$1
shift
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
for installed in "$@"; do
  f=$dest$installed
  [ -x "$f" ] || fail "not installed: $installed"
  if readelf -S "$f" | grep -q '\.debug_\|\.symtab'; then fail "not stripped: $installed"; fi
done
echo "installed stripped: $(du -h "$dest$1" | cut -f1)"
