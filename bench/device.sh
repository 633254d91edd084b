#!/usr/bin/env bash
# Sync sessions: time to begin one (cable, Wi-Fi by the scan); 200 package transfers over
# usbmuxd against bare uploads.
set -uo pipefail
BUILD=${1:-build/release}
"$BUILD/bin/device_bench"
