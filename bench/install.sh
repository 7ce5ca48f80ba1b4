#!/usr/bin/env bash
# An install from nothing and a player eight releases behind, over an emulated
# distant link: nginx (scripts/serve-nginx.sh) serves the published folder
# behind bench/linkproxy.py, which adds BENCH_LINK_DELAY_MS (default 20) each
# way and caps the link at BENCH_LINK_MBIT (default 100) Mbit/s, shared by all
# connections; the bytes are the proxy's count of what reached the client.
#
#   install  "fvtool install <empty folder> --version r100" against curl of
#            "Fernvale Alpha r100.7z" and 7zz x of it, each followed by sync,
#            in turn, best of BENCH_INSTALL_ROUNDS (default 3): time, bytes
#            against the .7z's size, and fvtool's peak memory above its peak
#            when it starts and fails at once (a server that refuses)
#   behind   r100 unpacked, updated to r108 by the launcher's version check and
#            update (bench_install update, as the window drives them): what the
#            planning chose, the bytes downloaded against the smaller of the
#            patch chain and the full r108 .7z, and the store's need
#
# BENCH_INSTALL_SCALE (default 0.03, about 3 minutes) scales the game of
# bench/game.sh; at 0.1 a build is about 210 MB, the run takes about 22 minutes
# on two cores (most of it making the eight patches) and needs about 5 GB in
# $TMPDIR.
# BENCH_INSTALL_RELEASES (default 9: r100..r108; 1 measures the install only).
# r100 is packed with 7zz -mx5 as a publisher ships it, the later builds with
# -mx1 to keep the run short: they matter only as the chain's alternative.
# BENCH_INSTALL_KEEP keeps the files.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_install
cmake --build "$build" --target bench_install fvtool >/dev/null

scale=${BENCH_INSTALL_SCALE:-0.03}
releases=${BENCH_INSTALL_RELEASES:-9}
rounds=${BENCH_INSTALL_ROUNDS:-3}
delay=${BENCH_LINK_DELAY_MS:-20}
mbit=${BENCH_LINK_MBIT:-100}
bench_work install

now() { date +%s.%N; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f\n", e - s }'; }
log() { echo "bench: $*" >&2; }

last=$((99 + releases))
log "writing r100..r$last at scale $scale"
./bench_install builds "$work/builds" "$scale" "$releases"
mkdir -p "$work/release"
for revision in $(seq 100 "$last"); do
  level=1
  [ "$revision" -eq 100 ] && level=5
  (cd "$work/builds/r$revision" && 7zz a -bd -bso0 -mx"$level" \
    "$work/release/Fernvale Alpha r$revision.7z" ./* >/dev/null)
  if [ "$revision" -gt 100 ]; then
    log "making the patch to r$revision"
    ./fvtool make "$work/release/Fernvale Alpha r$revision.7z" >"$work/make.log"
  fi
done
rm -rf "$work/builds"

nginx_port=$(free_port)
proxy_port=$(free_port)
origin="http://127.0.0.1:$proxy_port/"
api="${origin}index.php/apps/reruvudevize/api/1.0/"
log "publishing"
./fvtool publish "$work/release" --base-url "$origin" --out "$work/published" >"$work/publish.log"
# The install's server: the same store and patches, no full build in its list.
# Where the list holds the build's .7z and that is smaller than the store's
# unpacked need, planning takes the .7z, which "fvtool install" does not run
# ("The server offers no build to install"); the run shows that case too.
api_store="${origin}store-only/index.php/apps/reruvudevize/api/1.0/"
store_only="$work/published/store-only/index.php/apps/reruvudevize/api/1.0"
mkdir -p "$store_only"
cp -al "$work/published/index.php/apps/reruvudevize/api/1.0/store" "$store_only/store"
python3 -c 'import json, sys
files = [f for f in json.load(open(sys.argv[1])) if not f["name"].endswith(".7z")]
json.dump(files, open(sys.argv[2], "w"), indent=4)' \
  "$work/published/index.php/apps/reruvudevize/api/1.0/fv_files" "$store_only/fv_files"
"$here/scripts/serve-nginx.sh" "$work/published" --port "$nginx_port" >"$work/nginx.out" &
pids+=("$!")
first_line "$work/nginx.out" >/dev/null
python3 "$here/bench/linkproxy.py" --target "127.0.0.1:$nginx_port" --port "$proxy_port" \
  --delay-ms "$delay" --mbit "$mbit" --count-file "$work/count" >"$work/proxy.out" &
pids+=("$!")
first_line "$work/proxy.out" >/dev/null

# The proxy writes its count as each connection closes: read it once it holds still.
count() {
  local before
  before=$(cat "$work/count")
  sleep 0.3
  while [ "$(cat "$work/count")" != "$before" ]; do before=$(cat "$work/count"); sleep 0.3; done
  echo "$before"
}
archive="Fernvale Alpha r100.7z"
archive_bytes=$(stat -c %s "$work/published/$archive")

install_run() { # "seconds bytes peak-KiB"
  local start sent
  rm -rf "$work/game"
  sent=$(count)
  start=$(now)
  /usr/bin/time -f %M -o "$work/time.out" ./fvtool install "$work/game" --version r100 \
    --server "$api_store" >"$work/install.log"
  sync
  echo "$(since "$start") $(($(count) - sent)) $(tail -1 "$work/time.out")"
}
peer_run() { # "seconds bytes"
  local start sent
  rm -rf "$work/peer" "$work/peer.7z"
  sent=$(count)
  start=$(now)
  curl -s --fail -o "$work/peer.7z" "$origin${archive// /%20}"
  7zz x -bd -bso0 -y -o"$work/peer" "$work/peer.7z"
  sync
  echo "$(since "$start") $(($(count) - sent))"
}
idle_kib() { # fvtool started, failing at once: a server that refuses
  rm -rf "$work/idle"
  /usr/bin/time -f %M -o "$work/time.out" ./fvtool install "$work/idle" \
    --server "http://127.0.0.1:$(free_port)/" >/dev/null 2>&1 || true
  tail -1 "$work/time.out"
}

rm -rf "$work/game"
listed=$(./fvtool install "$work/game" --version r100 --server "$api" 2>&1 | grep -e 'takes the' -e ERROR |
  tr '\n' ' ' || true)
log "install against curl + 7zz x, $rounds rounds in turn"
installs=() peers=()
for _ in $(seq 1 "$rounds"); do
  installs+=("$(install_run)")
  peers+=("$(peer_run)")
done
install=$(printf '%s\n' "${installs[@]}" | sort -n | head -1)
peer=$(printf '%s\n' "${peers[@]}" | sort -n | head -1)
idle=$(idle_kib)
[ "$(cat "$work/game/version")" = $'r100\r' ] || { log "the install did not reach r100"; exit 1; }
diff -r --exclude=.updater --exclude=logs "$work/peer" "$work/game" >/dev/null ||
  { log "the install differs from the archive's files"; exit 1; }

echo "== install of r100 ($(awk -v b="$archive_bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB .7z)" \
  "over ${delay} ms each way and $mbit Mbit/s, best of $rounds, scale $scale =="
echo "with the .7z in the list: $listed"
echo "runs (s bytes [peak KiB]): install ${installs[*]} | peer ${peers[*]}"
read -r i_s i_b i_kib <<<"$install"
read -r p_s _ <<<"$peer"
awk -v is="$i_s" -v ib="$i_b" -v ik="$i_kib" -v ps="$p_s" -v ab="$archive_bytes" -v idle="$idle" 'BEGIN {
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "what", "peer", "goal", "result"
  printf "|%s|\n", "------------------------|--------------------------------|----------|------------------------------------------"
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "time", "curl + 7zz x, + sync", "<= 1.0x",
    sprintf("%.2fx (%.2f s against %.2f s)", is / ps, is, ps)
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "bytes", ".7z size", "<= 1.15x",
    sprintf("%.3fx (%.1f MiB against %.1f MiB)", ib / ab, ib / 1048576, ab / 1048576)
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "peak memory", "fvtool started (refused)", "+64 MiB",
    sprintf("%+.1f MiB (%.1f MiB against %.1f MiB)", (ik - idle) / 1024, ik / 1024, idle / 1024)
}'

[ "$releases" -gt 1 ] || exit 0
target="r$last"
chain=0
for revision in $(seq 101 "$last"); do
  chain=$((chain + $(stat -c %s "$work/published/Fernvale Alpha r$((revision - 1))-r$revision.zip")))
done
full=$(stat -c %s "$work/published/Fernvale Alpha $target.7z")
peer_bytes=$((chain < full ? chain : full))
read -r need_unpacked need_packed need_chunks <<<"$(./bench_install need "$work/published" r100 "$target")"

log "a player at r100 updating to $target"
behinds=()
for _ in $(seq 1 "$rounds"); do
  rm -rf "$work/behind"
  7zz x -bd -bso0 -y -o"$work/behind" "$work/published/$archive" >/dev/null
  sent=$(count)
  ./bench_install update "$api" "$work/behind" >"$work/update.log"
  [ "$(cat "$work/behind/version")" = "$target"$'\r' ] || { log "the update did not reach $target"; exit 1; }
  behinds+=("$(awk '$1 == "seconds" { print $2 }' "$work/update.log") $(($(count) - sent))")
done
behind=$(printf '%s\n' "${behinds[@]}" | sort -n | head -1)
read -r b_s b_b <<<"$behind"
choice=$(grep -o 'the update takes the [a-z ]*' "$work/update.log" || echo "(no choice logged)")
echo
echo "== a player at r100, $((last - 100)) releases behind $target, best of $rounds =="
echo "planning: $(grep 'the update takes' "$work/update.log" || true)"
echo "runs (s bytes): ${behinds[*]}"
awk -v bs="$b_s" -v bb="$b_b" -v chain="$chain" -v full="$full" -v pb="$peer_bytes" \
  -v nu="$need_unpacked" -v np="$need_packed" -v nc="$need_chunks" -v choice="$choice" 'BEGIN {
  printf "patch chain %.2f MiB, full .7z %.2f MiB; the store: %d chunks, %.2f MiB packed (%.2f MiB unpacked)\n",
    chain / 1048576, full / 1048576, nc, np / 1048576, nu / 1048576
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "what", "peer", "goal", "result"
  printf "|%s|\n", "------------------------|--------------------------------|----------|------------------------------------------"
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "bytes downloaded", "min(chain, full .7z)", "<= 1.0x",
    sprintf("%.3fx (%.2f MiB against %.2f MiB)", bb / pb, bb / 1048576, pb / 1048576)
  # What the check read besides the archives: the list, and the store ways or the manifests.
  if (choice ~ /patches/)
    printf "| %-22s | %-30s | %-8s | %-40s |\n", "planning", "", "",
      sprintf("%.3f MiB beyond the archives", (bb - chain) / 1048576)
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "choice", "", "", choice
  printf "| %-22s | %-30s | %-8s | %-40s |\n", "time", "", "", sprintf("%.2f s", bs)
}'
