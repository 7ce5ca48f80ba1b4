#!/usr/bin/env bash
# Chunk fetching benchmark, on 127.0.0.1 only: a store of BENCH_FETCH_MIB
# (default 300) chunks of 1 MiB served by nginx (scripts/serve-nginx.sh),
# fetched by the launcher's fetcher (bench_fetch: requests at once, each chunk
# unpacked, checked and written through a temporary name) with 1, 2, 4 and 8
# requests at once, against curl fetching the same files with as many
# processes at once (xargs -P, each process a share of the URLs over one
# connection; no unpacking, no check). Loopback has no latency, so the same
# runs go again to the development server, which serves the same folder and
# answers every request BENCH_FETCH_DELAY_MS (default 20) late, as a distant
# server would. Best of BENCH_FETCH_ROUNDS (default 3) each; the files live in
# a temporary folder removed at the end.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_fetch

mib=${BENCH_FETCH_MIB:-300}
delay=${BENCH_FETCH_DELAY_MS:-20}
rounds=${BENCH_FETCH_ROUNDS:-3}
bench_work fetch

./bench_fetch make "$work/published" "$mib"
awk '{ print "store/chunks/" substr($1, 1, 2) "/" $1 ".zst" }' "$work/published/chunks.txt" \
  > "$work/paths.txt"
count=$(wc -l < "$work/paths.txt")

nginx_port=$(free_port)
"$here/scripts/serve-nginx.sh" "$work/published" --port "$nginx_port" > "$work/nginx.out" &
pids+=("$!")
first_line "$work/nginx.out" > /dev/null
python3 "$here/scripts/devserver.py" --root "$work/published" --port 0 > "$work/dev.out" &
pids+=("$!")
dev_port=$(first_line "$work/dev.out")
direct="http://127.0.0.1:$nginx_port/"
distant="http://127.0.0.1:$dev_port/_delay/$delay/"

now() { date +%s.%N; }
fetched() { # the chunks are all there
  local got
  got=$(find "$work/out" -type f | wc -l)
  [ "$got" -eq "$count" ] || { echo "bench: $got of $count chunks fetched" >&2; exit 1; }
}
launcher() { # base parallel: "seconds peak-MiB"
  rm -rf "$work/out"
  ./bench_fetch fetch "$1" "$work/published/chunks.txt" "$work/out" "$2"
  fetched
}
peer() { # base parallel: "seconds"
  local start end
  rm -rf "$work/out"
  mkdir -p "$work/out"
  start=$(now)
  sed "s|^|$1|" "$work/paths.txt" |
    xargs -P "$2" -n $(((count + $2 - 1) / $2)) curl -s --fail --remote-name-all --output-dir "$work/out"
  end=$(now)
  fetched
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}
best() { # command...: the run of fewest seconds among the rounds
  local runs=()
  for _ in $(seq 1 "$rounds"); do runs+=("$("$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n | head -1
}

echo "== $count chunks of 1 MiB ($(du -sm "$work/published/store" | cut -f1) MiB packed), best of $rounds =="
printf "| %-9s | %8s | %9s | %8s | %12s | %8s | %9s |\n" client parallel "direct s" "MiB/s" \
  "+${delay} ms s" "MiB/s" "peak MiB"
printf "|%s|\n" "-----------|---------:|----------:|---------:|-------------:|---------:|----------:"
row() { # client parallel direct-run distant-run
  local d t peak
  d=$(echo "$3" | cut -d' ' -f1)
  t=$(echo "$4" | cut -d' ' -f1)
  peak=$(echo "$3" | awk '{ print ($2 == "" ? "-" : $2) }')
  awk -v c="$1" -v p="$2" -v d="$d" -v t="$t" -v m="$mib" -v peak="$peak" 'BEGIN {
    printf "| %-9s | %8d | %9.2f | %8.0f | %12.2f | %8.0f | %9s |\n", c, p, d, m / d, t, m / t, peak
  }'
}
for parallel in 1 2 4 8; do
  row launcher "$parallel" "$(best launcher "$direct" "$parallel")" \
    "$(best launcher "$distant" "$parallel")"
done
for parallel in 1 4; do
  row curl "$parallel" "$(best peer "$direct" "$parallel")" "$(best peer "$distant" "$parallel")"
done
echo "(the +${delay} ms runs are served by the development server, in Python, which adds its own time)"
