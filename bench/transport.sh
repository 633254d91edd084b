#!/usr/bin/env bash
# The package upload (TCP and usbmuxd double) against bare socket copies of the same
# bytes, and the subnet scan's time; all on a loopback of the benchmark's own.
set -uo pipefail
BUILD=${1:-build/release}
[ -x "$BUILD/bin/transport_bench" ] || { echo "transport.sh: $BUILD/bin/transport_bench not built"; exit 1; }
"$BUILD/bin/transport_bench"
