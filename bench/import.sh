#!/usr/bin/env bash
# The plain folder import (import_audio_folder: size, SHA-256, tags) of a library of
# 2,000 files in five formats, each pair in the same run, printing the ratio:
#   first import                 vs beet import -A -s -q -i (its own config and library,
#                                   no plugins, no autotagging)  time ratio, goal <= 1
#   rescan of the same files     vs beets' incremental import (-i) run again over the
#     (unchanged files)             same folder, which skips what it imported  time ratio, bar <= 1
#   first import and rescan      vs the same import one file after another with one ffprobe
#                                   process each (the serial way)  time ratio
# Both ways' answers are compared byte for byte.
# IMPORT_BENCH_QUICK=1 shrinks the library (a smoke run of the script itself).
set -euo pipefail
BUILD=${1:-build/release}
BENCH="$BUILD/bin/media_bench"
[ -x "$BENCH" ] || { echo "import.sh: $BENCH not built"; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
BENCH="$BUILD/bin/media_bench"
W=$(mktemp -d "${TMPDIR:-/tmp}/svt_import_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
export XDG_DATA_HOME="$W/data"
JOBS=$(nproc)

if [ "${IMPORT_BENCH_QUICK:-0}" = 1 ]; then FILES=100 SECONDS_EACH=2; else FILES=2000 SECONDS_EACH=8; fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
status=0

# The library: albums of 20 tracks, tags in the container (mp3, flac, m4a) and in the
# stream (ogg, opus), a few texts outside ASCII.
for i in $(seq 1 "$FILES"); do
  case $((i % 5)) in 0) ext=mp3 ;; 1) ext=flac ;; 2) ext=ogg ;; 3) ext=opus ;; *) ext=m4a ;; esac
  printf '%s\0' "$W/music/album $((i / 20))/track $i.$ext"
done | xargs -0 -P"$JOBS" -n1 sh -c 'mkdir -p "$(dirname "$0")" &&
  ffmpeg -v error -y -f lavfi -i "anoisesrc=d='"$SECONDS_EACH"':c=pink:r=44100:a=0.4" \
    -metadata title="Canción $(basename "$0")" -metadata artist="Artista" -metadata album="$(basename "$(dirname "$0")")" "$0"'
sync
sleep 3  # a library's files are not being written: the import keeps no answer for a file changed in the last 2 s

read -r ours_first ours_rescan count < <("$BENCH" import-again "$W/music" "$W/fast.json")
read -r serial serial_count < <("$BENCH" import-serial "$W/music" "$W/serial.json")
if cmp -s "$W/fast.json" "$W/serial.json"; then same="byte-identical"; else same="DIFFERENT"; status=1; fi
echo "import_audio_folder ${count} files against the serial ffprobe-per-file import (${serial}s, ${serial_count} files): first import time ratio $(ratio "$ours_first" "$serial"), rescan $(ratio "$ours_rescan" "$serial"); answers ${same}"

# The answers are compared above whether or not beets is there to measure against.
if ! command -v beet > /dev/null; then echo "import_audio_folder: beet not installed, its ratios skipped"; exit $status; fi
mkdir -p "$W/beets"
cat > "$W/beets/config.yaml" <<CFG
directory: $W/beets/music
library: $W/beets/library.db
import:
  copy: no
  move: no
  write: no
  autotag: no
  incremental: yes
  log: null
plugins: []
CFG
beet_import() {
  local t0
  t0=$(now)
  BEETSDIR="$W/beets" beet import -A -s -q -i "$W/music" > /dev/null 2>&1
  elapsed "$t0"
}

beets_first=$(beet_import)
beets_rescan=$(beet_import)

r_first=$(ratio "$ours_first" "$beets_first")
r_rescan=$(ratio "$ours_rescan" "$beets_rescan")
goal=$(awk -v r="$r_first" 'BEGIN { print (r <= 1.0) ? "goal met" : "goal not met" }')
bar=$(awk -v r="$r_rescan" 'BEGIN { print (r <= 1.0) ? "within bar" : "OVER BAR" }')
echo "import_audio_folder ${count} files, first import: ours ${ours_first}s, beet import -A -s -i ${beets_first}s, time ratio ${r_first} (goal <= 1: ${goal})"
echo "import_audio_folder ${count} files, rescan: ours ${ours_rescan}s, beet import -A -s -i again ${beets_rescan}s, time ratio ${r_rescan} (bar <= 1: ${bar})"
if [ "$bar" = "OVER BAR" ]; then status=1; fi
exit $status
