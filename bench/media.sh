#!/usr/bin/env bash
# The import road against its baselines, each pair in the same run, printing the ratio:
#   sha256_file on 1 GiB (cached)       vs openssl dgst -sha256      speed ratio, bar >= 0.8
#   folder scan with summary, 200k      vs find -type f -printf %s (statting every file)
#     (warm)                            time ratio, bar <= 1.2, goal <= 1.0; the audio count checked
#   the same scan, cold caches          vs the same find cold, printed (when the caches can be
#                                       dropped: root, SVT_BENCH_COLD unset or 1)
#   batch import of 200 x 30 s files    vs xargs -P$(nproc) per file time ratio,  bar <= 1
#   batch memory, 500 -> 5000 files     peak growth / answer growth, bar <= 2
# Exits non-zero when a bar is missed or ours did not do the work.
# The plain folder import against beets is bench/import.sh.
# MEDIA_BENCH_QUICK=1 shrinks every size (a smoke run of the script itself).
set -euo pipefail
BUILD=${1:-build/release}
BENCH="$BUILD/bin/media_bench"
[ -x "$BENCH" ] || { echo "media.sh: $BENCH not built"; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
BENCH="$BUILD/bin/media_bench"
TOOLS="$BUILD/lib/sorvanta"
W=$(mktemp -d "${TMPDIR:-/tmp}/svt_media_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
export XDG_DATA_HOME="$W/data"
JOBS=$(nproc)

if [ "${MEDIA_BENCH_QUICK:-0}" = 1 ]; then
  HASH_MB=64 TREE=20000 FILES=16 SECONDS_EACH=5 MEM_SMALL=50 MEM_LARGE=500
else
  HASH_MB=1024 TREE=200000 FILES=200 SECONDS_EACH=30 MEM_SMALL=500 MEM_LARGE=5000
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
status=0

# 1. Hashing a cached file.
head -c $((HASH_MB * 1024 * 1024)) /dev/urandom > "$W/big.bin"
cat "$W/big.bin" > /dev/null
ours=999; base=999
for _ in 1 2 3; do
  t=$("$BENCH" sha256 "$W/big.bin" | cut -d' ' -f1); ours=$(awk -v a="$ours" -v b="$t" 'BEGIN{print (b<a)?b:a}')
  t0=$(now); openssl dgst -sha256 "$W/big.bin" > /dev/null; t=$(elapsed "$t0"); base=$(awk -v a="$base" -v b="$t" 'BEGIN{print (b<a)?b:a}')
done
r=$(ratio "$base" "$ours")
echo "sha256_file ${HASH_MB} MiB: ours ${ours}s, openssl ${base}s, speed ratio ${r} (bar >= 0.8)"
if awk -v r="$r" 'BEGIN { exit !(r < 0.8) }'; then echo "  OVER BAR"; status=1; fi

# 2. Scanning a large tree: the fair baseline lists the same tree and stats every file
# (find -type f -printf %s), the least a scan that reports sizes must do.
fair_find() { find "$1" -type f -printf '%s\n'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN{print (b<a)?b:a}'; }
"$BENCH" gen-tree "$W/tree" "$TREE"
expected=$(find "$W/tree" -type f \( -iname '*.flac' -o -iname '*.mp3' \) | wc -l)
fair_find "$W/tree" > /dev/null; "$BENCH" scan "$W/tree" > /dev/null
ours=999; fair=999; found=0
for _ in 1 2 3 4 5; do
  read -r t found < <("$BENCH" scan "$W/tree"); ours=$(best "$ours" "$t")
  t0=$(now); fair_find "$W/tree" > /dev/null; fair=$(best "$fair" "$(elapsed "$t0")")
done
r=$(ratio "$ours" "$fair")
verdict=$(awk -v r="$r" 'BEGIN { print (r <= 1.0) ? "goal met" : (r <= 1.2) ? "within bar" : "OVER BAR" }')
echo "scan_audio_folder_with_summary ${TREE} entries, warm: ours ${ours}s (${found} audio files), find -type f -printf ${fair}s, time ratio ${r} (bar <= 1.2, goal <= 1.0: ${verdict})"
if [ "$verdict" = "OVER BAR" ]; then status=1; fi
if [ "$found" != "$expected" ]; then echo "  the scan found ${found} audio files, not ${expected}"; status=1; fi
drop_caches() { sync && echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null
if [ "${SVT_BENCH_COLD:-1}" = 1 ] && drop_caches; then
  read -r t _ < <("$BENCH" scan "$W/tree")
  drop_caches; t0=$(now); fair_find "$W/tree" > /dev/null; cold=$(elapsed "$t0")
  echo "scan_audio_folder_with_summary ${TREE} entries, cold caches: ours ${t}s, find -type f -printf ${cold}s, time ratio $(ratio "$t" "$cold")"
else
  echo "scan_audio_folder_with_summary ${TREE} entries, cold caches: not measured (the caches cannot be dropped here)"
fi

# 3. The batch import against the same three tools per file through xargs.
mkdir -p "$W/audio"
for i in $(seq 1 "$FILES"); do
  case $((i % 3)) in 0) ext=mp3 ;; 1) ext=flac ;; *) ext=ogg ;; esac
  printf '%s\0' "$W/audio/track $i.$ext"
done | xargs -0 -P"$JOBS" -n1 sh -c \
  'ffmpeg -v error -y -f lavfi -i "anoisesrc=d='"$SECONDS_EACH"':c=pink:r=44100:a=0.4" -metadata title="t $0" -metadata artist=bench "$0"'
mapfile -d '' files < <(find "$W/audio" -type f -print0 | sort -z)
"$BENCH" batch "${files[0]}" > /dev/null  # installs the tool copy
read -r ours count fingerprinted most pool < <("$BENCH" batch "${files[@]}")
t0=$(now)
printf '%s\0' "${files[@]}" | T="$TOOLS" xargs -0 -P"$JOBS" -n1 sh -c \
  'sha256sum "$0" > /dev/null; "$T/ffprobe" -v quiet -print_format json -show_format "$0" > /dev/null; "$T/fpcalc" -json "$0" > /dev/null 2>&1 || true'
base=$(elapsed "$t0")
r=$(ratio "$ours" "$base")
echo "batch_import_with_fingerprint ${FILES} x ${SECONDS_EACH}s: ours ${ours}s (${count} tracks, ${fingerprinted} fingerprinted), xargs -P${JOBS} ${base}s, time ratio ${r} (bar <= 1); children at once ${most}, pool ${pool}"
if awk -v r="$r" 'BEGIN { exit !(r > 1.0) }'; then echo "  OVER BAR"; status=1; fi
if [ "$count" != "$FILES" ] || [ "$fingerprinted" != "$FILES" ]; then echo "  ours answered ${count} tracks, ${fingerprinted} fingerprinted, of ${FILES}"; status=1; fi
if [ "$most" -gt "$pool" ]; then echo "  more children at once than the pool's size"; status=1; fi

# 4. Memory against the batch's size (links to one short file; each answer entry is the same size).
ffmpeg -v error -y -f lavfi -i "anoisesrc=d=4:c=pink:r=22050:a=0.4" "$W/mem.flac"
read -r _ peak_s answer_s _ < <("$BENCH" batch-mem "$MEM_SMALL" "$W/mem.flac")
read -r _ peak_l answer_l _ < <("$BENCH" batch-mem "$MEM_LARGE" "$W/mem.flac")
growth_peak=$(( (peak_l - peak_s) * 1024 )); growth_answer=$(( answer_l - answer_s ))
r=$(ratio "$growth_peak" "$growth_answer")
echo "batch memory ${MEM_SMALL} -> ${MEM_LARGE} files: peak ${peak_s} -> ${peak_l} KiB, answer ${answer_s} -> ${answer_l} bytes, growth ratio ${r} (bar <= 2)"
if awk -v r="$r" 'BEGIN { exit !(r > 2.0) }'; then echo "  OVER BAR"; status=1; fi
exit $status
