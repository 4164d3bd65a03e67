#!/usr/bin/env bash
# System calls and heap allocations per request of the HTTP front end (bench_server, fixed bodies):
# the server runs pinned to SERVER_CPUS with bench/malloc's counter preloaded; wrk loads it from
# CLIENT_CPUS for DURATION seconds per body while perf counts the server's system calls, and what the
# server allocated and called meanwhile is divided by the requests wrk completed.
#
# Usage: bench/http/per_request.sh [BENCH_SERVER_BINARY]
# Environment: SERVER_CPUS (0-1), CLIENT_CPUS (2-5), CONNECTIONS (16), DURATION (5),
# PATHS ("/b1k/4k /b1k/1mfile /b1k/64mfile").
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build/bench/http/kav_http_bench_server}"
server_cpus="${SERVER_CPUS:-0-1}"
client_cpus="${CLIENT_CPUS:-2-5}"
connections="${CONNECTIONS:-16}"
duration="${DURATION:-5}"
paths="${PATHS:-/b1k/4k /b1k/1mfile /b1k/64mfile}"
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
command -v perf >/dev/null || { echo "perf is not installed"; exit 1; }

work="$(mktemp -d /tmp/kav-per-request.XXXXXX)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -o "$work/count_malloc.so" "$here/../malloc/count_malloc.c"
MALLOC_COUNT_FILE="$work/count" LD_PRELOAD="$work/count_malloc.so" taskset -c "$server_cpus" "$binary" \
  > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 200); do [[ -s "$work/server.out" ]] && break; sleep 0.05; done
port="$(head -1 "$work/server.out")"
[[ -n "$port" ]] || { echo "bench_server did not start"; cat "$work/server.err"; exit 1; }

# The server's totals "<allocations> <bytes>" now.
totals() {
  rm -f "$work/count"
  kill -s "SIGRTMIN+7" "$server_pid"
  for _ in $(seq 100); do [[ -s "$work/count" ]] && break; sleep 0.02; done
  cat "$work/count"
}

calls="epoll_wait,epoll_ctl,recvfrom,sendmsg,sendfile64,futex"
events="raw_syscalls:sys_enter"
for call in ${calls//,/ }; do events+=",syscalls:sys_enter_$call"; done

printf "load average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-14s %9s %8s %10s %8s  %s\n" "path" "req/s" "mallocs" "bytes" "syscalls" "of which (per request)"
for path in $paths; do
  for _ in 1 2 3; do curl -sSf -o /dev/null "http://127.0.0.1:$port$path"; done
  read -r a0 b0 < <(totals)
  perf stat -x, -e "$events" -p "$server_pid" -o "$work/stat" -- \
    taskset -c "$client_cpus" wrk -t2 -c"$connections" -d"${duration}s" "http://127.0.0.1:$port$path" > "$work/wrk"
  read -r a1 b1 < <(totals)
  requests="$(awk '/requests in/ {print $1}' "$work/wrk")"
  rps="$(awk '/Requests\/sec/ {print $2}' "$work/wrk")"
  breakdown="$(awk -F, -v n="$requests" '$3 ~ /sys_enter_/ { sub(/.*sys_enter_/, "", $3); printf("%s %.2f  ", $3, $1 / n) }' "$work/stat")"
  total="$(awk -F, -v n="$requests" '$3 == "raw_syscalls:sys_enter" { printf("%.2f", $1 / n) }' "$work/stat")"
  awk -v p="$path" -v r="$rps" -v n="$requests" -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v s="$total" -v d="$breakdown" \
    'BEGIN { printf("%-14s %9s %8.1f %10.0f %8s  %s\n", p, r, a / n, b / n, s, d) }'
done
