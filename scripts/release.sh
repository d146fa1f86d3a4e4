#!/usr/bin/env bash
# Packs built plug-ins, and zelvor-export beside them, the way a provider
# registry or a mirror serves them:
#
#   <out>/terraform-provider-zelvor_<version>_<os>_<arch>.zip   per platform: the plug-in without debug
#                                                             sections, named terraform-provider-zelvor_v<version>
#                                                             (.exe on windows)
#   <out>/zelvor-export_<version>_<os>_<arch>.zip              per platform given --export: zelvor-export
#                                                             (.exe on windows) without debug sections
#   <out>/terraform-provider-zelvor_<version>_manifest.json   protocol versions the plug-in speaks
#   <out>/terraform-provider-zelvor_<version>_SHA256SUMS      checksums of all of the above
#   <out>/terraform-provider-zelvor_<version>_SHA256SUMS.sig  detached signature of the checksums, when
#                                                             ZELVOR_SIGNING_KEY names a key (of GNUPGHOME)
#   <out>/mirror/<host>/<namespace>/zelvor/<the plug-in zips>  packed filesystem-mirror layout
#
# usage: release.sh <version> <out dir> <host> <namespace> <os>_<arch>=<plug-in binary>...
#                   [--export <os>_<arch>=<zelvor-export binary>]...
#
# zelvor-export has archives of its own rather than a place in the
# plug-in's: Terraform downloads and unpacks a provider's whole archive on
# every `terraform init` of every configuration, while the exporter is run
# once per server adopted. Its archives are checked (and signed) by the same
# SHA256SUMS, and stay out of the mirror, which serves providers only.
# The archives' contents carry a fixed time stamp, so one binary always packs
# to the same bytes and the same checksums.
set -euo pipefail
usage="usage: $0 <version> <out dir> <host> <namespace> <os>_<arch>=<plug-in binary>... [--export <os>_<arch>=<zelvor-export binary>]..."
if (($# < 5)); then
  echo "$usage" >&2
  exit 2
fi
version=$1 out=$2 host=$3 namespace=$4
shift 4
name=terraform-provider-zelvor
exporter=zelvor-export
manifest=${name}_${version}_manifest.json
sums=${name}_${version}_SHA256SUMS

plugins=() exports=()
while (($#)); do
  if [ "$1" = --export ]; then
    (($# >= 2)) || { echo "release.sh: --export needs <os>_<arch>=<binary>" >&2; exit 2; }
    exports+=("$2")
    shift 2
  else
    plugins+=("$1")
    shift
  fi
done
((${#plugins[@]})) || { echo "$usage" >&2; exit 2; }

for tool in zip readelf sha256sum od; do
  command -v $tool >/dev/null || { echo "release.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The machine each platform's binary must be (ELF's, or for windows the
# PE/COFF header's), and the strip that reads it.
machine_of() {
  case $1 in
    linux_amd64) echo "X86-64" ;;
    linux_arm64) echo "AArch64" ;;
    windows_amd64) echo "PE x86-64" ;;
    *) echo "release.sh: unknown platform $1" >&2; exit 1 ;;
  esac
}
# machine <binary>: what it was built for, in machine_of's words.
machine() {
  local bin=$1
  if [ "$(od -A n -t x1 -N 2 "$bin" | tr -d ' ')" = 4d5a ]; then
    # MZ: the PE header's offset at 0x3c, there "PE\0\0" and the COFF
    # machine (0x8664: x86-64), little-endian.
    local at
    at=$(od -A n -t u4 -j 60 -N 4 "$bin" | tr -d ' ')
    case $(od -A n -t x1 -j "$at" -N 6 "$bin" | tr -d ' ') in
      504500006486) echo "PE x86-64" ;;
      50450000*) echo "PE, another machine" ;;
      *) echo "not a PE executable" ;;
    esac
  else
    readelf -h "$bin" 2>/dev/null | sed -n 's/^ *Machine: *//p'
  fi
}
strip_for() {
  case $1 in
    linux_amd64) cross=x86_64-linux-gnu-strip ;;
    linux_arm64) cross=aarch64-linux-gnu-strip ;;
    windows_amd64)
      # The host's strip may not know PE; mingw-w64's does.
      command -v x86_64-w64-mingw32-strip >/dev/null ||
        { echo "release.sh: x86_64-w64-mingw32-strip is missing (scripts/setup.sh --windows installs it)" >&2; exit 1; }
      echo x86_64-w64-mingw32-strip
      return ;;
  esac
  if command -v $cross >/dev/null; then echo $cross; else echo strip; fi
}
# The name of an executable on the platform.
exe_of() {
  case $1 in
    windows_*) echo "$2.exe" ;;
    *) echo "$2" ;;
  esac
}

# pack <platform>=<binary> <zip name> <name inside>: the binary of that
# platform, without its debug sections (what users download needs no
# debugger's data), alone in the zip.
pack() {
  local arg=$1 zip_name=$2 inside=$3
  local platform=${arg%%=*} bin=${arg#*=}
  [ "$platform" != "$arg" ] && [ -f "$bin" ] || { echo "release.sh: expected <os>_<arch>=<binary>, got $arg" >&2; exit 2; }
  local want got
  want=$(machine_of "$platform")
  got=$(machine "$bin")
  [[ $got == *"$want"* ]] ||
    { echo "release.sh: $bin is not a $platform binary (Machine: ${got:-unknown})" >&2; exit 1; }
  local dir=$stage/$zip_name strip
  strip=$(strip_for "$platform")
  mkdir -p "$dir"
  # strip writes a PE header's time stamp anew: the archives' own time
  # stamp goes there too, so that one binary packs to the same bytes.
  SOURCE_DATE_EPOCH=1577836800 $strip --strip-debug -o "$dir/$inside" "$bin"
  chmod 0755 "$dir/$inside"
  touch -d '2020-01-01 00:00:00 UTC' "$dir/$inside"
  rm -f "$out/$zip_name"
  (cd "$dir" && TZ=UTC zip -q -X -D "$out/$zip_name" "$inside")
}

zips=() platforms=" "
for arg in "${plugins[@]}"; do
  platform=${arg%%=*}
  zip_name=${name}_${version}_${platform}.zip
  pack "$arg" "$zip_name" "$(exe_of "$platform" "${name}_v${version}")"
  zips+=("$zip_name")
  platforms+="$platform "
done
export_zips=()
for arg in "${exports[@]}"; do
  platform=${arg%%=*}
  # An exporter comes with the plug-in of its platform: a release holds no
  # tool for a platform whose provider it does not ship.
  case $platforms in
    *" $platform "*) ;;
    *) echo "release.sh: --export $platform without a $platform plug-in" >&2; exit 2 ;;
  esac
  zip_name=${exporter}_${version}_${platform}.zip
  pack "$arg" "$zip_name" "$(exe_of "$platform" "$exporter")"
  export_zips+=("$zip_name")
done

printf '{\n  "version": 1,\n  "metadata": {\n    "protocol_versions": ["5.0"]\n  }\n}\n' >"$out/$manifest"
(cd "$out" && sha256sum "${zips[@]}" "${export_zips[@]}" "$manifest" >"$sums")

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
for z in "${export_zips[@]}"; do echo "$out/$z"; done
