#!/usr/bin/env bash
# The import road against its baselines, each pair in the same run, printing the ratio:
#   sha256_file on 1 GiB (cached)       vs openssl dgst -sha256      speed ratio, target >= 0.8
#   folder scan with summary, 200k      vs find with the same extension filter and -printf %s
#     (warm)                            (statting only the audio files, as the scan does)
#                                       time ratio, bar <= 1.2, goal <= 1.0; find -type f beside
#   the same scan, cold caches          vs a cold find -type f, printed (when the caches can be
#                                       dropped: root, SVT_BENCH_COLD unset or 1)
#   batch import of 200 x 30 s files    vs xargs -P$(nproc) per file time ratio,  target <= 1
#   batch memory, 500 -> 5000 files     peak growth / answer growth, target <= ~2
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
echo "sha256_file ${HASH_MB} MiB: ours ${ours}s, openssl ${base}s, speed ratio $(ratio "$base" "$ours") (target >= 0.8)"

# 2. Scanning a large tree: the fair baseline lists the same tree and stats only the files
# with one of the eight audio extensions (any case), as the scan does.
audio_find() {
  find "$1" -type f \( -iname '*.mp3' -o -iname '*.m4a' -o -iname '*.aac' -o -iname '*.wav' -o -iname '*.ogg' \
    -o -iname '*.flac' -o -iname '*.aiff' -o -iname '*.opus' \) -printf '%s\n'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN{print (b<a)?b:a}'; }
"$BENCH" gen-tree "$W/tree" "$TREE"
find "$W/tree" -type f > /dev/null; "$BENCH" scan "$W/tree" > /dev/null
ours=999; fair=999; plain=999
for _ in 1 2 3 4 5; do
  t=$("$BENCH" scan "$W/tree" | cut -d' ' -f1); ours=$(best "$ours" "$t")
  t0=$(now); audio_find "$W/tree" > /dev/null; fair=$(best "$fair" "$(elapsed "$t0")")
  t0=$(now); find "$W/tree" -type f > /dev/null; plain=$(best "$plain" "$(elapsed "$t0")")
done
r=$(ratio "$ours" "$fair")
verdict=$(awk -v r="$r" 'BEGIN { print (r <= 1.0) ? "goal met" : (r <= 1.2) ? "within bar" : "OVER BAR" }')
echo "scan_audio_folder_with_summary ${TREE} entries, warm: ours ${ours}s, fair find ${fair}s, time ratio ${r} (bar <= 1.2, goal <= 1.0: ${verdict}); find -type f ${plain}s, ratio $(ratio "$ours" "$plain")"
if [ "$verdict" = "OVER BAR" ]; then status=1; fi
drop_caches() { sync && echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null
if [ "${SVT_BENCH_COLD:-1}" = 1 ] && drop_caches; then
  t=$("$BENCH" scan "$W/tree" | cut -d' ' -f1)
  drop_caches; t0=$(now); find "$W/tree" -type f > /dev/null; cold=$(elapsed "$t0")
  drop_caches; t0=$(now); audio_find "$W/tree" > /dev/null; cold_fair=$(elapsed "$t0")
  echo "scan_audio_folder_with_summary ${TREE} entries, cold caches: ours ${t}s, find -type f ${cold}s, time ratio $(ratio "$t" "$cold"); fair find ${cold_fair}s, ratio $(ratio "$t" "$cold_fair")"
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
echo "batch_import_with_fingerprint ${FILES} x ${SECONDS_EACH}s: ours ${ours}s (${count} tracks, ${fingerprinted} fingerprinted), xargs -P${JOBS} ${base}s, time ratio $(ratio "$ours" "$base") (target <= 1); children at once ${most}, pool ${pool}"
if [ "$most" -gt "$pool" ]; then echo "  more children at once than the pool's size"; status=1; fi

# 4. Memory against the batch's size (links to one short file; each answer entry is the same size).
ffmpeg -v error -y -f lavfi -i "anoisesrc=d=4:c=pink:r=22050:a=0.4" "$W/mem.flac"
read -r _ peak_s answer_s _ < <("$BENCH" batch-mem "$MEM_SMALL" "$W/mem.flac")
read -r _ peak_l answer_l _ < <("$BENCH" batch-mem "$MEM_LARGE" "$W/mem.flac")
growth_peak=$(( (peak_l - peak_s) * 1024 )); growth_answer=$(( answer_l - answer_s ))
echo "batch memory ${MEM_SMALL} -> ${MEM_LARGE} files: peak ${peak_s} -> ${peak_l} KiB, answer ${answer_s} -> ${answer_l} bytes, growth ratio $(ratio "$growth_peak" "$growth_answer") (target <= ~2)"
exit $status
