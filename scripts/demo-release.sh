#!/usr/bin/env bash
# The demo's release set: three full builds of a tiny game in DEMO/builds, the
# two patches between them made by the program's own patch maker (the Linux
# build in BIN), and the patches in DEMO/server for the update server.
#   scripts/demo-release.sh DEMO BIN
set -euo pipefail
demo=$1
bin=$2
mkdir -p "$demo/builds" "$demo/server" "$demo/tools"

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

