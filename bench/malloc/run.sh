#!/usr/bin/env bash
# Heap allocations (and, with perf, CPU time) per request of kav (re-signing mode, cache on): a
# moto upstream with one object per size, kav with count_malloc.so preloaded; each object is warmed
# into the cache, then read REQUESTS times over one keep-alive connection (presigned, so every
# request is validated), and what kav allocated and spent meanwhile is divided by the requests. A
# miss is measured the same way over MISSES fresh objects (each one's first read through kav).
# Every process it starts is stopped by PID when it ends.
#
# Usage: bench/malloc/run.sh    Environment: KAV (default build/kav), REQUESTS (2000), MISSES (50).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
e2e="$here/../e2e"
kav="${KAV:-$here/../../build/kav}"
requests="${REQUESTS:-2000}"
misses="${MISSES:-50}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }

work="$(mktemp -d /tmp/kav-malloc.XXXXXX)"
source "$here/../lib.sh"
cleanup() {
  bench_stop_started
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cc -O2 -shared -fPIC -o "$work/count_malloc.so" "$here/count_malloc.c"
moto_port="$(free_port)"
moto="http://127.0.0.1:$moto_port"
INITIAL_NO_AUTH_ACTION_COUNT=3 moto_server -H 127.0.0.1 -p "$moto_port" > "$work/moto.out" 2> "$work/moto.err" &
pids+=($!)
await moto "$moto/moto-api/"
bench_use_moto_identity "$moto"
python3 "$e2e/s3.py" fill "$moto" bench 4KiB=4096 64KiB=65536 1MiB=1048576

kav_port="$(free_port)"
bench_write_kav_config "$work/kav.yaml" "$kav_port" "$moto_port" "$work/kav-cache"
MALLOC_COUNT_FILE="$work/count" LD_PRELOAD="$work/count_malloc.so" "$kav" --config "$work/kav.yaml" \
  > "$work/kav.out" 2> "$work/kav.err" &
kav_pid=$!
pids+=($kav_pid)
await kav "http://127.0.0.1:$kav_port/health"

# The process totals "<allocations> <bytes>" now.
totals() {
  rm -f "$work/count"
  kill -s "SIGRTMIN+7" "$kav_pid"
  for _ in $(seq 100); do [[ -s "$work/count" ]] && break; sleep 0.02; done
  cat "$work/count"
}
# Prints "<allocations per request> <bytes per request> <kav's CPU microseconds per request>" of
# running "$@" for $1 requests (the CPU time, user and kernel, from perf's task-clock; "-" without perf).
measure() {
  local n="$1" a0 b0 a1 b1 cpu="-"
  shift
  read -r a0 b0 < <(totals)
  if command -v perf > /dev/null; then
    perf stat -x, -e task-clock -p "$kav_pid" -o "$work/stat" -- "$@"
    cpu="$(awk -F, -v n="$n" '/task-clock/ { printf("%.1f", $1 * 1000 / n) }' "$work/stat")"
  else
    "$@"
  fi
  read -r a1 b1 < <(totals)
  awk -v n="$n" -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v cpu="$cpu" \
    'BEGIN { printf("%8.1f %10.0f %8s\n", a / n, b / n, cpu) }'
}

printf "%-22s %8s %10s %8s\n" "case" "mallocs" "bytes" "CPU us"
for object in 4KiB 64KiB 1MiB; do
  path="$(python3 "$e2e/s3.py" presign "http://127.0.0.1:$kav_port" bench "$object" 1)"
  url="http://127.0.0.1:$kav_port$path"
  for _ in 1 2 3; do curl -sSf -o /dev/null "$url"; done  # filled, then read back
  args=()
  for _ in $(seq "$requests"); do args+=(-o /dev/null "$url"); done
  # One curl, one keep-alive connection: the connection's own set-up is spread over the requests.
  printf "%-22s %s\n" "hit $object" "$(measure "$requests" curl -sSf "${args[@]}")"
done

# Misses: fresh objects, each read once through kav.
specs=()
for i in $(seq "$misses"); do specs+=("miss-$i=4096"); done
python3 "$e2e/s3.py" fill "$moto" bench2 "${specs[@]}"
args=()
for i in $(seq "$misses"); do
  args+=(-o /dev/null "http://127.0.0.1:$kav_port$(python3 "$e2e/s3.py" presign "http://127.0.0.1:$kav_port" bench2 "miss-$i" 1)")
done
printf "%-22s %s\n" "miss 4KiB" "$(measure "$misses" curl -sSf "${args[@]}")"
