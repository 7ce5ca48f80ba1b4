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

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
first_line() { # waits for the first line of a server's output file
  for _ in $(seq 1 600); do [ -s "$1" ] && { head -1 "$1"; return; }; sleep 0.1; done
  echo "bench: server did not start: $(cat "$1")" >&2; exit 1
}

# A temporary folder for the run in $work, and $pids for the servers it
# starts: they are stopped and the folder removed on every way out.
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/fernvale-$1.XXXXXX")
  pids=()
  trap bench_work_end EXIT
}
bench_work_end() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
