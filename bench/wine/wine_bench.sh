#!/usr/bin/env bash
# The windows_amd64 plug-in under wine, measured as the Linux plug-in is:
# bench-tfplugin (start to handshake, CPU of a process that starts, answers
# GetSchema and stops) and objects_bench (plug-in CPU per object of an
# apply) and bench-endpoint-peers (hostile peers on the plug-in's
# endpoint), each for the Linux plug-in and then for the Windows one, and what
# wine costs by itself apart from the plug-in:
#   * a trivial Windows program (prints one line, exits), started under
#     wine: start to exit, its CPU;
#   * the CPU of the wine server, which the plug-in's own figures leave out
#     (it is no child of the bench), over each run.
# A wine server is kept running for the whole run, as Terraform's own
# process keeps one running while its plug-ins start and stop (wine programs
# still running in the prefix are ended first).
#
#   bench/wine/wine_bench.sh <build dir> [N=200]
# The build dir is a Linux build whose windows_amd64/ holds the cross-built
# plug-in (cmake --build <build> --target plugin_windows_amd64); its
# wineprefix/ is the prefix. ZELVOR_WINE names another wine64.
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir> [N]}" && pwd)
n=${2:-200}
plugin=$build/windows_amd64/src/terraform-provider-zelvor.exe
[ -f "$plugin" ] || { echo "no $plugin: cmake --build $build --target plugin_windows_amd64" >&2; exit 1; }
wine=${ZELVOR_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
[ -x "$wine" ] || { echo "no wine64 (scripts/setup.sh --windows installs it)" >&2; exit 1; }
for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-strip; do
  command -v $tool >/dev/null || { echo "no $tool (scripts/setup.sh --windows installs it)" >&2; exit 1; }
done
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
tmp=$(mktemp -d)
server=$(dirname "$wine")/wineserver64
[ -x "$server" ] || server=$(dirname "$wine")/wineserver
cleanup() { "$server" -k 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# The plug-in as the release packs it: wine reads a PE image's sections
# into memory, debug sections too, which Linux leaves unmapped in an ELF.
x86_64-w64-mingw32-strip --strip-debug -o "$tmp/terraform-provider-zelvor.exe" "$plugin"
# The prefix goes with the command: a bench starts some runs with an
# environment of its own.
printf '#!/bin/sh\nexport WINEPREFIX="%s" WINEDEBUG=-all\nexec "%s" "%s" "$@"\n' "$WINEPREFIX" "$wine" \
  "$tmp/terraform-provider-zelvor.exe" >"$tmp/plugin-under-wine"
chmod +x "$tmp/plugin-under-wine"
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$tmp/hello.c"
x86_64-w64-mingw32-gcc -O2 -static -o "$tmp/hello.exe" "$tmp/hello.c"

# A server of this prefix that would end with its last process (as wine
# starts one) gives way to one that stays: the prefix's programs end with it.
mkdir -p "$WINEPREFIX"
"$server" -k 2>/dev/null || true
"$server" -p
"$wine" "$tmp/hello.exe" >/dev/null  # the prefix made when new
# The wine server of this prefix: started by wine, in a session of its own.
spid=$(pgrep -n -f "^$server" || true)
server_cpu_ms() {
  [ -n "$spid" ] || { echo 0; return; }
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) * 1000 / tick }' "/proc/$spid/stat"
}

echo "== wine by itself: a trivial Windows program (prints one line, exits), 30 starts"
TIMEFORMAT='%3R %3U %3S'
hello_before=$(server_cpu_ms)
for _ in $(seq 30); do { time "$wine" "$tmp/hello.exe" >/dev/null; } 2>>"$tmp/hello.times"; done
hello_server=$(awk -v a="$(server_cpu_ms)" -v b="$hello_before" 'BEGIN { printf "%.1f", (a - b) / 30 }')
# median <file> <awk expression of a line>: in ms, of the lines' values.
median() { awk "{ print $2 }" "$1" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
echo "  start to exit: median $(median "$tmp/hello.times" '$1 * 1000') ms;" \
  "CPU (user + sys): median $(median "$tmp/hello.times" '($2 + $3) * 1000') ms, and $hello_server ms of the wine server's"
for _ in $(seq 30); do { time /bin/true; } 2>>"$tmp/true.times"; done
echo "  beside /bin/true natively: start to exit median $(median "$tmp/true.times" '$1 * 1000') ms"

bench() { # <label> <command...>
  local before after
  echo "== $1"
  shift
  before=$(server_cpu_ms)
  "$@"
  after=$(server_cpu_ms)
  awk -v a="$after" -v b="$before" 'BEGIN { printf "  (wine server CPU over this run: %.1f ms)\n", a - b }'
}
bench "bench-tfplugin, Linux plug-in" "$build/bench/tfplugin/bench-tfplugin" "$build/src/terraform-provider-zelvor"
bench "bench-tfplugin, windows_amd64 plug-in under wine" "$build/bench/tfplugin/bench-tfplugin" "$tmp/plugin-under-wine"
bench "objects_bench, Linux plug-in" "$build/bench/objects/objects_bench" --case networks "$n"
bench "objects_bench, windows_amd64 plug-in under wine" "$build/bench/objects/objects_bench" \
  --plugin "$tmp/plugin-under-wine" --case networks "$n"
bench "bench-endpoint-peers, Linux plug-in" "$build/bench/tfplugin/bench-endpoint-peers"
# Its last case (the launcher's Shutdown under 3,000 calls) runs the Linux
# test provider either way: there is no Windows build of it.
bench "bench-endpoint-peers, windows_amd64 plug-in under wine" "$build/bench/tfplugin/bench-endpoint-peers" \
  "$tmp/plugin-under-wine"
