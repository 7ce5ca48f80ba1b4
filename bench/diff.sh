#!/usr/bin/env bash
# Diff benchmark: builds if needed, then runs bench_diff from the build's bin
# folder, where the adapter finds its library. Needs about 1 GiB in $TMPDIR.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_diff
exec ./bench_diff "$@"
