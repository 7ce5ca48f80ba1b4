# shellcheck shell=bash
# Sourced by the bench drivers: builds if needed, then enters the build's bin
# folder, where the programs find the diff library.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac

bench_enter() {
  if [ ! -x "$build/bin/$1" ] || [ ! -f "$build/bin/libhdiffz.so" ]; then
    BUILD_DIR="$build" "$here/scripts/build.sh"
  fi
  cd "$build/bin" || exit
}
