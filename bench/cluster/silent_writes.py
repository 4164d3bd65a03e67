#!/usr/bin/env python3
"""The driver of silent_writes.sh: writes and range reads through nodes A and C while node B is stopped.

  1. Fill: CANDIDATES objects written and read through A, so that A's debug log shows where each
     object's metadata and tombstone live; the single writes take objects whose both live on B, the
     rest take objects whose metadata lives on B.
  2. B stopped (SIGSTOP). Rounds of PUT, DELETE and copy of B's objects, through A and through C, each
     timed beside the same request sent to moto itself, until A logged "Circuit breaker opened" for B
     and a few rounds after. Goal: every write at most 4.5 s; once A's circuit is open, at most 1.5 s
     more than moto's answer.
  3. Multi-object deletes through A of 1, 4, 12 and 1,000 objects, a third of them B's. Goal: each at
     most 4.5 s.
  4. Range GETs of B's objects (their lookup waits for B), four readers on reused connections, for
     RANGE_SECONDS.
     Goal: each at most 1.5 s.
  5. B continued (SIGCONT): every deleted object a 404 and every written one its last bytes, through
     every node.

It prints one JSON line a phase and exits 1 when a check of step 5 failed (the goals are reported,
not enforced). It stops and continues only the process VICTIM_PID, which the calling script started.
"""
import argparse
import json
import os
import random
import signal
import threading
import time

import botocore

import soak

ARGS = None
BUCKET = "silent-writes"
GOAL_WRITE = 4.5
GOAL_OPEN = 1.5
GOAL_RANGE = 1.5


def figures(seconds):
    seconds = sorted(seconds)
    if not seconds:
        return {"n": 0}
    return {"n": len(seconds), "p50": round(seconds[len(seconds) // 2], 3), "max": round(seconds[-1], 3)}


def timed(fn):
    began = time.monotonic()
    fn()
    return time.monotonic() - began


def circuit_open():
    with open(ARGS.a_log, errors="replace") as f:
        return any("Circuit breaker opened" in line and ARGS.victim_id in line for line in f)


def fill(a, keys):
    soak.fill(a, BUCKET, keys, lambda _: False)
    for key in keys:
        a.get_object(Bucket=BUCKET, Key=key)["Body"].read()
    a.put_object(Bucket=BUCKET, Key="source", Body=b"the copy's source")
    time.sleep(2)  # the fills' tombstone reads are logged


def write_rounds(clients, moto, keys, expect):
    """PUT, DELETE and copy of B's keys through A and C until A's circuit to B opened and 3 rounds more."""
    rows, after_open = [], 0
    keys = list(keys)
    while after_open < 4 and len(keys) >= 3 * len(clients):
        opened = circuit_open()
        for via, s3 in clients.items():
            put_key, del_key, copy_key = keys.pop(), keys.pop(), keys.pop()
            row = {"via": via, "circuit_open": opened}
            row["put"] = timed(lambda: s3.put_object(Bucket=BUCKET, Key=put_key, Body=b"new " + put_key.encode()))
            row["delete"] = timed(lambda: s3.delete_object(Bucket=BUCKET, Key=del_key))
            row["copy"] = timed(lambda: s3.copy_object(Bucket=BUCKET, Key=copy_key,
                                                        CopySource={"Bucket": BUCKET, "Key": "source"}))
            # The same requests to moto itself, of objects nobody caches.
            row["moto_put"] = timed(lambda: moto.put_object(Bucket=BUCKET, Key="direct", Body=b"x"))
            row["moto_delete"] = timed(lambda: moto.delete_object(Bucket=BUCKET, Key="direct"))
            row["moto_copy"] = timed(lambda: moto.copy_object(Bucket=BUCKET, Key="direct",
                                                               CopySource={"Bucket": BUCKET, "Key": "source"}))
            expect[put_key] = b"new " + put_key.encode()
            expect[del_key] = None
            expect[copy_key] = b"the copy's source"
            rows.append(row)
        if opened:
            after_open += 1
    return rows


def report_writes(rows):
    for opened in (False, True):
        mine = [r for r in rows if r["circuit_open"] == opened]
        out = {"phase": "writes", "circuit_open": opened}
        for op in ("put", "delete", "copy"):
            out[op] = figures([r[op] for r in mine])
            out[op + "_over_moto"] = figures([r[op] - r["moto_" + op] for r in mine])
        print(json.dumps(out), flush=True)


def multi_deletes(a, on_b, others, expect):
    for count in (1, 4, 12, 1000):
        b_count = max(1, count // 3)
        keys = [on_b.pop() for _ in range(b_count)] + [others.pop() for _ in range(count - b_count)]
        took = timed(lambda: a.delete_objects(Bucket=BUCKET, Delete={"Objects": [{"Key": k} for k in keys]}))
        for key in keys:
            expect[key] = None
        print(json.dumps({"phase": "multi-delete", "keys": count, "of_b": b_count, "seconds": round(took, 3),
                          "goal": took <= GOAL_WRITE}), flush=True)


def ranges(endpoint, keys):
    samples, lock, done = [], threading.Lock(), threading.Event()

    def reader(seed):
        rng = random.Random(seed)
        s3 = soak.client(endpoint)  # one client: its connection is reused from one GET to the next
        while not done.is_set():
            key = rng.choice(keys)
            began = time.monotonic()
            s3.get_object(Bucket=BUCKET, Key=key, Range="bytes=0-3")["Body"].read()
            with lock:
                samples.append(time.monotonic() - began)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(ARGS.range_seconds)
    done.set()
    for t in threads:
        t.join()
    print(json.dumps({"phase": "range", "gets": figures(samples),
                      "over_goal": sum(1 for s in samples if s > GOAL_RANGE)}), flush=True)


def check(nodes, expect):
    wrong = []
    for via, s3 in nodes.items():
        for key, want in expect.items():
            try:
                got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
            except botocore.exceptions.ClientError as e:
                got = None if e.response["Error"]["Code"] == "NoSuchKey" else e.response["Error"]["Code"]
            if got != want:
                wrong.append(f"{key} through {via}: got {got!r:.40}, want {want!r:.40}")
    print(json.dumps({"phase": "after", "checked": len(expect) * len(nodes), "wrong": len(wrong),
                      "first": wrong[:10]}), flush=True)
    return not wrong


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("--a", "--b", "--c", "--moto", "--a-log", "--victim-id"):
        p.add_argument(name, required=True)
    p.add_argument("--victim-pid", type=int, required=True)
    p.add_argument("--candidates", type=int, default=1500)
    p.add_argument("--range-seconds", type=float, default=20)
    ARGS = p.parse_args()

    a, c, moto = soak.client(ARGS.a, 60), soak.client(ARGS.c, 60), soak.client(ARGS.moto, 60)
    keys = [f"obj-{i}" for i in range(ARGS.candidates)]
    fill(a, keys)
    owners = soak.owners(ARGS.a_log, BUCKET)
    meta_on_b = [k for k in keys if owners.get(("meta", k)) == ARGS.victim_id]
    both_on_b = [k for k in meta_on_b if owners.get(("tomb", k)) == ARGS.victim_id][:60]
    rest_on_b = [k for k in meta_on_b if k not in set(both_on_b)]
    # A routes nothing for the objects it owns itself: those are not B's either.
    others = [k for k in keys if owners.get(("meta", k)) != ARGS.victim_id]
    random.Random(1).shuffle(rest_on_b)
    # Range reads ask for B's objects: their lookup waits for B.
    range_keys, rest_on_b = rest_on_b[:40], rest_on_b[40:]
    print(json.dumps({"phase": "fill", "objects": len(keys), "meta_on_b": len(meta_on_b),
                      "both_on_b": len(both_on_b), "elsewhere": len(others)}), flush=True)

    expect = {}
    os.kill(ARGS.victim_pid, signal.SIGSTOP)
    try:
        rows = write_rounds({"A": a, "C": c}, moto, both_on_b, expect)
        report_writes(rows)
        multi_deletes(a, rest_on_b, others, expect)
        ranges(ARGS.a, range_keys)
    finally:
        os.kill(ARGS.victim_pid, signal.SIGCONT)
    time.sleep(3)  # kept invalidations go out on the next ring-watch tick
    b = soak.client(ARGS.b, 60)
    return 0 if check({"A": a, "B": b, "C": c}, expect) else 1


if __name__ == "__main__":
    raise SystemExit(main())
