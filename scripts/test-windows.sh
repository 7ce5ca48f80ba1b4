#!/usr/bin/env bash
# Builds the Windows programs and tests (scripts/build-windows.sh) and runs the
# test suite's Windows build under Wine. The Linux programs the tests use (the
# development server, nginx, openssl, 7-Zip for test archives) are started on
# the Linux side by scripts/linux-runner.py, which this script starts. Tests
# that cannot run under Wine are listed by name, with the reason, in
# tests/wine-excluded.txt; this script names each one it leaves out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build-windows}"
BUILD_DIR="$build" bash "$here/scripts/build-windows.sh" >/dev/null
eval "$(bash "$here/scripts/setup-windows.sh" 2>/dev/null)"

source "$here/scripts/wine-env.sh"
runner=""
cleanup() {
  if [ -n "$runner" ]; then kill "$runner" 2>/dev/null || true; wait "$runner" 2>/dev/null || true; fi
  wine_env_stop
}
trap cleanup EXIT
wine_env_start

runner_log=$(mktemp)
python3 "$here/scripts/linux-runner.py" --wineprefix "$WINEPREFIX" >"$runner_log" 2>&1 &
runner=$!
for _ in $(seq 100); do [ -s "$runner_log" ] && break; sleep 0.1; done
export VX_LINUX_RUNNER=$(head -1 "$runner_log")
rm -f "$runner_log"

# The patch maker's 7-Zip where Windows has it, the build's default.
mkdir -p "$WINEPREFIX/drive_c/Program Files/7-Zip"
cp "$FERNVALE_WIN_7ZIP" "$WINEPREFIX/drive_c/Program Files/7-Zip/7z.exe"

# The Windows DLLs the tests load: Qt, libzip, the compiler's run time.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
export WINEPATH="$(wine_path "$build/bin");$(wine_path "$FERNVALE_WIN_QT/bin");$(wine_path "$FERNVALE_WIN_DEPS/bin");$(wine_path "$gcc_dir");$(wine_path /usr/x86_64-w64-mingw32/lib)"
export QT_PLUGIN_PATH="$(wine_path "$FERNVALE_WIN_QT/plugins")"
export QT_QPA_PLATFORM=offscreen

# Left out by name; each one is printed with its reason.
excluded=()
while IFS= read -r line; do
  name=$(printf '%s' "${line%%#*}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
  [ -z "$name" ] && continue
  excluded+=("$name")
  echo "test-windows: not run under Wine: $name -- $(printf '%s' "${line#*#}" | sed 's/^[[:space:]]*//')"
done < "$here/tests/wine-excluded.txt"
exclude_regex=""
if [ "${#excluded[@]}" -gt 0 ]; then
  exclude_regex="^($(printf '%s|' "${excluded[@]}" | sed 's/|$//; s/\./\\./g; s/\*/.*/g'))$"
fi

cd "$build"
start=$(date +%s)
status=0
# One test at a time: two Windows test programs ending together left both
# hanging in their exit under Wine.
ctest --output-on-failure -j 1 --timeout 600 ${exclude_regex:+-E "$exclude_regex"} \
  "$@" || status=$?
echo "test-windows: the Wine run took $(($(date +%s) - start)) s"
exit "$status"
