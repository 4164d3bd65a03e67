#!/usr/bin/env bash
# The whole gateway against nginx (proxy_cache) and Varnish (memory storage) on this machine, all
# in front of one moto upstream on 127.0.0.1, the servers pinned to SERVER_CPUS and the load to
# CLIENT_CPUS:
#  1. cache hits: 4 KiB, 1 MiB and 64 MiB objects at 1, 16 and 64 connections, wrk replaying
#     presigned URLs for kav (re-signing mode: it validates every request) and plain URLs for the
#     other two (moto's auth check is switched off for them); req/s, MB/s, p50, p99, and how many
#     GETs reached moto meanwhile (0 for a true hit), then kav/nginx and kav/Varnish ratios;
#  2. a miss: fresh objects read once straight from moto and once through kav (presigned, each on
#     a new connection);
#  3. 5000 idle keep-alive connections: kav's RSS and threads against nginx's;
#  4. peak RSS of each server over the run.
# Every process it starts is stopped by PID when it ends, however it ends.
#
# Usage: bench/e2e/run.sh [SECONDS_PER_CASE]     (install the servers first: bench/e2e/install-deps)
# Environment: KAV (the kav binary, default build/kav), SERVER_CPUS (0-3), CLIENT_CPUS (4-7),
# CONNECTIONS ("1 16 64"), OBJECTS (the hit cases, "4KiB 1MiB 64MiB"), IDLE (5000), MISSES (20 per
# size; 0 skips the miss), WORK (parent of the scratch directory; the caches' data live there, so put
# it on local disk; default /tmp).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
duration="${1:-5}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-7}"
connections="${CONNECTIONS:-1 16 64}"
idle="${IDLE:-5000}"
misses="${MISSES:-20}"
for tool in wrk nginx varnishd moto_server python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (bench/e2e/install-deps)"; exit 1; }
done
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

source "$here/../lib.sh"
bench_scratch e2e

# Starts a server on the server cores; $1 names it (its PID lands in ${1}_pid), the rest is the command.
start() {
  local name="$1"
  shift
  taskset -c "$server_cpus" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  printf -v "${name}_pid" %s $!
}

bucket=bench
read -r -a objects <<< "${OBJECTS:-4KiB 1MiB 64MiB}"
declare -A bytes=([4KiB]=4096 [1MiB]=1048576 [64MiB]=67108864)

# --- moto, with an IAM identity for the signed requests -----------------------------------------
moto_port="$(free_port)"
moto="http://127.0.0.1:$moto_port"
INITIAL_NO_AUTH_ACTION_COUNT=3 PYTHONUNBUFFERED=1 start moto moto_server -H 127.0.0.1 -p "$moto_port"
await moto "$moto/moto-api/"
bench_use_moto_identity "$moto"
specs=()
for object in "${objects[@]}"; do specs+=("$object=${bytes[$object]}"); done
python3 "$here/s3.py" fill "$moto" "$bucket" "${specs[@]}"
moto_auth() {
  curl -sSf -o /dev/null -X POST -H "Content-Type: text/plain" --data-binary "$1" "$moto/moto-api/reset-auth"
}
# GETs of objects that reached moto so far (it logs one line per request).
upstream_gets() { grep -c "\"GET /$bucket/" "$work/moto.err" || true; }

# --- kav: re-signing mode, cache on, data in the scratch directory --------------------------------
kav_port="$(free_port)"
bench_write_kav_config "$work/kav.yaml" "$kav_port" "$moto_port" "$work/kav-cache"
start kav "$kav" --config "$work/kav.yaml"
await kav "http://127.0.0.1:$kav_port/health"

# --- nginx: proxy_cache on local disk, as many workers as server cores ---------------------------
nginx_port="$(free_port)"
mkdir -p "$work/nginx-temp"
cat > "$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes $(taskset -c "$server_cpus" nproc);
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx.pid;
error_log $work/nginx.log;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  proxy_cache_path $work/nginx-cache levels=1:2 keys_zone=e2e:64m max_size=4g inactive=1h use_temp_path=off;
  upstream moto { server 127.0.0.1:$moto_port; keepalive 16; }
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { return 200 "OK"; }
    location / {
      proxy_pass http://moto;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache e2e;
      proxy_cache_key \$uri;
      proxy_cache_valid 200 1h;
      proxy_cache_lock on;
      proxy_ignore_headers Cache-Control Expires Set-Cookie Vary X-Accel-Expires;
      add_header X-Cache-Status \$upstream_cache_status;
    }
  }
}
CONF
start nginx nginx -c "$work/nginx.conf" -p "$work"
await nginx "http://127.0.0.1:$nginx_port/health"

# --- Varnish: memory storage, every answer kept for an hour --------------------------------------
varnish_port="$(free_port)"
cat > "$work/varnish.vcl" <<CONF
vcl 4.1;
backend moto { .host = "127.0.0.1"; .port = "$moto_port"; }
sub vcl_backend_response { set beresp.ttl = 1h; unset beresp.http.Set-Cookie; }
CONF
start varnish varnishd -F -j none -n "$work/varnish" -a "127.0.0.1:$varnish_port" -f "$work/varnish.vcl" \
  -s malloc,2G -T none
await varnish "http://127.0.0.1:$varnish_port/"

servers=(kav nginx varnish)
declare -A base=([kav]="http://127.0.0.1:$kav_port" [nginx]="http://127.0.0.1:$nginx_port"
                 [varnish]="http://127.0.0.1:$varnish_port")

# --- a miss: moto's auth still on, so both reads are signed and checked ---------------------------
miss_lines=()
for object in 4KiB 1MiB; do
  ((misses > 0)) || break
  read -r direct_p50 kav_p50 direct_mean kav_mean < <(python3 "$here/s3.py" miss "${base[kav]}" "$moto" \
    "$bucket" "miss-$object-" "${bytes[$object]}" "$misses")
  miss_lines+=("$(printf "%-6s %-5s  %10s ms  %10s ms  %10s ms  %10s ms  %6s" "$object" "$misses" "$direct_p50" \
    "$kav_p50" "$direct_mean" "$kav_mean" "$(awk -v a="$kav_p50" -v b="$direct_p50" 'BEGIN{printf("%.2f", a/b)}')")")
done

# --- request lists and warm-up ---------------------------------------------------------------------
# kav gets 64 presigned URLs per object (each one validated on every use), the others plain paths.
for object in "${objects[@]}"; do
  python3 "$here/s3.py" presign "${base[kav]}" "$bucket" "$object" 64 > "$work/kav-$object.paths"
  echo "/$bucket/$object" > "$work/plain-$object.paths"
  cp "$work/plain-$object.paths" "$work/nginx-$object.paths"
  cp "$work/plain-$object.paths" "$work/varnish-$object.paths"
done
warm() {  # $1 server, $2 object; two GETs, so whatever the first one filled is read back
  local path
  path="$(head -1 "$work/$1-$2.paths")"
  for _ in 1 2; do
    curl -sSf -o /dev/null -D "$work/warm.head" "${base[$1]}$path" || { echo "warming $1 $2 failed"; exit 1; }
  done
}
for object in "${objects[@]}"; do warm kav "$object"; done
moto_auth inf  # from here on moto answers plain GETs: nginx and Varnish sign nothing
for server in nginx varnish; do for object in "${objects[@]}"; do warm "$server" "$object"; done; done

# --- cache hits ------------------------------------------------------------------------------------
declare -A result
# Waits until moto has seen no GET for a second (at most 60 s): the upstream requests still running
# when wrk stops belong to the case that made them, not to the next one.
settle() {
  local last=-1 now
  for _ in $(seq 60); do
    now="$(upstream_gets)"
    [[ "$now" == "$last" ]] && return
    last="$now"
    sleep 1
  done
}
load() {  # $1 server, $2 object, $3 connections
  local threads=$(($3 < 4 ? $3 : 4)) before out
  before="$(upstream_gets)"
  out="$(taskset -c "$client_cpus" wrk -t"$threads" -c"$3" -d"${duration}s" --timeout 60s \
    -s "$here/replay.lua" "${base[$1]}" -- "$work/$1-$2.paths" | awk '$1 == "E2E"')"
  [[ -n "$out" ]] || { echo "wrk gave no result for $1 $2 $3"; exit 1; }
  settle
  result[$1,$2,$3]="${out#E2E } $(($(upstream_gets) - before))"
}
for object in "${objects[@]}"; do
  for c in $connections; do
    for server in "${servers[@]}"; do load "$server" "$object" "$c"; done
  done
done

# --- idle keep-alive connections (the probe of bench/http) ----------------------------------------
rss() {  # $1 pid, $2 VmRSS or VmHWM: KiB of the process and its children (nginx's workers, Varnish's child)
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk -v f="$2:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
threads() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do total=$((total + $(ls "/proc/$pid/task" | wc -l))); done
  echo "$total"
}
idle_lines=()
for server in kav nginx; do
  pid_var="${server}_pid"
  port_var="${server}_port"
  ready="$work/ready-$server"
  rss_before="$(rss "${!pid_var}" VmRSS)"
  threads_before="$(threads "${!pid_var}")"
  taskset -c "$client_cpus" python3 "$here/../http/connections.py" hold idle "${!port_var}" "$idle" "$ready" &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 1200); do [[ -s "$ready" ]] && break; sleep 0.1; done
  read -r held took < "$ready"
  rss_after="$(rss "${!pid_var}" VmRSS)"
  idle_lines+=("$(printf "%-8s %6d open in %5ss   RSS %8d -> %8d KiB (+%s KiB each)   threads %4d -> %4d" \
    "$server" "$held" "$took" "$rss_before" "$rss_after" \
    "$(awk -v a=$((rss_after - rss_before)) -v n="$held" 'BEGIN{printf("%.1f", n ? a/n : 0)}')" \
    "$threads_before" "$(threads "${!pid_var}")")")
  kill "$holder"
  wait "$holder" 2>/dev/null || true
done

# --- report ----------------------------------------------------------------------------------------
echo "kav end to end: servers on cpus $server_cpus, load (wrk -t<=4) on cpus $client_cpus, ${duration}s per case"
echo "kav: $kav (re-signing mode, cache on, data in $work); nginx proxy_cache on disk; Varnish malloc"
echo
echo "== cache hits (upstream GETs: requests that reached moto during the case; 0 = served from cache)"
printf "%-6s %5s  %-8s %10s %10s %9s %9s %8s %8s\n" object conns server req/s MB/s "p50 ms" "p99 ms" errors upstream
for object in "${objects[@]}"; do
  for c in $connections; do
    for server in "${servers[@]}"; do
      read -r rps mbps p50 p99 status errors upstream <<<"${result[$server,$object,$c]}"
      printf "%-6s %5s  %-8s %10s %10s %9s %9s %8s %8s\n" "$object" "$c" "$server" "$rps" "$mbps" "$p50" "$p99" \
        "$((status + errors))" "$upstream"
    done
  done
done
echo
echo "== ratios from the same run (req/s; p99 as kav's over the other's, lower is better)"
printf "%-6s %5s  %12s %12s %14s %14s\n" object conns kav/nginx kav/varnish "p99 kav/nginx" "p99 kav/varnish"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf("%.2f", b > 0 ? a/b : 0)}'; }
for object in "${objects[@]}"; do
  for c in $connections; do
    read -r k_rps _ _ k_p99 _ <<<"${result[kav,$object,$c]}"
    read -r n_rps _ _ n_p99 _ <<<"${result[nginx,$object,$c]}"
    read -r v_rps _ _ v_p99 _ <<<"${result[varnish,$object,$c]}"
    printf "%-6s %5s  %12s %12s %14s %14s\n" "$object" "$c" "$(ratio "$k_rps" "$n_rps")" "$(ratio "$k_rps" "$v_rps")" \
      "$(ratio "$k_p99" "$n_p99")" "$(ratio "$k_p99" "$v_p99")"
  done
done
echo
echo "== a miss: $misses fresh objects each, one GET per new connection, moto's auth on"
printf "%-6s %-5s  %13s  %13s  %13s  %13s  %6s\n" object count "moto p50" "kav p50" "moto mean" "kav mean" kav/moto
printf "%s\n" "${miss_lines[@]}"
echo
echo "== $idle idle keep-alive connections (one GET /health each, then silence)"
printf "%s\n" "${idle_lines[@]}"
echo
echo "== peak RSS over the run (VmHWM, KiB, with children)"
for server in "${servers[@]}"; do
  pid_var="${server}_pid"
  printf "%-8s %10s\n" "$server" "$(rss "${!pid_var}" VmHWM)"
done
