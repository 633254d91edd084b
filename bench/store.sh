#!/usr/bin/env bash
# The library store against prepared statements and the sqlite3 shell on the same rows, then
# through the bridge (the growth of the upsert, the host's memory, the covers of a large
# library); the list's memory is measured in a fresh process once this one has let the data
# go. Exits non-zero when a figure misses its bar or an answer is not the work asked.
set -euo pipefail
BUILD=${1:-build/release}
"$BUILD/bin/store_bench" run
