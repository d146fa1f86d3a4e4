#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: packages already present are skipped, and apt-get is only
# reached when something is missing.
#
#   scripts/setup.sh             what the build and the tests need
#   scripts/setup.sh --release   also what the release needs: the arm64 cross
#                                toolchain and the arm64 builds of the
#                                libraries (multiarch), qemu to run the arm64
#                                binary, debootstrap for the
#                                older-distribution test
#   scripts/setup.sh --windows   also the windows_amd64 cross toolchain
#                                (mingw-w64, its -posix variant) and wine,
#                                and cross-builds the libraries the plug-in
#                                links into build-windows-sysroot
#                                (scripts/windows-sysroot.sh; another place
#                                with ZELVOR_WINDOWS_SYSROOT)
set -euo pipefail
release=false
windows=false
for arg in "$@"; do
  case "$arg" in
    --release) release=true ;;
    --windows) windows=true ;;
    *) echo "usage: $0 [--release] [--windows]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake pkg-config git zip unzip jq curl gnupg
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmsgpack-cxx-dev nlohmann-json3-dev rapidjson-dev libssl-dev libboost-dev libnghttp2-dev libc-ares-dev
  libgtest-dev libgmock-dev
  tinyproxy openssl
  clang libclang-rt-14-dev lld
  golang-go golang-github-hashicorp-go-plugin-dev golang-github-zclconf-go-cty-dev
  golang-google-grpc-dev golang-github-golang-protobuf-1-3-dev protoc-gen-go protoc-gen-go-grpc
)

# The arm64 libraries the plug-in links: each with its amd64 twin (a
# multiarch pair must be of one version, so apt may upgrade the amd64 one).
RELEASE_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user-static debootstrap
  libssl-dev:arm64 libnghttp2-dev:arm64 libprotobuf-dev:arm64 libc-ares-dev:arm64
)
if $release; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO dpkg --add-architecture arm64
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  fi
  PACKAGES+=("${RELEASE_PACKAGES[@]}")
fi
# dpkg-dev unpacks Debian's sources of the libraries the sysroot is built
# from.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev xz-utils)
if $windows; then
  PACKAGES+=("${WINDOWS_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $windows; then
  "$(dirname "$0")/windows-sysroot.sh"
fi
