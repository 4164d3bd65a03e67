#!/usr/bin/env bash
# Slow readers: the HTTP front end serving a 1 MiB body from a file (as a cache hit is sent: a file
# range with its keep-alive), the server pinned to SERVER_CPUS and the clients to CLIENT_CPUS.
# Part tls, the front end alone over TLS (and BASELINE, another build, after it): TLS_CLIENTS
# clients each send 4 pipelined GETs of the body, half of them then read 1 byte a second and the
# other half nothing; the server's threads and RSS before, while they hold (after HOLD seconds) and
# 30 s after they closed, and a new TLS client's GET /health latency meanwhile (the handshake
# counted). Part plain, the front end beside nginx:
#  1. CLIENTS clients that send 4 pipelined GETs of the 1 MiB body and never read: a new client's
#     GET /health latency (200 probes, one after another) and the server's thread count;
#  2. CLIENTS clients that read their 1 MiB at RATE KiB/s: whether every download completes, and
#     the /health latency and thread count meanwhile.
#
# Usage: bench/http/slow_readers.sh [BENCH_SERVER_BINARY]
# Build the binary first: cmake --build <build dir> --target kav_http_bench_server
# Environment: SERVER_CPUS (default 0-1), CLIENT_CPUS (default 2-5), PARTS ("tls plain", or either
# alone), TLS_CLIENTS (1000), HOLD (20), BASELINE, CLIENTS (2000), RATE (64).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build/bench/http/kav_http_bench_server}"
server_cpus="${SERVER_CPUS:-0-1}"
client_cpus="${CLIENT_CPUS:-2-5}"
clients="${CLIENTS:-2000}"
rate="${RATE:-64}"
tls_clients="${TLS_CLIENTS:-1000}"
hold_seconds="${HOLD:-20}"
parts="${PARTS:-tls plain}"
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

threads() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do total=$((total + $(ls "/proc/$pid/task" | wc -l))); done
  echo "$total"
}
probe() { taskset -c "$client_cpus" python3 "$here/connections.py" probe "$1" 200 "${2:-}"; }
rss_mib() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
wait_file() { for _ in $(seq 3000); do [[ -s "$1" ]] && return 0; sleep 0.1; done; return 1; }

# Part tls: one server, $1 its name and $2 its binary.
slow_tls_readers() {
  local name="$1" server_binary="$2"
  taskset -c "$server_cpus" "$server_binary" "$work/cert.pem" "$work/key.pem" > "$work/$name.out" \
    2> "$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do [[ -s "$work/$name.out" ]] && break; sleep 0.05; done
  local port warm rss_start
  port="$(head -1 "$work/$name.out")"
  warm="$(probe "$port" tls)"
  rss_start="$(rss_mib "$pid")"
  printf "%-8s TLS start: threads %d, RSS %d MiB; new clients' /health: %s\n" "$name" "$(threads "$pid")" \
    "$rss_start" "$warm"
  # Two client processes read 1 byte a second, two nothing.
  local holders=() i open=0
  for i in 1 2 3 4; do
    taskset -c "$client_cpus" python3 "$here/slow_readers.py" tls-hold "$port" $((tls_clients / 4)) /b1k/1mfile \
      $((i <= 2 ? 1 : 0)) "$work/tls-ready.$name.$i" &
    holders+=($!)
    pids+=($!)
  done
  for i in 1 2 3 4; do
    wait_file "$work/tls-ready.$name.$i"
    open=$((open + $(cat "$work/tls-ready.$name.$i")))
  done
  sleep "$hold_seconds"
  local threads_held rss_held during
  threads_held="$(threads "$pid")"
  rss_held="$(rss_mib "$pid")"
  during="$(probe "$port" tls)"
  printf "%-8s %5d TLS clients holding 4 x 1 MiB (half reading 1 B/s): threads %d (%d after the probes), " \
    "$name" "$open" "$threads_held" "$(threads "$pid")"
  printf "RSS %d MiB; new clients' /health: %s\n" "$rss_held" "$during"
  for i in "${holders[@]}"; do kill "$i" 2>/dev/null || true; done
  for i in "${holders[@]}"; do wait "$i" 2>/dev/null || true; done
  sleep 30
  printf "%-8s 30 s after they closed: threads %d, RSS %d MiB (start %d)\n" "$name" "$(threads "$pid")" \
    "$(rss_mib "$pid")" "$rss_start"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

if [[ " $parts " == *" tls "* ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "$work/key.pem" \
    -out "$work/cert.pem" 2>/dev/null
  slow_tls_readers kav "$binary"
  if [[ -n "${BASELINE:-}" ]]; then slow_tls_readers baseline "$BASELINE"; fi
fi
[[ " $parts " == *" plain "* ]] || exit 0
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }

taskset -c "$server_cpus" "$binary" > "$work/kav.out" 2> "$work/kav.err" &
kav_pid=$!
pids+=("$kav_pid")
for _ in $(seq 100); do [[ -s "$work/kav.out" ]] && break; sleep 0.05; done
kav_port="$(head -1 "$work/kav.out")"

mkdir -p "$work/www/b1k"
head -c 1048576 /dev/zero | tr '\0' 'L' > "$work/www/b1k/1mfile"
nginx_port="$(free_port)"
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

# Readers run in four processes, so that one Python process keeps up with its share.
readers=4
for server in kav nginx; do
  port_var="${server}_port"
  pid_var="${server}_pid"
  port="${!port_var}"
  pid="${!pid_var}"

  ready="$work/hold.$server"
  taskset -c "$client_cpus" python3 "$here/slow_readers.py" hold "$port" "$clients" /b1k/1mfile "$ready" &
  holder=$!
  pids+=("$holder")
  wait_file "$ready"
  sleep 2
  printf "%-6s %5d clients holding 4 x 1 MiB unread: threads %4d; new clients' /health: %s\n" "$server" \
    "$(cat "$ready")" "$(threads "$pid")" "$(probe "$port")"
  printf "%-6s       (threads once more after the probes: %d)\n" "$server" "$(threads "$pid")"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  sleep 2

  reader_pids=()
  for i in $(seq "$readers"); do
    taskset -c "$client_cpus" python3 "$here/slow_readers.py" read "$port" $((clients / readers)) /b1k/1mfile "$rate" \
      "$work/ready.$server.$i" "$work/result.$server.$i" &
    reader_pids+=($!)
    pids+=($!)
  done
  for i in $(seq "$readers"); do wait_file "$work/ready.$server.$i"; done
  sleep 2
  during="$(probe "$port")"
  threads_during="$(threads "$pid")"
  wait "${reader_pids[@]}" 2>/dev/null || true
  complete=0 total=0 slowest=0
  for i in $(seq "$readers"); do
    read -r c t s < "$work/result.$server.$i"
    complete=$((complete + c))
    total=$((total + t))
    slowest="$(awk -v a="$slowest" -v b="$s" 'BEGIN { print (b > a) ? b : a }')"
  done
  printf "%-6s %5d clients reading 1 MiB at %d KiB/s: %d complete, slowest %ss; threads %d; new clients' /health: %s\n" \
    "$server" "$total" "$rate" "$complete" "$slowest" "$threads_during" "$during"
  sleep 2
done
