#!/usr/bin/env bash
# Sets everything up, builds, makes a release set with the program's own patch
# maker, serves it from the development update server and starts the launcher
# in a demo game folder at r100. Without a display it runs under Xvfb, presses
# "Update" and saves screenshots.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
bin="$build/bin"
demo="$here/demo"
port=8080 # the development build's server origin

rm -rf "$demo"
bash "$here/scripts/demo-release.sh" "$demo" "$bin"
mkdir -p "$demo/game"

# The game folder at r100, with the launcher beside the game.
(cd "$demo/tree/Fernvale Alpha r100" && cp -a . "$demo/game/")
cp "$bin/Launcher" "$bin/libhdiffz.so" "$demo/game/"

python3 "$here/scripts/devserver.py" --root "$demo/server" --port "$port" \
  < /dev/null > "$demo/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q serving "$demo/server.log" 2>/dev/null && break; sleep 0.1; done
if ! kill -0 "$server" 2>/dev/null; then
  echo "demo: the update server could not start on port $port:" >&2
  cat "$demo/server.log" >&2
  exit 1
fi

cd "$demo/game"
if [ -n "${DISPLAY:-}" ]; then
  ./Launcher
else
  xvfb-run -a -s "-screen 0 800x600x24" "$here/scripts/demo-headless.sh" "$demo"
fi
echo "demo: game folder $demo/game is at $(tr -d '\r' < "$demo/game/version")"
