#!/usr/bin/env bash
# Old-file check benchmark: builds if needed, then runs bench_oldcheck from the
# build's bin folder, where the adapter finds its library. Needs about 400 MB
# in $TMPDIR; BENCH_OLDCHECK_SCALE=0.25 runs a quarter.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_oldcheck
exec ./bench_oldcheck "$@"
