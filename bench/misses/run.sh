#!/usr/bin/env bash
# Memory of kav under many slow misses, against one fast client of a cached object meanwhile:
#  1. COUNT clients (200) read distinct uncached 64 MiB objects at 16 KiB/s for SECONDS (60): kav's
#     RSS before, at its peak and on its plateau (the last quarter of the run), every byte checked;
#  2. one fast client reads a cached 64 MiB object (curl, 5 times) before the load and during step 1:
#     MB/s of each;
#  3. COUNT clients read distinct uncached 16 MiB objects at 1 MiB/s to their end: how many completed
#     byte-exact, and kav's RSS.
# kav runs in transparent mode (anonymous GETs, each a fetch of its own that also fills the cache) in
# front of upstream.py, an S3-like upstream that makes any object's bytes from its key, so that
# hundreds of large distinct objects exist without being stored. Every process it starts is stopped
# by PID when it ends, however it ends.
#
# Usage: bench/misses/run.sh
# Environment: KAV (the kav binary, default build/kav), COUNT (200), SECONDS_PER_RUN (60), PROCESSES (client
# processes, 4), WORK (parent of the scratch directory; default /tmp).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
count="${COUNT:-200}"
seconds="${SECONDS_PER_RUN:-60}"
processes="${PROCESSES:-4}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

source "$here/../lib.sh"
source "$here/lib.sh"
bench_scratch misses

misses_start_upstream

kav_port="$(free_port)"
cat > "$work/kav.yaml" <<CONF
server:
  http_port: $kav_port
  bind_ip: "127.0.0.1"
upstream:
  endpoint: "http://localhost:$upstream_port"
  region: "us-east-1"
  transparent_proxy: true
cache:
  enabled: true
  disk_path: "$work/kav-cache"
  cluster_addr: "127.0.0.1:$(free_port)"
  grpc_addr: "127.0.0.1:$(free_port)"
log:
  level: warn
CONF
AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench "$kav" --config "$work/kav.yaml" > "$work/kav.out" 2> "$work/kav.err" &
kav_pid=$!
pids+=($kav_pid)
await kav "http://127.0.0.1:$kav_port/health"

# The fast client's object, cached by a first read.
fast="http://127.0.0.1:$kav_port/bench/fast-67108864-0"
curl -sf -o /dev/null "$fast"
for _ in $(seq 100); do
  [[ "$(curl -sf -o /dev/null -D - "$fast" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache"{print $2}')" == HIT ]] && break
  sleep 0.1
done
fast_reads() {  # MB/s of five reads
  local i out=()
  for i in 1 2 3 4 5; do out+=("$(curl -sf -o /dev/null -w '%{speed_download}' "$fast" | awk '{printf "%.0f", $1/1e6}')"); done
  echo "${out[*]}"
}

echo "kav RSS at rest: $(awk '/VmRSS/{printf "%.1f MiB", $2/1024}' "/proc/$kav_pid/status")"
echo "fast client, cached 64 MiB, alone (MB/s): $(fast_reads)"

echo "== $count clients, distinct uncached 64 MiB objects, 16 KiB/s, ${seconds}s"
python3 "$here/clients.py" "$kav_port" "$kav_pid" bench slow "$count" 67108864 16384 "$seconds" "$processes" \
  > "$work/slow.json" &
slow_clients=$!
sleep $((seconds / 2))
echo "fast client, cached 64 MiB, during the slow load (MB/s): $(fast_reads)"
wait "$slow_clients"
cat "$work/slow.json"

echo "== $count clients, distinct uncached 16 MiB objects, 1 MiB/s, to their end"
python3 "$here/clients.py" "$kav_port" "$kav_pid" bench paced "$count" 16777216 1048576 120 "$processes"
echo "kav's warnings: $(grep -c '"level":"warn"' "$work/kav.err" || true)" \
  "(slow consumers: $(grep -c 'slow consumer' "$work/kav.err" || true))"
