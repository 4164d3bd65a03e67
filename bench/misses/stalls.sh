#!/usr/bin/env bash
# Clients that stop reading cost only themselves (stalls.py does the measuring):
#  1. N (8) objects of SIZE (128 MiB) read by fast clients alone, then each by a fast client with a
#     second client that joins its fetch and never reads, while a new client's 4 KiB misses go on:
#     the misses' p50/p99, the fast clients' MB/s (alone and beside the stalled ones), whole and
#     byte-exact, and kav's peak RSS;
#  2. a 20 MiB object read by a client at 50 KiB/s and 10 fast clients that join it: how long the
#     joiners take;
#  3. IDLE (500) clients that each GET a distinct uncached 8 MiB object and never read: kav's threads,
#     /health and a new client's misses meanwhile.
# kav runs in re-signing mode (every GET presigned, so that GETs of one object share a fetch) in front
# of upstream.py. Every process it starts is stopped by PID when it ends, however it ends.
#
# Usage: bench/misses/stalls.sh [joiners|starter|idle ...] (all three by default)
# Environment: KAV (the kav binary, default build/kav), N (8), SIZE (134217728), IDLE (500), WORK.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
ulimit -n "$(ulimit -Hn)"
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(joiners starter idle)

source "$here/../lib.sh"
source "$here/lib.sh"
bench_scratch stalls

misses_start_upstream

kav_port="$(free_port)"
bench_write_kav_config "$work/kav.yaml" "$kav_port" "$upstream_port" "$work/kav-cache"
misses_start_kav kav "$kav_port"

for scenario in "${scenarios[@]}"; do
  case "$scenario" in
    joiners) args=("${N:-8}" "${SIZE:-134217728}") ;;
    starter) args=(20971520 10) ;;
    idle) args=("${IDLE:-500}" 8388608) ;;
    *) echo "unknown scenario $scenario"; exit 2 ;;
  esac
  python3 "$here/stalls.py" "$kav_port" "$kav_pid" "$access_key" "$secret_key" "$scenario" "${args[@]}"
done
echo "kav's warnings: $(grep -c '"level":"warn"' "$work/kav.err" || true)" \
  "(slow consumers: $(grep -c 'slow consumer' "$work/kav.err" || true))"
