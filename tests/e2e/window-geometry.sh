#!/bin/sh
# Runs inside xvfb-run: starts the program, waits for its window, prints where the window
# lies on the screen (xdotool's X, Y, WIDTH and HEIGHT lines), captures the whole screen,
# and ends the program.
#   window-geometry.sh PROGRAM OUT.png
program=$1 out=$2
"$program" &
pid=$!
win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Sorvanta$' | head -1)
status=1
if [ -n "$win" ]; then
  # The page starts 150 ms after it is shown; give it time to draw.
  sleep 4
  xdotool getwindowgeometry --shell "$win" && import -window root "$out" && status=0
fi
kill "$pid" 2>/dev/null
wait "$pid"
exit $status
