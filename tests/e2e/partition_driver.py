#!/usr/bin/env python3
"""One phase of the partition test (ClusterPartition in cluster_gateway_test.cc), through boto3, against three kav
nodes A, B and C of one cluster (--endpoints A,B,C).

  fill     creates the bucket, writes every key's first version through B, reads it twice through B
           (cached) and once through A (cached, and A's log shows where each key's entries live).
  write    writes VERSION of every key through A, then reads it through A, then reads through B until
           B serves it (at most --within seconds).
  healed   reads every key through every node until each serves VERSION (at most --within seconds).
  read     reads every key through A, one after another on A's reused connection: each must serve
           VERSION within the client's read time-out.

Each phase prints one JSON line of figures (seconds) and exits 0 only when every answer was right
in time. A client read time-out of --read-timeout seconds makes a write held up longer a failure, as
it is for an S3 SDK (60 s by default).
"""
import argparse
import json
import sys
import time

import boto3
from botocore.config import Config

ARGS = None


def client(endpoint):
    return boto3.client(
        "s3", endpoint_url=endpoint, region_name=ARGS.region,
        aws_access_key_id=ARGS.access_key, aws_secret_access_key=ARGS.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"total_max_attempts": 1},
                      read_timeout=ARGS.read_timeout, connect_timeout=5))


def body(key, version):
    return f"{key} version {version}\n".encode() * 8


def read(s3, key):
    return s3.get_object(Bucket=ARGS.bucket, Key=key)["Body"].read()


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start


def until_served(s3, key, version):
    """Seconds until `s3` serves `version` of `key`; fails after --within seconds."""
    start = time.monotonic()
    want = body(key, version)
    while True:
        got = read(s3, key)
        if got == want:
            return time.monotonic() - start
        if time.monotonic() - start > ARGS.within:
            raise AssertionError(f"{key}: still not version {version} after {ARGS.within}s (got {got[:40]!r})")
        time.sleep(0.05)


def fill(a, b, c):
    try:
        b.create_bucket(Bucket=ARGS.bucket)
    except b.exceptions.BucketAlreadyOwnedByYou:
        pass
    for key in ARGS.keys:
        b.put_object(Bucket=ARGS.bucket, Key=key, Body=body(key, ARGS.version))
        for s3 in (b, b, a):
            got = read(s3, key)
            if got != body(key, ARGS.version):
                raise AssertionError(f"{key}: read {got[:40]!r} after the write")
    return {}


def write(a, b, c):
    figures = {"put_through_a": [], "get_through_a": [], "b_serves_new": []}
    for key in ARGS.keys:
        _, put = timed(lambda: a.put_object(Bucket=ARGS.bucket, Key=key, Body=body(key, ARGS.version)))
        got, get = timed(lambda: read(a, key))
        if got != body(key, ARGS.version):
            raise AssertionError(f"{key}: A served {got[:40]!r} right after its own write")
        figures["put_through_a"].append(put)
        figures["get_through_a"].append(get)
        figures["b_serves_new"].append(until_served(b, key, ARGS.version))
    return figures


def healed(a, b, c):
    figures = {"a": [], "b": [], "c": []}
    for key in ARGS.keys:
        for name, s3 in (("a", a), ("b", b), ("c", c)):
            figures[name].append(until_served(s3, key, ARGS.version))
    return figures


def read_through_a(a, b, c):
    figures = {"get_through_a": []}
    for key in ARGS.keys:
        got, get = timed(lambda: read(a, key))
        if got != body(key, ARGS.version):
            raise AssertionError(f"{key}: A served {got[:40]!r}")
        figures["get_through_a"].append(get)
    return figures


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("phase", choices=["fill", "write", "healed", "read"])
    parser.add_argument("--endpoints", required=True)
    parser.add_argument("--keys", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--bucket", default="e2e-partition")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--region", required=True)
    parser.add_argument("--within", type=float, default=10)
    parser.add_argument("--read-timeout", type=float, default=20)
    ARGS = parser.parse_args()
    ARGS.keys = ARGS.keys.split(",")
    nodes = [client(e) for e in ARGS.endpoints.split(",")]
    phase = {"fill": fill, "write": write, "healed": healed, "read": read_through_a}[ARGS.phase]
    print(json.dumps(phase(*nodes)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
