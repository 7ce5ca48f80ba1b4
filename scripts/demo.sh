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
mkdir -p "$demo/builds" "$demo/server" "$demo/game" "$demo/tools"

# Three full builds of a tiny game: files change, appear and go between them.
make_build() { # revision, then the files of that build as name=text pairs
  local rev=$1; shift
  local tree="$demo/tree/Fernvale Alpha r$rev"
  mkdir -p "$tree/data/maps"
  printf 'r%s\r\n' "$rev" > "$tree/version"
  printf '#!/bin/sh\necho "Fernvale r%s is running (a stand-in for the game)"\n' "$rev" > "$tree/Fernvale.exe"
  chmod +x "$tree/Fernvale.exe"
  head -c 300000 /dev/zero | tr '\0' 'g' > "$tree/data/graphics.pak"
  printf 'revision %s\n' "$rev" >> "$tree/data/graphics.pak"
  for pair in "$@"; do
    mkdir -p "$(dirname "$tree/${pair%%=*}")"
    printf '%s\n' "${pair#*=}" > "$tree/${pair%%=*}"
  done
  (cd "$demo/tree" && 7zz a -bd -y "$demo/builds/Fernvale Alpha r$rev.7z" "Fernvale Alpha r$rev" >/dev/null)
}
make_build 100 "data/maps/meadow.map=meadow v1" "readme.txt=Welcome to Fernvale"
make_build 101 "data/maps/meadow.map=meadow v2" "data/maps/forest.map=forest v1" "readme.txt=Welcome to Fernvale"
make_build 102 "data/maps/meadow.map=meadow v3" "data/maps/forest.map=forest v2" "notes.txt=Patch notes for r102"

# The patch maker runs where the diff library is, as a publisher would run it.
cp "$bin/Launcher" "$bin/libhdiffz.so" "$demo/tools/"
for rev in 101 102; do
  (cd "$demo/tools" && QT_QPA_PLATFORM=offscreen ./Launcher "$demo/builds/Fernvale Alpha r$rev.7z")
done
cp "$demo/builds/"*.zip "$demo/server/"
echo "demo: patches made: $(cd "$demo/server" && ls | tr '\n' ' ')"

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
