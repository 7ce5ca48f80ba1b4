#!/usr/bin/env bash
# Killed updates: the update benchmark's chain (scaled by BENCH_UPDATE_SCALE,
# default 0.25 here), applied through the real window and killed with SIGKILL
# at every file-system step below the game folder (about 200 at the default
# scale), or at BENCH_CRASH_POINTS evenly spread ones, BENCH_CRASH_ROUNDS times;
# each kill is followed at once by a restart, and a restart ended by a signal
# is counted with its step. BENCH_CRASH_DISPLAY=xvfb puts the window on an Xvfb
# of the run's own that resets when its last client leaves, as xvfb-run's does,
# polled by a window finder as in scripts/demo-headless.sh: there a restart
# meeting a reset ended with SIGABRT in Qt's one connection attempt, before the
# launcher reached the display itself. Needs the test-only fault library and
# update program of tests/faultinject, and Xvfb and xdotool for the display.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_update
cmake --build "$build" --target bench_update update_runner faultinject >/dev/null
export BENCH_UPDATE_SCALE="${BENCH_UPDATE_SCALE:-0.25}"
VX_DEVSERVER="$here/scripts/devserver.py" exec ./bench_update crash \
  "$build/testlibs/update_runner" "$build/testlibs/libfaultinject.so"
