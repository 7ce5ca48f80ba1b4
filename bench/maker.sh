#!/usr/bin/env bash
# Patch-maker benchmark: builds if needed, then runs bench_maker from the
# build's bin folder, where the maker finds its diff library. Needs about
# 3 GiB in $TMPDIR at full size; BENCH_MAKER_SCALE=0.25 runs a quarter.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
if [ ! -x "$build/bin/bench_maker" ] || [ ! -f "$build/bin/libhdiffz.so" ]; then
  BUILD_DIR="$build" "$here/scripts/build.sh"
fi
cd "$build/bin"
exec ./bench_maker "$@"
