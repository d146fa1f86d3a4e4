#!/usr/bin/env bash
# The provider's main job, end to end on one machine: builds what it runs,
# starts the server simulator on the first free loopback address (port 443),
# and applies examples/quickstart (a network, a host, a group and a publish)
# through a real `terraform` or `tofu` when one is on PATH, installed from
# the packed filesystem mirror of the release target, in a temporary
# directory with its own CLI configuration. Without either, the project's test
# client applies the same file. Then another administrator's session reads the
# published objects back from the server. The simulator stops at the end,
# also on Ctrl-C.
#
# Binding port 443 needs root (or CAP_NET_BIND_SERVICE).
# DEMO_CLI=none forces the test client; DEMO_CLI=<path> picks a CLI.
# DEMO_ADDRESS=127.0.0.N takes that address instead of the first free one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/setup.sh
BUILD=${BUILD_DIR:-build}

cli=${DEMO_CLI:-}
if [ -z "$cli" ]; then cli=$(command -v terraform || command -v tofu || true); fi
[ "$cli" = none ] && cli=

# Only what the demo runs: the plug-in, the simulator, and the test client
# when there is no CLI. The build's output is shown only when it fails.
targets=(terraform-provider-zelvor zelvor-sim)
[ -n "$cli" ] || targets+=(zelvor-demo)
echo "building ${targets[*]} in $BUILD"
build_log=$(mktemp)
if ! { cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target "${targets[@]}"; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "demo: the build failed (its output above)" >&2
  exit 1
fi
rm -f "$build_log"

tmp=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    echo "simulator stopped"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

password=demo-$RANDOM$RANDOM
mkdir -p "$tmp/sim" "$tmp/work"
server=
candidates=${DEMO_ADDRESS:-$(seq -f '127.0.0.%g' 2 254)}
for addr in $candidates; do
  "$BUILD/tools/zelvor-sim/zelvor-sim" --host "$addr" --port 443 --cert-dir "$tmp/sim" \
    --user admin --password "$password" >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "listening" "$tmp/sim.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "listening" "$tmp/sim.out"; then server=$addr; break; fi
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
done
[ -n "$server" ] || { echo "demo: no loopback address 127.0.0.2-254 could take port 443: $(cat "$tmp/sim.err")" >&2; exit 1; }
echo "simulator listening on $server:443"

export ZELVOR_SERVER=$server ZELVOR_USERNAME=admin ZELVOR_PASSWORD=$password
cp examples/quickstart/main.tf.json "$tmp/work/"
# This machine's archive alone, packed as the release target packs it (the
# release target also cross-builds the other platforms).
version=$(sed -n 's/^project(terraform-provider-zelvor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
./scripts/release.sh "$version" "$tmp/release" registry.terraform.io zelvor \
  "linux_$(dpkg --print-architecture)=$BUILD/src/terraform-provider-zelvor" >/dev/null 2>&1

if [ -n "$cli" ]; then
  # The packed mirror of the release, under both registries' host names
  # (Terraform's and OpenTofu's default for "zelvor/zelvor").
  for host in registry.terraform.io registry.opentofu.org; do
    mkdir -p "$tmp/mirror/$host/zelvor"
    cp -r "$tmp/release/mirror/registry.terraform.io/zelvor/zelvor" "$tmp/mirror/$host/zelvor/"
  done
  cat >"$tmp/cli.tfrc" <<EOF
provider_installation {
  filesystem_mirror {
    path    = "$tmp/mirror"
    include = ["registry.terraform.io/zelvor/zelvor", "registry.opentofu.org/zelvor/zelvor"]
  }
  direct {
    exclude = ["registry.terraform.io/zelvor/zelvor", "registry.opentofu.org/zelvor/zelvor"]
  }
}
EOF
  export TF_CLI_CONFIG_FILE=$tmp/cli.tfrc TF_IN_AUTOMATION=1 CHECKPOINT_DISABLE=1
  echo "== through $("$cli" version | head -1) ($cli)"
  (
    cd "$tmp/work"
    "$cli" init -input=false -no-color | grep -E "Installing|Installed|initialized"
    echo "== apply"
    "$cli" apply -auto-approve -input=false -no-color | grep -E "Creat|Apply complete|Error"
    echo "== state"
    "$cli" state list
    echo "== plan (refresh reads every object back)"
    set +e
    "$cli" plan -detailed-exitcode -input=false -no-color >"$tmp/plan.txt"
    rc=$?
    set -e
    grep -E "No changes|Plan:|Error" "$tmp/plan.txt" || cat "$tmp/plan.txt"
    [ "$rc" = 0 ] || { echo "demo: the plan after apply is not empty (exit $rc)" >&2; exit 1; }
  )
else
  echo "== no terraform or tofu on PATH: the project's test client applies the same file"
  "$BUILD/tests/e2e/zelvor-demo" "$tmp/work/main.tf.json" "$tmp/work"
fi

# Another administrator's session: the objects are published.
echo "== read back by another administrator"
api() {
  curl -sS --cacert "$tmp/sim/ca.pem" -H 'Content-Type: application/json' ${sid:+-H "X-zlvr-sid: $sid"} \
    "https://$server/web_api/$1" -d "$2"
}
sid=
sid=$(api login "{\"user\":\"admin\",\"password\":\"$password\"}" | jq -r .sid)
for kind in network:qs-lan host:qs-web group:qs-servers; do
  api "show-${kind%%:*}" "{\"name\":\"${kind#*:}\"}" |
    jq -r --arg k "${kind%%:*}" '"  \($k) \(.name) uid=\(.uid)" + (if .members then " members=" + ([.members[].name] | join(",")) else "" end)'
done
api logout '{}' >/dev/null
echo "demo: done"
