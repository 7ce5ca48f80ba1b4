#!/usr/bin/env bash
# Update benchmark: builds if needed, then runs bench_update from the build's
# bin folder, beside the diff library, with the development server of this
# tree. Needs about 1.5 GiB in $TMPDIR; BENCH_UPDATE_SCALE=0.25 runs a quarter.
# BENCH_BIG_FILE_GIB=3 adds one 3 GiB changed file: about 4 times that on disk;
# its change alone is then measured against md5sum old; cp old new; md5sum new.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_update
VX_DEVSERVER="$here/scripts/devserver.py" exec ./bench_update "$@"
