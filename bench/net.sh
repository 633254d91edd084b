#!/usr/bin/env bash
# The stream server's first byte and throughput against bare ffmpeg; slow TheAudioDB
# lookups against list_jobs' latency.
set -uo pipefail
BUILD=${1:-build/release}
status=0
"$BUILD/bin/net_stream_bench" || status=1
if [ -x "$BUILD/bin/net_lookup_bench" ]; then "$BUILD/bin/net_lookup_bench" || status=1; fi
exit $status
