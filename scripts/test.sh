#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
cd "${BUILD_DIR:-$here/build}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 300 | tee "$log" || status=$?
# Every test that skips says why; the README lists the reasons a test may skip.
skipped=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*Skipped' "$log" | sed -E 's/^.*Test +#[0-9]+: ([^ ]+).*$/\1/' || true)
echo "Skipped tests: ${skipped:-none}"
exit "$status"
