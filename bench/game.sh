#!/usr/bin/env bash
# The update of a game of a real size and of 30,000 tiny added files, each
# against a standard tool doing the same work in the same run: cp -a of the new
# build, and 7zz x of the same files, each followed by sync. Both updates run
# in the patcher alone and through the real window (tests/faultinject's
# update_runner, offscreen). BENCH_GAME_SCALE (default 0.05) scales the game:
# at 1 it is 20,000 files in 420 folders (about 1 GB) plus one 1 GiB pak, and
# needs about 6 GB in $TMPDIR.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_update
cmake --build "$build" --target bench_update update_runner >/dev/null
VX_DEVSERVER="$here/scripts/devserver.py" exec ./bench_update game "$build/testlibs/update_runner"
