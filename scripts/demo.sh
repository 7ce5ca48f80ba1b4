#!/usr/bin/env bash
# Sets everything up, builds, and shows the diff library at work on two sample files.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
"$build/bench/bench_demo_diff" "$here/tests/fixtures/hdiffpatch/text.old" \
  "$here/tests/fixtures/hdiffpatch/text.new"
