#!/usr/bin/env bash
# A node that stops for a moment (a long GC pause, a stalled VM): three kav nodes in one cache
# cluster in front of moto (re-signing mode); node C (node-2) is stopped with SIGSTOP for PAUSE
# seconds, STOPS times, INTERVAL seconds apart, while CLIENTS clients GET keys whose metadata C owns
# through node B (node-1) (stop_soak.py measures). B's circuit to C must never open (B logs "Circuit
# breaker opened" when it does). It reports, per stop, the circuits opened and the MISSes of C's keys
# while C was stopped and after it went on (until the next stop), with the slowest GET, and B's
# warnings. Every process it starts is stopped by PID when it ends, however it ends; C is continued
# before that.
#
#
# With LONG=1 the stops are long (PAUSE 12-15 s: many call bounds) and B's circuit to C must open
# instead, within 8 s of each stop; it then also reports when it opened, the slowest GET under way
# while C was stopped, and the GETs that began once it was open (which must be fast). CONNECTIONS
# says whether each client keeps its connection from one GET to the next (reused, as SDKs do) or
# opens a new one per GET (new).
#
# Usage: bench/cluster/stop_soak.sh
#   the flapping case:  STOPS=5 INTERVAL=15 PAUSE=1.5 CLIENTS=4 bench/cluster/stop_soak.sh
#   a lost node:        LONG=1 STOPS=2 INTERVAL=50 PAUSE=15 CLIENTS=4 CONNECTIONS=new bench/cluster/stop_soak.sh
# Environment: KAV (the kav binary, default build/kav), STOPS (5), INTERVAL (60), PAUSE (1.5),
# CLIENTS (8), CANDIDATES (90), CONNECTIONS (reused), LONG, WORK, KEEP (keep the scratch directory
# and the logs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bench_need moto_server python3 curl
ulimit -n "$(ulimit -Hn)"
bench_scratch stop

bench_start_moto

# A stopped process whose process group is orphaned (this script run in the background) is sent a
# hang-up, which would end C: the nodes ignore it.
trap '' HUP
# B logs where each cache key lives.
node_args[1]="--log-level debug"
bench_start_cluster 3 "$moto_port"
# A stopped process ignores SIGTERM until continued.
trap 'kill -CONT "${kav_pids[2]}" 2>/dev/null; bench_cleanup' EXIT

status=0
python3 "$here/stop_soak.py" --through "http://127.0.0.1:${kav_ports[1]}" --through-log "$work/kav-1.err" \
  --victim-id node-2 --victim-pid "${kav_pids[2]}" --stops "${STOPS:-5}" --interval "${INTERVAL:-60}" \
  --pause "${PAUSE:-1.5}" --clients "${CLIENTS:-8}" --candidates "${CANDIDATES:-90}" \
  --connections "${CONNECTIONS:-reused}" ${LONG:+--long} || status=$?

echo "node B's warnings and errors:"
grep '"level":"\(warn\|error\)"' "$work/kav-1.err" | grep -o '"message":"[^"]*"' | sort | uniq -c | sort -rn || true
exit "$status"
