#!/usr/bin/env bash
# Clients that pause mid-download (pauses.py does the measuring), through one kav or through the first
# of NODES kav processes in one cache cluster, in front of upstream.py:
#  1. shapes: 12 clients at once on distinct uncached 32 MiB objects, pausing 2 s after their first
#     MiB, 5 s after it, or 1.5 s after every 2 MiB: how many answers are whole and byte-exact;
#  2. slow: a 256 MiB object from an upstream that sends 20 MB/s, read without a pause and with one of
#     2 s after the first MiB: both reads' times, and the longest wait for a byte after the pause.
# kav runs in re-signing mode, every GET presigned. Every process it starts is stopped by PID when it
# ends, however it ends.
#
# Usage: bench/misses/pauses.sh [shapes|slow ...] (both by default)
# Environment: KAV (the kav binary, default build/kav), NODES (1), N (12), SIZE (33554432),
# SLOW_SIZE (268435456), WORK.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
ulimit -n "$(ulimit -Hn)"
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(shapes slow)
nodes="${NODES:-1}"

source "$here/../lib.sh"
source "$here/lib.sh"
bench_scratch pauses

misses_start_upstream

gossip_ports=()
for ((i = 0; i < nodes; i++)); do gossip_ports+=("$(free_port)"); done
kav_ports=()
for ((i = 0; i < nodes; i++)); do
  port="$(free_port)"
  kav_ports+=("$port")
  bench_write_kav_config "$work/kav-$i.yaml" "$port" "$upstream_port" "$work/kav-cache-$i"
  if ((nodes > 1)); then
    seeds=""
    for ((j = 0; j < i; j++)); do seeds+="\"127.0.0.1:${gossip_ports[j]}\", "; done
    # Cluster mode: a node ID, this node's gossip port, and the nodes started before it as seeds.
    sed -i "s|^  cluster_addr: .*|  cluster_addr: \"127.0.0.1:${gossip_ports[i]}\"\n  node_id: \"node-$i\"\n  seed_nodes: [${seeds%, }]|" \
      "$work/kav-$i.yaml"
  fi
  misses_start_kav "kav-$i" "$port"
done
if ((nodes > 1)); then sleep 5; fi  # the ring settles

for scenario in "${scenarios[@]}"; do
  case "$scenario" in
    shapes) args=("${N:-12}" "${SIZE:-33554432}") ;;
    slow) args=("${SLOW_SIZE:-268435456}") ;;
    *) echo "unknown scenario $scenario"; exit 2 ;;
  esac
  python3 "$here/pauses.py" "$access_key" "$secret_key" "${kav_ports[0]}" "$scenario" "${args[@]}"
done
for ((i = 0; i < nodes; i++)); do
  echo "kav-$i's warnings: $(grep -c '"level":"warn"' "$work/kav-$i.err" || true)" \
    "(answers broken off: $(grep -c 'Handed-off answer broke off' "$work/kav-$i.err" || true))"
done
