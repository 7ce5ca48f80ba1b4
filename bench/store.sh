#!/usr/bin/env bash
# Content store benchmark: builds if needed, then runs bench_store from the
# build's bin folder. BENCH_STORE_SCALE (default 0.1) scales the game of
# bench/game.sh, in three builds; at 1 the run needs about 14 GB in $TMPDIR
# and takes about half an hour on two cores (BENCH_STORE_CHOICE_SCALE=0
# leaves the choices out). BENCH_STORE_ONLY=repair makes the first build alone
# and measures its repair from the store, served by scripts/serve-nginx.sh.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_store
cmake --build "$build" --target bench_store >/dev/null
exec ./bench_store "$@"
