#!/usr/bin/env bash
# Download benchmark under faults, on 127.0.0.1 only: one archive of
# BENCH_FAULTS_MIB (default 256) MiB served by the development server and
# downloaded by the launcher's own download (bench_fetch download: FileGet
# with its tries and byte-range resumptions) through the fault proxy
# (scripts/faultproxy.py), once with BENCH_FAULTS_DROP % (default 5) of the
# requests cut inside the body and BENCH_FAULTS_FAIL % (default 10) answered
# 503 (Retry-After: 1), and once through the same proxy without faults: the
# peer run. Each round takes another seed; BENCH_FAULTS_ROUNDS (default 5)
# rounds, the median of each side. Goal: faults / clean <= 1.5.
# Then the same faults on the content store's chunks: BENCH_FAULTS_CHUNKS
# (default 128) chunks of 1 MiB fetched by the launcher's chunk fetcher (8 at
# once, each with its own tries), where a download meets many more requests
# and so many more faults, over an emulated distant link (bench/linkproxy.py
# in front of the fault proxy: BENCH_LINK_DELAY_MS, default 20, each way and
# BENCH_LINK_MBIT, default 100): on loopback a second of Retry-After weighs
# against a whole fetch of about a second, which no player's line gives.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_fetch

mib=${BENCH_FAULTS_MIB:-256}
drop=${BENCH_FAULTS_DROP:-5}
fail=${BENCH_FAULTS_FAIL:-10}
rounds=${BENCH_FAULTS_ROUNDS:-5}
chunks=${BENCH_FAULTS_CHUNKS:-128}
delay=${BENCH_LINK_DELAY_MS:-20}
mbit=${BENCH_LINK_MBIT:-100}
bench_work faults

mkdir -p "$work/served"
head -c "$((mib * 1048576))" /dev/urandom > "$work/served/big.zip"
size=$(stat -c %s "$work/served/big.zip")
python3 "$here/scripts/devserver.py" --root "$work/served" --port 0 > "$work/dev.out" &
pids+=("$!")
dev_port=$(first_line "$work/dev.out")

proxied() { # seed drop% fail%: "seconds tries-again"
  local out port pid result
  out="$work/proxy-$1-$2-$3.out"
  python3 "$here/scripts/faultproxy.py" --upstream "$dev_port" --match /files/ --seed "$1" \
    --drop-rate "$(awk -v p="$2" 'BEGIN { print p / 100 }')" \
    --fail-rate "$(awk -v p="$3" 'BEGIN { print p / 100 }')" > "$out" &
  pid=$!
  port=$(first_line "$out")
  result=$(./bench_fetch download "http://127.0.0.1:$port/files/big.zip" "$size" "$work/got.zip")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cmp -s "$work/got.zip" "$work/served/big.zip" || { echo "bench: the download differs" >&2; exit 1; }
  echo "$result"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs "$1 seed drop% fail%" (printing "seconds count") clean and faulty in
# turn for each round; prints the table titled $2 for $3 MiB, and the sum of
# the faulty rounds' counts after the words $4.
compare() {
  local clean=() faulty=() count=0 run c f round
  for round in $(seq 1 "$rounds"); do
    clean+=("$("$1" "$round" 0 0 | cut -d' ' -f1)")
    run=$("$1" "$round" "$drop" "$fail")
    faulty+=("$(echo "$run" | cut -d' ' -f1)")
    count=$((count + $(echo "$run" | cut -d' ' -f2)))
  done
  c=$(printf '%s\n' "${clean[@]}" | median)
  f=$(printf '%s\n' "${faulty[@]}" | median)
  echo "== $2, median of $rounds rounds =="
  printf "| %-30s | %9s | %8s |\n" run seconds MiB/s
  printf "|%s|\n" "--------------------------------|----------:|---------:"
  awk -v c="$c" -v f="$f" -v m="$3" -v d="$drop" -v x="$fail" 'BEGIN {
    printf "| %-30s | %9.2f | %8.0f |\n", "no faults", c, m / c
    printf "| %-30s | %9.2f | %8.0f |\n", d " % dropped, " x " % 503", f, m / f
    printf "ratio faults / clean: %.2f (goal <= 1.5)\n", f / c
  }'
  echo "$4 over all faulty rounds: $count"
}
compare proxied "one archive of $mib MiB through the fault proxy" "$mib" "tries again"

./bench_fetch make "$work/served" "$chunks"
chunked() { # seed drop% fail%: "seconds faults"
  local out port pid link log result
  out="$work/chunk-proxy-$1-$2-$3.out"
  log="$work/chunk-proxy-$1-$2-$3.log"
  python3 "$here/scripts/faultproxy.py" --upstream "$dev_port" --match /chunks/ --seed "$1" \
    --drop-rate "$(awk -v p="$2" 'BEGIN { print p / 100 }')" \
    --fail-rate "$(awk -v p="$3" 'BEGIN { print p / 100 }')" --log "$log" > "$out" &
  pid=$!
  port=$(first_line "$out")
  python3 "$here/bench/linkproxy.py" --target "127.0.0.1:$port" --port 0 --delay-ms "$delay" \
    --mbit "$mbit" > "$out.link" &
  link=$!
  port=$(first_line "$out.link")
  rm -rf "$work/got-chunks"
  result=$(./bench_fetch fetch "http://127.0.0.1:$port/" "$work/served/chunks.txt" \
    "$work/got-chunks" 8)
  kill "$pid" "$link" 2>/dev/null || true
  wait "$pid" "$link" 2>/dev/null || true
  local got
  got=$(find "$work/got-chunks" -type f | wc -l)
  [ "$got" -eq "$chunks" ] || { echo "bench: $got of $chunks chunks fetched" >&2; exit 1; }
  echo "$(echo "$result" | cut -d' ' -f1) $(grep -vc '"action": "pass"' "$log" || true)"
}
compare chunked "$chunks chunks of 1 MiB through the fault proxy, 8 at once, over $delay ms each \
way and $mbit Mbit/s" "$chunks" "requests faulted"
