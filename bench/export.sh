#!/usr/bin/env bash
# The export package against zip -6 on the same files, in the same run, printing the ratio:
#   package of 200 tracks, 1 GiB in all   vs zip -6 -j of the same files   time ratio, bar <= 1.2, goal <= 1.0
#   peak memory for 200 tracks and for 20 (ten times fewer bytes)           must not grow with the bytes
# The tracks are incompressible bytes, as encoded audio is. EXPORT_BENCH_QUICK=1 shrinks the
# sizes (a smoke run of the script itself).
set -euo pipefail
BUILD=${1:-build/release}
BENCH="$BUILD/bin/export_bench"
[ -x "$BENCH" ] || { echo "export.sh: $BENCH not built"; exit 1; }
command -v zip > /dev/null || { echo "export.sh: zip not installed"; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/svt_export_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT

if [ "${EXPORT_BENCH_QUICK:-0}" = 1 ]; then TRACKS=20 SMALL=4 KIB_EACH=512; else TRACKS=200 SMALL=20 KIB_EACH=5243; fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

mkdir -p "$W/tracks" "$W/ours" "$W/small"
for i in $(seq -w 1 "$TRACKS"); do head -c $((KIB_EACH * 1024)) /dev/urandom > "$W/tracks/track_$i.m4a"; done
files=("$W"/tracks/*.m4a)
cat "${files[@]}" > /dev/null  # both read from the page cache

read -r ours peak total < <("$BENCH" package "$W/ours" "${files[@]}")
t0=$(now); zip -6 -q -X -j "$W/base.zip" "${files[@]}"; base=$(elapsed "$t0")
mib=$(awk -v b="$total" 'BEGIN { printf "%.0f", b / 1048576 }')
echo "create_manual_export ${TRACKS} tracks, ${mib} MiB: ours ${ours}s, zip -6 ${base}s, time ratio $(ratio "$ours" "$base") (bar <= 1.2, goal <= 1.0)"
unzip -lq "$W"/ours/*.svtexport > /dev/null || { echo "  the package does not list"; exit 1; }

read -r _ peak_small total_small < <("$BENCH" package "$W/small" "${files[@]:0:$SMALL}")
echo "create_manual_export peak memory: ${TRACKS} tracks ${peak} KiB, ${SMALL} tracks ${peak_small} KiB ($((total / 1048576)) vs $((total_small / 1048576)) MiB of tracks)"
