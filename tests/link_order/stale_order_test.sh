#!/usr/bin/env bash
# A plug-in linked with a stale link order list (see CMakeLists.txt) has
# every symbol at the address the plug-in linked with the list has, and
# starts and answers GetSchema.
# usage: stale_order_test.sh <plug-in> <plug-in linked with the stale list> <tfclient-cli>
set -euo pipefail
plugin=$1 stale=$2 cli=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -n --defined-only "$plugin" >"$tmp/fresh"
nm -n --defined-only "$stale" >"$tmp/stale"
[ "$(wc -l <"$tmp/fresh")" -gt 1000 ] || fail "nm lists too little of $plugin"
diff -q "$tmp/fresh" "$tmp/stale" >/dev/null ||
  fail "the stale list moved symbols: $(diff "$tmp/fresh" "$tmp/stale" | head -5)"
"$cli" schema "$stale" >"$tmp/schema" 2>&1 || fail "the plug-in linked with the stale list does not serve: $(tail -5 "$tmp/schema")"
grep -q zelvor_management_network "$tmp/schema" || fail "schema without zelvor_management_network"
echo "ok: $(wc -l <"$tmp/fresh") symbols in place"
