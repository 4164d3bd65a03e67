"""Clients that stop reading, against the clients of other fetches, for the miss benchmarks; kav in
re-signing mode in front of upstream.py, every request presigned (so GETs of one object share a
fetch), every byte a fast reader gets checked against the object's pattern.

Usage: python3 stalls.py KAV_PORT KAV_PID ACCESS_KEY SECRET_KEY SCENARIO [ARGS]
  joiners N SIZE      N objects of SIZE bytes (bucket "held"): read alone by N fast clients, then each
                      read by a fast client while a second client sends the same GET 2 ms later and
                      never reads; meanwhile a new client's 4 KiB misses, one after another
  starter SIZE N      one object read by a client at 50 KiB/s and N fast clients that join it
  idle N SIZE         N clients that each GET a distinct object of SIZE bytes and never read; then
                      kav's threads, /health and a new client's 4 KiB misses
Prints one JSON object of figures (latencies in ms, speeds in MB/s, RSS in MiB).
"""
import asyncio
import json
import os
import socket
import sys
import time

import boto3
from botocore.config import Config

import objects


class Kav:
    def __init__(self, port, pid, access_key, secret_key):
        self.port, self.pid = port, pid
        self.access_key, self.secret_key = access_key, secret_key
        self.s3 = boto3.client(
            "s3", endpoint_url="http://127.0.0.1:%d" % port, aws_access_key_id=access_key,
            aws_secret_access_key=secret_key, region_name="us-east-1",
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))

    def target(self, bucket, key):
        url = self.s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=3600)
        return url.split("://", 1)[1].split("/", 1)[1]

    def status(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0


async def connect(port, receive_buffer=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    return await asyncio.open_connection(sock=sock, limit=1 << 20)


async def send_get(kav, bucket, key, receive_buffer=0, path=None):
    reader, writer = await connect(kav.port, receive_buffer)
    writer.write(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path or kav.target(bucket, key), kav.port)).encode())
    await writer.drain()
    return reader, writer


async def read_answer(reader, key=None, rate=0.0):
    """Reads one answer: (status, bytes, exact, seconds from the call). `rate` bytes/s when set."""
    started = time.monotonic()
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = next((int(l.split(":", 1)[1]) for l in lines[1:] if l.lower().startswith("content-length:")), 0)
    pattern = objects.Pattern(key) if key else None
    got, exact = 0, True
    while got < length:
        want = min(length - got, 1 << 20 if not rate else max(1, int(rate * 0.05)))
        data = await reader.read(want)
        if not data:
            break
        if pattern is not None and exact and not pattern.matches(got, data):
            exact = False
        got += len(data)
        if rate:
            await asyncio.sleep(len(data) / rate)
    return status, got, exact and got == length, time.monotonic() - started


def percentile(values, p):
    values = sorted(values)
    return round(values[min(len(values) - 1, int(len(values) * p))] * 1000, 1) if values else None


async def fast_read(kav, bucket, key, size):
    reader, writer = await send_get(kav, bucket, key)
    status, got, exact, seconds = await read_answer(reader, key)
    writer.close()
    return {"whole": status == 200 and got == size and exact, "mbps": got / seconds / 1e6}


async def misses_until(kav, stop, prefix):
    """A new client's 4 KiB misses of distinct objects, one after another, until `stop()` holds."""
    latencies, failed, i = [], 0, 0
    while not stop():
        key = "%s-4096-%d" % (prefix, i)
        i += 1
        started = time.monotonic()
        try:
            reader, writer = await send_get(kav, "plain", key)
            status, got, exact, _ = await asyncio.wait_for(read_answer(reader, key), 60)
            writer.close()
            if status != 200 or not exact:
                failed += 1
        except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError):
            failed += 1
        latencies.append(time.monotonic() - started)
    return {"misses": len(latencies), "failed": failed, "p50_ms": percentile(latencies, 0.5),
            "p99_ms": percentile(latencies, 0.99), "max_ms": percentile(latencies, 1.0)}


async def rss_peak(kav, stop):
    peak = 0
    while not stop.is_set():
        peak = max(peak, kav.status("VmRSS"))
        await asyncio.sleep(0.1)
    return round(peak / 1024, 1)


async def joiners(kav, n, size):
    rss_before = kav.status("VmRSS") / 1024
    alone = await asyncio.gather(*(fast_read(kav, "held", "alone-%d-%d" % (size, i), size) for i in range(n)))
    stop = asyncio.Event()
    peak = asyncio.create_task(rss_peak(kav, stop))
    stalled = []

    async def pair(i):
        key = "stall-%d-%d" % (size, i)
        fast = asyncio.create_task(fast_read(kav, "held", key, size))
        await asyncio.sleep(0.002)
        stalled.append(await send_get(kav, "held", key, receive_buffer=4096))
        return await fast

    pairs = asyncio.gather(*(pair(i) for i in range(n)))
    await asyncio.sleep(5)  # the stall sets in
    # The misses come from a process of their own, so that they and the fast readers do not share
    # one interpreter's time.
    stop_file = "/tmp/kav-stalls-probes-%d.stop" % os.getpid()
    probes = await asyncio.create_subprocess_exec(
        sys.executable, __file__, str(kav.port), str(kav.pid), kav.access_key, kav.secret_key, "probes", stop_file,
        stdout=asyncio.subprocess.PIPE)
    shared = await pairs
    await asyncio.sleep(2)  # misses go on while the stalled clients stay
    open(stop_file, "w").close()
    out, _ = await probes.communicate()
    os.remove(stop_file)
    misses = json.loads(out)["probes"]
    stop.set()
    for _, writer in stalled:
        writer.close()
    return {
        "alone_mbps": [round(r["mbps"]) for r in alone],
        "with_stalled_mbps": [round(r["mbps"]) for r in shared],
        "whole": sum(r["whole"] for r in shared), "of": n,
        "misses_during_stall": misses,
        "rss_before_mib": round(rss_before, 1), "rss_peak_mib": await peak,
    }


async def starter(kav, size, n):
    key = "starter-%d-0" % size
    slow_reader, slow_writer = await send_get(kav, "held", key, receive_buffer=4096)
    slow = asyncio.create_task(read_answer(slow_reader, key, rate=50 * 1024))
    await asyncio.sleep(0.002)
    results = await asyncio.gather(*(fast_read(kav, "held", key, size) for _ in range(n)))
    seconds = [size / r["mbps"] / 1e6 for r in results]
    slow.cancel()
    slow_writer.close()
    return {"joiners_whole": sum(r["whole"] for r in results), "of": n,
            "joiner_seconds_max": round(max(seconds), 2), "joiner_seconds_min": round(min(seconds), 2)}


async def timed_health(kav):
    started = time.monotonic()
    reader, writer = await connect(kav.port)
    writer.write(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    await writer.drain()
    await asyncio.wait_for(read_answer(reader), 60)
    writer.close()
    return time.monotonic() - started


async def idle(kav, n, size):
    threads_before = kav.status("Threads")
    rss_before = kav.status("VmRSS") / 1024
    clients = [await send_get(kav, "plain", "idle-%d-%d" % (size, i), receive_buffer=4096) for i in range(n)]
    await asyncio.sleep(5)
    threads = kav.status("Threads")
    health = [await timed_health(kav) for _ in range(20)]
    until = time.monotonic() + 5
    misses = await misses_until(kav, lambda: time.monotonic() > until, "idleprobe")
    result = {"threads_before": threads_before, "threads_with_idle_clients": threads,
              "health_p50_ms": percentile(health, 0.5), "health_max_ms": percentile(health, 1.0),
              "misses": misses, "rss_before_mib": round(rss_before, 1),
              "rss_with_idle_clients_mib": round(kav.status("VmRSS") / 1024, 1)}
    for _, writer in clients:
        writer.close()
    return result


async def probes(kav, stop_file):
    return await misses_until(kav, lambda: os.path.exists(stop_file), "probe")


def main():
    port, pid, access_key, secret_key, scenario = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    args = [a if scenario == "probes" else int(a) for a in sys.argv[6:]]
    kav = Kav(port, pid, access_key, secret_key)
    run = {"joiners": joiners, "starter": starter, "idle": idle, "probes": probes}[scenario]
    print(json.dumps({scenario: asyncio.run(run(kav, *args))}))


if __name__ == "__main__":
    main()
