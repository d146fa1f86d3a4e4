#!/usr/bin/env bash
# Builds the conformance program against the Go reference libraries (the
# launcher client and the value library Terraform itself is built on) in GOPATH
# mode, with stubs generated from this repository's own .proto, and runs it
# against a plug-in binary.
#
#   run.sh <work dir> <plug-in binary> <proto dir> <protoc> [conformance flags]
set -euo pipefail
WORK=$1 PLUGIN=$2 PROTO=$3 PROTOC=$4
shift 4
PLUGIN=$(realpath "$PLUGIN") PROTO=$(realpath "$PROTO")
HERE=$(cd "$(dirname "$0")" && pwd)

rm -rf "$WORK/gopath" "$WORK/run"
mkdir -p "$WORK/gopath/src/zelvor.local/conformance" "$WORK/bin" "$WORK/run"
export GO111MODULE=off GOPATH="$WORK/gopath:/usr/share/gocode" GOCACHE="$WORK/gocache" GOFLAGS=
export GOTOOLCHAIN=local GOENV=off

# Debian's grpc-go (1.33) and go-plugin are built on the APIv1 protobuf
# runtime (github.com/golang/protobuf 1.3); Debian's protoc-gen-go emits
# APIv2 code that needs google.golang.org/protobuf, which is not packaged
# with them. So messages come from the APIv1 generator, built here from
# Debian's source, and services from Debian's protoc-gen-go-grpc, whose
# output needs only grpc.SupportPackageIsVersion7 (grpc-go >= 1.32).
go build -o "$WORK/bin/protoc-gen-go" github.com/golang/protobuf/protoc-gen-go
"$PROTOC" --plugin=protoc-gen-go="$WORK/bin/protoc-gen-go" --go_out="$WORK/gopath/src" \
  --plugin=protoc-gen-go-grpc="$(command -v protoc-gen-go-grpc)" --go-grpc_out="$WORK/gopath/src" \
  -I "$PROTO" "$PROTO/tfplugin5.proto"

cp "$HERE"/*.go "$WORK/gopath/src/zelvor.local/conformance/"
(cd "$WORK/gopath/src/zelvor.local/conformance" && go vet . && go build -o "$WORK/bin/conformance" .)

cd "$WORK/run"
exec "$WORK/bin/conformance" -plugin "$PLUGIN" "$@"
