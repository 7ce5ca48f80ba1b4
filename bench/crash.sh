#!/usr/bin/env bash
# Killed updates: the update benchmark's chain (scaled by BENCH_UPDATE_SCALE,
# default 0.25 here), applied through the real window and killed with SIGKILL
# at every file-system step below the game folder (about 200 at the default
# scale), or at BENCH_CRASH_POINTS evenly spread ones; each kill is followed by
# a restart. Needs the test-only fault library and update program of
# tests/faultinject.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_update
cmake --build "$build" --target bench_update update_runner faultinject >/dev/null
export BENCH_UPDATE_SCALE="${BENCH_UPDATE_SCALE:-0.25}"
VX_DEVSERVER="$here/scripts/devserver.py" exec ./bench_update crash \
  "$build/testlibs/update_runner" "$build/testlibs/libfaultinject.so"
