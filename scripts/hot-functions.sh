#!/bin/sh
# Regenerates cmake/hot_functions.txt, the order in which the linker lays out
# the plug-in's code: every function the plug-in runs under Terraform's real
# call sequence (starts, creates, updates and refreshes of every case of
# bench/objects: services, networks and access rules, against the
# simulator), the functions that the most processes run first. The kernel maps code in 64 KB windows around
# each page a process touches; with these functions side by side a process
# maps a few MB of the binary's code instead of nearly all of it.
#
# Run it after changes that move much code in or out of the start or the
# common calls; a stale list costs only memory, never correctness.
#
#   scripts/hot-functions.sh [build dir]        (needs valgrind)
set -eu
command -v valgrind >/dev/null || { echo "hot-functions.sh: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
plugin=$build/src/terraform-provider-zelvor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/plugin.sh" <<WRAP
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --dump-line=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file=$work/run.%p.callgrind "$plugin" 2>/dev/null
WRAP
chmod +x "$work/plugin.sh"
"$build/bench/objects/objects_bench" --plugin "$work/plugin.sh" --rules 20 30 10 > "$work/bench.txt"

# The functions of the plug-in binary itself, each with the number of
# processes that ran it; the most widely run first, then by name, so that
# the list changes only where the code did.
for f in "$work"/run.*.callgrind; do
  # (callgrind marks recursion with a quote suffix and names code it has
  # no symbol for "0x..." or "(...)")
  awk -v bin="$plugin" '/^ob=/ { ob = substr($0, 4) }
    /^fn=/ && ob == bin { n = substr($0, 4); sub(/'"'"'.*/, "", n); if (n !~ /^(0x|\()/ && n !~ / /) print n }' "$f" | sort -u
done | sort | uniq -c | sort -k1,1nr -k2,2 | awk '{ print $2 }' > "$root/cmake/hot_functions.txt"
echo "$(wc -l < "$root/cmake/hot_functions.txt") functions from $(ls "$work"/run.*.callgrind | wc -l) processes in cmake/hot_functions.txt"
