#!/usr/bin/env bash
# The sync view's plan with 50,000 selected converted tracks against a phone holding
# 25,000, in Chromium against the bridge and a phone double reached by cable (the usbmuxd
# double): from "Probar conexión" to the plan tiles, beside the same session commands
# and a bare-array plan in the same page; the bar is a ratio of ours to that baseline.
set -euo pipefail
# In a network namespace of its own where the system allows one: the phone double takes
# the phone's fixed port without meeting anyone else's.
if [ -z "${SVT_BENCH_NETNS:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export SVT_BENCH_NETNS=1
  exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
BUILD=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")/.."
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  echo "sync_ui: tests/e2e/node_modules is missing; run scripts/setup first" >&2
  exit 1
fi
SVT_LOOPBACK_ONLY=1 SVT_BUILD_DIR="$BUILD" node bench/sync_ui.mjs
