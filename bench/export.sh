#!/usr/bin/env bash
# The export package against zip -6 on the same files, in the same run, printing the ratio:
#   package of 200 tracks, 1 GiB in all   vs zip -6 -j of the same files   time ratio, bar <= 2.8 / cores (at most 1.0)
#   peak memory for 200 tracks, for 20 and for one track of 256 MiB        bar: each within 1.2x + 2 MiB of the least
# Every package must unpack (unzip -t) to the very bytes of its tracks, or the run fails.
# The tracks are incompressible bytes, as encoded audio is. EXPORT_BENCH_QUICK=1 shrinks the
# sizes (a smoke run of the script itself).
set -euo pipefail
BUILD=${1:-build/release}
BENCH="$BUILD/bin/export_bench"
[ -x "$BENCH" ] || { echo "export.sh: $BENCH not built"; exit 1; }
for tool in zip unzip cmp; do command -v "$tool" > /dev/null || { echo "export.sh: $tool not installed"; exit 1; }; done
W=$(mktemp -d "${TMPDIR:-/tmp}/svt_export_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT

if [ "${EXPORT_BENCH_QUICK:-0}" = 1 ]; then TRACKS=40 SMALL=20 KIB_EACH=1024 BIG=24; else TRACKS=200 SMALL=20 KIB_EACH=5243 BIG=50; fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
cores=$(nproc)
bar=$(awk -v c="$cores" 'BEGIN { b = 2.8 / c; if (b > 1) b = 1; printf "%.3f", b }')
failed=0

mkdir -p "$W/tracks" "$W/ours" "$W/small" "$W/big"
for i in $(seq -w 1 "$TRACKS"); do head -c $((KIB_EACH * 1024)) /dev/urandom > "$W/tracks/track_$i.m4a"; done
files=("$W"/tracks/*.m4a)
cat "${files[@]:0:$BIG}" > "$W/big.m4a"

# The package holds the bench's tracks as "tracks/track_<i>_<i>.m4a", in order: each must
# unpack to its file's bytes.
check_package() {
  local package=$1; shift
  local out="$W/unpacked"
  rm -rf "$out"
  if ! unzip -tq "$package" > /dev/null; then echo "  FAIL: $package does not test whole"; return 1; fi
  unzip -q "$package" -d "$out"
  local i=0
  for f in "$@"; do
    if ! cmp -s "$f" "$out/tracks/track_${i}_${i}.m4a"; then echo "  FAIL: entry $i differs from $f"; return 1; fi
    i=$((i + 1))
  done
  [ "$(find "$out/tracks" -type f | wc -l)" = "$#" ] || { echo "  FAIL: the package holds other tracks"; return 1; }
  rm -rf "$out"
}

cat "${files[@]}" > /dev/null  # both read from the page cache
read -r ours peak total cpu < <("$BENCH" package "$W/ours" "${files[@]}")
t0=$(now); zip -6 -q -X -j "$W/base.zip" "${files[@]}"; base=$(elapsed "$t0")
mib=$(awk -v b="$total" 'BEGIN { printf "%.0f", b / 1048576 }')
r=$(ratio "$ours" "$base")
echo "create_manual_export ${TRACKS} tracks, ${mib} MiB: ours ${ours}s, zip -6 ${base}s, time ratio ${r} (bar <= ${bar} on ${cores} cores)"
# A machine busy with other sessions' work gives this one a share of the cores, whatever
# its threads: the cores ours had on average tells such a run from a slow export.
echo "  ours used ${cpu}s of CPU, $(awk -v c="$cpu" -v t="$ours" 'BEGIN { printf "%.1f", c / t }') cores on average"
check_package "$W"/ours/*.svtexport "${files[@]}" || failed=1
expected=$(cat "${files[@]}" | wc -c)
[ "$total" = "$expected" ] || { echo "  FAIL: totalBytes ${total}, the tracks hold ${expected}"; failed=1; }
awk -v r="$r" -v b="$bar" 'BEGIN { exit !(r <= b) }' || { echo "  FAIL: time ratio ${r} above ${bar}"; failed=1; }
rm -f "$W/base.zip" "$W"/ours/*.svtexport

read -r _ peak_small _ _ < <("$BENCH" package "$W/small" "${files[@]:0:$SMALL}")
check_package "$W"/small/*.svtexport "${files[@]:0:$SMALL}" || failed=1
read -r _ peak_big _ _ < <("$BENCH" package "$W/big" "$W/big.m4a")
check_package "$W"/big/*.svtexport "$W/big.m4a" || failed=1
big_mib=$(( $(stat -c %s "$W/big.m4a") / 1048576 ))
echo "create_manual_export peak memory: ${TRACKS} tracks ${peak} KiB, ${SMALL} tracks ${peak_small} KiB, one track of ${big_mib} MiB ${peak_big} KiB (bar: within 1.2x + 2048 KiB of the least)"
least=$(printf '%s\n' "$peak" "$peak_small" "$peak_big" | sort -n | head -1)
for p in "$peak" "$peak_small" "$peak_big"; do
  awk -v p="$p" -v l="$least" 'BEGIN { exit !(p <= 1.2 * l + 2048) }' || { echo "  FAIL: peak ${p} KiB grows with the tracks (least ${least} KiB)"; failed=1; }
done
exit "$failed"
