#!/usr/bin/env bash
# The demo with the Windows launcher: the release set is made on the Linux side
# (scripts/demo-release.sh, with the Linux build's patch maker) and served by
# the development server; Launcher.exe from dist/windows runs under Wine in
# demo/windows/game at r100, in an Xvfb display, where "Update" is pressed in
# its window. Saves demo/windows/before-update.png and after-update.png.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh"
bash "$here/scripts/build-windows.sh"
bin="${BUILD_DIR:-$here/build}/bin"
dist="$here/dist/windows"
demo="$here/demo/windows"
port=8080 # the development build's server origin

rm -rf "$demo"
bash "$here/scripts/demo-release.sh" "$demo" "$bin"
mkdir -p "$demo/game"
# The game folder at r100, with the Windows launcher and all it ships with.
(cd "$demo/tree/Fernvale Alpha r100" && cp -a . "$demo/game/")
cp -a "$dist/." "$demo/game/"

# A prefix of its own, so that the demo and the Windows tests can run at once.
export WINEPREFIX="${WINEPREFIX:-$here/.cache/wine-demo}"
source "$here/scripts/wine-env.sh"
server=""
launcher=""
cleanup() {
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wine_env_stop
}
trap cleanup EXIT

python3 "$here/scripts/devserver.py" --root "$demo/server" --port "$port" \
  < /dev/null > "$demo/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do grep -q serving "$demo/server.log" 2>/dev/null && break; sleep 0.1; done
if ! kill -0 "$server" 2>/dev/null; then
  echo "demo: the update server could not start on port $port:" >&2
  cat "$demo/server.log" >&2
  exit 1
fi

wine_env_start
cd "$demo/game"
wine ./Launcher.exe > "$demo/launcher.out" 2>&1 &
launcher=$!
window=""
for _ in $(seq 300); do
  window=$(xdotool search --name "Fernvale Alpha launcher" 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "demo: the launcher's window did not appear" >&2
  cat "$demo/launcher.out" >&2
  exit 1
fi
wait_log() { # waits for a text in this run's log file
  for _ in $(seq 600); do
    grep -qF "$1" "$demo/game/logs/"*.log 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no \"$1\" in the log" >&2
  cat "$demo/game/logs/"*.log >&2 || true
  return 1
}
wait_log "Patch available" && sleep 1
import -window root "$demo/before-update.png"
echo "demo: screenshot after the version check: $demo/before-update.png"
# "Update" sits at 136,384 (113 x 41) in the window's client area, which is
# the whole X window here: with no window manager, Wine draws no frame.
xdotool mousemove --window "$window" 190 404 click 1
# "Done" ends the update; the version check that follows may meet the crash
# under Wine noted in the README, which leaves the updated game as it is.
wait_log "Done" && sleep 1
import -window root "$demo/after-update.png"
echo "demo: screenshot after the update: $demo/after-update.png"
echo "demo: game folder $demo/game is at $(tr -d '\r' < "$demo/game/version")"
