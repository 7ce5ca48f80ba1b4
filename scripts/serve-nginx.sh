#!/usr/bin/env bash
# Serves a published folder (the archives and the file list
# index.php/apps/reruvudevize/api/1.0/fv_files) with Debian's nginx, as the
# current user, on 127.0.0.1, until stopped:
#
#   scripts/serve-nginx.sh FOLDER [--port N] [--tls-cert CERT --tls-key KEY]
#                          [--exit-on-stdin-eof]
#
# The port defaults to 8080. With a certificate and key it serves HTTPS. Once
# nginx accepts connections it prints "serving FOLDER at ORIGIN". The
# configuration is scripts/nginx.conf; logs and temporary files go to a private
# folder that is removed on exit.
set -euo pipefail

usage() { echo "usage: $0 FOLDER [--port N] [--tls-cert CERT --tls-key KEY] [--exit-on-stdin-eof]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root="" port=8080 cert="" key="" stdin_watch=0
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=${2:?}; shift 2 ;;
    --tls-cert) cert=${2:?}; shift 2 ;;
    --tls-key) key=${2:?}; shift 2 ;;
    --exit-on-stdin-eof) stdin_watch=1; shift ;;
    -*) usage ;;
    *) [ -z "$root" ] || usage; root=$1; shift ;;
  esac
done
[ -n "$root" ] || usage
[ -d "$root" ] || { echo "serve-nginx: no such folder: $root" >&2; exit 2; }
if { [ -n "$cert" ] && [ -z "$key" ]; } || { [ -z "$cert" ] && [ -n "$key" ]; }; then
  echo "serve-nginx: --tls-cert and --tls-key go together" >&2; exit 2
fi
case "$port" in ''|*[!0-9]*) usage ;; esac
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "serve-nginx: nginx is not installed (scripts/setup.sh installs it)" >&2; exit 3; }

root=$(cd "$root" && pwd -P)
for path in "$root" "$cert" "$key"; do
  case "$path" in *'"'*|*$'\n'*|*'@'*|*'|'*) echo "serve-nginx: unusable path: $path" >&2; exit 2 ;; esac
done
run=$(mktemp -d "${TMPDIR:-/tmp}/serve-nginx.XXXXXX")
pid="" watcher=""
stop() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then
    kill -QUIT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap stop EXIT
trap 'exit 0' TERM INT HUP

scheme=http ssl="" tls_cert="" tls_key=""
if [ -n "$cert" ]; then
  scheme=https ssl=" ssl"
  tls_cert="ssl_certificate \"$(realpath "$cert")\";"
  tls_key="ssl_certificate_key \"$(realpath "$key")\";"
fi
# Workers of a master started by root would otherwise run as nobody.
user=""
if [ "$(id -u)" -eq 0 ]; then user="user $(id -un) $(id -gn);"; fi
sed -e "s|@USER@|$user|" -e "s|@RUN@|$run|g" -e "s|@PORT@|$port|" -e "s|@SSL@|$ssl|" \
    -e "s|@TLS_CERT@|$tls_cert|" -e "s|@TLS_KEY@|$tls_key|" -e "s|@ROOT@|$root|" \
    "$here/nginx.conf" > "$run/nginx.conf"
[ -n "$cert" ] || sed -i '/ssl_protocols/d' "$run/nginx.conf"

"$nginx" -p "$run/" -e "$run/error.log" -c "$run/nginx.conf" -g "daemon off;" &
pid=$!
if [ "$stdin_watch" -eq 1 ]; then
  exec 3<&0
  { cat <&3 >/dev/null; kill -TERM $$ 2>/dev/null; } &
  watcher=$!
fi
# Ready once nginx itself listens on the port (not someone who held it before).
listening() {
  local inode
  inode=$(awk -v local_address="0100007F:$(printf '%04X' "$port")" \
    '$2 == local_address && $4 == "0A" { print $10 }' /proc/net/tcp)
  [ -n "$inode" ] || return 1
  local fd
  for fd in "/proc/$pid/fd/"*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
  done
  return 1
}
ready=0
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  if listening; then ready=1; break; fi
  sleep 0.1
done
if [ "$ready" -eq 0 ]; then
  cat "$run/error.log" >&2 || true
  echo "serve-nginx: nginx did not start" >&2
  exit 1
fi
echo "serving $root at $scheme://127.0.0.1:$port/"
wait "$pid"
