#!/usr/bin/env python3
"""The driver of flap_soak.sh: writes and reads through three kav nodes A, B and C while A's cache
RPC to C flaps (black-holed, or reset with --cut reset, HOLE seconds, then open OPEN seconds, over
and over, through connect_relay.py), and checks every answer against what was acknowledged before it.

  1. Fill: version 1 of CANDIDATES keys written through B and read through B (twice) and A, so that
     A's debug log shows where each key's metadata and tombstone live. The soak's keys are those with
     either on C: a write through A must reach C for them.
  2. Soak, SECONDS long: WRITERS threads, each the only writer of its keys, PUT the next version of
     a key through A, then GET it through A, B and C: each of those reads must return that version.
     READERS threads GET random keys through random nodes meanwhile; each answer must be no older
     than the last version acknowledged before the read began (and no newer than the last begun
     before it ended). Any other answer is a stale read; a 404 or a body that is not a version is a
     wrong one; time-outs and 5xx are counted apart.
  3. Healed: the link opened for good, every key through every node until it serves its last
     version (at most 10 s).

It prints the figures as JSON (latencies of PUT and GET through A that began in a black hole and of
those that began while the link was open, p50/p99/max in ms) and the faults found (up to 20), and
exits 1 when a read was stale or wrong.
"""
import argparse
import json
import random
import sys
import threading
import time

import soak

ARGS = None


class Key(soak.Key):
    def __init__(self, name, kind):
        super().__init__(name, soak_large(name))
        self.kind = kind  # where its cache entries live: "meta+tomb", "meta" or "tomb" on C


def soak_large(name):
    return sum(name.encode()) % 4 == 0


class Soak:
    def __init__(self, keys, endpoints):
        self.keys = keys
        self.endpoints = endpoints
        self.deadline = time.monotonic() + ARGS.seconds
        self.lock = threading.Lock()
        self.holes = []  # (start, end) of each black hole, monotonic seconds
        self.writing = {}  # key name -> (version, began) of its write under way
        self.faults = []
        self.counts = {"puts": 0, "reads_after_write": 0, "racing_reads": 0, "stale": 0, "wrong": 0,
                       "errors": 0, "hits": 0, "holes": 0}
        # (start, seconds, kind); racing reads through A apart from those through B and C
        self.lat = {"put_a": [], "get_a": [], "get_b_c": [], "racing_a": [], "racing_b_c": []}

    def count(self, name, n=1):
        with self.lock:
            self.counts[name] += n

    def fault(self, kind, text):
        with self.lock:
            self.counts[kind] += 1
            if len(self.faults) < 20:
                self.faults.append(f"{kind}: {text}")

    def latency(self, series, start, seconds, key):
        with self.lock:
            self.lat[series].append((start, seconds, key.kind))

    def check(self, node, key, status, x_cache, data, began, ended, expect=None):
        """Checks one answer; `expect` is the version a read after an acknowledged write must see."""
        if x_cache == "HIT":
            self.count("hits")
        if status == -1 or status >= 500:
            self.fault("errors", f"GET {key.name} through {node}: {status} {data[:200] if data else ''}")
            return
        got = soak.version_of(data) if status == 200 and data else None
        if got is None:
            self.fault("wrong", f"GET {key.name} through {node}: {status} {data[:60] if data else ''}")
            return
        with self.lock:
            writing = self.writing.get(key.name)
        oldest, newest = key.bounds(began, ended, writing)
        if expect is not None:
            oldest = max(oldest, expect)
        if got < oldest:
            self.fault("stale", f"GET {key.name} through {node} at {began:.3f}-{ended:.3f}: version "
                                f"{got} (x-cache {x_cache}), {oldest} acknowledged before; "
                                f"hole {self.in_hole(began)}")
        elif got > newest:
            self.fault("wrong", f"GET {key.name} through {node}: version {got} was never written "
                                f"before the read ended (newest {newest})")

    def in_hole(self, t):
        with self.lock:
            holes = list(self.holes)
        return any(start <= t < end for start, end in holes)

    def flap(self, relay):
        while time.monotonic() < self.deadline:
            relay.ask(f"set {ARGS.cut_port} {ARGS.cut}")
            start = time.monotonic()
            time.sleep(ARGS.hole)
            relay.ask(f"set {ARGS.cut_port} none")
            with self.lock:
                self.holes.append((start, time.monotonic()))
                self.counts["holes"] += 1
            time.sleep(ARGS.open)

    def writer(self, keys):
        a, b, c = (soak.client(e) for e in self.endpoints)
        while time.monotonic() < self.deadline:
            for key in keys:
                if time.monotonic() >= self.deadline:
                    return
                version, began = key.begin()
                with self.lock:
                    self.writing[key.name] = (version, began)
                try:
                    a.put_object(Bucket=ARGS.bucket, Key=key.name, Body=soak.body(key.name, version, key.large))
                except Exception as e:  # the write's outcome is unknown: readers may see it or not
                    self.fault("errors", f"PUT {key.name} v{version} through A: {e}")
                    key.ack(version, began, float("inf"))
                    with self.lock:
                        del self.writing[key.name]
                    continue
                key.ack(version, began)
                with self.lock:
                    del self.writing[key.name]
                self.latency("put_a", began, time.monotonic() - began, key)
                self.count("puts")
                for node, s3 in (("A", a), ("B", b), ("C", c)):
                    start = time.monotonic()
                    status, x_cache, data, seconds = soak.get(s3, ARGS.bucket, key.name)
                    self.check(node, key, status, x_cache, data, start, time.monotonic(), expect=version)
                    self.latency("get_a" if node == "A" else "get_b_c", start, seconds, key)
                    self.count("reads_after_write")

    def reader(self, seed):
        rng = random.Random(seed)
        clients = [(n, soak.client(e)) for n, e in zip("ABC", self.endpoints)]
        while time.monotonic() < self.deadline:
            key = rng.choice(self.keys)
            node, s3 = rng.choice(clients)
            start = time.monotonic()
            status, x_cache, data, seconds = soak.get(s3, ARGS.bucket, key.name)
            self.check(node, key, status, x_cache, data, start, time.monotonic())
            self.latency("racing_a" if node == "A" else "racing_b_c", start, seconds, key)
            self.count("racing_reads")

    def run(self, relay):
        threads = [threading.Thread(target=self.flap, args=(relay,))]
        for w in range(ARGS.writers):
            threads.append(threading.Thread(target=self.writer, args=(self.keys[w::ARGS.writers],)))
        for r in range(ARGS.readers):
            threads.append(threading.Thread(target=self.reader, args=(r,)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def split(self, series, kind=None):
        """The series' seconds that began in a black hole, and those that began while open."""
        with self.lock:
            samples = [s for s in self.lat[series] if kind is None or s[2] == kind]
        hole, open_ = [], []
        for start, seconds, _ in samples:
            (hole if self.in_hole(start) else open_).append(seconds)
        return soak.figures(hole), soak.figures(open_)


def healed(keys, endpoints):
    """Seconds until every node serves every key's last version; raises after 10 s."""
    clients = [(n, soak.client(e)) for n, e in zip("ABC", endpoints)]
    start = time.monotonic()
    for key in keys:
        want = key.last_acked()
        for node, s3 in clients:
            while True:
                status, _, data, _ = soak.get(s3, ARGS.bucket, key.name)
                if status == 200 and (soak.version_of(data) or 0) >= want:
                    break
                if time.monotonic() - start > 10:
                    raise AssertionError(f"{key.name} through {node}: not version {want} 10 s after healing")
                time.sleep(0.05)
    return round(time.monotonic() - start, 2)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--endpoints", required=True, help="A,B,C")
    parser.add_argument("--a-log", required=True, help="node A's log (debug level)")
    parser.add_argument("--c-id", required=True, help="node C's ID")
    parser.add_argument("--relay-control", type=int, required=True)
    parser.add_argument("--cut-port", type=int, required=True, help="node C's cache RPC port")
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--hole", type=float, default=3)
    parser.add_argument("--cut", choices=["blackhole", "reset"], default="blackhole",
                        help="how the link is cut: packets dropped, or connections reset")
    parser.add_argument("--open", type=float, default=0.3)
    parser.add_argument("--candidates", type=int, default=90)
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--readers", type=int, default=6)
    parser.add_argument("--bucket", default="flap-soak")
    ARGS = parser.parse_args()
    endpoints = ARGS.endpoints.split(",")
    a, b, _ = (soak.client(e) for e in endpoints)
    relay = soak.Relay(ARGS.relay_control)

    names = [f"obj-{n}" for n in range(ARGS.candidates)]
    soak.fill(b, ARGS.bucket, names, soak_large)
    for name in names:
        for s3 in (b, b, a):
            soak.get(s3, ARGS.bucket, name)
    if int(relay.ask(f"tunnels {ARGS.cut_port}")) == 0:
        sys.exit("node A does not reach node C through the relay")
    time.sleep(1)  # the log's last records written
    owner = soak.owners(ARGS.a_log, ARGS.bucket)
    keys = []
    for name in names:
        on_c = [kind for kind in ("meta", "tomb") if owner.get((kind, name)) == ARGS.c_id]
        if on_c:
            keys.append(Key(name, "+".join(on_c)))
    if not keys:
        sys.exit("no key has its metadata or tombstone on node C")
    print(f"{len(keys)} of {len(names)} keys have entries on C "
          f"({sum(k.kind == 'meta+tomb' for k in keys)} both), {sum(k.large for k in keys)} large; "
          f"soaking {ARGS.seconds:.0f} s, {ARGS.hole} s black holes {ARGS.open} s apart", flush=True)

    run = Soak(keys, endpoints)
    run.run(relay)
    relay.ask(f"set {ARGS.cut_port} none")
    report = {"counts": run.counts}
    for series in ("put_a", "get_a", "get_b_c", "racing_a", "racing_b_c"):
        hole, open_ = run.split(series)
        report[series] = {"in_black_hole": hole, "open": open_}
    for kind in ("meta+tomb", "meta", "tomb"):
        report[f"in_black_hole_{kind}"] = {s: run.split(s, kind)[0] for s in ("put_a", "get_a")}
    try:
        report["healed_s"] = healed(keys, endpoints)
    except AssertionError as e:
        run.fault("stale", str(e))
    print(json.dumps(report, indent=1))
    for fault in run.faults:
        print(fault)
    return 1 if run.counts["stale"] or run.counts["wrong"] else 0


if __name__ == "__main__":
    sys.exit(main())
