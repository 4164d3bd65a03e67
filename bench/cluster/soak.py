"""What the cluster soak drivers (flap_soak.py, stop_soak.py, outage_soak.py) share: S3 clients of the
nodes, versioned bodies that say which write made them, the model of what a read of a key may
return, the owners of cache keys as a node's debug log tells them, and latency figures. Credentials
and region come from the AWS_* environment.
"""
import json
import os
import socket
import threading
import time

import boto3
import botocore
from botocore.config import Config


def client(endpoint, read_timeout=20):
    # One attempt: a retry would hide how long the first one took, and what it answered.
    return boto3.client("s3", endpoint_url=endpoint,
                        config=Config(s3={"addressing_style": "path"}, retries={"total_max_attempts": 1},
                                      read_timeout=read_timeout, connect_timeout=5,
                                      max_pool_connections=4))


def body(key, version, large=False):
    # Large bodies live apart from their metadata in the cache, small ones inline.
    return f"{key} version {version}\n".encode() * (2000 if large else 8)


def version_of(data):
    """The write a body came from, or None when it is not one of body()'s."""
    try:
        return int(data.split(b" version ", 1)[1].split(b"\n", 1)[0])
    except (IndexError, ValueError):
        return None


class Relay:
    """The control connection of connect_relay.py."""

    def __init__(self, port):
        self.f = socket.create_connection(("127.0.0.1", port)).makefile("rw")

    def ask(self, line):
        self.f.write(line + "\n")
        self.f.flush()
        return self.f.readline().strip()


class LogWatch:
    """Records, with the monotonic time it saw them, the records of a log with one of `messages` that
    are written from now on (read every 20 ms)."""

    def __init__(self, path, messages):
        self.path, self.messages = path, messages
        self.seen = []  # (monotonic, record)
        self.lock = threading.Lock()
        self.done = threading.Event()
        with open(path, errors="replace") as f:
            f.seek(0, os.SEEK_END)
            self.offset = f.tell()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        pending = ""
        with open(self.path, errors="replace") as f:
            f.seek(self.offset)
            while not self.done.is_set():
                pending += f.read()
                now = time.monotonic()
                lines = pending.split("\n")
                pending = lines.pop()
                for line in lines:
                    if any(m in line for m in self.messages):
                        try:
                            record = json.loads(line)
                        except ValueError:
                            continue
                        with self.lock:
                            self.seen.append((now, record))
                time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()

    def first(self, message, node_id, start, end):
        with self.lock:
            times = [t for t, r in self.seen
                     if message in r.get("message", "") and r.get("node_id") == node_id and start <= t < end]
        return min(times, default=None)


class Key:
    """The writes of one key, each (version, began, acknowledged, deleted) in monotonic seconds; the
    fill's version 1 first. A write whose outcome is unknown is acknowledged at infinity: it may be
    read, never required. Versions are numbered in the order the writes began; a delete takes a
    number too (the body it leaves is a 404)."""

    def __init__(self, name, large=False):
        self.name = name
        self.large = large
        self.lock = threading.Lock()
        self.versions = [(1, 0.0, 0.0, False)]
        self.writing = None  # (version, began) of the write under way

    def begin(self):
        """(version, began) of the next write; it may be read from now on."""
        with self.lock:
            self.writing = (self.versions[-1][0] + 1, time.monotonic())
            return self.writing

    def ack(self, version, began, acked=None, deleted=False):
        with self.lock:
            self.versions.append((version, began, time.monotonic() if acked is None else acked, deleted))
            self.writing = None

    def last_acked(self):
        """The newest version acknowledged."""
        with self.lock:
            return max(v for v, _, acked, _ in self.versions if acked != float("inf"))

    def bounds(self, read_began, read_ended, writing=None):
        """The oldest and newest versions a read over [read_began, read_ended] may return; `writing`
        is (version, begun) of a write not yet acknowledged that the caller tracks, or None."""
        with self.lock:
            versions = list(self.versions)
            under_way = [w for w in (writing, self.writing) if w]
        oldest = max(v for v, _, acked, _ in versions if acked < read_began)
        newest = max(v for v, began, _, _ in versions if began < read_ended)
        for version, began in under_way:
            if began < read_ended:
                newest = max(newest, version)
        return oldest, newest

    def version_read(self, status, data, read_ended):
        """The version an answer shows: a body's, or for a 404 the newest delete begun before the read
        ended (0, older than every write, when there was none); None for anything else."""
        if status == 200 and data is not None:
            return version_of(data)
        if status == 404:
            with self.lock:
                return max((v for v, began, _, deleted in self.versions if deleted and began < read_ended),
                           default=0)
        return None


def get(s3, bucket, key):
    """(status, x-cache, body or None, seconds); status -1 for a time-out or a broken answer."""
    start = time.monotonic()
    try:
        got = s3.get_object(Bucket=bucket, Key=key)
        data = got["Body"].read()
        meta = got["ResponseMetadata"]
        return meta["HTTPStatusCode"], meta["HTTPHeaders"].get("x-cache"), data, time.monotonic() - start
    except botocore.exceptions.ClientError as e:
        meta = e.response["ResponseMetadata"]
        return meta["HTTPStatusCode"], meta.get("HTTPHeaders", {}).get("x-cache"), None, time.monotonic() - start
    except (botocore.exceptions.BotoCoreError, OSError) as e:
        return -1, None, str(e).encode(), time.monotonic() - start


def fill(s3, bucket, keys, large):
    """Creates the bucket and writes version 1 of every key."""
    try:
        s3.create_bucket(Bucket=bucket)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    for key in keys:
        s3.put_object(Bucket=bucket, Key=key, Body=body(key, 1, large(key)))


def owners(log_path, bucket):
    """{(kind, object key): node id} for the cache keys a node at debug level routed to another node;
    kind is "meta" or "tomb"."""
    found = {}
    with open(log_path, errors="replace") as f:
        for line in f:
            if "Successfully routed to node" not in line:
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue
            kind, _, rest = record.get("key", "").partition("|")
            name, _, key = rest.partition("|")
            if kind in ("meta", "tomb") and name == bucket:
                found[(kind, key)] = record.get("node_id")
    return found


def figures(seconds):
    """p50, p99 and max in milliseconds, and the count."""
    if not seconds:
        return {"n": 0}
    s = sorted(seconds)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    return {"n": len(s), "p50_ms": round(pick(0.50) * 1000, 1), "p99_ms": round(pick(0.99) * 1000, 1),
            "max_ms": round(s[-1] * 1000, 1)}


def records(log_path, message):
    """The records of a node's log with `message`."""
    out = []
    with open(log_path, errors="replace") as f:
        for line in f:
            if message in line:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out
