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
