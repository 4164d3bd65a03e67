#!/usr/bin/env bash
# Which threads close and unlink a fetch's spool, and for how long: one kav in front of upstream.py,
# traced with strace while one client pauses 4 s after the first MiB of an uncached object of SIZE
# bytes (768 MiB by default, sent at 40 MB/s), so that a spool of about its size is made and dropped.
# Every close() or unlink() of a spool file (one opened in the data directory's spool/) is listed
# with its thread, its time, and whether that thread is an event-loop worker (one that waits in
# epoll_wait). Every process it starts is stopped by PID, however it ends.
#
# Usage: bench/misses/spool_close.sh
# Environment: KAV (the kav binary, default build/kav), SIZE (805306368), WORK.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kav="${KAV:-$here/../../build/kav}"
[[ -x "$kav" ]] || { echo "no kav binary at $kav (make build, or set KAV)"; exit 1; }
size="${SIZE:-805306368}"

source "$here/../lib.sh"
source "$here/lib.sh"
bench_scratch spool-close

misses_start_upstream
port="$(free_port)"
bench_write_kav_config "$work/kav.yaml" "$port" "$upstream_port" "$work/kav-cache"
misses_start_kav kav "$port"

strace -f -T -tt -e trace=open,openat,close,unlink,unlinkat,epoll_wait,epoll_pwait -o "$work/strace.out" -p "$kav_pid" \
  2> "$work/strace.err" &
pids+=($!)
sleep 1
python3 "$here/pauses.py" "$access_key" "$secret_key" "$port" onecopy "$size" "$work" paused
sleep 5  # the spool's last holder goes once the answer is out, and its file is closed
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
unset 'pids[-1]'

python3 - "$work/strace.out" <<'PY'
import re, sys
spool_path = re.compile(r'/spool["/]')
loop_threads, spool_fds, events, pending = set(), {}, [], {}
whole = re.compile(r"^(\d+)\s+\S+\s+(\w+)\((.*?)\)\s+=\s+(-?\d+).*<([\d.]+)>$")
begun = re.compile(r"^(\d+)\s+\S+\s+(\w+)\((.*?)\s*<unfinished \.\.\.>$")
resumed = re.compile(r"^(\d+)\s+\S+\s+<\.\.\. (\w+) resumed>(.*?)\)\s+=\s+(-?\d+).*<([\d.]+)>$")
def calls(path):
    """Each finished system call: thread, name, arguments, result, seconds (a call that another
    thread's line split in two is joined again)."""
    for line in open(path):
        line = line.strip()
        m = whole.match(line)
        if m:
            yield m.group(1), m.group(2), m.group(3), int(m.group(4)), float(m.group(5))
            continue
        m = begun.match(line)
        if m:
            pending[m.group(1)] = m.group(3)
            if m.group(2) in ("epoll_wait", "epoll_pwait"):
                loop_threads.add(m.group(1))
            continue
        m = resumed.match(line)
        if m:
            yield m.group(1), m.group(2), pending.pop(m.group(1), "") + m.group(3), int(m.group(4)), float(m.group(5))
for tid, call, args, result, seconds in calls(sys.argv[1]):
    if call in ("epoll_wait", "epoll_pwait"):
        loop_threads.add(tid)
    elif call in ("open", "openat") and spool_path.search(args) and result >= 0:
        spool_fds[result] = True
    elif call == "close" and spool_fds.pop(int(args.split(",")[0].strip() or -1), False):
        events.append(("close", tid, seconds))
    elif call in ("unlink", "unlinkat") and spool_path.search(args):
        events.append((call, tid, seconds))
for call, tid, seconds in events:
    print("%s of a spool file on thread %s (%s): %.3f ms" % (
        call, tid, "an event-loop worker" if tid in loop_threads else "not an event-loop worker", seconds * 1000))
on_loops = [s for c, t, s in events if t in loop_threads]
print("longest on an event-loop worker: %.3f ms (%d of %d)" % (max(on_loops, default=0) * 1000, len(on_loops), len(events)))
PY
