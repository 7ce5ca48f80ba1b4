#!/usr/bin/env bash
# Serving benchmark, on 127.0.0.1 only:
#  1. many clients (curl, all at once) fetch one patch archive from nginx
#     (scripts/serve-nginx.sh) and from the development server: requests per
#     second, throughput, failures and the server's CPU time;
#  2. the launcher's own download (bench_serve: TVXServerAPI::FileGet into a
#     file) against curl for the same file from nginx, best of five each.
# BENCH_SERVE_CLIENTS (default 200) and BENCH_SERVE_MIB (archive size, default
# 64) scale it; the files live in a temporary folder removed at the end.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter bench_serve

clients=${BENCH_SERVE_CLIENTS:-200}
mib=${BENCH_SERVE_MIB:-64}
size=$((mib * 1048576))
name="Fernvale Alpha r100-r101.zip"
encoded="Fernvale%20Alpha%20r100-r101.zip"
bench_work serve

mkdir -p "$work/published"
head -c "$size" /dev/urandom > "$work/published/$name"

nginx_port=$(free_port)
"$here/scripts/serve-nginx.sh" "$work/published" --port "$nginx_port" > "$work/nginx.out" &
nginx_pid=$!
pids+=("$nginx_pid")
first_line "$work/nginx.out" > /dev/null
python3 "$here/scripts/devserver.py" --root "$work/published" --port 0 > "$work/dev.out" &
dev_pid=$!
pids+=("$dev_pid")
dev_port=$(first_line "$work/dev.out")
nginx_url="http://127.0.0.1:$nginx_port/$encoded"
dev_url="http://127.0.0.1:$dev_port/files/$encoded"

now() { date +%s.%N; }
tree() { # a process and all its descendants
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}
cpu_seconds() { # user + system time of a process tree
  local ticks=0 pid
  for pid in $(tree "$1"); do
    if [ -r "/proc/$pid/stat" ]; then
      ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    fi
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# One curl process runs every client's transfer at once.
crowd() { # url label server-pid
  local config="$work/crowd.cfg" start end cpu_before cpu_after
  : > "$config"
  for _ in $(seq 1 "$clients"); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$1" >> "$config"
  done
  cpu_before=$(cpu_seconds "$3")
  start=$(now)
  curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max "$clients" -K "$config" \
    -w '%{http_code} %{size_download}\n' > "$work/crowd.out" 2> "$work/crowd.err" || true
  end=$(now)
  cpu_after=$(cpu_seconds "$3")
  awk -v label="$2" -v clients="$clients" -v size="$size" -v start="$start" -v end="$end" \
      -v cpu="$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { print b - a }')" '
    { if ($1 == 200 && $2 == size) ok++; bytes += $2 }
    END {
      wall = end - start
      printf "%-12s %8d %8.2f %11.1f %9.1f %9d %13.2f\n", label, clients, wall, clients / wall,
             bytes / 1048576 / wall, clients - ok, cpu
    }' "$work/crowd.out"
}

echo "== $clients clients at once fetch one $mib MiB archive =="
printf "%-12s %8s %8s %11s %9s %9s %13s\n" server clients "wall s" "requests/s" "MiB/s" \
  failures "server CPU s"
crowd "$nginx_url" nginx "$nginx_pid"
crowd "$dev_url" devserver "$dev_pid"
echo "(one curl process takes all transfers; on a small machine it, not the server, may set the pace)"

best() { sort -n | head -1; }
launcher_times=() curl_times=()
for _ in 1 2 3 4 5; do
  launcher_times+=("$(./bench_serve "$nginx_url" "$size" "$work/out.bin")")
  cmp -s "$work/out.bin" "$work/published/$name" || { echo "bench: launcher download differs" >&2; exit 1; }
  rm -f "$work/out.bin"
  curl_times+=("$(curl -s -o "$work/out.bin" -w '%{time_total}' "$nginx_url")")
  rm -f "$work/out.bin"
done
launcher=$(printf '%s\n' "${launcher_times[@]}" | best)
curl=$(printf '%s\n' "${curl_times[@]}" | best)
echo
echo "== one $mib MiB download from nginx into a file, best of 5 =="
awk -v mib="$mib" -v l="$launcher" -v c="$curl" 'BEGIN {
  printf "%-20s %10s %10s\n", "client", "s", "MiB/s"
  printf "%-20s %10.3f %10.1f\n", "launcher (FileGet)", l, mib / l
  printf "%-20s %10.3f %10.1f\n", "curl", c, mib / c
  printf "launcher / curl throughput: %.2fx (goal >= 0.90x)\n", c / l
}'
