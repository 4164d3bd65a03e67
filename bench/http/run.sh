#!/usr/bin/env bash
# Load run of the HTTP front end against nginx serving the same bytes from files, both on
# 127.0.0.1: /health, a 4 KiB body and a 1 MiB body. Prints requests/s and latency percentiles.
#
# Usage: bench/http/run.sh [BENCH_SERVER_BINARY] [DURATION_SECONDS] [CONNECTIONS]
# Build the binary first: cmake --build <build dir> --target kav_http_bench_server
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build-http/bench/http/kav_http_bench_server}"
duration="${2:-10}"
connections="${3:-32}"
threads=2
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }

work="$(mktemp -d)"
kav_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$kav_pid" ]] && kill "$kav_pid" 2>/dev/null && wait "$kav_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The front end over fixed bodies; its first line of output is the port.
"$binary" > "$work/kav.out" 2> "$work/kav.err" &
kav_pid=$!
for _ in $(seq 100); do [[ -s "$work/kav.out" ]] && break; sleep 0.05; done
kav_port="$(head -1 "$work/kav.out")"

# nginx with the same bytes as files.
mkdir -p "$work/www/b1k"
head -c 4096 /dev/zero | tr '\0' 's' > "$work/www/b1k/4k"
head -c 1048576 /dev/zero | tr '\0' 'L' > "$work/www/b1k/1m"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /health { return 200 "OK"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$nginx_port/health" >/dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$kav_port/health" >/dev/null || { echo "front end did not start"; cat "$work/kav.err"; exit 1; }

run() {
  local name="$1" url="$2"
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url")"
  local rps p50 p90 p99 transfer
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  transfer="$(awk '/Transfer\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p90="$(awk '$1=="90%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  printf "%-22s %12s req/s %10s/s   p50 %8s  p90 %8s  p99 %8s\n" "$name" "$rps" "$transfer" "$p50" "$p90" "$p99"
}

echo "wrk: $threads threads, $connections connections, ${duration}s per run, 127.0.0.1"
for target in "health:/health" "4 KiB:/b1k/4k" "1 MiB:/b1k/1m"; do
  label="${target%%:*}"
  path="${target#*:}"
  run "kav   $label" "http://127.0.0.1:$kav_port$path"
  run "nginx $label" "http://127.0.0.1:$nginx_port$path"
done
