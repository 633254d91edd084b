#!/usr/bin/env bash
# Identification in the page against the loopback web-service stand-ins.
set -uo pipefail
cd "$(dirname "$0")/../web/ui"
exec node_modules/.bin/vitest run --config ../../bench/identify_web.config.mjs --reporter=dot --silent=false
