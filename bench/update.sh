#!/usr/bin/env bash
# Update benchmark: builds if needed, then runs bench_update from the build's
# bin folder, beside the diff library, with the development server of this
# tree. Needs about 1.5 GiB in $TMPDIR; BENCH_UPDATE_SCALE=0.25 runs a quarter.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
if [ ! -x "$build/bin/bench_update" ] || [ ! -f "$build/bin/libhdiffz.so" ]; then
  BUILD_DIR="$build" "$here/scripts/build.sh"
fi
cd "$build/bin"
VX_DEVSERVER="$here/scripts/devserver.py" exec ./bench_update "$@"
