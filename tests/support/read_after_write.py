"""Read-after-write under concurrent traffic, checked against a model of what each read may return.

Writers each own a few keys and are the only writer of them: they PUT (sizes from empty to several
MiB), DELETE, copy, multi-delete and complete multipart uploads, one write at a time, and after every
acknowledged write read the key back (whole, by HEAD and by a range, through another gateway when
several are given): each of these reads must see exactly that write. Readers meanwhile GET, range-GET
and HEAD every key at random through every gateway, which makes cache fills race the writes; each of
their answers must be a version that the key may hold during the read: one whose write began before
the read ended and that no write acknowledged before the read began replaced. Headers and body of
one answer must belong to one version (length, ETag, Content-Range total), and a body is never cut.

Usage: read_after_write.py ENDPOINTS BUCKET SECONDS SEED [WRITERS KEYS_PER_WRITER READERS]
ENDPOINTS is a comma-separated list of gateway URLs; credentials come from the environment. Prints
one JSON line of counts; exits 1 with every fault found (up to 50 printed) when there is one.
"""
import hashlib
import json
import random
import sys
import threading
import time

import boto3
import botocore
from botocore.config import Config

MIB = 1 << 20
# Inline values, raw files, bodies above the small-body threshold, several broadcast chunks.
SIZES = [0, 1, 100, 4096, 70_000, 300_000, 2 * MIB, 5 * MIB + 17]
PART = 5 * MIB  # the smallest part S3 takes before the last one


class Version:
    """One state of a key: its bytes (None when deleted), with when its write began and was
    acknowledged (monotonic seconds; None while unacknowledged). Its ETag is known once acknowledged."""

    def __init__(self, data, etag, began):
        self.data = data
        self.etag = etag
        self.began = began
        self.acked = None
        self.md5 = None if data is None else hashlib.md5(data).hexdigest()


class Key:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.versions = [Version(None, None, 0.0)]
        self.versions[0].acked = 0.0

    def begin(self, data, began):
        with self.lock:
            self.versions.append(Version(data, None, began))
            return self.versions[-1]

    def ack(self, version, etag):
        with self.lock:
            version.etag = etag
            version.acked = time.monotonic()

    def allowed(self, read_began, read_ended):
        """The versions a read over [read_began, read_ended] may return."""
        with self.lock:
            versions = list(self.versions)
        first = 0
        for i, v in enumerate(versions):
            if v.acked is not None and v.acked < read_began:
                first = i
        return [v for v in versions[first:] if v.began < read_ended]

    def current(self):
        with self.lock:
            return self.versions[-1]


class Run:
    def __init__(self, endpoints, bucket, seconds, seed, writers, keys_per_writer, readers):
        self.endpoints = endpoints
        self.bucket = bucket
        self.deadline = time.monotonic() + seconds
        self.seed = seed
        self.keys = [[Key(f"w{w}/k{k}") for k in range(keys_per_writer)] for w in range(writers)]
        self.all_keys = [k for ks in self.keys for k in ks]
        self.readers = readers
        self.lock = threading.Lock()
        self.faults = []
        self.counts = {"writes": 0, "checked_reads": 0, "racing_reads": 0, "hits": 0}

    def client(self, endpoint):
        return boto3.client("s3", endpoint_url=endpoint,
                            config=Config(s3={"addressing_style": "path"}, max_pool_connections=4,
                                          retries={"max_attempts": 1, "mode": "standard"},
                                          read_timeout=120, connect_timeout=10))

    def fault(self, text):
        with self.lock:
            self.faults.append(text)

    def count(self, name, n=1):
        with self.lock:
            self.counts[name] += n

    # Reads. Each returns (status, headers, body or None); a body cut short is a fault of its own.
    def get(self, s3, key, byte_range=None):
        kwargs = {"Bucket": self.bucket, "Key": key}
        if byte_range:
            kwargs["Range"] = byte_range
        try:
            got = s3.get_object(**kwargs)
            headers = got["ResponseMetadata"]["HTTPHeaders"]
            body = got["Body"].read()
            return got["ResponseMetadata"]["HTTPStatusCode"], headers, body
        except botocore.exceptions.ClientError as e:
            return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["ResponseMetadata"].get(
                "HTTPHeaders", {}), None
        except (botocore.exceptions.ResponseStreamingError, botocore.exceptions.IncompleteReadError) as e:
            return -1, {}, str(e)

    def head(self, s3, key):
        try:
            got = s3.head_object(Bucket=self.bucket, Key=key)
            return got["ResponseMetadata"]["HTTPStatusCode"], got["ResponseMetadata"]["HTTPHeaders"], None
        except botocore.exceptions.ClientError as e:
            return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["ResponseMetadata"].get(
                "HTTPHeaders", {}), None

    def explain(self, kind, key, status, headers, body, allowed):
        states = ", ".join("deleted" if v.data is None else f"{len(v.data)} B etag {v.etag} md5 {v.md5}"
                           for v in allowed)
        got = f"{status} x-cache={headers.get('x-cache')} length={headers.get('content-length')} " \
              f"etag={headers.get('etag')} range={headers.get('content-range')}"
        if isinstance(body, bytes):
            got += f" body={len(body)} B md5 {hashlib.md5(body).hexdigest()}"
        elif isinstance(body, str):
            got += f" cut: {body}"
        return f"{kind} {key.name}: got {got}; may be one of [{states}]"

    def check(self, kind, key, status, headers, body, allowed, byte_range=None):
        """Whether one answer is a version in `allowed`, its headers and body of that one version."""
        def etag_of(v):  # a write still under way has no ETag to compare with yet
            return v.etag is None or headers.get("etag") == v.etag

        if headers.get("x-cache") == "HIT":
            self.count("hits")
        if status == 404:
            return any(v.data is None for v in allowed)
        live = [v for v in allowed if v.data is not None]
        if status == -1:
            return False  # a body cut short is never right
        if kind == "HEAD":
            return status == 200 and any(
                headers.get("content-length") == str(len(v.data)) and etag_of(v) for v in live)
        if byte_range is None:
            if status != 200 or body is None:
                return False
            md5 = hashlib.md5(body).hexdigest()
            return headers.get("content-length") == str(len(body)) and any(
                v.md5 == md5 and etag_of(v) for v in live)
        start, end = byte_range
        if status == 416:
            return any(len(v.data) <= start for v in live)
        if status != 206 or body is None:
            return False
        for v in live:
            if start >= len(v.data):
                continue
            last = min(end, len(v.data) - 1)
            if (headers.get("content-range") == f"bytes {start}-{last}/{len(v.data)}" and
                    body == v.data[start:last + 1] and etag_of(v)):
                return True
        return False

    def read_and_check(self, s3, key, kind, rng, exact):
        byte_range = None
        if kind == "RANGE":
            size = len(key.current().data or b"") if exact else rng.choice(SIZES)
            start = rng.randrange(0, max(size, 1) + 1)
            byte_range = (start, start + rng.choice([0, 10, 5000, 100_000, MIB]))
        began = time.monotonic()
        if kind == "HEAD":
            status, headers, body = self.head(s3, key.name)
        else:
            status, headers, body = self.get(s3, key.name, byte_range and f"bytes={byte_range[0]}-{byte_range[1]}")
        ended = time.monotonic()
        allowed = [key.current()] if exact else key.allowed(began, ended)
        if not self.check(kind, key, status, headers, body, allowed, byte_range):
            label = kind if byte_range is None else f"GET bytes={byte_range[0]}-{byte_range[1]}"
            self.fault(("after write: " if exact else "racing: ") +
                       self.explain(label, key, status, headers, body, allowed))
        self.count("checked_reads" if exact else "racing_reads")

    # Writes.
    def data_for(self, rng, size):
        return rng.randbytes(size)

    def write(self, s3, rng, mine):
        key = rng.choice(mine)
        op = rng.choices(["put", "put", "put", "delete", "copy", "multi_delete", "multipart"],
                         [5, 5, 5, 2, 2, 1, 1])[0]
        if op == "copy":
            sources = [k for k in mine if k is not key and k.current().data is not None]
            if not sources:
                op = "put"
        if op == "put":
            data = self.data_for(rng, rng.choice(SIZES))
            version = key.begin(data, time.monotonic())
            got = s3.put_object(Bucket=self.bucket, Key=key.name, Body=data)
            key.ack(version, got["ETag"])
            return [key]
        if op == "delete":
            version = key.begin(None, time.monotonic())
            s3.delete_object(Bucket=self.bucket, Key=key.name)
            key.ack(version, None)
            return [key]
        if op == "copy":
            source = rng.choice(sources)
            version = key.begin(source.current().data, time.monotonic())
            got = s3.copy_object(Bucket=self.bucket, Key=key.name,
                                 CopySource={"Bucket": self.bucket, "Key": source.name})
            key.ack(version, got["CopyObjectResult"]["ETag"])
            return [key]
        if op == "multi_delete":
            keys = rng.sample(mine, min(len(mine), rng.randint(1, 3)))
            began = time.monotonic()
            versions = [k.begin(None, began) for k in keys]
            got = s3.delete_objects(Bucket=self.bucket, Delete={"Objects": [{"Key": k.name} for k in keys]})
            if got.get("Errors"):
                raise RuntimeError(f"multi-delete errors: {got['Errors']}")
            for k, v in zip(keys, versions):
                k.ack(v, None)
            return keys
        # A multipart upload of two parts.
        first, last = self.data_for(rng, PART), self.data_for(rng, rng.choice([1, 1000, 70_000]))
        upload = s3.create_multipart_upload(Bucket=self.bucket, Key=key.name)["UploadId"]
        parts = []
        for number, part in ((1, first), (2, last)):
            got = s3.upload_part(Bucket=self.bucket, Key=key.name, UploadId=upload, PartNumber=number, Body=part)
            parts.append({"PartNumber": number, "ETag": got["ETag"]})
        version = key.begin(first + last, time.monotonic())
        s3.complete_multipart_upload(Bucket=self.bucket, Key=key.name, UploadId=upload,
                                     MultipartUpload={"Parts": parts})
        # The upstream's completion answer may name another ETag than its reads of the object do
        # (moto's does): the bytes alone tell this version.
        key.ack(version, None)
        return [key]

    def writer(self, index):
        rng = random.Random(self.seed * 1000 + index)
        mine = self.keys[index]
        write_via = self.client(self.endpoints[index % len(self.endpoints)])
        read_via = self.client(self.endpoints[(index + 1) % len(self.endpoints)])
        while time.monotonic() < self.deadline:
            try:
                written = self.write(write_via, rng, mine)
            except Exception as e:  # a write that fails leaves its key's state unknown: stop here
                self.fault(f"write failed: {e!r}")
                return
            self.count("writes")
            for key in written:
                for kind in ("GET", "HEAD", "RANGE"):
                    self.read_and_check(read_via, key, kind, rng, exact=True)

    def reader(self, index):
        rng = random.Random(self.seed * 1000 + 500 + index)
        clients = [self.client(e) for e in self.endpoints]
        while time.monotonic() < self.deadline:
            key = rng.choice(self.all_keys)
            kind = rng.choices(["GET", "RANGE", "HEAD"], [5, 4, 1])[0]
            try:
                self.read_and_check(rng.choice(clients), key, kind, rng, exact=False)
            except Exception as e:
                self.fault(f"read failed: {e!r}")

    def main(self):
        self.client(self.endpoints[0]).create_bucket(Bucket=self.bucket)
        threads = [threading.Thread(target=self.writer, args=(i,)) for i in range(len(self.keys))]
        threads += [threading.Thread(target=self.reader, args=(i,)) for i in range(self.readers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps(dict(self.counts, faults=len(self.faults))))
        for fault in self.faults[:50]:
            print(fault)
        return 1 if self.faults else 0


if __name__ == "__main__":
    a = sys.argv[1:]
    numbers = [int(x) for x in a[4:7]] or [6, 6, 6]
    sys.exit(Run(a[0].split(","), a[1], float(a[2]), int(a[3]), *numbers).main())
