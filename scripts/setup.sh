#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: packages already present are skipped, and apt-get is only
# reached when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git zip unzip jq curl
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmsgpack-cxx-dev nlohmann-json3-dev rapidjson-dev libssl-dev libboost-dev libnghttp2-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev lld
  golang-go golang-github-hashicorp-go-plugin-dev golang-github-zclconf-go-cty-dev
  golang-google-grpc-dev golang-github-golang-protobuf-1-3-dev protoc-gen-go protoc-gen-go-grpc
)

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
