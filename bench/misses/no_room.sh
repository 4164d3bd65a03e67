#!/usr/bin/env bash
# Paused clients where the cache has no free room for their spools (no_room.py does the measuring),
# a new kav and a new volume for each run, in front of upstream.py (40 MB/s), each object read by a
# fast client and one that pauses 4 s after its first MiB:
#  1. volumes: a 112 MiB volume and two 64 MiB objects at once; a 48 MiB volume and a 40 MiB object;
#     a 112 MiB volume with a 96 MiB budget and objects of 64 and 48 MiB: every answer whole and
#     byte-exact, and the fast clients' longest stop;
#  2. budget: a 64 MiB budget on a 512 MiB volume, a 200 MiB object: both answers whole, and the most
#     the volume held against the budget;
#  3. busy: a 192 MiB budget on a 1 GiB volume, a hot 1 MiB object cached, then ten paused clients on
#     64 MiB objects: the longest GET of the hot object (a HIT every time?) and of unrelated 1 MiB
#     misses while they pause.
# kav runs in re-signing mode, every GET presigned. Mounting the tmpfs volumes needs root. Every
# process it starts is stopped by PID, and every volume unmounted, however it ends.
#
# Usage: bench/misses/no_room.sh [volumes|budget|busy ...] (all by default)
# Environment: KAV (the kav binary, default build/kav), RUNS (5), WORK.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(volumes budget busy)
runs="${RUNS:-5}"
mib=$((1 << 20))

source "$here/../lib.sh"
source "$here/lib.sh"
bench_scratch no-room
mounts=()
no_room_cleanup() {
  bench_stop_started
  pids=()
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  bench_cleanup
}
trap no_room_cleanup EXIT

misses_start_upstream

# One run on a new tmpfs of $2 MiB with a budget of $3 MiB (0: none), named $1: a kav on it, then
# no_room.py with the rest of the arguments; the volume's kav stopped and the volume unmounted after.
run_on_volume() {
  local name="$1" size="$2" budget="$3"
  shift 3
  mkdir -p "$work/$name"
  mount -t tmpfs -o "size=$((size * mib))" tmpfs "$work/$name"
  mounts+=("$work/$name")
  local port
  port="$(free_port)"
  bench_write_kav_config "$work/$name.yaml" "$port" "$upstream_port" "$work/$name/data"
  if ((budget > 0)); then
    sed -i "s|^  enabled: true|  enabled: true\n  max_disk_usage_bytes: $((budget * mib))|" "$work/$name.yaml"
  fi
  misses_start_kav "$name" "$port"
  python3 "$here/no_room.py" "$access_key" "$secret_key" "$port" "$@"
  echo "  $name: answers broken off: $(grep -c 'answer broke off' "$work/$name.err" || true)," \
    "evictions logged: $(grep -ci 'evict' "$work/$name.err" || true)"
  kill "$kav_pid" 2>/dev/null || true
  wait "$kav_pid" 2>/dev/null || true
  umount "$work/$name"
}

for scenario in "${scenarios[@]}"; do
  for ((run = 1; run <= runs; run++)); do
    case "$scenario" in
      volumes)
        run_on_volume "v112-two64-$run" 112 0 objects "$work/v112-two64-$run" $((64 * mib)) $((64 * mib))
        run_on_volume "v48-40-$run" 48 0 objects "$work/v48-40-$run" $((40 * mib))
        run_on_volume "v112-b96-$run" 112 96 objects "$work/v112-b96-$run" $((64 * mib)) $((48 * mib)) ;;
      budget)
        run_on_volume "b64-$run" 512 64 objects "$work/b64-$run" $((200 * mib)) ;;
      busy)
        run_on_volume "b192-$run" 1024 192 busy 10 $((64 * mib)) ;;
      *) echo "unknown scenario $scenario"; exit 2 ;;
    esac
  done
done
