#!/usr/bin/env bash
# The router's dispatch rate against calling the work directly.
set -euo pipefail
BUILD=${1:-build/release}
"$BUILD/bin/dispatch_bench"
