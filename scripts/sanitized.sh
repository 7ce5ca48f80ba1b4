#!/usr/bin/env bash
# The checked build: everything (the diff library included) built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer and with the fuzz targets,
# into build-asan/ (or $BUILD_DIR). "scripts/sanitized.sh test" then runs the
# whole test suite in it; the first sanitizer report fails the test it is in.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build-asan}"
BUILD_DIR="$build" "$here/scripts/build.sh" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVX_SANITIZE=ON -DVX_FUZZ=ON
if [ "${1:-}" = "test" ]; then
  source "$here/scripts/sanitizer-options.sh"
  cd "$build"
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 600
fi
