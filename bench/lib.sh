# Shell helpers the end-to-end benchmarks share (source it; bash). The caller sets `work` (its
# scratch directory; bench_scratch makes one) and collects the PIDs of what it starts in `pids`;
# bench_stop_started stops them newest first, each by PID, however the script ends.

pids=()

bench_stop_started() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[i]}"
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# Makes the scratch directory $work (in WORK, default /tmp; its name starts with kav-$1) and, however
# the script ends, stops what it started and removes the directory (kept, and said, when KEEP is set).
bench_scratch() {
  work="$(mktemp -d "${WORK:-/tmp}/kav-$1.XXXXXX")"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  bench_stop_started
  if [[ -n "${KEEP:-}" ]]; then echo "scratch kept in $work"; else rm -rf "$work"; fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until a URL answers at all; $1 names the server (its errors are in $work/$1.err).
await() {
  for _ in $(seq 300); do curl -s -o /dev/null "$2" && return 0; sleep 0.1; done
  echo "$1 did not start:"; cat "$work/$1.err"; exit 1
}

# Makes an IAM identity on the moto at $1 and exports it as the AWS credentials of what follows.
bench_use_moto_identity() {
  local access_key secret_key
  read -r access_key secret_key < <(python3 "$(dirname "${BASH_SOURCE[0]}")/e2e/s3.py" identity "$1")
  export AWS_ACCESS_KEY_ID="$access_key" AWS_SECRET_ACCESS_KEY="$secret_key" AWS_DEFAULT_REGION=us-east-1 \
    AWS_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null \
    AWS_SHARED_CREDENTIALS_FILE=/dev/null
}

# Writes kav's configuration to $1: HTTP on 127.0.0.1:$2, re-signing mode in front of the moto on
# port $3, the cache on with its data in $4, logging at warn.
bench_write_kav_config() {
  cat > "$1" <<CONF
server:
  http_port: $2
  bind_ip: "127.0.0.1"
upstream:
  endpoint: "http://localhost:$3"
  region: "us-east-1"
  transparent_proxy: false
cache:
  enabled: true
  disk_path: "$4"
  cluster_addr: "127.0.0.1:$(free_port)"
  grpc_addr: "127.0.0.1:$(free_port)"
log:
  level: warn
CONF
}

# Writes the configurations of $1 kav nodes of one cache cluster in front of the moto on port $2
# (re-signing mode) into the directory $4 (default $work): node i is "node-i", its configuration
# kav-i.yaml, its data kav-cache-i. $3 says whom each node names as seeds: "earlier" (the nodes
# before it; the default), "first" (the first node, which names none: the first node bootstraps)
# or "all" (every node, itself included). Fills kav_ports, grpc_ports and gossip_ports.
bench_write_cluster_configs() {
  local nodes="$1" upstream="$2" layout="${3:-earlier}" dir="${4:-$work}" i j seeds
  gossip_ports=() kav_ports=() grpc_ports=()
  for ((i = 0; i < nodes; i++)); do gossip_ports+=("$(free_port)"); done
  for ((i = 0; i < nodes; i++)); do
    kav_ports+=("$(free_port)")
    bench_write_kav_config "$dir/kav-$i.yaml" "${kav_ports[i]}" "$upstream" "$dir/kav-cache-$i"
    seeds=""
    for ((j = 0; j < nodes; j++)); do
      case "$layout" in
        earlier) ((j < i)) || continue ;;
        first) ((j == 0 && i > 0)) || continue ;;
        all) ;;
        *) echo "unknown seed layout $layout"; exit 1 ;;
      esac
      seeds+="\"127.0.0.1:${gossip_ports[j]}\", "
    done
    sed -i "s|^  cluster_addr: .*|  cluster_addr: \"127.0.0.1:${gossip_ports[i]}\"\n  node_id: \"node-$i\"\n  seed_nodes: [${seeds%, }]|" \
      "$dir/kav-$i.yaml"
    grpc_ports+=("$(sed -n 's/^  grpc_addr: "127.0.0.1:\([0-9]*\)"/\1/p' "$dir/kav-$i.yaml")")
  done
}

# Starts $1 kav nodes in one cache cluster in front of the moto on port $2 (re-signing mode, the AWS
# credentials of the environment), seeded as bench_write_cluster_configs's "earlier" layout, each
# with its log in $work/kav-i.err. node_env[i] (assignments) and node_args[i] (arguments), when the
# caller sets them, go to node i's command line. Fills kav_ports, grpc_ports and kav_pids (and
# pids), and waits until the ring settles.
declare -A node_env node_args
bench_start_cluster() {
  local nodes="$1" i
  bench_write_cluster_configs "$nodes" "$2"
  kav_pids=()
  for ((i = 0; i < nodes; i++)); do
    # shellcheck disable=SC2086  # the assignments and arguments are words on purpose
    env ${node_env[$i]:-} "$kav" --config "$work/kav-$i.yaml" ${node_args[$i]:-} \
      > "$work/kav-$i.out" 2> "$work/kav-$i.err" &
    pids+=($!)
    kav_pids+=($!)
    await "kav-$i" "http://127.0.0.1:${kav_ports[i]}/health"
  done
  sleep 5  # the ring settles
}

# Sets `kav` to $KAV or the build tree's binary, and ends the script unless it and the tools named exist.
bench_need() {
  kav="${KAV:-$(dirname "${BASH_SOURCE[0]}")/../build/kav}"
  [[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
  local tool
  for tool in "$@"; do command -v "$tool" > /dev/null || { echo "$tool is needed"; exit 1; }; done
}

# Starts moto on a free port (moto_port) and exports an IAM identity on it as the AWS credentials.
bench_start_moto() {
  moto_port="$(free_port)"
  INITIAL_NO_AUTH_ACTION_COUNT=3 moto_server -H 127.0.0.1 -p "$moto_port" > "$work/moto.out" 2> "$work/moto.err" &
  pids+=($!)
  await moto "http://127.0.0.1:$moto_port/moto-api/"
  bench_use_moto_identity "http://127.0.0.1:$moto_port"
}
