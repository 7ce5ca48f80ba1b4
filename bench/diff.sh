#!/usr/bin/env bash
# Diff benchmark: builds if needed, then runs bench_diff from the build's bin
# folder, where the adapter finds its library. Needs about 13 GB in $TMPDIR for
# the 4 GiB pair; BENCH_DIFF_SIZES=256,1024 stays below 3 GiB.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_diff
exec ./bench_diff "$@"
