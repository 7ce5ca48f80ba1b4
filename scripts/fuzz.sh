#!/usr/bin/env bash
# Builds the checked build with the fuzz targets (scripts/sanitized.sh) and runs
# each target for SECONDS (default 20) on one core, one after the other:
#   scripts/fuzz.sh [SECONDS] [TARGET...]      targets: filelist version script zip diff patcher release manifest ways
# Each run starts from its seed corpus in fuzz/corpus/<target>/ (never changed;
# new inputs go to a temporary folder). A crash, sanitizer report, time-out or
# memory overrun is kept as fuzz/findings/<target>/<kind>-<hash> and fails the
# script; once fixed, it moves to tests/fixtures/fuzz/<target>/ as a regression input.
# One line per target: executions, executions per second, edges covered.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build-asan}"
seconds="${1:-20}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(filelist version script zip diff patcher release manifest ways)

BUILD_DIR="$build" "$here/scripts/sanitized.sh" >/dev/null
source "$here/scripts/sanitizer-options.sh"
# The targets write files on every run: in memory where the machine allows.
if [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

failed=0
printf '%-10s %12s %10s %8s\n' target executions 'exec/s' edges
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  findings="$here/fuzz/findings/$target"
  mkdir -p "$work/corpus" "$findings"
  status=0
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work/corpus" \
    "$here/fuzz/corpus/$target" >"$work/log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo 0)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo 0)
  edges=$(grep -o 'cov: [0-9]*' "$work/log" | tail -n1 | grep -o '[0-9]*$' || echo 0)
  printf '%-10s %12s %10s %8s\n' "$target" "$runs" "$speed" "$edges"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $target found a fault (kept in $findings):" >&2
    grep -E 'ERROR|FUZZ FAULT|runtime error|SUMMARY|Test unit written' "$work/log" | head -n 20 >&2
  fi
  rmdir "$findings" 2>/dev/null || true
  rm -rf "$work"
done
exit "$failed"
