#!/usr/bin/env bash
# The interface: time from opening the page to the ready message after its start-up,
# with an empty library, in Chromium against the bridge, beside a bare page from the same
# bridge that does the start-up's commands and shows the same message; the bar is a ratio
# of ours to the bare page's. And the built page's script and style sizes.
set -uo pipefail
BUILD=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/../tests/e2e/node_modules/playwright-core" ]; then
  echo "ui: tests/e2e/node_modules is missing; run scripts/setup first" >&2
  exit 1
fi
exec node "$here/ui_startup.mjs" "$BUILD"
