#!/usr/bin/env bash
# The conversion queue in Chromium against the bridge: 40 small tracks converted
# through the page (eight at once), beside the same 40 conversions sent straight to
# the router eight at a time from the same page.
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")/.."
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  echo "queue_ui: tests/e2e/node_modules is missing; run scripts/setup first" >&2
  exit 1
fi
SVT_LOOPBACK_ONLY=1 SVT_BUILD_DIR="$BUILD" node bench/queue_ui.mjs
