#!/usr/bin/env python3
"""The driver of stop_soak.sh: GETs through one kav node (B) of keys whose metadata another node (C)
owns, while C is stopped (SIGSTOP) for PAUSE seconds, STOPS times, INTERVAL seconds apart, then
continued (SIGCONT). A pause that short is not a lost node: B's circuit to C must never open.

  1. Fill: CANDIDATES keys written through B and read through B until cached, so that B's debug log
     shows where each key's metadata lives; C's keys are those whose metadata it owns.
  2. CLIENTS threads GET C's keys at random through B, from SETTLE seconds before the first stop to
     INTERVAL seconds after the last; every body must be the one written.
  3. Per stop: the GETs under way while C was stopped (how many, their MISSes, the slowest), those
     that began from its continuation and ended before the next stop (how many, their MISSes, when the
     last MISS began), and the "Circuit breaker opened" records B logged for C from the stop on.

With --long (a stop longer than the call bound several times, 12-15 s), C's circuit must open
instead: per stop it also prints when B opened it (B's log, watched as it is written), the slowest GET
under way, and the GETs that began after the opening (their slowest must be fast). It exits 1 when
the circuit did not open within --open-within seconds of a stop.

Clients keep their connection from one GET to the next (--connections reused, as SDKs do), or ask for
a new one each GET (--connections new: "Connection: close" on every request).

It prints one JSON line a stop and one of totals, and exits 1 when a circuit opened (without --long)
or a body was wrong. It stops and continues only the process VICTIM_PID, which the calling script
started.
"""
import argparse
import json
import os
import random
import signal
import sys
import threading
import time

import soak

ARGS = None


class Reads:
    def __init__(self, keys):
        self.keys = keys
        self.lock = threading.Lock()
        self.samples = []  # (start, seconds, status, x-cache)
        self.wrong = []
        self.done = threading.Event()

    def client(self, seed):
        rng = random.Random(seed)
        s3 = soak.client(ARGS.through)
        if ARGS.connections == "new":
            # Sent after signing: the header is not signed, and kav closes the connection after
            # the answer, so the next GET opens a new one.
            def close_after(request, **_):
                request.headers["Connection"] = "close"
            s3.meta.events.register("before-send.s3", close_after)
        while not self.done.is_set():
            key = rng.choice(self.keys)
            start = time.monotonic()
            status, x_cache, data, seconds = soak.get(s3, ARGS.bucket, key)
            if status == 200 and data != soak.body(key, 1):
                with self.lock:
                    self.wrong.append(f"{key}: {data[:60]!r}")
            with self.lock:
                self.samples.append((start, seconds, status, x_cache))

    def between(self, start, end):
        with self.lock:
            return [s for s in self.samples if start <= s[0] < end]

    def overlapping(self, start, end):
        """The GETs under way at some moment of [start, end)."""
        with self.lock:
            return [s for s in self.samples if s[0] < end and s[0] + s[1] > start]


def summary(samples, since):
    misses = [s for s in samples if s[3] == "MISS"]
    return {"gets": len(samples), "miss": len(misses),
            "not_hit": sum(1 for s in samples if s[3] != "HIT"),
            "errors": sum(1 for s in samples if s[2] != 200),
            "max_ms": round(max((s[1] for s in samples), default=0) * 1000, 1),
            "last_miss_s": round(max(s[0] for s in misses) - since, 2) if misses else None}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--through", required=True, help="node B's endpoint")
    parser.add_argument("--through-log", required=True, help="node B's log (debug level)")
    parser.add_argument("--victim-id", required=True)
    parser.add_argument("--victim-pid", type=int, required=True)
    parser.add_argument("--stops", type=int, default=5)
    parser.add_argument("--interval", type=float, default=60)
    parser.add_argument("--pause", type=float, default=1.5)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--candidates", type=int, default=90)
    parser.add_argument("--bucket", default="stop-soak")
    parser.add_argument("--connections", choices=["reused", "new"], default="reused")
    parser.add_argument("--long", action="store_true", help="stops long enough to open the circuit")
    parser.add_argument("--open-within", type=float, default=8)
    ARGS = parser.parse_args()
    b = soak.client(ARGS.through)

    names = [f"obj-{n}" for n in range(ARGS.candidates)]
    soak.fill(b, ARGS.bucket, names, lambda _: False)
    for name in names:
        for _ in range(2):
            soak.get(b, ARGS.bucket, name)
    time.sleep(1)  # the log's last records written
    owner = soak.owners(ARGS.through_log, ARGS.bucket)
    keys = [name for name in names if owner.get(("meta", name)) == ARGS.victim_id]
    if not keys:
        sys.exit("no key has its metadata on the stopped node")
    for key in keys:  # each a hit before the first stop
        for _ in range(20):
            if soak.get(b, ARGS.bucket, key)[1] == "HIT":
                break
            time.sleep(0.1)
    print(f"{len(keys)} of {len(names)} keys have their metadata on {ARGS.victim_id}; {ARGS.clients} "
          f"clients, {ARGS.connections} connections; {ARGS.stops} stops of {ARGS.pause} s, "
          f"{ARGS.interval:.0f} s apart", flush=True)
    watch = soak.LogWatch(ARGS.through_log, ["Circuit breaker opened"])

    reads = Reads(keys)
    threads = [threading.Thread(target=reads.client, args=(i,)) for i in range(ARGS.clients)]
    for t in threads:
        t.start()
    stops = []  # (monotonic stop, monotonic continue, unix stop)
    try:
        time.sleep(ARGS.settle)
        for i in range(ARGS.stops):
            wall, stopped = time.time(), time.monotonic()
            os.kill(ARGS.victim_pid, signal.SIGSTOP)
            try:
                time.sleep(ARGS.pause)
            finally:
                os.kill(ARGS.victim_pid, signal.SIGCONT)
            stops.append((stopped, time.monotonic(), wall))
            time.sleep(max(0.0, stopped + ARGS.interval - time.monotonic()))
    finally:
        # However the stops end (the victim gone, an interrupt), the readers and the watch stop too.
        reads.done.set()
        for t in threads:
            t.join()
        watch.stop()
    end = time.monotonic()

    time.sleep(1)
    opened = [r for r in soak.records(ARGS.through_log, "Circuit breaker opened")
              if r.get("node_id") == ARGS.victim_id]
    refused = [r for r in soak.records(ARGS.through_log, "Circuit breaker open for node")
               if r.get("node_id") == ARGS.victim_id]
    before = [r for r in reads.between(0, stops[0][0]) if r[0] + r[1] <= stops[0][0]]
    total = {"before_first_stop": summary(before, stops[0][0]), "circuits_opened": len(opened),
             "reads_refused_by_open_circuit": len(refused), "wrong_bodies": len(reads.wrong)}
    late = []  # the stops (with --long) whose circuit did not open in time
    for i, (stopped, continued, wall) in enumerate(stops):
        until = stops[i + 1][0] if i + 1 < len(stops) else end
        wall_until = stops[i + 1][2] if i + 1 < len(stops) else time.time()
        # The log's time is whole seconds.
        in_window = lambda r: int(wall) <= r.get("time", 0) < wall_until
        line = {"stop": i + 1, "stopped_s": round(continued - stopped, 2),
                "during": summary(reads.overlapping(stopped, continued), stopped),
                "after": summary([r for r in reads.between(continued, until)
                                  if r[0] + r[1] < until], continued),
                "circuits_opened": sum(1 for r in opened if in_window(r)),
                "reads_refused": sum(1 for r in refused if in_window(r))}
        if ARGS.long:
            seen = watch.first("Circuit breaker opened", ARGS.victim_id, stopped, continued)
            line["circuit_opened_after_s"] = round(seen - stopped, 2) if seen is not None else None
            if seen is None or seen - stopped > ARGS.open_within:
                late.append(i + 1)
            if seen is not None:
                # The GETs that began once the circuit was open, and ended before C went on.
                line["after_open"] = summary([r for r in reads.between(seen, continued)
                                              if r[0] + r[1] <= continued], seen)
        print(json.dumps(line))
    print(json.dumps(total))
    for w in reads.wrong[:20]:
        print("wrong body:", w)
    if ARGS.long:
        if late:
            print(f"the circuit did not open within {ARGS.open_within} s of stops {late}")
        return 1 if late or reads.wrong else 0
    return 1 if opened or reads.wrong else 0


if __name__ == "__main__":
    sys.exit(main())
