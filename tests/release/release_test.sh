#!/usr/bin/env bash
# Packs the built plug-in into a scratch directory and checks what a registry
# or mirror client relies on.
set -euo pipefail
release=$1 bin=$2 version=$3 host=$4 namespace=$5 platform=$6
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
n=terraform-provider-zelvor
zip=${n}_${version}_${platform}.zip

"$release" "$bin" "$version" "$out" "$host" "$namespace" "$platform" >/dev/null

# Exactly the expected files.
expected="${n}_${version}_SHA256SUMS ${n}_${version}_manifest.json $zip mirror"
[ "$(cd "$out" && ls | sort | tr '\n' ' ')" = "$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
  fail "release files: $(ls "$out")"

# The archive holds one file: the built binary without its debug sections,
# executable, under its versioned name.
[ "$(unzip -Z1 "$out/$zip")" = "${n}_v${version}" ] || fail "archive holds: $(unzip -Z1 "$out/$zip")"
unzip -q "$out/$zip" -d "$out/x"
strip --strip-debug -o "$out/x/expected" "$bin"
cmp -s "$out/x/${n}_v${version}" "$out/x/expected" || fail "the archived binary is not the built one"
[ -x "$out/x/${n}_v${version}" ] || fail "the archived binary is not executable"
rm -rf "$out/x"

# The checksums cover the archive and the manifest, and match.
(cd "$out" && sha256sum --check --strict --quiet "${n}_${version}_SHA256SUMS") || fail "checksums do not match"
[ "$(cut -d' ' -f3 "$out/${n}_${version}_SHA256SUMS" | sort | tr '\n' ' ')" = "$zip ${n}_${version}_manifest.json " ] ||
  fail "SHA256SUMS lists: $(cat "$out/${n}_${version}_SHA256SUMS")"

# The manifest names protocol 5.
[ "$(jq -c .metadata.protocol_versions "$out/${n}_${version}_manifest.json")" = '["5.0"]' ] || fail "manifest: $(cat "$out/${n}_${version}_manifest.json")"

# The packed mirror serves the same archive at host/namespace/type/.
cmp -s "$out/mirror/$host/$namespace/zelvor/$zip" "$out/$zip" || fail "the mirror does not hold the archive"

# Packing again gives the same bytes.
first=$(sha256sum "$out/$zip" | cut -d' ' -f1)
"$release" "$bin" "$version" "$out" "$host" "$namespace" "$platform" >/dev/null
[ "$(sha256sum "$out/$zip" | cut -d' ' -f1)" = "$first" ] || fail "a second pack differs"
echo ok
