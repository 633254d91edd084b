#!/usr/bin/env bash
# The songs view of a library of 50,000 and of 200,000 catalog tracks, in Chromium against
# the bridge and in the desktop window under Xvfb: the rows after the catalog's answer and
# a search keystroke right after them, beside a bare page of the same bridge doing the same
# work on the same answer while the bridge is idle. Each bar is a ratio of ours to that
# bare page's figure from the same run.
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")/.."
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  echo "library_ui: tests/e2e/node_modules is missing; run scripts/setup first" >&2
  exit 1
fi
SVT_LOOPBACK_ONLY=1 SVT_BUILD_DIR="$BUILD" node bench/library_ui.mjs
