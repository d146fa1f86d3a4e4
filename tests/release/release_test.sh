#!/usr/bin/env bash
# Packs built plug-ins and exporters into a scratch directory and checks
# what a registry or mirror client relies on: per platform an archive
# holding the plug-in and one holding zelvor-export, one SHA256SUMS over
# them all and the manifest, a detached signature of it when a key is named
# (made here: a throw-away key in a throw-away GNUPGHOME), the packed mirror
# (plug-ins only), and the same bytes on a second pack.
#
# usage: release_test.sh <release.sh> <version> <host> <namespace> <os>_<arch>=<plug-in>...
#                        [--export <os>_<arch>=<zelvor-export>]...
set -euo pipefail
release=$1 version=$2 host=$3 namespace=$4
shift 4
out=$(mktemp -d)
# The throw-away gpg-agent (started by the signing checks) is stopped before
# its home goes; what is left over from the scratch space is no failure.
cleanup() {
  if [ -n "${GNUPGHOME:-}" ]; then gpgconf --kill all >/dev/null 2>&1 || true; fi
  rm -rf "$out" || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
n=terraform-provider-zelvor
sums=${n}_${version}_SHA256SUMS
manifest=${n}_${version}_manifest.json

plugins=() exports=() args=("$@")
while (($#)); do
  if [ "$1" = --export ]; then exports+=("$2") && shift 2; else plugins+=("$1") && shift; fi
done
((${#exports[@]})) || fail "no --export given: the release packs zelvor-export beside each plug-in"

unset ZELVOR_SIGNING_KEY
"$release" "$version" "$out/r" "$host" "$namespace" "${args[@]}" >/dev/null 2>"$out/err" ||
  fail "the release failed: $(cat "$out/err")"
grep -q "wrote no signature" "$out/err" || fail "no word of the missing signature: $(cat "$out/err")"

zips=()
for arg in "${plugins[@]}"; do zips+=("${n}_${version}_${arg%%=*}.zip"); done
for arg in "${exports[@]}"; do zips+=("zelvor-export_${version}_${arg%%=*}.zip"); done

# Exactly the expected files.
expected="$sums $manifest ${zips[*]} mirror"
[ "$(cd "$out/r" && ls | sort | tr '\n' ' ')" = "$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
  fail "release files: $(ls "$out/r")"

# The name of an executable on the platform.
exe_of() { case $1 in windows_*) echo "$2.exe" ;; *) echo "$2" ;; esac; }

# check <zip> <name inside> <platform> <built binary>: the archive holds one
# file, its platform's binary without debug sections, executable, under
# that name, byte for byte the built binary less its debug sections.
check() {
  local zip=$1 inside=$2 platform=$3 bin=$4
  [ "$(unzip -Z1 "$out/r/$zip")" = "$inside" ] || fail "$zip holds: $(unzip -Z1 "$out/r/$zip")"
  rm -rf "$out/x" && unzip -q "$out/r/$zip" -d "$out/x"
  local got=$out/x/$inside
  [ -x "$got" ] || fail "$inside of $zip is not executable"
  local strip=strip sections="readelf -S"
  case $platform in
    linux_amd64) command -v x86_64-linux-gnu-strip >/dev/null && strip=x86_64-linux-gnu-strip ;;
    linux_arm64) strip=aarch64-linux-gnu-strip ;;
    windows_amd64) strip=x86_64-w64-mingw32-strip sections="x86_64-w64-mingw32-objdump -h" ;;
  esac
  if $sections "$got" | grep -q '\.debug_'; then fail "$inside of $zip keeps its debug sections"; fi
  # A PE header's time stamp is the archives' own (2020-01-01).
  SOURCE_DATE_EPOCH=1577836800 $strip --strip-debug -o "$out/x/expected" "$bin"
  cmp -s "$got" "$out/x/expected" || fail "$inside of $zip is not the built $bin"
}
# The mirror serves each plug-in archive, and nothing else: it is where
# Terraform looks for providers.
for arg in "${plugins[@]}"; do
  platform=${arg%%=*}
  zip=${n}_${version}_${platform}.zip
  check "$zip" "$(exe_of "$platform" "${n}_v${version}")" "$platform" "${arg#*=}"
  cmp -s "$out/r/mirror/$host/$namespace/zelvor/$zip" "$out/r/$zip" || fail "the mirror does not hold $zip"
done
for arg in "${exports[@]}"; do
  check "zelvor-export_${version}_${arg%%=*}.zip" "$(exe_of "${arg%%=*}" zelvor-export)" "${arg%%=*}" "${arg#*=}"
done
[ "$(ls "$out/r/mirror/$host/$namespace/zelvor" | sort | tr '\n' ' ')" = "$(printf '%s\n' "${plugins[@]%%=*}" | sed "s/^/${n}_${version}_/; s/$/.zip/" | sort | tr '\n' ' ')" ] ||
  fail "the mirror holds: $(ls "$out/r/mirror/$host/$namespace/zelvor")"

# The checksums cover every archive and the manifest, and match.
(cd "$out/r" && sha256sum --check --strict --quiet "$sums") || fail "checksums do not match"
[ "$(cut -d' ' -f3 "$out/r/$sums" | sort | tr '\n' ' ')" = "$(printf '%s\n' "${zips[@]}" "$manifest" | sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS lists: $(cat "$out/r/$sums")"

# The manifest names protocol 5.
[ "$(jq -c .metadata.protocol_versions "$out/r/$manifest")" = '["5.0"]' ] || fail "manifest: $(cat "$out/r/$manifest")"

# Packing again, a second later, gives the same bytes.
sleep 1
"$release" "$version" "$out/again" "$host" "$namespace" "${args[@]}" >/dev/null 2>"$out/err" ||
  fail "the second pack failed: $(cat "$out/err")"
for z in "${zips[@]}" "$sums"; do cmp -s "$out/r/$z" "$out/again/$z" || fail "a second pack differs: $z"; done

# A binary of another machine than its platform says is refused (with an
# arm64 exporter at hand, the exporter's too); an exporter for a platform
# without its plug-in is refused.
first=${plugins[0]}
if [ "${first%%=*}" != linux_arm64 ]; then
  if "$release" "$version" "$out/wrong" "$host" "$namespace" "linux_arm64=${first#*=}" >/dev/null 2>&1; then
    fail "packed a ${first%%=*} plug-in as linux_arm64"
  fi
  for arg in "${exports[@]}"; do
    [ "${arg%%=*}" = linux_arm64 ] || continue
    if "$release" "$version" "$out/wrong" "$host" "$namespace" "$first" --export "${first%%=*}=${arg#*=}" \
         >/dev/null 2>&1; then
      fail "packed the linux_arm64 exporter as ${first%%=*}"
    fi
  done
fi
# A Linux binary is refused as windows_amd64, and so are PE headers of
# another machine (arm64: 0xaa64) and of none, and a PE x86-64 header is
# refused as linux_amd64 (made here: the machine is read before anything is
# stripped).
pe() { # <file> <machine bytes, little-endian, as printf escapes>
  { printf 'MZ'; head -c 58 /dev/zero; printf '\100\000\000\000'; printf "PE\000\000$2"; head -c 64 /dev/zero; } >"$1"
}
pe "$out/arm64.exe" '\144\252'
pe "$out/amd64.exe" '\144\206'
printf 'MZ' >"$out/stub.exe"
for wrong in "windows_amd64=${first#*=}" "windows_amd64=$out/arm64.exe" "windows_amd64=$out/stub.exe" \
             "linux_amd64=$out/amd64.exe"; do
  if "$release" "$version" "$out/wrong" "$host" "$namespace" "$wrong" >/dev/null 2>"$out/err"; then
    fail "packed $wrong"
  fi
  grep -q "is not a ${wrong%%=*} binary" "$out/err" || fail "$wrong refused for another reason: $(cat "$out/err")"
done
# A windows_amd64 binary is refused as a Linux one, and a Linux one as
# windows_amd64.
for arg in "${plugins[@]}"; do
  [ "${arg%%=*}" = windows_amd64 ] || continue
  if "$release" "$version" "$out/wrong" "$host" "$namespace" "linux_amd64=${arg#*=}" >/dev/null 2>&1; then
    fail "packed the windows_amd64 plug-in as linux_amd64"
  fi
  for other in "${plugins[@]}"; do
    [ "${other%%=*}" != windows_amd64 ] || continue
    if "$release" "$version" "$out/wrong" "$host" "$namespace" "windows_amd64=${other#*=}" >/dev/null 2>&1; then
      fail "packed the ${other%%=*} plug-in as windows_amd64"
    fi
  done
done
if "$release" "$version" "$out/lone" "$host" "$namespace" "$first" --export "linux_riscv64=${exports[0]#*=}" \
     >/dev/null 2>&1; then
  fail "packed an exporter for a platform without its plug-in"
fi

# With a key named, SHA256SUMS gets a detached binary signature that gpg
# verifies, and that fails for checksums changed after signing.
if command -v gpg >/dev/null; then
  export GNUPGHOME=$out/gnupg
  mkdir -m 0700 "$GNUPGHOME"
  gpg --batch --quiet --passphrase '' --quick-generate-key "Release Test <release-test@example.invalid>" ed25519 sign 1d 2>"$out/err" ||
    fail "could not make the test key: $(cat "$out/err")"
  key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
  ZELVOR_SIGNING_KEY=$key "$release" "$version" "$out/signed" "$host" "$namespace" "${args[@]}" >/dev/null 2>"$out/err" ||
    fail "the signed release failed: $(cat "$out/err")"
  [ -f "$out/signed/$sums.sig" ] || fail "no signature with ZELVOR_SIGNING_KEY set: $(cat "$out/err")"
  if head -c 40 "$out/signed/$sums.sig" | grep -q 'BEGIN PGP'; then fail "the signature is armoured, not binary"; fi
  gpg --batch --quiet --verify "$out/signed/$sums.sig" "$out/signed/$sums" 2>/dev/null || fail "gpg does not verify the signature"
  cmp -s "$out/signed/$sums" "$out/r/$sums" || fail "signing changed SHA256SUMS"
  echo "0000000000000000000000000000000000000000000000000000000000000000  extra.zip" >>"$out/signed/$sums"
  if gpg --batch --quiet --verify "$out/signed/$sums.sig" "$out/signed/$sums" 2>/dev/null; then
    fail "the signature verifies checksums changed after signing"
  fi
  # A key that is not there fails the release instead of leaving it unsigned.
  if ZELVOR_SIGNING_KEY=no-such-key "$release" "$version" "$out/nokey" "$host" "$namespace" "${args[@]}" >/dev/null 2>&1; then
    fail "a missing signing key did not fail the release"
  fi
else
  echo "no gpg: signing not tested"
fi
echo ok
