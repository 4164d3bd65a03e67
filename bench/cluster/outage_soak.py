#!/usr/bin/env python3
"""The driver of outage_soak.sh: one scenario of nodes away (stopped, restarted, started beside a
stopped seed, cut off) from a cluster of three kav nodes A, B, C (node-0, node-1, node-2) over one
moto. It starts, signals, restarts and stops the nodes itself, from the configurations the script
wrote (kav-i.yaml in --dir), and checks every read against what was acknowledged before it began
(soak.Key): a read that began after a write's 2xx must return that write's body or a later one.
Any other answer is an old read, counted with the node it went through and its X-Cache (HIT or
MISS). A cluster of N is every node's quarn_cluster_nodes{status="active"} at N (/metrics).

Scenarios (what each writes and reads is in its function):
  long-stop     B, the owner of the keys, stopped --long-stop s with writes through A and C at
                --writes-at; reads through every node at once from SIGCONT (their first sent half a
                second before, so that B finds them waiting) for --read-for s; then a multi-object
                delete at --delete-at s of a --delete-stop s stop, read the same way.
  short-stop    the same with a --short-stop s stop and writes every 2 s of it.
  restart       node --node restarted (--signal term: SIGTERM; kill: kill -9) on its data; reads
                through it at once, writes of the same keys through the next node, reads through
                every node; the time until every node sees a cluster of 3.
  stopped-seed  A and B run, A stopped, C started (its seeds as written); reads through C, writes
                through B, reads through C; A continued, reads through every node once joined.
  rolling       A, B, C restarted one after the other (SIGTERM) under writers and readers through
                every node; a request refused by a node that is down is not a fault.
  overflow      C's cache RPC reset for every node (all run through connect_relay.py) while writes
                through A keep more invalidations for it than the cap; then healed, reads through
                every node.

It prints one JSON line per scenario (per node and signal for restart) and exits 1 when a goal is
missed: an old or wrong read, or (restart, rolling) a cluster of 3 not re-formed within
--reform-goal s. Every process it starts is stopped by PID when it ends (continued first), and its
PID is written to --pids so that the calling script can stop what it left.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import soak

ARGS = None
NAMES = "ABC"
CAP = 4096  # invalidations kept for one owner (the router's kPendingPerNode)


class Node:
    def __init__(self, index, env=None, debug=False):
        self.index, self.name, self.id = index, NAMES[index], f"node-{index}"
        self.config = os.path.join(ARGS.dir, f"kav-{index}.yaml")
        self.log = os.path.join(ARGS.dir, f"kav-{index}.err")
        text = open(self.config).read()
        self.url = "http://127.0.0.1:" + re.search(r"http_port: (\d+)", text).group(1)
        self.grpc_port = int(re.search(r'grpc_addr: "127.0.0.1:(\d+)"', text).group(1))
        self.env = dict(os.environ, **(env or {}))
        self.args = ["--log-level", "debug"] if debug else []
        self.proc = None
        self.stopped = False
        self.lives = 0  # how many times it was started or stopped: a read across a change is no fault
        self.up = False  # answering, from its start's first answer to its stop

    def start(self):
        self.lives += 1
        self.up = False
        with open(self.log, "a") as err:
            self.proc = subprocess.Popen([ARGS.kav, "--config", self.config, *self.args], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=err)
        with open(ARGS.pids, "a") as f:
            f.write(f"{self.proc.pid}\n")
        self.started = time.monotonic()
        self.s3 = soak.client(self.url)

    def wait_ready(self, within=60):
        """Seconds from the start until the node answers /health."""
        while time.monotonic() - self.started < within:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.id} exited ({self.proc.returncode}); see {self.log}")
            try:
                urllib.request.urlopen(self.url + "/health", timeout=1).read()
                self.up = True
                return time.monotonic() - self.started
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.id} did not answer within {within} s")

    def pause(self):
        os.kill(self.proc.pid, signal.SIGSTOP)
        self.stopped = True

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)
        self.stopped = False

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None or self.proc.poll() is not None:
            return
        if self.stopped:
            self.resume()
        self.lives += 1
        self.up = False
        self.proc.send_signal(sig)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def active(self):
        """The active nodes this node counts in its ring, or None when it does not answer."""
        try:
            text = urllib.request.urlopen(self.url + "/metrics", timeout=1).read().decode()
        except OSError:
            return None
        found = re.search(r'^quarn_cluster_nodes\{status="active"\} ([0-9.e+]+)$', text, re.M)
        return int(float(found.group(1))) if found else None


class Cluster:
    """Three nodes on fresh data directories (a scenario's nodes start empty)."""

    def __init__(self, env=None, debug_a=False):
        self.nodes = [Node(i, env, debug=debug_a and i == 0) for i in range(3)]
        for i in range(3):
            shutil.rmtree(os.path.join(ARGS.dir, f"kav-cache-{i}"), ignore_errors=True)

    def start(self, *indexes):
        for i in indexes:
            self.nodes[i].start()
            self.nodes[i].wait_ready()

    def formed(self, size, since, within):
        """Seconds from `since` until every running node counts `size` active nodes; None when that
        did not happen within `within` s of now."""
        deadline = time.monotonic() + within
        running = [n for n in self.nodes if n.proc is not None and n.proc.poll() is None]
        while time.monotonic() < deadline:
            if all(n.active() == size for n in running):
                return round(time.monotonic() - since, 2)
            time.sleep(0.1)
        return None

    def active(self):
        """Each node's count of active nodes (None for one that does not answer)."""
        return {n.name: n.active() for n in self.nodes if n.proc is not None}

    def close(self):
        for node in self.nodes:
            node.stop()

    def warnings(self):
        """{node: {message: count}} of the warnings and errors each node logged."""
        out = {}
        for n in self.nodes:
            counts = {}
            for level in ("warn", "error"):
                for r in soak.records(n.log, f'"level":"{level}"'):
                    counts[r.get("message", "")] = counts.get(r.get("message", ""), 0) + 1
            out[n.name] = counts
        return out


class Reads:
    """Reads checked against the keys' writes; an old read is one older than a write acknowledged
    before it began."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {"reads": 0, "old": 0, "wrong": 0, "unavailable": 0, "errors": 0}
        self.old = []  # (began, node, x-cache, key)
        self.faults = []

    def read(self, node, key):
        began, lives, up = time.monotonic(), node.lives, node.up
        status, x_cache, data, _ = soak.get(node.s3, ARGS.bucket, key.name)
        ended = time.monotonic()
        oldest, newest = key.bounds(began, ended)
        got = key.version_read(status, data, ended)
        with self.lock:
            self.counts["reads"] += 1
            if (status == -1 or status >= 500) and (not up or lives != node.lives):
                self.counts["unavailable"] += 1
            elif status == -1 or status >= 500:
                self.counts["errors"] += 1
                self.note(f"GET {key.name} through {node.name}: {status} {(data or b'')[:120]!r}")
            elif got is None or got > newest:
                self.counts["wrong"] += 1
                self.note(f"GET {key.name} through {node.name}: {status} version {got}, newest {newest}")
            elif got < oldest:
                self.counts["old"] += 1
                self.old.append((began, node.name, x_cache, key.name))
                self.note(f"GET {key.name} through {node.name} ({x_cache}): version {got}, "
                          f"{oldest} acknowledged before")
        return got

    def note(self, text):
        if len(self.faults) < 5:
            self.faults.append(text)

    def once(self, nodes, keys):
        for node in nodes:
            for key in keys:
                self.read(node, key)

    def hammer(self, nodes, keys, seconds, go=None):
        """Two readers per node read `keys` over and over for `seconds` from `go` (an event)."""
        def reader(node, seed):
            rng = random.Random(seed)
            if go:
                go.wait()
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                self.read(node, rng.choice(keys))
        threads = [threading.Thread(target=reader, args=(n, i * 10 + j)) for i, n in enumerate(nodes)
                   for j in range(2)]
        for t in threads:
            t.start()
        return threads

    def summary(self, since=None):
        with self.lock:
            out = dict(self.counts)
            out["old_by_node"] = {n: sum(1 for o in self.old if o[1] == n) for n in NAMES}
            out["old_hits"] = sum(1 for o in self.old if o[2] == "HIT")
            out["old_keys"] = len({o[3] for o in self.old})
            if since is not None and self.old:
                out["old_began_s"] = [round(min(o[0] for o in self.old) - since, 2),
                                      round(max(o[0] for o in self.old) - since, 2)]
            out["faults"] = self.faults[:5]
        return out


def write(node, key, delete=False):
    """Writes the next version of `key` (or deletes it) through `node`: (status, seconds)."""
    version, began = key.begin()
    try:
        if delete:
            node.s3.delete_object(Bucket=ARGS.bucket, Key=key.name)
        else:
            node.s3.put_object(Bucket=ARGS.bucket, Key=key.name, Body=soak.body(key.name, version))
    except Exception as e:  # its outcome unknown: readers may see it, never must
        key.ack(version, began, float("inf"), delete)
        return f"{type(e).__name__}", round(time.monotonic() - began, 2)
    key.ack(version, began, deleted=delete)
    return 200, round(time.monotonic() - began, 2)


def delete_many(node, keys):
    """One multi-object delete of `keys`: (status, seconds)."""
    began = time.monotonic()
    versions = [k.begin()[0] for k in keys]
    try:
        got = node.s3.delete_objects(Bucket=ARGS.bucket, Delete={"Objects": [{"Key": k.name} for k in keys]})
        failed = {e["Key"] for e in got.get("Errors", [])}
    except Exception as e:
        failed, status = {k.name for k in keys}, type(e).__name__
    else:
        status = 200 if not failed else f"{len(failed)} errors"
    for key, version in zip(keys, versions):
        key.ack(version, began, float("inf") if key.name in failed else None, deleted=True)
    return status, round(time.monotonic() - began, 2)


def cached(nodes, keys):
    """Reads every key through every node until it is a HIT there (a few tries each)."""
    misses = 0
    for node in nodes:
        for key in keys:
            for _ in range(20):
                if soak.get(node.s3, ARGS.bucket, key.name)[1] == "HIT":
                    break
                time.sleep(0.05)
            else:
                misses += 1
    return misses


def owned_keys(cluster, owner, count, prefix):
    """`count` keys (version 1) whose metadata and tombstone `owner` holds, as A's debug log tells: a
    write must reach `owner` for them (a tombstone elsewhere would hide its old copy)."""
    a = cluster.nodes[0]
    names = [f"{prefix}-{n}" for n in range(max(90, count * 12))]
    soak.fill(a.s3, ARGS.bucket, names, lambda _: False)
    for name in names:
        soak.get(a.s3, ARGS.bucket, name)
    time.sleep(1)  # the log's last records written
    owners = soak.owners(a.log, ARGS.bucket)
    keys = [soak.Key(n) for n in names
            if owners.get(("meta", n)) == owner.id and owners.get(("tomb", n)) == owner.id][:count]
    if not keys:
        raise RuntimeError(f"no key has its metadata on {owner.id}")
    return keys


def fresh_keys(node, count, prefix):
    names = [f"{prefix}-{n}" for n in range(count)]
    soak.fill(node.s3, ARGS.bucket, names, lambda _: False)
    return [soak.Key(n) for n in names]


def report(line, failed):
    print(json.dumps(line), flush=True)
    return failed


def stopped_owner(cluster, keys, stop_s, writes_at, deletes_at=None):
    """Stops B for `stop_s`; writes keys[i] at writes_at[i] through A or C (or deletes them all at
    once at `deletes_at`); continues B and reads through every node from that moment."""
    a, b, c = cluster.nodes
    cached(cluster.nodes, keys)
    # The readers begin half a second before B goes on: their requests to B wait in its sockets and
    # are the first it serves.
    reads, go = Reads(), threading.Event()
    readers = reads.hammer(cluster.nodes, keys, ARGS.read_for + 0.5, go)
    writes, threads = [], []

    def at(offset, fn):
        time.sleep(max(0.0, stopped + offset - time.monotonic()))
        writes.append({"at_s": offset, **dict(zip(("status", "seconds"), fn()))})

    b.pause()
    stopped = time.monotonic()
    try:
        if deletes_at is not None:
            threads.append(threading.Thread(target=at, args=(deletes_at, lambda: delete_many(a, keys))))
        for i, offset in enumerate(writes_at[:len(keys)]):
            through = (a, c)[i % 2]
            threads.append(threading.Thread(target=at, args=(offset, lambda k=keys[i], n=through: write(n, k))))
        for t in threads:
            t.start()
        time.sleep(max(0.0, stopped + stop_s - 0.5 - time.monotonic()))
        go.set()
        time.sleep(max(0.0, stopped + stop_s - time.monotonic()))
    finally:
        b.resume()
        go.set()
    continued = time.monotonic()
    for t in threads + readers:
        t.join()
    return {"stopped_s": round(continued - stopped, 1), "writes": writes, "reads": reads.summary(continued)}


def long_stop():
    cluster = Cluster(debug_a=True)
    try:
        cluster.start(0, 1, 2)
        cluster.formed(3, time.monotonic(), 30)
        b = cluster.nodes[1]
        keys = owned_keys(cluster, b, 20 + 18, "long")
        written, deleted = keys[:20], keys[20:]
        writes_at = [float(t) for t in ARGS.writes_at.split(",")]
        first = stopped_owner(cluster, written, ARGS.long_stop, writes_at)
        cluster.formed(3, time.monotonic(), 60)
        second = stopped_owner(cluster, deleted, ARGS.delete_stop, [], deletes_at=ARGS.delete_at)
        line = {"scenario": "long-stop", "writes": first, "multi_delete": dict(second, keys=len(deleted)),
                "not_kept": {n.name: len(soak.records(n.log, "was not kept")) for n in cluster.nodes}}
        return report(line, first["reads"]["old"] + second["reads"]["old"] + first["reads"]["wrong"] > 0)
    finally:
        cluster.close()


def short_stop():
    cluster = Cluster(debug_a=True)
    try:
        cluster.start(0, 1, 2)
        cluster.formed(3, time.monotonic(), 30)
        keys = owned_keys(cluster, cluster.nodes[1], 12, "short")
        writes_at = [float(t) for t in range(1, int(ARGS.short_stop))]
        result = stopped_owner(cluster, keys, ARGS.short_stop, writes_at)
        return report({"scenario": "short-stop", **result}, result["reads"]["old"] + result["reads"]["wrong"] > 0)
    finally:
        cluster.close()


def restart(index, how):
    cluster = Cluster()
    try:
        cluster.start(0, 1, 2)
        cluster.formed(3, time.monotonic(), 30)
        node, other = cluster.nodes[index], cluster.nodes[(index + 1) % 3]
        keys = fresh_keys(other, 20, f"restart-{node.name}-{how}")
        cached(cluster.nodes, keys)
        node.stop(signal.SIGTERM if how == "term" else signal.SIGKILL)
        node.start()
        ready = node.wait_ready()
        reform = {}
        poll = threading.Thread(target=lambda: reform.update(s=cluster.formed(3, node.started, ARGS.reform_wait)))
        poll.start()
        for key in keys:  # the restarted node's first reads of them
            soak.get(node.s3, ARGS.bucket, key.name)
        with_writes = [threading.Thread(target=write, args=(other, k)) for k in keys]
        for t in with_writes:
            t.start()
        for t in with_writes:
            t.join()
        right_after = Reads()
        right_after.once(cluster.nodes, keys)
        poll.join()
        after = Reads()
        after.once(cluster.nodes, keys)
        line = {"scenario": "restart", "node": node.name, "signal": how, "ready_s": round(ready, 2),
                "cluster_of_3_s": reform["s"], "active": cluster.active(), "after_writes": right_after.summary(),
                "after_reform": after.summary()}
        missed = (reform["s"] is None or reform["s"] > ARGS.reform_goal or right_after.counts["old"]
                  or after.counts["old"] or right_after.counts["wrong"])
        return report(line, bool(missed))
    finally:
        cluster.close()


def stopped_seed():
    cluster = Cluster()
    try:
        a, b, c = cluster.nodes
        cluster.start(0, 1)
        cluster.formed(2, time.monotonic(), 30)
        keys = fresh_keys(b, 30, "seed")
        a.pause()
        c.start()
        ready = c.wait_ready()
        for _ in range(2):
            for key in keys:
                soak.get(c.s3, ARGS.bucket, key.name)
        for key in keys:
            write(b, key)
        before = Reads()
        before.once([c], keys)
        a.resume()
        joined = cluster.formed(3, time.monotonic(), ARGS.reform_wait)
        after = Reads()
        after.once(cluster.nodes, keys)
        time.sleep(ARGS.read_for)
        later = Reads()
        later.once(cluster.nodes, keys)
        line = {"scenario": "stopped-seed", "c_ready_s": round(ready, 2), "joined_s": joined,
                "active": cluster.active(),
                "before_join": before.summary(), "after_join": after.summary(),
                f"{ARGS.read_for:.0f}_s_later": later.summary()}
        old = before.counts["old"] + after.counts["old"] + later.counts["old"] + before.counts["wrong"]
        return report(line, bool(old) or joined is None)
    finally:
        cluster.close()


def rolling():
    cluster = Cluster()
    try:
        cluster.start(0, 1, 2)
        cluster.formed(3, time.monotonic(), 30)
        keys = fresh_keys(cluster.nodes[0], 40, "rolling")
        reads, done = Reads(), threading.Event()
        counts = {"writes": 0, "unknown_writes": 0}

        def writer(mine, seed):
            rng = random.Random(seed)
            while not done.is_set():
                key = rng.choice(mine)
                through, back = rng.sample(cluster.nodes, 2)
                status, _ = write(through, key)
                with reads.lock:
                    counts["writes" if status == 200 else "unknown_writes"] += 1
                if status == 200:
                    reads.read(back, key)

        def reader(seed):
            rng = random.Random(seed)
            while not done.is_set():
                reads.read(rng.choice(cluster.nodes), rng.choice(keys))

        threads = [threading.Thread(target=writer, args=(keys[w::4], w)) for w in range(4)]
        threads += [threading.Thread(target=reader, args=(100 + r,)) for r in range(6)]
        for t in threads:
            t.start()
        restarts = []
        try:
            time.sleep(5)
            for node in cluster.nodes:
                node.stop()
                node.start()
                node.wait_ready()
                restarts.append({"node": node.name,
                                 "cluster_of_3_s": cluster.formed(3, node.started, ARGS.reform_wait),
                                 "active": cluster.active()})
                time.sleep(5)
        finally:
            done.set()
            for t in threads:
                t.join()
        summary = reads.summary()
        line = {"scenario": "rolling", "restarts": restarts, **counts, "reads": summary}
        late = [r for r in restarts if r["cluster_of_3_s"] is None or r["cluster_of_3_s"] > ARGS.reform_goal]
        return report(line, bool(summary["old"] or summary["wrong"] or late))
    finally:
        cluster.close()


def overflow():
    cluster = Cluster(env={"grpc_proxy": f"http://127.0.0.1:{ARGS.relay_port}"}, debug_a=True)
    relay = soak.Relay(ARGS.relay_control)
    try:
        cluster.start(0, 1, 2)
        cluster.formed(3, time.monotonic(), 30)
        a, c = cluster.nodes[0], cluster.nodes[2]
        victims = owned_keys(cluster, c, 20, "overflow")
        cached(cluster.nodes, victims)
        watch = soak.LogWatch(a.log, ["Invalidation kept until", "Dropped an undelivered invalidation"])
        relay.ask(f"set {c.grpc_port} reset")
        began = time.monotonic()
        flood, lock, enough = [0], threading.Lock(), threading.Event()
        try:
            for key in victims:  # the oldest kept for C
                write(a, key)
            # The router keeps one invalidation per cache key: the distinct keys count, and the drops.
            def kept():
                with watch.lock:
                    seen = [r for _, r in watch.seen if r.get("node_id") == c.id]
                return (len({r.get("key") for r in seen if "kept until" in r.get("message", "")}),
                        sum(1 for r in seen if "Dropped" in r.get("message", "")))

            def flooder(w):
                s3 = soak.client(a.url)
                n = 0
                while not enough.is_set():
                    name = f"flood-{w}-{n}"
                    n += 1
                    try:
                        s3.put_object(Bucket=ARGS.bucket, Key=name, Body=soak.body(name, 1))
                    except Exception:  # counted all the same: the write may have kept its invalidations
                        pass
                    with lock:
                        flood[0] += 1
                        if flood[0] >= ARGS.flood_max:
                            enough.set()
            threads = [threading.Thread(target=flooder, args=(w,), daemon=True) for w in range(ARGS.flood_writers)]
            for t in threads:
                t.start()
            while not enough.wait(0.5):
                keys, drops = kept()
                if keys >= CAP + ARGS.overflow_by or drops >= ARGS.overflow_by:
                    enough.set()
            for t in threads:
                t.join()
            kept_for_c = kept()[0]
        finally:
            enough.set()  # however the flood ends
            relay.ask(f"set {c.grpc_port} none")
        healed = time.monotonic()
        time.sleep(1)
        dropped = sum(1 for _, r in list(watch.seen) if "Dropped" in r.get("message", "")
                      and r.get("node_id") == c.id)
        watch.stop()
        reads = Reads()
        for t in reads.hammer(cluster.nodes, victims, ARGS.read_for):
            t.join()
        line = {"scenario": "overflow", "flood_writes": flood[0], "cut_s": round(healed - began, 1),
                "keys_kept_for_c": kept_for_c, "dropped": dropped, "reads": reads.summary(healed)}
        return report(line, bool(reads.counts["old"] or reads.counts["wrong"]))
    finally:
        cluster.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["long-stop", "short-stop", "restart", "stopped-seed", "rolling",
                                             "overflow"])
    parser.add_argument("--kav", required=True)
    parser.add_argument("--dir", required=True, help="where kav-i.yaml are; the logs go there too")
    parser.add_argument("--pids", required=True, help="a file the PID of every kav started is added to")
    parser.add_argument("--bucket", default="outage-soak")
    parser.add_argument("--node", default="A", help="restart: the nodes restarted (of ABC), one case each")
    parser.add_argument("--signal", default="term,kill", help="restart: term, kill or both")
    parser.add_argument("--long-stop", type=float, default=80)
    parser.add_argument("--writes-at", default="10,50,58,64,68,71,74")
    parser.add_argument("--delete-stop", type=float, default=68)
    parser.add_argument("--delete-at", type=float, default=62)
    parser.add_argument("--short-stop", type=float, default=14)
    parser.add_argument("--read-for", type=float, default=20)
    parser.add_argument("--reform-wait", type=float, default=60)
    parser.add_argument("--reform-goal", type=float, default=10)
    parser.add_argument("--relay-port", type=int)
    parser.add_argument("--relay-control", type=int)
    parser.add_argument("--overflow-by", type=int, default=200)
    parser.add_argument("--flood-writers", type=int, default=128)
    parser.add_argument("--flood-max", type=int, default=20000)
    ARGS = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    if ARGS.scenario == "restart":
        missed = [restart(NAMES.index(n), how) for n in ARGS.node for how in ARGS.signal.split(",")]
        return 1 if any(missed) else 0
    run = {"long-stop": long_stop, "short-stop": short_stop, "stopped-seed": stopped_seed, "rolling": rolling,
           "overflow": overflow}[ARGS.scenario]
    return 1 if run() else 0


if __name__ == "__main__":
    sys.exit(main())
