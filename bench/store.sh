#!/usr/bin/env bash
# The library store against the sqlite3 shell on the same rows.
set -euo pipefail
BUILD=${1:-build/release}
"$BUILD/bin/store_bench" run
