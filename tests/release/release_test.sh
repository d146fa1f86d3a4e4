#!/usr/bin/env bash
# Packs built plug-ins into a scratch directory and checks what a registry or
# mirror client relies on: per platform an archive holding the binary, one
# SHA256SUMS over them all and the manifest, a detached signature of it when
# a key is named (made here: a throw-away key in a throw-away GNUPGHOME), the
# packed mirror, and the same bytes on a second pack.
#
# usage: release_test.sh <release.sh> <version> <host> <namespace> <os>_<arch>=<binary>...
set -euo pipefail
release=$1 version=$2 host=$3 namespace=$4
shift 4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
n=terraform-provider-zelvor
sums=${n}_${version}_SHA256SUMS
manifest=${n}_${version}_manifest.json

unset ZELVOR_SIGNING_KEY
"$release" "$version" "$out/r" "$host" "$namespace" "$@" >/dev/null 2>"$out/err"
grep -q "wrote no signature" "$out/err" || fail "no word of the missing signature: $(cat "$out/err")"

zips=()
for arg in "$@"; do zips+=("${n}_${version}_${arg%%=*}.zip"); done

# Exactly the expected files.
expected="$sums $manifest ${zips[*]} mirror"
[ "$(cd "$out/r" && ls | sort | tr '\n' ' ')" = "$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
  fail "release files: $(ls "$out/r")"

# Each archive holds one file: its platform's binary without debug sections,
# executable, under its versioned name; the mirror serves the same archive.
for arg in "$@"; do
  platform=${arg%%=*} bin=${arg#*=}
  zip=${n}_${version}_${platform}.zip
  [ "$(unzip -Z1 "$out/r/$zip")" = "${n}_v${version}" ] || fail "$zip holds: $(unzip -Z1 "$out/r/$zip")"
  rm -rf "$out/x" && unzip -q "$out/r/$zip" -d "$out/x"
  got=$out/x/${n}_v${version}
  [ -x "$got" ] || fail "the $platform binary is not executable"
  if readelf -S "$got" | grep -q '\.debug_'; then fail "the $platform binary keeps its debug sections"; fi
  # Byte for byte the built binary less its debug sections.
  strip=strip
  case $platform in
    linux_amd64) command -v x86_64-linux-gnu-strip >/dev/null && strip=x86_64-linux-gnu-strip ;;
    linux_arm64) strip=aarch64-linux-gnu-strip ;;
  esac
  $strip --strip-debug -o "$out/x/expected" "$bin"
  cmp -s "$got" "$out/x/expected" || fail "the archived $platform binary is not the built one"
  cmp -s "$out/r/mirror/$host/$namespace/zelvor/$zip" "$out/r/$zip" || fail "the mirror does not hold $zip"
done

# The checksums cover every archive and the manifest, and match.
(cd "$out/r" && sha256sum --check --strict --quiet "$sums") || fail "checksums do not match"
[ "$(cut -d' ' -f3 "$out/r/$sums" | sort | tr '\n' ' ')" = "$(printf '%s\n' "${zips[@]}" "$manifest" | sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS lists: $(cat "$out/r/$sums")"

# The manifest names protocol 5.
[ "$(jq -c .metadata.protocol_versions "$out/r/$manifest")" = '["5.0"]' ] || fail "manifest: $(cat "$out/r/$manifest")"

# Packing again gives the same bytes.
"$release" "$version" "$out/again" "$host" "$namespace" "$@" >/dev/null 2>&1
for z in "${zips[@]}" "$sums"; do cmp -s "$out/r/$z" "$out/again/$z" || fail "a second pack differs: $z"; done

# A binary of another machine than its platform says is refused.
first=${1#*=}
if "$release" "$version" "$out/wrong" "$host" "$namespace" "linux_arm64=$first" >/dev/null 2>"$out/err" &&
   [ "${1%%=*}" != linux_arm64 ]; then
  fail "packed a ${1%%=*} binary as linux_arm64"
fi

# With a key named, SHA256SUMS gets a detached binary signature that gpg
# verifies, and that fails for checksums changed after signing.
if command -v gpg >/dev/null; then
  export GNUPGHOME=$out/gnupg
  mkdir -m 0700 "$GNUPGHOME"
  gpg --batch --quiet --passphrase '' --quick-generate-key "Release Test <release-test@example.invalid>" ed25519 sign 1d 2>/dev/null
  key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
  ZELVOR_SIGNING_KEY=$key "$release" "$version" "$out/signed" "$host" "$namespace" "$@" >/dev/null 2>"$out/err"
  [ -f "$out/signed/$sums.sig" ] || fail "no signature with ZELVOR_SIGNING_KEY set: $(cat "$out/err")"
  if head -c 40 "$out/signed/$sums.sig" | grep -q 'BEGIN PGP'; then fail "the signature is armoured, not binary"; fi
  gpg --batch --quiet --verify "$out/signed/$sums.sig" "$out/signed/$sums" 2>/dev/null || fail "gpg does not verify the signature"
  cmp -s "$out/signed/$sums" "$out/r/$sums" || fail "signing changed SHA256SUMS"
  echo "0000000000000000000000000000000000000000000000000000000000000000  extra.zip" >>"$out/signed/$sums"
  if gpg --batch --quiet --verify "$out/signed/$sums.sig" "$out/signed/$sums" 2>/dev/null; then
    fail "the signature verifies checksums changed after signing"
  fi
  # A key that is not there fails the release instead of leaving it unsigned.
  if ZELVOR_SIGNING_KEY=no-such-key "$release" "$version" "$out/nokey" "$host" "$namespace" "$@" >/dev/null 2>&1; then
    fail "a missing signing key did not fail the release"
  fi
else
  echo "no gpg: signing not tested"
fi
echo ok
