"""What the cluster soak drivers (flap_soak.py, stop_soak.py) share: S3 clients of the nodes, versioned
bodies that say which write made them, the owners of cache keys as a node's debug log tells them, and
latency figures. Credentials and region come from the AWS_* environment.
"""
import json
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
