#!/usr/bin/env bash
# The demo's launcher under Xvfb: screenshot after the version check, press
# "Update", screenshot after the update.
set -euo pipefail
demo=$1
./Launcher &
launcher=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name "Fernvale Alpha launcher" 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
wait_log() { # waits for a text in this run's log file
  for _ in $(seq 300); do
    grep -qF "$1" "$demo/game/logs/"*.log 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no \"$1\" in the log" >&2
  return 1
}
wait_log "Patch available" && sleep 0.5
import -window root "$demo/before-update.png"
echo "demo: screenshot after the version check: $demo/before-update.png"
# "Update" sits at 136,384 (113 x 41) in the window's client area.
xdotool mousemove --window "$window" 190 404 click 1
wait_log "You have the latest game version" && sleep 0.5
import -window root "$demo/after-update.png"
echo "demo: screenshot after the update: $demo/after-update.png"
kill "$launcher" 2>/dev/null || true
wait "$launcher" 2>/dev/null || true
