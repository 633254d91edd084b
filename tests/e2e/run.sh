#!/usr/bin/env bash
# Runs some of the browser and window tests against a build folder and ends with a plain
# "<name>: N passed, N failed" line; exits non-zero on any failure.
#   tests/e2e/run.sh NAME BUILD_DIR TEST_FILE...
set -uo pipefail
name=$1
build=$(cd "$2" && pwd)
shift 2
cd "$(dirname "$0")"

if [ ! -x node_modules/.bin/vitest ]; then
  (cd ../.. && scripts/setup) >&2 || true
fi
if [ ! -x node_modules/.bin/vitest ]; then
  echo "$name: tests/e2e/node_modules is missing; run scripts/setup first" >&2
  echo "$name: 0 passed, 1 failed"
  exit 1
fi

# Tests only ever talk to loopback; no proxy may stand between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export SVT_LOOPBACK_ONLY=1 SVT_BUILD_DIR="$build"

report=$(mktemp -t svt-e2e.XXXXXX.json)
trap 'rm -f "$report"' EXIT
status=0
node_modules/.bin/vitest run --reporter=default --reporter=json --outputFile.json="$report" "$@" || status=1

counts=$(node -e '
  const fs = require("fs");
  let r = {};
  try { r = JSON.parse(fs.readFileSync(process.argv[1], "utf8")); } catch {}
  const passed = r.numPassedTests ?? 0;
  // A file that fails to load, or a failing hook, has no failed test of its own: count it.
  const broken = (r.testResults ?? []).filter((f) => f.status === "failed" &&
    !(f.assertionResults ?? []).some((a) => a.status === "failed")).length;
  const failed = (r.numFailedTests ?? 0) + broken + (r.numTotalTests === undefined ? 1 : 0);
  console.log(`${passed} ${failed}`);
' "$report")
read -r passed failed <<<"$counts"
[ "$failed" -eq 0 ] || status=1
[ "$passed" -gt 0 ] || status=1
echo "$name: $passed passed, $failed failed"
exit $status
