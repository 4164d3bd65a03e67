#!/usr/bin/env bash
# Read-after-write across a flapping link: three kav nodes A, B, C in one cache cluster in front of
# moto (re-signing mode), A's cache RPC to C black-holed HOLE seconds, then open OPEN seconds, over
# and over for SECONDS (connect_relay.py stands between A and the others' RPC ports: A runs with
# grpc_proxy set to it; gossip and B's calls to C are never cut). Writers PUT new versions through A
# and read each back through A, B and C; readers GET at random through every node meanwhile
# (flap_soak.py measures). It reports:
#  - stale reads: answers older than a write acknowledged before the read began (must be 0), and
#    wrong ones (not a version, or one never written); time-outs and 5xx apart;
#  - latency (p50/p99/max) of PUT and GET through A that began in a black hole (the partition
#    figures: PUT <= 5 s, GET <= 1.5 s), and of those that began while the link was open;
#  - how long after the last black hole every node served every key's last version;
#  - A's circuit openings and kept or dropped invalidations (its log).
# Every process it starts is stopped by PID when it ends, however it ends.
#
# Usage: bench/cluster/flap_soak.sh
# Environment: KAV (the kav binary, default build/kav), SECONDS_TOTAL (300), HOLE (3), OPEN (0.3),
# CUT (blackhole, or reset: the cut resets A's connections to C instead),
# CANDIDATES (90 keys, of which those with entries on C are used), WRITERS (4), READERS (6), WORK,
# KEEP (keep the scratch directory and the logs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bench_need moto_server python3 curl
ulimit -n "$(ulimit -Hn)"
bench_scratch flap

bench_start_moto

relay_port="$(free_port)"
control_port="$(free_port)"
python3 "$here/connect_relay.py" "$relay_port" "$control_port" > "$work/relay.out" 2> "$work/relay.err" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/relay.out" && break; sleep 0.1; done

# A (node-0) reaches the others' RPC through the relay, and logs where each cache key lives.
node_env[0]="grpc_proxy=http://127.0.0.1:$relay_port"
node_args[0]="--log-level debug"
bench_start_cluster 3 "$moto_port"

status=0
python3 "$here/flap_soak.py" --endpoints "http://127.0.0.1:${kav_ports[0]},http://127.0.0.1:${kav_ports[1]},http://127.0.0.1:${kav_ports[2]}" \
  --a-log "$work/kav-0.err" --c-id node-2 --relay-control "$control_port" --cut-port "${grpc_ports[2]}" \
  --seconds "${SECONDS_TOTAL:-300}" --hole "${HOLE:-3}" --open "${OPEN:-0.3}" --cut "${CUT:-blackhole}" \
  --candidates "${CANDIDATES:-90}" --writers "${WRITERS:-4}" --readers "${READERS:-6}" || status=$?

count() { grep -c "$1" "$2" || true; }
for i in 0 1 2; do
  echo "kav-$i: circuits opened $(count 'Circuit breaker opened' "$work/kav-$i.err")," \
    "invalidations kept $(count 'Invalidation kept until' "$work/kav-$i.err")," \
    "dropped $(count 'Dropped an undelivered invalidation' "$work/kav-$i.err")," \
    "errors $(count '"level":"error"' "$work/kav-$i.err")"
done
exit "$status"
