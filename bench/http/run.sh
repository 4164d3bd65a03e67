#!/usr/bin/env bash
# The HTTP front end side by side with nginx on this machine, each serving the same bytes on
# 127.0.0.1, the server pinned to SERVER_CPUS and the load (wrk, probes) to CLIENT_CPUS:
#  1. throughput and latency: /health and a 4 KiB body over 64 keep-alive connections, a 1 MiB
#     body, and /health with Connection: close from 16 clients;
#  2. connection cost: RSS per idle keep-alive connection (10,000 of them), then 10,050 silent
#     connections on top, and how fast new clients are answered meanwhile;
#  3. TLS: RSS per idle TLS connection (2,000 of them) and per stalled handshake.
#
# Usage: bench/http/run.sh [BENCH_SERVER_BINARY] [DURATION_SECONDS]
# Build the binary first: cmake --build <build dir> --target kav_http_bench_server
# Environment: SERVER_CPUS (default 0-1), CLIENT_CPUS (default 2-5), IDLE (10000), SILENT (10050),
# TLS_IDLE (2000), BASELINE (another build of kav_http_bench_server, run through section 1 too).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build/bench/http/kav_http_bench_server}"
duration="${2:-10}"
server_cpus="${SERVER_CPUS:-0-1}"
client_cpus="${CLIENT_CPUS:-2-5}"
idle="${IDLE:-10000}"
silent="${SILENT:-10050}"
tls_idle="${TLS_IDLE:-2000}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null

# The front end over fixed bodies; its first line of output is the port. $1: name, rest: args.
start_kav() {
  local name="$1"
  shift
  taskset -c "$server_cpus" "${binary}" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  eval "${name}_pid=$!"
  for _ in $(seq 100); do [[ -s "$work/$name.out" ]] && break; sleep 0.05; done
  eval "${name}_port=$(head -1 "$work/$name.out")"
}
start_kav kav
start_kav kavtls "$work/cert.pem" "$work/key.pem"
servers=(kav nginx)
if [[ -n "${BASELINE:-}" ]]; then
  binary="$BASELINE" start_kav baseline
  servers=(kav baseline nginx)
fi

# nginx with the same bytes as files, two workers on the same cores.
mkdir -p "$work/www/b1k"
head -c 4096 /dev/zero | tr '\0' 's' > "$work/www/b1k/4k"
head -c 1048576 /dev/zero | tr '\0' 'L' > "$work/www/b1k/1m"
nginx_port="$(free_port)"
nginxtls_port="$(free_port)"
cat > "$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginxtls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    location = /health { return 200 "OK"; }
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do curl -s "http://127.0.0.1:$nginx_port/health" >/dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$kav_port/health" >/dev/null || { echo "front end did not start"; cat "$work/kav.err"; exit 1; }

# Resident memory in KiB of a process and its children (nginx's workers).
rss() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
threads() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do total=$((total + $(ls "/proc/$pid/task" | wc -l))); done
  echo "$total"
}

load() {
  local name="$1" connections="$2" url="$3"
  shift 3
  local out rps p50 p99
  out="$(taskset -c "$client_cpus" wrk -t4 -c"$connections" -d"${duration}s" --latency "$@" "$url")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  printf "%-34s %12s req/s   p50 %8s   p99 %8s\n" "$name" "$rps" "$p50" "$p99"
}

echo "== throughput and latency: server on cpus $server_cpus, wrk -t4 on cpus $client_cpus, ${duration}s each"
for server in "${servers[@]}"; do
  port_var="${server}_port"
  base="http://127.0.0.1:${!port_var}"
  load "$server /health 64 keep-alive" 64 "$base/health"
  load "$server 4 KiB 64 keep-alive" 64 "$base/b1k/4k"
  load "$server 1 MiB 64 keep-alive" 64 "$base/b1k/1m"
  load "$server /health close 16 clients" 16 "$base/health" -H "Connection: close"
done

# Opens connections in the background and waits until they are open; sets held_open and held_took.
hold() {
  local kind="$1" port="$2" count="$3" ready="$work/ready.$RANDOM"
  taskset -c "$client_cpus" python3 "$here/connections.py" hold "$kind" "$port" "$count" "$ready" &
  pids+=($!)
  holders+=($!)
  for _ in $(seq 1200); do [[ -s "$ready" ]] && break; sleep 0.1; done
  read -r held_open held_took < "$ready"
}
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf("%.1f", (b > 0) ? a / b : 0) }'; }
release() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${holders[@]}" 2>/dev/null || true
  holders=()
  sleep 1
}

echo
echo "== connection cost: $idle idle keep-alive connections, then $silent silent ones"
for server in kav nginx; do
  port_var="${server}_port"
  pid_var="${server}_pid"
  holders=()
  before="$(rss "${!pid_var}")"
  threads_before="$(threads "${!pid_var}")"
  hold idle "${!port_var}" "$idle"
  after="$(rss "${!pid_var}")"
  printf "%-6s idle: %5d open in %5ss, RSS +%6d KiB (%s KiB each), threads %d -> %d\n" "$server" "$held_open" \
    "$held_took" $((after - before)) "$(per $((after - before)) "$held_open")" "$threads_before" \
    "$(threads "${!pid_var}")"
  hold silent "${!port_var}" "$silent"
  printf "%-6s silent: %5d open in %5ss; new clients meanwhile: %s\n" "$server" "$held_open" "$held_took" \
    "$(taskset -c "$client_cpus" python3 "$here/connections.py" probe "${!port_var}" 200)"
  release
done

echo
echo "== TLS: $tls_idle idle TLS connections, then as many stalled handshakes (TCP only)"
for server in kavtls nginx; do
  port_var="${server}_port"
  [[ "$server" == nginx ]] && port_var=nginxtls_port
  pid_var="${server}_pid"
  holders=()
  for kind in tls-idle silent; do
    before="$(rss "${!pid_var}")"
    hold "$kind" "${!port_var}" "$tls_idle"
    after="$(rss "${!pid_var}")"
    printf "%-6s %-8s: %5d open in %5ss, RSS +%6d KiB (%s KiB each), threads %d\n" "$server" "$kind" "$held_open" \
      "$held_took" $((after - before)) "$(per $((after - before)) "$held_open")" "$(threads "${!pid_var}")"
  done
  release
done
