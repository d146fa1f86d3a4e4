#!/usr/bin/env bash
# Packs built plug-ins the way a provider registry or a mirror serves them:
#
#   <out>/terraform-provider-zelvor_<version>_<os>_<arch>.zip   per platform: the binary without debug
#                                                             sections, named terraform-provider-zelvor_v<version>
#   <out>/terraform-provider-zelvor_<version>_manifest.json   protocol versions the plug-in speaks
#   <out>/terraform-provider-zelvor_<version>_SHA256SUMS      checksums of all of the above
#   <out>/terraform-provider-zelvor_<version>_SHA256SUMS.sig  detached signature of the checksums, when
#                                                             ZELVOR_SIGNING_KEY names a key (of GNUPGHOME)
#   <out>/mirror/<host>/<namespace>/zelvor/<the zips>         packed filesystem-mirror layout
#
# usage: release.sh <version> <out dir> <host> <namespace> <os>_<arch>=<plug-in binary>...
# The archives' contents carry a fixed time stamp, so one binary always packs
# to the same bytes and the same checksums.
set -euo pipefail
if (($# < 5)); then
  echo "usage: $0 <version> <out dir> <host> <namespace> <os>_<arch>=<plug-in binary>..." >&2
  exit 2
fi
version=$1 out=$2 host=$3 namespace=$4
shift 4
name=terraform-provider-zelvor
manifest=${name}_${version}_manifest.json
sums=${name}_${version}_SHA256SUMS

for tool in zip readelf sha256sum; do
  command -v $tool >/dev/null || { echo "release.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The ELF machine each platform's binary must be, and the strip that reads it.
machine_of() {
  case $1 in
    linux_amd64) echo "X86-64" ;;
    linux_arm64) echo "AArch64" ;;
    *) echo "release.sh: unknown platform $1" >&2; exit 1 ;;
  esac
}
strip_for() {
  case $1 in
    linux_amd64) cross=x86_64-linux-gnu-strip ;;
    linux_arm64) cross=aarch64-linux-gnu-strip ;;
  esac
  if command -v $cross >/dev/null; then echo $cross; else echo strip; fi
}

zips=()
for arg in "$@"; do
  platform=${arg%%=*} bin=${arg#*=}
  [ "$platform" != "$arg" ] && [ -f "$bin" ] || { echo "release.sh: expected <os>_<arch>=<binary>, got $arg" >&2; exit 2; }
  want=$(machine_of "$platform")
  readelf -h "$bin" | grep -q "Machine:.*$want" ||
    { echo "release.sh: $bin is not a $platform binary ($(readelf -h "$bin" | grep Machine:))" >&2; exit 1; }
  zip_name=${name}_${version}_${platform}.zip
  dir=$stage/$platform
  mkdir -p "$dir"
  # Without its debug sections: what users download needs no debugger's data.
  $(strip_for "$platform") --strip-debug -o "$dir/${name}_v${version}" "$bin"
  chmod 0755 "$dir/${name}_v${version}"
  touch -d '2020-01-01 00:00:00 UTC' "$dir/${name}_v${version}"
  rm -f "$out/$zip_name"
  (cd "$dir" && TZ=UTC zip -q -X -D "$out/$zip_name" "${name}_v${version}")
  zips+=("$zip_name")
done

printf '{\n  "version": 1,\n  "metadata": {\n    "protocol_versions": ["5.0"]\n  }\n}\n' >"$out/$manifest"
(cd "$out" && sha256sum "${zips[@]}" "$manifest" >"$sums")

rm -f "$out/$sums.sig"
if [ -n "${ZELVOR_SIGNING_KEY:-}" ]; then
  command -v gpg >/dev/null || { echo "release.sh: gpg is missing (scripts/setup.sh --release installs it)" >&2; exit 1; }
  gpg --batch --yes --quiet --local-user "$ZELVOR_SIGNING_KEY" --output "$out/$sums.sig" --detach-sign "$out/$sums"
  echo "release.sh: signed $sums with key $ZELVOR_SIGNING_KEY" >&2
else
  echo "release.sh: ZELVOR_SIGNING_KEY is not set; wrote no signature ($sums.sig)" >&2
fi

mirror=$out/mirror/$host/$namespace/zelvor
rm -rf "$out/mirror"
mkdir -p "$mirror"
for z in "${zips[@]}"; do
  cp "$out/$z" "$mirror/"
  echo "$out/$z"
done
