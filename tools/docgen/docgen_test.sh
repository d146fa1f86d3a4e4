#!/usr/bin/env bash
# zelvor-docgen on a copy of docs/: drift and stray pages fail the check, a
# rewrite restores the generated part and keeps the hand-written ones.
set -euo pipefail
tool=$1 docs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$docs" "$work/docs"
d=$work/docs
page=$d/resources/management_network.md
fail() { echo "FAIL: $*" >&2; exit 1; }

"$tool" --check "$d" || fail "a fresh copy of docs/ does not pass the check"

# Drift inside the generated part, and a hand-written line outside it.
sed -i 's/| `subnet4` | string |/| `subnet4` | number |/' "$page"
echo "A hand-written closing line." >>"$page"
if "$tool" --check "$d" 2>"$work/err"; then fail "the check passed over an edited reference"; fi
grep -q "management_network.md differs" "$work/err" || fail "the check did not name the page: $(cat "$work/err")"
"$tool" "$d" >/dev/null
"$tool" --check "$d" || fail "the rewrite did not restore the reference"
grep -q '| `subnet4` | string |' "$page" || fail "the reference was not rewritten"
grep -q "A hand-written closing line." "$page" || fail "the hand-written part was lost"

# A page for no type, and a page deleted: the check names both.
echo "# old" >"$d/resources/management_command_nothing.md"
rm "$d/resources/management_host.md"
if "$tool" --check "$d" 2>"$work/err"; then fail "the check passed with a stray and a missing page"; fi
grep -q "management_command_nothing.md documents no type" "$work/err" || fail "stray page not named: $(cat "$work/err")"
grep -q "management_host.md is missing" "$work/err" || fail "missing page not named: $(cat "$work/err")"
echo ok
