#!/usr/bin/env bash
# Diff benchmark: builds if needed, then runs bench_diff from the build's bin
# folder, where the adapter finds its library. Needs about 1 GiB in $TMPDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
if [ ! -x "$build/bin/bench_diff" ] || [ ! -f "$build/bin/libhdiffz.so" ]; then
  BUILD_DIR="$build" "$here/scripts/build.sh"
fi
cd "$build/bin"
exec ./bench_diff "$@"
