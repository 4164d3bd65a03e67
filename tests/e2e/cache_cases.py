"""The cache groups of the end-to-end driver (s3_e2e.py): hits and misses, one shared upstream fetch
for concurrent misses, the cache across a restart, a cluster that lost a node, and transparent mode.

What reached the upstream is read from the test upstream's own log of requests (--upstream, see
tests/support/transparent_upstream.py), never from kav; kav's cache metrics are read around each
step and must move as the cache's rules say. Object bodies are made from their key, so a later
driver run (after a restart) knows the bytes an object must have.
"""
import hashlib
import http.client
import json
import random
import threading
import time
import urllib.request

kit = None  # the driver module (s3_e2e): its ARGS, clients and checks

HITS = "kav_cache_hits_total"
MISSES = "kav_cache_misses_total"
GET_HITS = 'kav_cache_operations_total{operation="get",result="hit"}'
GET_MISSES = 'kav_cache_operations_total{operation="get",result="miss"}'
RANGE_HITS = "kav_range_from_cache_hits_total"
FETCHES = "kav_broadcast_fetches_total"
SHARED = "kav_broadcast_shared_total"
UPSTREAM_GETS = 'kav_upstream_request_duration_seconds_count{method="GET"}'
WAIT_LIMIT = 30  # seconds for anything the cache does in the background


def body_of(key, size):
    return random.Random(key).randbytes(size)


def metrics():
    """Every series of kav's /metrics with its value."""
    status, body, _ = kit.Raw().send("GET", "/metrics", sign=False)
    kit.expect(status == 200, f"/metrics gave {status}")
    series = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            series[name] = float(value)
    return series


def upstream_log(bucket, key):
    """The methods of the requests for one object that the test upstream received, in order."""
    with urllib.request.urlopen(kit.ARGS.upstream + "/__test/requests", timeout=30) as answer:
        seen = json.load(answer)
    return [entry["method"] for entry in seen if entry["path"] == f"/{bucket}/{key}"]


def hold_upstream_gets(on):
    request = urllib.request.Request(kit.ARGS.upstream + "/__test/hold", data=b"on" if on else b"off",
                                     method="POST")
    urllib.request.urlopen(request, timeout=30).read()


class Counted:
    """What reached the upstream for one object, and how kav's metrics moved, inside a with-block."""

    def __init__(self, bucket, key):
        self.bucket, self.key = bucket, key

    def __enter__(self):
        self._seen = len(upstream_log(self.bucket, self.key))
        self._before = metrics()
        return self

    def __exit__(self, *failure):
        if failure[0] is None:
            self.upstream = upstream_log(self.bucket, self.key)[self._seen:]
            self._after = metrics()

    def moved(self, series):
        return self._after.get(series, 0) - self._before.get(series, 0)

    def moved_so_far(self, *series):
        """How far the given series have moved together since the block began, read now."""
        now = metrics()
        return sum(now.get(s, 0) - self._before.get(s, 0) for s in series)

    def expect_moves(self, **want):
        """want: metric constant names (HITS=1, ...) with the change each must show."""
        got = {name: self.moved(globals()[name]) for name in want}
        kit.expect(got == want, f"metrics moved {got}, want {want}")


_connection = None  # kept alive between reads, as S3 clients do


def read(method, bucket, key, headers=None, anonymous=False, secret=None):
    """(status, body, X-Cache, headers) of a request sent as it is, on a kept-alive connection."""
    global _connection
    raw, target = kit.Raw(), f"/{bucket}/{key}"
    sign = {} if secret is None else {"secret": secret}
    sent = dict(headers or {}) if anonymous else raw.signed_headers(method, target, headers=headers, **sign)
    for attempt in range(2):
        if _connection is None:
            _connection = raw.connection()
        try:
            _connection.request(method, target, headers=sent)
            answer = _connection.getresponse()
            body = answer.read()
        except (http.client.HTTPException, OSError):
            _connection.close()
            _connection = None
            if attempt:
                raise
            continue  # the server closed the idle connection: once more on a new one
        if answer.will_close:
            _connection.close()
            _connection = None
        return answer.status, body, answer.headers.get("X-Cache"), answer.headers


def expect_answer(answer, status, body, x_cache, what):
    got_status, got_body, got_x_cache, _ = answer
    kit.expect((got_status, got_x_cache) == (status, x_cache),
               f"{what}: status {got_status}, X-Cache {got_x_cache}; want {status}, {x_cache}")
    if body is not None:
        kit.expect(got_body == body, f"{what}: {len(got_body)} bytes that differ from the {len(body)} wanted")


def wait_cached(bucket, key, anonymous=False):
    """Waits until kav answers a HEAD of the object from its cache: a fill runs on after the GET
    that started it has answered. A HEAD that misses goes upstream and fills nothing."""
    deadline = time.monotonic() + WAIT_LIMIT
    while read("HEAD", bucket, key, anonymous=anonymous)[2] != "HIT":
        kit.expect(time.monotonic() < deadline, f"{bucket}/{key} was not cached within {WAIT_LIMIT} s")
        time.sleep(0.05)


def expect_miss_then_cached(bucket, key, data, anonymous=False, looked_up=True):
    """A GET of an uncached object: answered by one upstream GET, counted as a miss when kav looked
    it up (a request kav could not validate is not looked up), and its answer fills the cache."""
    with Counted(bucket, key) as c:
        answer = read("GET", bucket, key, anonymous=anonymous)
    expect_answer(answer, 200, data, "MISS", f"first GET of {key}")
    kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
    c.expect_moves(HITS=0, MISSES=int(looked_up), GET_MISSES=int(looked_up))
    wait_cached(bucket, key, anonymous)
    return answer


def hit_requests(data, etag):
    """(what, method, headers, status, body, counted as a hit) of the reads a cached object
    answers itself (a range counts in the range-hit counter instead of the hits)."""
    cases = [("GET", "GET", {}, 200, data, True), ("HEAD", "HEAD", {}, 200, b"", True),
             ("GET If-None-Match", "GET", {"If-None-Match": etag}, 304, b"", True),
             # A HEAD hit answers the cached head, whatever the condition.
             ("HEAD If-None-Match", "HEAD", {"If-None-Match": etag}, 200, b"", True)]
    if data:
        first, last = len(data) // 3, len(data) // 2
        cases.append(("ranged GET", "GET", {"Range": f"bytes={first}-{last}"}, 206, data[first:last + 1], False))
        cases.append(("suffix range", "GET", {"Range": "bytes=-1"}, 206, data[-1:], False))
    return cases


def expect_hits(bucket, key, data, anonymous=False):
    """Every read of hit_requests is answered from the cache, none reaches the upstream."""
    etag = read("HEAD", bucket, key, anonymous=anonymous)[3].get("ETag")
    cases = hit_requests(data, etag)
    with Counted(bucket, key) as c:
        for what, method, headers, status, body, _ in cases:
            answer = read(method, bucket, key, headers, anonymous=anonymous)
            expect_answer(answer, status, body, "HIT", f"{what} of {key}")
    kit.expect(c.upstream == [], f"hits reached the upstream: {c.upstream}")
    hits = sum(1 for case in cases if case[5])
    c.expect_moves(HITS=hits, GET_HITS=hits, RANGE_HITS=len(cases) - hits, MISSES=0, UPSTREAM_GETS=0)


def expect_head_length(bucket, key, size):
    status, _, x_cache, headers = read("HEAD", bucket, key)
    kit.expect((status, x_cache, headers.get("Content-Length")) == (200, "HIT", str(size)),
               f"HEAD of {key}: {status}, X-Cache {x_cache}, Content-Length {headers.get('Content-Length')}")


# ---------------------------------------------------------------------------------------------
SIZES = [("inline", 1000), ("medium", 300 * 1024), ("large", 5 * 1024 * 1024), ("empty", 0)]


def cache():
    """Misses, hits, a bypass, and invalidation by an overwrite and a delete, for objects of every
    storage size class. Every step runs; the group fails at its end when any step failed."""
    # One attempt, and an answer within 10 s: a lost answer fails here instead of passing late.
    s3 = kit.s3_client(retries={"total_max_attempts": 1}, read_timeout=10)
    b = "e2e-cache"
    s3.create_bucket(Bucket=b)
    failed = []

    def step(name, fn):
        try:
            kit.step(name, fn)
        except Exception as failure:  # reported with the step's name; the next steps still run
            print(f"FAIL {name}: {failure!r}", flush=True)
            failed.append(name)

    for name, size in SIZES:
        key = f"obj-{name}"
        data = body_of(key, size)
        s3.put_object(Bucket=b, Key=key, Body=data)
        step(f"{name} ({size} bytes): the first GET misses and goes upstream",
             lambda: expect_miss_then_cached(b, key, data))
        step(f"{name}: GET, HEAD, 304 and ranges are hits the upstream never sees",
             lambda: expect_hits(b, key, data))
        step(f"{name}: a HEAD hit declares the object's length", lambda: expect_head_length(b, key, size))

        def bypass():
            with Counted(b, key) as c:
                answer = read("GET", b, key, {"Cache-Control": "no-store"})
            expect_answer(answer, 200, data, "BYPASS", "no-store GET")
            kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
            c.expect_moves(HITS=0, MISSES=0)

        step(f"{name}: Cache-Control no-store bypasses the cache", bypass)

        def overwrite():
            newer = body_of(key + "-v2", size + 7)
            s3.put_object(Bucket=b, Key=key, Body=newer)
            expect_miss_then_cached(b, key, newer)
            expect_answer(read("GET", b, key), 200, newer, "HIT", "GET after the overwrite was cached")

        step(f"{name}: after an overwrite through kav the next GET misses with the new bytes", overwrite)

        def delete():
            s3.delete_object(Bucket=b, Key=key)
            for attempt in ("first", "second"):  # an error answer is never cached
                with Counted(b, key) as c:
                    status, body, x_cache, _ = read("GET", b, key)
                kit.expect((status, kit.error_code(body), x_cache) == (404, "NoSuchKey", "MISS"),
                           f"{attempt} GET after the delete: {status} {body[:200]} {x_cache}")
                kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")

        step(f"{name}: after a delete through kav every GET goes upstream and finds nothing", delete)
    s3.delete_bucket(Bucket=b)
    kit.expect(not failed, f"failed steps: {failed}")


# ---------------------------------------------------------------------------------------------
def coalescing():
    """Concurrent GETs of one uncached large object share one upstream GET; every client gets the
    exact bytes. The upstream holds its answer until every request has joined the fetch."""
    readers, size = 8, 32 * 1024 * 1024
    b, key = "e2e-coalescing", "large"
    s3 = kit.s3_client()
    s3.create_bucket(Bucket=b)
    data = body_of(key, size)
    want = hashlib.sha256(data).hexdigest()
    s3.put_object(Bucket=b, Key=key, Body=data)
    del data
    clients = [kit.s3_client() for _ in range(readers)]
    results = [None] * readers

    def fetch(i):
        try:
            got = clients[i].get_object(Bucket=b, Key=key)
            digest, total = hashlib.sha256(), 0
            for chunk in got["Body"].iter_chunks(1024 * 1024):
                digest.update(chunk)
                total += len(chunk)
            results[i] = (got["ResponseMetadata"]["HTTPHeaders"].get("x-cache"), total, digest.hexdigest())
        except Exception as failure:  # reported below with the reader's number
            results[i] = ("failed", 0, repr(failure))

    def shared_fetch():
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(readers)]
        with Counted(b, key) as c:
            hold_upstream_gets(True)
            try:
                for t in threads:
                    t.start()
                deadline = time.monotonic() + WAIT_LIMIT
                joined = 0
                while joined < readers:
                    kit.expect(time.monotonic() < deadline, f"{joined} of {readers} GETs reached the fetch")
                    joined = c.moved_so_far(FETCHES, SHARED)
                    time.sleep(0.02)
            finally:
                hold_upstream_gets(False)
            for t in threads:
                if t.ident is not None:  # started
                    t.join(120)
        for i, result in enumerate(results):
            kit.expect(result == ("MISS", size, want), f"reader {i}: {result}")
        kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
        c.expect_moves(FETCHES=1, SHARED=readers - 1, MISSES=readers, UPSTREAM_GETS=1)

    kit.step(f"{readers} concurrent GETs of an uncached {size >> 20} MiB object: one upstream GET", shared_fetch)

    def then_hit():
        wait_cached(b, key)
        with Counted(b, key) as c:
            got = s3.get_object(Bucket=b, Key=key)
            digest = hashlib.sha256(got["Body"].read()).hexdigest()
        kit.expect((got["ResponseMetadata"]["HTTPHeaders"].get("x-cache"), digest) == ("HIT", want), "not a hit")
        kit.expect(c.upstream == [], f"the upstream saw {c.upstream}")

    kit.step("the shared fetch filled the cache: the next GET is a hit", then_hit)
    s3.delete_object(Bucket=b, Key=key)
    s3.delete_bucket(Bucket=b)


# ---------------------------------------------------------------------------------------------
PERSIST_BUCKET = "e2e-persist"
PERSISTED = [("inline", 1000), ("medium", 300 * 1024), ("large", 5 * 1024 * 1024)]


def persist_fill():
    """Before a restart: objects cached, one overwritten and one deleted after it was cached."""
    s3 = kit.s3_client()
    b = PERSIST_BUCKET
    s3.create_bucket(Bucket=b)

    def fill():
        for name, size in PERSISTED + [("overwritten", 2000), ("deleted", 2000)]:
            key = f"obj-{name}"
            data = body_of(key, size)
            s3.put_object(Bucket=b, Key=key, Body=data)
            expect_miss_then_cached(b, key, data)

    kit.step("objects of every size class cached", fill)

    def invalidate():
        s3.put_object(Bucket=b, Key="obj-overwritten", Body=body_of("obj-overwritten-v2", 3000))
        s3.delete_object(Bucket=b, Key="obj-deleted")

    kit.step("one cached object overwritten and one deleted through kav", invalidate)


def persist_hits():
    """After a restart on the same data: the cached objects are hits at once, and what was
    invalidated before the restart stays invalidated."""
    s3 = kit.s3_client()
    b = PERSIST_BUCKET

    def hits():
        for name, size in PERSISTED:
            key = f"obj-{name}"
            expect_hits(b, key, body_of(key, size))

    kit.step("every cached object is a hit at once, the upstream sees nothing", hits)

    def invalidated():
        with Counted(b, "obj-overwritten") as c:
            answer = read("GET", b, "obj-overwritten")
        expect_answer(answer, 200, body_of("obj-overwritten-v2", 3000), "MISS", "the overwritten object")
        kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
        with Counted(b, "obj-deleted") as c:
            status, _, x_cache, _ = read("GET", b, "obj-deleted")
        kit.expect((status, x_cache) == (404, "MISS"), f"the deleted object: {status} {x_cache}")
        kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")

    kit.step("the overwrite and the delete made before the restart still hold", invalidated)
    s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": f"obj-{n}"} for n, _ in PERSISTED + [("overwritten", 0)]]})
    s3.delete_bucket(Bucket=b)


# ---------------------------------------------------------------------------------------------
CLUSTER_BUCKET = "e2e-cluster-cache"
# An object's metadata, body and tombstone each have an owner: with this many keys every node
# owns parts of many objects.
CLUSTER_KEYS = [f"key-{i:02d}" for i in range(36)]
OVERWRITTEN = CLUSTER_KEYS[::2]  # while a node is dead
CLUSTER_SIZE = 20000


def cluster_body(key, overwritten):
    return body_of(key + "-v2", CLUSTER_SIZE + 1) if overwritten else body_of(key, CLUSTER_SIZE)


def cluster_fill():
    """Every key cached through this node (their owners are spread over the cluster)."""
    s3 = kit.s3_client()
    s3.create_bucket(Bucket=CLUSTER_BUCKET)

    def fill():
        for key in CLUSTER_KEYS:
            data = cluster_body(key, False)
            s3.put_object(Bucket=CLUSTER_BUCKET, Key=key, Body=data)
            expect_miss_then_cached(CLUSTER_BUCKET, key, data)

    kit.step(f"{len(CLUSTER_KEYS)} objects cached across the cluster", fill)


def expect_cluster_bytes(key, overwritten):
    """The X-Cache of a GET of `key`, whose bytes must be those of its version."""
    status, body, x_cache, _ = read("GET", CLUSTER_BUCKET, key)
    kit.expect((status, body == cluster_body(key, overwritten)) == (200, True),
               f"{key}: {status}, {'the old bytes' if body == cluster_body(key, not overwritten) else 'wrong bytes'}")
    return x_cache


def expect_cluster_head(key, overwritten):
    """A HEAD of `key` describes its version."""
    want = cluster_body(key, overwritten)
    status, _, x_cache, headers = read("HEAD", CLUSTER_BUCKET, key)
    described = (status, headers.get("Content-Length"), headers.get("ETag"))
    kit.expect(described == (200, str(len(want)), f'"{hashlib.md5(want).hexdigest()}"'),
               f"HEAD of {key} ({x_cache}): {described}, not the {len(want)} bytes it holds now")


def cluster_node_lost():
    """Right after a node died: every key still answers with its bytes; the keys with a part on the
    dead node (an object's metadata, body and tombstone each have an owner) come from the upstream
    (misses), the others stay hits."""

    def served():
        missed = []
        for key in CLUSTER_KEYS:
            with Counted(CLUSTER_BUCKET, key) as c:
                x_cache = expect_cluster_bytes(key, False)
            kit.expect(x_cache in ("HIT", "MISS"), f"{key}: X-Cache {x_cache}")
            kit.expect(c.upstream == ([] if x_cache == "HIT" else ["GET"]), f"{key} ({x_cache}): upstream {c.upstream}")
            if x_cache == "MISS":
                missed.append(key)
        kit.expect(missed, "no key missed: the dead node owned none of them")
        print(f"     {len(missed)} of {len(CLUSTER_KEYS)} keys went to the upstream", flush=True)

    kit.step("every key answers with its bytes at once; the dead node's through the upstream", served)


def cluster_overwrite():
    """While a node is down: half the keys overwritten through this node read back new."""

    def overwrite():
        s3 = kit.s3_client()
        for key in OVERWRITTEN:
            s3.put_object(Bucket=CLUSTER_BUCKET, Key=key, Body=cluster_body(key, True))
            expect_cluster_bytes(key, True)

    kit.step(f"{len(OVERWRITTEN)} keys overwritten while a node is down read back new", overwrite)


def cluster_rejoined(overwritten):
    """After the dead node came back on its data: every key is a hit again through this node, and
    no answer on the way has wrong bytes, nor the bytes an overwrite replaced while it was down."""

    def all_hits():
        deadline = time.monotonic() + WAIT_LIMIT
        while True:
            x_caches = []
            for key in CLUSTER_KEYS:
                x_caches.append(expect_cluster_bytes(key, key in overwritten))
                expect_cluster_head(key, key in overwritten)
            if all(x == "HIT" for x in x_caches):
                return
            kit.expect(time.monotonic() < deadline, f"not every key was a hit within {WAIT_LIMIT} s: {x_caches}")
            time.sleep(0.2)

    kit.step("every key is a hit again, with its latest bytes", all_hits)


def pausing_clients():
    """Clients that pause mid-download, as a transcoder or an upload to a slow sink does: six uncached
    32 MiB objects read at once through this node, each client taking its first MiB, pausing 2 s,
    then reading to the end at full speed. Every answer is whole and byte-exact, whichever node's
    store the ring gave each object's body to."""
    clients, size, first, pause = 6, 32 * 1024 * 1024, 1024 * 1024, 2
    b = "e2e-pausing"
    s3 = kit.s3_client()
    s3.create_bucket(Bucket=b)
    keys = [f"paused-{i}" for i in range(clients)]
    wants = {}
    for key in keys:
        data = body_of(key, size)
        wants[key] = hashlib.sha256(data).hexdigest()
        s3.put_object(Bucket=b, Key=key, Body=data)
    del data
    readers = [kit.s3_client() for _ in range(clients)]
    results = [None] * clients

    def fetch(i):
        try:
            got = readers[i].get_object(Bucket=b, Key=keys[i])
            body = got["Body"]
            digest = hashlib.sha256(body.read(first))
            total = first
            time.sleep(pause)
            for chunk in body.iter_chunks(1024 * 1024):
                digest.update(chunk)
                total += len(chunk)
            results[i] = (total, digest.hexdigest())
        except Exception as failure:  # reported below with the client's number
            results[i] = (0, repr(failure))

    def paused():
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        for i, result in enumerate(results):
            kit.expect(result == (size, wants[keys[i]]), f"client {i}: {result and result[0]} of {size} bytes")

    kit.step(f"{clients} clients pause {pause} s after {first >> 20} MiB of uncached {size >> 20} MiB objects", paused)
    for key in keys:
        s3.delete_object(Bucket=b, Key=key)
    s3.delete_bucket(Bucket=b)


# ---------------------------------------------------------------------------------------------
def transparent_cache():
    """Transparent mode: kav answers from its cache only the requests it validated itself (a
    client whose keys the upstream handed over) and anonymous reads of public objects; everything
    else goes to the upstream, which decides."""
    s3 = kit.s3_client()
    b, public = "e2e-transparent-cache", "e2e-public"
    s3.create_bucket(Bucket=b)
    s3.create_bucket(Bucket=public)
    key, data = "obj", body_of("transparent-obj", 100000)
    s3.put_object(Bucket=b, Key=key, Body=data)  # its answer hands kav the client's keys

    # A write the upstream allowed does not show that the client may read the bucket: its first
    # read goes upstream without a lookup, and the upstream's yes fills the cache and lets kav
    # validate the client's next reads itself.
    kit.step("a client's first GET goes upstream and fills the cache",
             lambda: expect_miss_then_cached(b, key, data, looked_up=False))
    kit.step("its GET, HEAD, 304 and ranges are hits the upstream never sees", lambda: expect_hits(b, key, data))

    def wrong_secret():
        with Counted(b, key) as c:
            status, body, _, _ = read("GET", b, key, secret="not-the-secret")
        kit.expect((status, kit.error_code(body)) == (403, "SignatureDoesNotMatch"), f"{status} {body[:200]}")
        kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
        # The upstream's refusal withdrew the client's grant on the bucket: its next read is
        # not validated, goes upstream, and that answer grants it again.
        with Counted(b, key) as c:
            answer = read("GET", b, key)
        expect_answer(answer, 200, data, "MISS", "the first GET after the refusal")
        kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
        c.expect_moves(HITS=0, MISSES=0)
        expect_answer(read("GET", b, key), 200, data, "HIT", "the next GET")

    kit.step("a wrong signature is refused by the upstream, never answered from the cache", wrong_secret)

    def anonymous():
        open_key, open_data = "open", body_of("transparent-open", 5000)
        s3.put_object(Bucket=public, Key=open_key, Body=open_data)
        answer = expect_miss_then_cached(public, open_key, open_data, anonymous=True)
        # What an anonymous reader was given, it may read again: the copy is cached as public.
        kit.expect(answer[3].get("X-Amz-Acl") == "public-read", f"X-Amz-Acl {answer[3].get('X-Amz-Acl')}")
        expect_hits(public, open_key, open_data, anonymous=True)
        # The private object is cached, but not for anonymous readers.
        with Counted(b, key) as c:
            status, _, x_cache, _ = read("GET", b, key, anonymous=True)
        kit.expect((status, x_cache) == (403, "MISS"), f"anonymous GET of a private object: {status} {x_cache}")
        kit.expect(c.upstream == ["GET"], f"the upstream saw {c.upstream}")
        c.expect_moves(HITS=0, MISSES=1)
        s3.delete_object(Bucket=public, Key=open_key)

    kit.step("anonymous reads: public objects are cached for them, private ones are not", anonymous)
    s3.delete_object(Bucket=b, Key=key)
    s3.delete_bucket(Bucket=b)
    s3.delete_bucket(Bucket=public)


def groups(driver):
    """The groups of this file by name, bound to the driver module."""
    global kit
    kit = driver
    return {"cache": cache, "coalescing": coalescing, "persist-fill": persist_fill, "persist-hits": persist_hits,
            "cluster-fill": cluster_fill, "cluster-node-lost": cluster_node_lost,
            "cluster-overwrite": cluster_overwrite, "cluster-rejoined": lambda: cluster_rejoined(()),
            "cluster-rejoined-after-overwrite": lambda: cluster_rejoined(OVERWRITTEN),
            "pausing-clients": pausing_clients,
            "transparent-cache": transparent_cache}
