#!/usr/bin/env bash
# The wine tests skip, rather than fail, wherever a piece is missing, and
# say which and what provides it: run with each piece taken away in turn.
#   skip_test.sh <the wine test program> <1 when the build cross-builds windows_amd64>
set -euo pipefail
program=$1 cross=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
printf 'not a Windows program\n' >"$tmp/terraform.exe"
tests=$("$program" --gtest_list_tests | grep -c '^  ')
((tests > 0)) || fail "the program lists no tests"

# case <name> <expected phrase> <env assignments...>
case_() {
  local name=$1 want=$2
  shift 2
  local rc=0
  env -u ZELVOR_WINE -u ZELVOR_TERRAFORM_WINDOWS "$@" "$program" >"$tmp/$name.out" 2>&1 || rc=$?
  ((rc == 0)) || { cat "$tmp/$name.out"; fail "$name: the program exited $rc"; }
  grep -qF "$want" "$tmp/$name.out" || { cat "$tmp/$name.out"; fail "$name: no \"$want\""; }
  [ "$(grep -c '^\[  SKIPPED \] .* ([0-9]* ms)$' "$tmp/$name.out")" = "$tests" ] ||
    { cat "$tmp/$name.out"; fail "$name: not every test skipped"; }
}
case_ no-terraform "set ZELVOR_TERRAFORM_WINDOWS to its terraform.exe" ZELVOR_WINE=/bin/true
case_ not-windows "ZELVOR_TERRAFORM_WINDOWS=$tmp/terraform.exe is not a Windows executable" \
  ZELVOR_WINE=/bin/true "ZELVOR_TERRAFORM_WINDOWS=$tmp/terraform.exe"
case_ no-wine "wine64: ZELVOR_WINE=$tmp/no-wine is not an executable" "ZELVOR_WINE=$tmp/no-wine" \
  "ZELVOR_TERRAFORM_WINDOWS=$tmp/terraform.exe"
# A build without the cross-build says how to get one, whatever else is there.
if [ "$cross" != 1 ]; then
  case_ no-binaries "configure this build with -DZELVOR_CROSS_WINDOWS=ON after scripts/setup.sh --windows" \
    ZELVOR_WINE=/bin/true
fi
echo "ok: $tests tests skip naming what is missing"
