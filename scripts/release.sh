#!/usr/bin/env bash
# Packs a built plug-in the way a provider registry or a mirror serves it:
#
#   <out>/terraform-provider-zelvor_<version>_<os>_<arch>.zip   the binary without debug sections,
#                                                             named terraform-provider-zelvor_v<version>
#   <out>/terraform-provider-zelvor_<version>_manifest.json   protocol versions the plug-in speaks
#   <out>/terraform-provider-zelvor_<version>_SHA256SUMS      checksums of the two above
#   <out>/mirror/<host>/<namespace>/zelvor/<the zip>          packed filesystem-mirror layout
#
# usage: release.sh <plug-in binary> <version> <out dir> <host> <namespace> [<os>_<arch>]
# The archive's contents carry a fixed time stamp, so one binary always packs
# to the same bytes and the same checksums.
set -euo pipefail
bin=$1 version=$2 out=$3 host=$4 namespace=$5 platform=${6:-linux_amd64}
name=terraform-provider-zelvor
zip_name=${name}_${version}_${platform}.zip
manifest=${name}_${version}_manifest.json
sums=${name}_${version}_SHA256SUMS

for tool in zip strip sha256sum; do
  command -v $tool >/dev/null || { echo "release.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Without its debug sections: what users download needs no debugger's data.
strip --strip-debug -o "$stage/${name}_v${version}" "$bin"
chmod 0755 "$stage/${name}_v${version}"
touch -d '2020-01-01 00:00:00 UTC' "$stage/${name}_v${version}"
rm -f "$out/$zip_name"
(cd "$stage" && TZ=UTC zip -q -X -D "$out/$zip_name" "${name}_v${version}")

printf '{\n  "version": 1,\n  "metadata": {\n    "protocol_versions": ["5.0"]\n  }\n}\n' >"$out/$manifest"
(cd "$out" && sha256sum "$zip_name" "$manifest" >"$sums")

mirror=$out/mirror/$host/$namespace/zelvor
rm -rf "$out/mirror"
mkdir -p "$mirror"
cp "$out/$zip_name" "$mirror/"
echo "$out/$zip_name"
