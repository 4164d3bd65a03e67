#!/usr/bin/env python3
"""One phase of the outage tests (cluster_outage_test.cc), through boto3 with retries off, against the
kav nodes of one cluster (--endpoints, node 0 first). Bodies say their version; a read older than
the version a phase wants is an old read.

  fill            creates the bucket, writes VERSION of every key through node --through, then reads
                  it through every node until each serves it from its cache (X-Cache: HIT).
  write           writes VERSION of every key through node --through, all at once.
  read            reads every key once through each node of --through (default all of them): each
                  must serve VERSION or later.
  stopped-writes  stops the kav process --pid (SIGSTOP) for --stop-for s; key i is written (VERSION)
                  --writes-at[i] s into the stop, through the nodes of --through in turn; then
                  continues it; from --read-ahead s before that to --read-for s after, reads every
                  key through every node over and over: a read that began after its key's write was
                  acknowledged must serve VERSION.
  formed          waits up to --within s until every node counts --nodes active nodes in its ring
                  (quarn_cluster_nodes{status="active"} of /metrics).

Each phase prints one JSON line of figures and exits 0 only when nothing was old or missing; an old
read is printed with the node it went through, its X-Cache and when it began.
"""
import argparse
import json
import os
import re
import signal
import sys
import threading
import time
import urllib.request

import botocore

# The partition test's clients (one attempt per request) and bodies.
import partition_driver
from partition_driver import body, client

ARGS = None


def put(s3, key, version):
    s3.put_object(Bucket=ARGS.bucket, Key=key, Body=body(key, version))


def get(s3, key):
    """(version or None, x-cache, status) of one read."""
    try:
        got = s3.get_object(Bucket=ARGS.bucket, Key=key)
        data = got["Body"].read()
        x_cache = got["ResponseMetadata"]["HTTPHeaders"].get("x-cache")
        match = re.match(rb".* version (\d+)\n", data)
        return (int(match.group(1)) if match else None), x_cache, 200
    except botocore.exceptions.ClientError as e:
        return None, None, e.response["ResponseMetadata"]["HTTPStatusCode"]


class Old:
    """The old reads found, and the figures of a phase."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reads = 0
        self.old = []

    def check(self, node, key, want, since=None):
        began = time.monotonic()
        version, x_cache, status = get(NODES[node], key)
        with self.lock:
            self.reads += 1
            if version is None or version < want:
                at = f" {began - since:+.2f} s from SIGCONT" if since is not None else ""
                self.old.append(f"old read: {key} through node {node} ({x_cache or status}){at}: "
                                f"version {version}, {want} acknowledged before")

    def finish(self, figures):
        print(json.dumps(dict(figures, reads=self.reads, old=len(self.old))))
        for line in self.old[:40]:
            print(line)
        return 1 if self.old else 0


def at_once(fn, items):
    threads = [threading.Thread(target=fn, args=(i, item)) for i, item in enumerate(items)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def fill():
    s3 = NODES[ARGS.through[0]]
    try:
        s3.create_bucket(Bucket=ARGS.bucket)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    for key in ARGS.keys:
        put(s3, key, ARGS.version)
    uncached = []
    for node, s3 in enumerate(NODES):
        for key in ARGS.keys:
            deadline = time.monotonic() + 5
            while get(s3, key)[1] != "HIT":
                if time.monotonic() > deadline:
                    uncached.append(f"{key} through node {node}")
                    break
                time.sleep(0.05)
    print(json.dumps({"not_cached": uncached}))
    return 1 if uncached else 0


def write():
    at_once(lambda _, key: put(NODES[ARGS.through[0]], key, ARGS.version), ARGS.keys)
    print(json.dumps({"written": len(ARGS.keys)}))
    return 0


def read():
    old = Old()
    for node in ARGS.through or range(len(NODES)):
        for key in ARGS.keys:
            old.check(node, key, ARGS.version)
    return old.finish({})


def stopped_writes():
    acked = {}  # key -> monotonic time its write was acknowledged
    figures = {"writes": []}
    stopped = time.monotonic()

    def write_one(i, key):
        time.sleep(max(0.0, stopped + ARGS.writes_at[i % len(ARGS.writes_at)] - time.monotonic()))
        node = ARGS.through[i % len(ARGS.through)]
        began = time.monotonic()
        try:
            put(NODES[node], key, ARGS.version)
        except Exception as e:  # not acknowledged: no read must see it
            figures["writes"].append([round(began - stopped, 1), node, repr(e)])
            return
        acked[key] = time.monotonic()
        figures["writes"].append([round(began - stopped, 1), node, round(acked[key] - began, 2)])

    # Readers begin --read-ahead s before the process goes on: their requests to it wait in its
    # sockets and are the first it serves.
    old, until = Old(), []
    resume_at = stopped + ARGS.stop_for

    def reader(node):
        time.sleep(max(0.0, resume_at - ARGS.read_ahead - time.monotonic()))
        while not until or time.monotonic() < until[0]:
            due = [key for key in ARGS.keys if key in acked]
            for key in due:
                old.check(node, key, ARGS.version, resume_at)
            if not due:
                time.sleep(0.01)

    threads = [threading.Thread(target=write_one, args=(i, key)) for i, key in enumerate(ARGS.keys)]
    threads += [threading.Thread(target=reader, args=(node,)) for node in range(len(NODES))]
    os.kill(ARGS.pid, signal.SIGSTOP)
    try:
        for t in threads:
            t.start()
        time.sleep(max(0.0, resume_at - time.monotonic()))
    finally:
        os.kill(ARGS.pid, signal.SIGCONT)
        until.append(time.monotonic() + ARGS.read_for)
    for t in threads:
        t.join()
    return old.finish(figures)


def formed():
    began = time.monotonic()
    deadline = began + ARGS.within
    counts = []
    while True:
        counts = []
        for endpoint in ARGS.endpoints:
            try:
                text = urllib.request.urlopen(endpoint + "/metrics", timeout=2).read().decode()
                found = re.search(r'^quarn_cluster_nodes\{status="active"\} ([0-9.e+]+)$', text, re.M)
                counts.append(int(float(found.group(1))) if found else None)
            except OSError:
                counts.append(None)
        if all(c == ARGS.nodes for c in counts):
            print(json.dumps({"active": counts, "seconds": round(time.monotonic() - began, 2)}))
            return 0
        if time.monotonic() > deadline:
            print(json.dumps({"active": counts}))
            print(f"the nodes count {counts} active nodes {ARGS.within:.0f} s on, not {ARGS.nodes} each")
            return 1
        time.sleep(0.1)


def main():
    global ARGS, NODES
    parser = argparse.ArgumentParser()
    parser.add_argument("phase", choices=["fill", "write", "read", "stopped-writes", "formed"])
    parser.add_argument("--endpoints", required=True)
    parser.add_argument("--keys", default="")
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--through", default="", help="node indexes, comma-separated")
    parser.add_argument("--bucket", default="e2e-outage")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--region", required=True)
    parser.add_argument("--pid", type=int)
    parser.add_argument("--stop-for", type=float)
    parser.add_argument("--writes-at", default="")
    parser.add_argument("--read-for", type=float, default=3)
    parser.add_argument("--read-ahead", type=float, default=0.5)
    parser.add_argument("--nodes", type=int)
    parser.add_argument("--within", type=float, default=45)
    parser.add_argument("--read-timeout", type=float, default=20)
    ARGS = partition_driver.ARGS = parser.parse_args()
    ARGS.endpoints = ARGS.endpoints.split(",")
    ARGS.keys = [k for k in ARGS.keys.split(",") if k]
    ARGS.through = [int(n) for n in ARGS.through.split(",") if n]
    ARGS.writes_at = [float(t) for t in ARGS.writes_at.split(",") if t]
    NODES = [client(e) for e in ARGS.endpoints]
    phase = {"fill": fill, "write": write, "read": read, "stopped-writes": stopped_writes,
             "formed": formed}[ARGS.phase]
    return phase()


NODES = []

if __name__ == "__main__":
    sys.exit(main())
