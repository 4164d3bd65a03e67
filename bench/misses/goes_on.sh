#!/usr/bin/env bash
# A paused client's answer runs to its end whatever else leaves its fetch, and keeping it never costs
# the cache its copy (pauses.py does the measuring), one kav in front of upstream.py for each case:
#  1. budget: a disk budget of 256 MiB (the store keeps values up to 32 MiB), the data directory alone
#     on a 1 GiB tmpfs; one client pauses 4 s after the first MiB of an uncached 96 MiB object sent at
#     40 MB/s: its answer whole, and the most the volume held (spools included) against the budget;
#  2. nostore: a starter and a joiner on a 96 MiB object the upstream marks no-store (40 MB/s); the
#     joiner pauses 4 s after its first MiB, the starter reads 80 MiB and leaves: the joiner's answer;
#  3. onecopy: the data directory alone on a 112 MiB tmpfs, no budget: a starter and a joiner read a
#     64 MiB object at full speed, and the next GET's X-Cache says whether it was cached; then, on a
#     new kav with an empty volume of the same size, one client pauses 4 s after the first MiB of a
#     64 MiB object (40 MB/s): its answer whole.
# kav runs in re-signing mode, every GET presigned. Mounting the tmpfs volumes needs root. Every process
# it starts is stopped by PID, and every volume unmounted, however it ends.
#
# Usage: bench/misses/goes_on.sh [budget|nostore|onecopy ...] (all by default)
# Environment: KAV (the kav binary, default build/kav), WORK.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(budget nostore onecopy)
mib=$((1 << 20))

source "$here/../lib.sh"
source "$here/lib.sh"
bench_scratch goes-on
mounts=()
goes_on_cleanup() {
  bench_stop_started
  pids=()
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  bench_cleanup
}
trap goes_on_cleanup EXIT

misses_start_upstream

# A tmpfs of $2 bytes on $work/$1, for a data directory alone on its volume.
volume() {
  mkdir -p "$work/$1"
  mount -t tmpfs -o "size=$2" tmpfs "$work/$1"
  mounts+=("$work/$1")
}

# Starts kav (named $1) with its data in $2 and a disk budget of $3 bytes (0: none); sets kav_port.
start_kav() {
  kav_port="$(free_port)"
  bench_write_kav_config "$work/$1.yaml" "$kav_port" "$upstream_port" "$2"
  if (($3 > 0)); then sed -i "s|^  enabled: true|  enabled: true\n  max_disk_usage_bytes: $3|" "$work/$1.yaml"; fi
  misses_start_kav "$1" "$kav_port"
}

report_warnings() {
  echo "$1's warnings: $(grep -c '"level":"warn"' "$work/$1.err" || true)" \
    "(answers broken off: $(grep -c 'answer broke off' "$work/$1.err" || true))"
}

for scenario in "${scenarios[@]}"; do
  case "$scenario" in
    budget)
      volume vol-budget $((1024 * mib))
      start_kav kav-budget "$work/vol-budget/data" $((256 * mib))
      python3 "$here/pauses.py" "$access_key" "$secret_key" "$kav_port" budget $((96 * mib)) "$work/vol-budget" \
        $((256 * mib))
      report_warnings kav-budget ;;
    nostore)
      start_kav kav-nostore "$work/cache-nostore" 0
      python3 "$here/pauses.py" "$access_key" "$secret_key" "$kav_port" nostore $((96 * mib))
      report_warnings kav-nostore ;;
    onecopy)
      volume vol-onecopy $((112 * mib))
      start_kav kav-onecopy "$work/vol-onecopy/data" 0
      python3 "$here/pauses.py" "$access_key" "$secret_key" "$kav_port" onecopy $((64 * mib)) "$work/vol-onecopy" readers
      report_warnings kav-onecopy
      volume vol-onecopy-paused $((112 * mib))
      start_kav kav-onecopy-paused "$work/vol-onecopy-paused/data" 0
      python3 "$here/pauses.py" "$access_key" "$secret_key" "$kav_port" onecopy $((64 * mib)) \
        "$work/vol-onecopy-paused" paused
      report_warnings kav-onecopy-paused ;;
    *) echo "unknown scenario $scenario"; exit 2 ;;
  esac
  bench_stop_started
  pids=()
  misses_start_upstream
done
