#!/usr/bin/env bash
# The library store against prepared statements and the sqlite3 shell on the same rows, then
# through the bridge (the growth of the upsert, the host's memory, the covers of a large
# library); the list's memory is measured in a fresh process once this one has let the data
# go; then the page's whole-list save of a large library: the write lock's hold against a
# first save, and the other writers' worst wait beside it. Exits non-zero when a figure
# misses its bar or an answer is not the work asked.
set -euo pipefail
BUILD=${1:-build/release}
status=0
"$BUILD/bin/store_bench" run || status=1
"$BUILD/bin/store_bench" save || status=1
exit $status
