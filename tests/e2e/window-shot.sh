#!/bin/sh
# Runs inside xvfb-run: starts the program, waits for its window and the page's start-up,
# optionally resizes the window, then captures the window.
#   window-shot.sh PROGRAM OUT.png [WIDTH]
program=$1 out=$2 width=$3
"$program" &
pid=$!
win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Sorvanta$' | head -1)
status=1
if [ -n "$win" ]; then
  # The page starts 150 ms after it is shown; give the start-up time to finish.
  sleep 4
  if [ -n "$width" ]; then
    xdotool windowsize --sync "$win" "$width" 960
    sleep 1
  fi
  import -window "$win" "$out" && status=0
fi
kill "$pid" 2>/dev/null
wait "$pid"
exit $status
