#!/usr/bin/env bash
# Patch-maker benchmark: builds if needed, then runs bench_maker from the
# build's bin folder, where the maker finds its diff library. Needs about
# 3 GiB in $TMPDIR at full size; BENCH_MAKER_SCALE=0.25 runs a quarter.
# BENCH_BIG_FILE_GIB=3 adds one 3 GiB changed file: about 6 times that on disk.
# "bench/maker.sh game": the game of bench/game.sh and 30,000 tiny added files,
# each against 7zz x of both builds (BENCH_GAME_SCALE, default 0.05; at 1
# about 9 GB in $TMPDIR).
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_maker
exec ./bench_maker "$@"
