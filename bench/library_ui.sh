#!/usr/bin/env bash
# The library views with 50,000 catalog tracks, in Chromium against the bridge: opening
# the page to the songs view's rows, one search keystroke, one sort and the page's heap,
# each beside the same work on a bare array of the same records in the same page.
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")/.."
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  echo "library_ui: tests/e2e/node_modules is missing; run scripts/setup first" >&2
  exit 1
fi
SVT_LOOPBACK_ONLY=1 SVT_BUILD_DIR="$BUILD" node bench/library_ui.mjs
