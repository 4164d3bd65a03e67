#!/usr/bin/env bash
# Nodes away from a cache cluster, and what a client reads once they are back: three kav nodes A, B,
# C (node-0..2) in front of one moto (re-signing mode), B and C naming only A as their seed and A
# none (SEEDS=first, the default: the first node bootstraps) or every node naming all three
# (SEEDS=all). Each scenario runs on a cluster of its own (outage_soak.py starts, signals and
# restarts the nodes, and says what each scenario does):
#   long-stop     the owner of 20 cached keys stopped 80 s, writes of them through the others
#                 throughout, then a multi-object delete during a 68 s stop
#   short-stop    the owner stopped 14 s, writes through the others, reads from the moment it goes on
#   restart       a node restarted on its data, with SIGTERM and with kill -9 (NODES, default ABC)
#   stopped-seed  C started while A, its only seed, is stopped
#   rolling       A, B and C restarted one after the other under writers and readers
#   overflow      more kept invalidations for an unreachable owner than the cap
# Goals: no old read (a read that began after a write's 2xx returned what that write replaced),
# whatever node it went through; a cluster of 3 again within 10 s of a restart. One JSON line per
# scenario (per node and signal for restart), then each node's warnings and errors; exit 1 when a
# goal was missed. Every process started is stopped by PID at the end (stopped ones continued
# first), however the script ends.
#
# Usage: bench/cluster/outage_soak.sh
#   one scenario:     SCENARIO=restart NODES=A SIGNALS=term bench/cluster/outage_soak.sh
#   every seed named: SEEDS=all SCENARIO="restart rolling" bench/cluster/outage_soak.sh
# Environment: KAV (the kav binary, default build/kav), SCENARIO (all of them, in the order above),
# SEEDS (first), NODES (ABC), SIGNALS (term,kill), READ_FOR (seconds of reads after an outage, 20),
# LONG_STOP (80), WRITES_AT (10,50,58,64,68,71,74: seconds into it), DELETE_STOP (68), DELETE_AT (62),
# REFORM_WAIT (how long to wait for a cluster of 3, 60), WORK, KEEP (keep the scratch directory and
# the logs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bench_need moto_server python3 curl
ulimit -n "$(ulimit -Hn)"
bench_scratch outage

# The kav nodes the driver started, should it not have stopped them (it was killed): each by PID,
# continued first, once it is still a kav process.
stop_left_nodes() {
  local pid
  for pid in $(cat "$work"/*/pids 2>/dev/null); do
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$(readlink -f "$kav")" ]] || continue
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
}
trap 'stop_left_nodes; bench_cleanup' EXIT
# A stopped process whose process group is orphaned (this script run in the background) is sent a
# hang-up, which would end it: the nodes ignore it.
trap '' HUP

bench_start_moto
scenarios="${SCENARIO:-long-stop short-stop restart stopped-seed rolling overflow}"
if [[ " $scenarios " == *" overflow "* ]]; then
  relay_port="$(free_port)"
  control_port="$(free_port)"
  python3 "$here/connect_relay.py" "$relay_port" "$control_port" > "$work/relay.out" 2> "$work/relay.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/relay.out" && break; sleep 0.1; done
fi

status=0
for scenario in $scenarios; do
  dir="$work/$scenario"
  mkdir -p "$dir"
  # A node started beside its stopped only seed: the first layout whatever SEEDS says.
  layout="${SEEDS:-first}"
  [[ "$scenario" == stopped-seed ]] && layout=first
  bench_write_cluster_configs 3 "$moto_port" "$layout" "$dir"
  python3 "$here/outage_soak.py" "$scenario" --kav "$kav" --dir "$dir" --pids "$dir/pids" \
    --node "${NODES:-ABC}" --signal "${SIGNALS:-term,kill}" --read-for "${READ_FOR:-20}" \
    --reform-wait "${REFORM_WAIT:-60}" --long-stop "${LONG_STOP:-80}" --writes-at "${WRITES_AT:-10,50,58,64,68,71,74}" \
    --delete-stop "${DELETE_STOP:-68}" --delete-at "${DELETE_AT:-62}" ${relay_port:+--relay-port "$relay_port" --relay-control "$control_port"} \
    || status=1
  for i in 0 1 2; do
    [[ -f "$dir/kav-$i.err" ]] || continue
    echo "$scenario: node-$i's warnings and errors:"
    grep '"level":"\(warn\|error\)"' "$dir/kav-$i.err" | grep -o '"message":"[^"]*"' | sort | uniq -c | sort -rn \
      | head -8 || true
  done
done
exit "$status"
