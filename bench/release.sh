#!/usr/bin/env bash
# Signed releases benchmark: builds if needed, then runs bench_release from the
# build's bin folder with the development server of this tree. Needs about
# 3 GiB in $TMPDIR; BENCH_RELEASE_GIB=0.25 makes the archive a quarter GiB.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_release
VX_DEVSERVER="$here/scripts/devserver.py" exec ./bench_release "$@"
