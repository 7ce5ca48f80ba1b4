#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
#   scripts/build.sh [--release] [CMake settings ...]
# --release builds only what ships (Launcher, fvtool and the diff library, no
# tests or benchmarks), as BUILD_TYPE=Release, into build-release/ (or
# $BUILD_DIR), so that the development build keeps its tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
release=0
if [[ "${1:-}" == "--release" ]]; then
  release=1
  shift
fi
settings=()
target=()
if ((release)); then
  build="${BUILD_DIR:-$here/build-release}"
  type="${BUILD_TYPE:-Release}"
  settings=(-DVX_TESTS=OFF)
  target=(--target release)
else
  build="${BUILD_DIR:-$here/build}"
  type="${BUILD_TYPE:-RelWithDebInfo}"
fi
launcher=()
# A compiler cache, where the machine has one, keeps rebuilds of several checkouts short.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
  "${launcher[@]}" "${settings[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" "${target[@]}"
