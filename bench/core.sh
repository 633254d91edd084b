#!/usr/bin/env bash
# The router's dispatch rate against calling the work directly, and one call's latency
# against the same thread crossings made bare.
#
# The whole run keeps to one processor: which processors the kernel puts the threads on
# decides most of a crossing's cost (waking a thread on an idle processor can cost a
# hundred microseconds on a virtual machine, on the waker's own a few), and that placement
# sticks to a thread for seconds whatever the thread does, so the command thread and the
# bare queues' threads would otherwise be measured in different places. On one processor
# both pay the same for a wake-up and the ratio is what the router adds.
set -euo pipefail
BUILD=${1:-build/release}
if command -v taskset > /dev/null; then
  exec taskset -c "$(( $(nproc) - 1 ))" "$BUILD/bin/dispatch_bench"
fi
exec "$BUILD/bin/dispatch_bench"
