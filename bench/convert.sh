#!/usr/bin/env bash
# Conversion against bare ffmpeg with the same preset arguments, each pair in one run:
#   one conversion of a 4-minute stereo source   ratio to the bare encode plus the preset probes
#                                                (ffmpeg -encoders, afconvert -h) run bare: bar <= 1.05
#   eight conversions at once vs eight ffmpeg    time ratio, and the worst list_jobs answer meanwhile against the
#                                                worst beside the same child processes run bare: bar <= 3
# A conversion that leaves no file of its record's size, or one shorter than its source,
# fails the run (convert_bench checks), as does any bar missed.
# Both also against the same child processes run bare (what a conversion is made of).
#   get_converter_presets, get_ffmpeg_status     mean answer times (they hold up the command thread)
# CONVERT_BENCH_QUICK=1 shrinks the sources (a smoke run of the script itself).
set -euo pipefail
BUILD=${1:-build/release}
BUILD=$(cd "$BUILD" && pwd)
BENCH="$BUILD/bin/convert_bench"
[ -x "$BENCH" ] || { echo "convert.sh: $BENCH not built"; exit 1; }
FFMPEG="$BUILD/lib/sorvanta/ffmpeg"
W=$(mktemp -d "${TMPDIR:-/tmp}/svt_convert_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
export XDG_DATA_HOME="$W/data"

if [ "${CONVERT_BENCH_QUICK:-0}" = 1 ]; then LONG=20 EACH=5; else LONG=240 EACH=60; fi
PRESET=aac-lc-256
ARGS=(-vn -c:a aac -b:a 256k)

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a) ? b : a }'; }
source() { "$FFMPEG" -v error -y -f lavfi -i "anoisesrc=d=$2:c=pink:r=44100:a=0.4:seed=$3" -ac 2 \
  -metadata title="bench $3" -metadata artist=bench "$1"; }
# The encode a conversion runs, without the conversion around it.
bare() { "$FFMPEG" -v error -y -i "$1" -map_metadata 0 -metadata title=t -metadata artist=a "${ARGS[@]}" "$2"; }

failed=0
AFCONVERT="$BUILD/lib/sorvanta/afconvert"
FFPROBE="$BUILD/lib/sorvanta/ffprobe"

# 1. One conversion.
source "$W/long.flac" "$LONG" 1
bare "$W/long.flac" "$W/warm.m4a"
# One encode of this source varies by a second and more from run to run here, and the
# machine's speed drifts within seconds: ours and the bare encode run side by side, at the
# same moment on cores of their own, five times, and each side takes its best.
ours=999; base=999; probes=999
side_by_side() {
  "$BENCH" one "$PRESET" "$W/long.flac" > "$W/ours.t" &
  local pid=$!
  t0=$(now); bare "$W/long.flac" "$W/bare.m4a"; elapsed "$t0" > "$W/bare.t"
  wait "$pid" || { echo "  FAIL: the conversion did not do its work"; exit 1; }
  ours=$(min "$ours" "$(cat "$W/ours.t")"); base=$(min "$base" "$(cat "$W/bare.t")")
}
# The preset probes as a conversion starts them: both at once.
probes_once() {
  t0=$(now); { "$FFMPEG" -encoders > /dev/null 2>&1 & "$AFCONVERT" -h > /dev/null 2>&1; wait; }
  t=$(elapsed "$t0"); probes=$(min "$probes" "$t")
}
for round in 1 2 3 4 5; do
  side_by_side
  probes_once
done
over=$(awk -v a="$ours" -v b="$base" 'BEGIN { printf "%.3f", a - b }')
floor1=$(awk -v a="$base" -v b="$probes" 'BEGIN { printf "%.4f", a + b }')
r1=$(ratio "$ours" "$floor1")
echo "convert_audio_file ${LONG} s stereo ($PRESET): ours ${ours}s, bare ffmpeg ${base}s (overhead ${over}s), bare ffmpeg + the preset probes ${floor1}s, ratio ${r1} (bar <= 1.05)"
awk -v r="$r1" 'BEGIN { exit !(r <= 1.05) }' || { echo "  FAIL: ratio ${r1} above 1.05"; failed=1; }

# The same child processes a conversion must start, run bare as it runs them: the two preset
# probes, the tag read and the embedded-cover extraction at once, then the hash of the source,
# the encode and the hash of the result. Ours against this shows what the program adds to the
# processes the conversion is made of (on a machine where each ffmpeg start costs a lot).
same_processes() {
  { "$FFMPEG" -encoders > /dev/null 2>&1; "$AFCONVERT" -h > /dev/null 2>&1; } &
  "$FFPROBE" -v quiet -print_format json -show_format "$1" > /dev/null &
  "$FFMPEG" -y -hide_banner -loglevel error -i "$1" -map 0:v:0 -vframes 1 -an \
    -vf "scale='min(500,iw)':'min(500,ih)':force_original_aspect_ratio=decrease" -q:v 5 "$2.jpg" > /dev/null 2>&1 &
  wait
  sha256sum "$1" > /dev/null
  bare "$1" "$2"
  sha256sum "$2" > /dev/null
}
floor=999
for _ in 1 2 3; do
  t0=$(now); same_processes "$W/long.flac" "$W/same.m4a"; t=$(elapsed "$t0"); floor=$(min "$floor" "$t")
done
echo "convert_audio_file ${LONG} s stereo ($PRESET): ours ${ours}s, the same child processes run bare ${floor}s, ratio $(ratio "$ours" "$floor")"

# 2. Eight at once.
srcs=()
for i in 1 2 3 4 5 6 7 8; do source "$W/s$i.flac" "$EACH" "$((i + 10))"; srcs+=("$W/s$i.flac"); done
many=$("$BENCH" many "$PRESET" "${srcs[@]}") || { echo "  FAIL: the conversions did not do their work"; exit 1; }
read -r ours worst med <<< "$many"
t0=$(now)
for i in 1 2 3 4 5 6 7 8; do bare "$W/s$i.flac" "$W/b$i.m4a" & done
wait
base=$(elapsed "$t0")
# The same child processes run bare, with the same list_jobs questions asked beside them
# for as long: what the machine's load alone does to the answer times.
"$BENCH" poll "$ours" > "$W/poll" &
poller=$!
t0=$(now)
pids=()
for i in 1 2 3 4 5 6 7 8; do same_processes "$W/s$i.flac" "$W/p$i.m4a" & pids+=($!); done
wait "${pids[@]}"
floor=$(elapsed "$t0")
wait "$poller"
read -r bare_worst bare_med < "$W/poll"
echo "8 conversions of ${EACH} s at once: ours ${ours}s, 8 bare ffmpeg ${base}s, ratio $(ratio "$ours" "$base"); 8 runs of the same child processes ${floor}s, ratio $(ratio "$ours" "$floor")"
# The worst answer can only grow with what runs beside it; against the worst beside the
# bare processes it tells whether the conversions hold the commands up.
r_worst=$(ratio "$worst" "$bare_worst")
echo "list_jobs while they run: worst ${worst} ms, median ${med} ms; beside the same child processes run bare: worst ${bare_worst} ms, median ${bare_med} ms; worst ratio ${r_worst} (bar <= 3)"
awk -v r="$r_worst" 'BEGIN { exit !(r <= 3) }' || { echo "  FAIL: list_jobs worst ${worst} ms, ratio ${r_worst} above 3"; failed=1; }

# 3. The probes on the command thread.
read -r presets status <<< "$("$BENCH" probes 10)"
t0=$(now); for _ in 1 2 3 4 5 6 7 8 9 10; do "$FFMPEG" -encoders > /dev/null 2>&1; done
enc=$(awk -v t="$(elapsed "$t0")" 'BEGIN { printf "%.1f", t * 100 }')
echo "get_converter_presets ${presets} ms, get_ffmpeg_status ${status} ms (each on the command thread); one bare ffmpeg -encoders ${enc} ms"
exit "$failed"
