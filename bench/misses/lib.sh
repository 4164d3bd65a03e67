# Shell helpers of the miss benchmarks (source it after ../lib.sh; bash): the throttled upstream and
# kav in front of it, in re-signing mode with the bench's own credentials.

misses_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
access_key=benchkey
secret_key=benchsecret

# Starts upstream.py on a free port, $upstream_port (kept when it is set already, for a restart).
misses_start_upstream() {
  upstream_port="${upstream_port:-$(free_port)}"
  python3 "$misses_dir/upstream.py" "$upstream_port" > "$work/upstream.out" 2> "$work/upstream.err" &
  pids+=($!)
  await upstream "http://127.0.0.1:$upstream_port/bench/probe-1-0"
}

# Starts kav with the configuration $work/$1.yaml, logging to $work/$1.{out,err}, and waits until it
# answers on port $2; sets kav_pid.
misses_start_kav() {
  AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret_key "$kav" --config "$work/$1.yaml" \
    > "$work/$1.out" 2> "$work/$1.err" &
  kav_pid=$!
  pids+=($kav_pid)
  await "$1" "http://127.0.0.1:$2/health"
}
