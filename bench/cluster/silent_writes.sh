#!/usr/bin/env bash
# Writes and range reads while a key's owner is stopped: three kav nodes in one cache cluster in
# front of moto (re-signing mode); node B (node-1) is stopped with SIGSTOP and, through A (node-0)
# and C (node-2), clients write objects whose metadata and tombstone B owns (PUT, DELETE, copy),
# first before and then after A's circuit to B opened, delete many objects at once (1, 4, 12 and
# 1,000 keys, a third of them B's), and read ranges of B's objects (four readers on reused
# connections). silent_writes.py measures and checks: once B is continued, every deleted object
# must be a 404 and every written one its new bytes through every node. Every process it starts is
# stopped by PID when it ends, however it ends; B is continued before that.
#
# Usage: bench/cluster/silent_writes.sh
# Environment: KAV (the kav binary, default build/kav), CANDIDATES (1500), RANGE_SECONDS (20), WORK,
# KEEP (keep the scratch directory and the logs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bench_need moto_server python3 curl
ulimit -n "$(ulimit -Hn)"
bench_scratch silent

bench_start_moto

# A stopped process whose process group is orphaned (this script run in the background) is sent a
# hang-up, which would end B: the nodes ignore it.
trap '' HUP
# A logs where each cache key lives.
node_args[0]="--log-level debug"
bench_start_cluster 3 "$moto_port"
# A stopped process ignores SIGTERM until continued.
trap 'kill -CONT "${kav_pids[1]}" 2>/dev/null; bench_cleanup' EXIT

status=0
python3 "$here/silent_writes.py" --a "http://127.0.0.1:${kav_ports[0]}" --b "http://127.0.0.1:${kav_ports[1]}" \
  --c "http://127.0.0.1:${kav_ports[2]}" --moto "http://127.0.0.1:$moto_port" --a-log "$work/kav-0.err" \
  --victim-id node-1 --victim-pid "${kav_pids[1]}" --candidates "${CANDIDATES:-1500}" \
  --range-seconds "${RANGE_SECONDS:-20}" || status=$?

echo "node A's warnings and errors:"
grep '"level":"\(warn\|error\)"' "$work/kav-0.err" | grep -o '"message":"[^"]*"' | sort | uniq -c | sort -rn || true
exit "$status"
