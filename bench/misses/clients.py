"""Slow clients for the miss benchmarks: N anonymous GETs of distinct objects through kav, each read
at RATE bytes per second (a token bucket of one second's worth, looked at every 50 ms) for at most SECONDS, every byte checked
against the object's pattern, while kav's RSS is sampled every 0.5 s.

Usage: python3 clients.py KAV_PORT KAV_PID BUCKET PREFIX COUNT SIZE RATE SECONDS [PROCESSES]
Prints one JSON object: clients that completed, were cut short or failed, bytes, mismatches, and
kav's RSS (MiB) before, at its peak, and averaged over the last quarter of the run (the plateau).
"""
import asyncio
import json
import multiprocessing
import sys
import time

import objects

TICK = 0.05


async def one_client(port, bucket, key, size, rate, deadline):
    result = {"status": 0, "bytes": 0, "exact": True, "complete": False, "error": None}
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        result["error"] = "connect: %s" % e
        return result
    try:
        writer.write(("GET /%s/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (bucket, key, port)).encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        result["status"] = int(lines[0].split(" ")[1])
        length = size
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value.strip())
        pattern = objects.Pattern(key)
        tokens = 0.0
        last = time.monotonic()
        while result["bytes"] < length and time.monotonic() < deadline:
            now = time.monotonic()
            tokens = min(tokens + (now - last) * rate, max(rate, 1))  # at most a second's worth saved
            last = now
            if tokens < 1:
                await asyncio.sleep(TICK)
                continue
            data = await reader.read(int(min(tokens, 65536, length - result["bytes"])))
            if not data:
                break
            if result["exact"] and not pattern.matches(result["bytes"], data):
                result["exact"] = False
            result["bytes"] += len(data)
            tokens -= len(data)
        result["complete"] = result["bytes"] == length == size and result["status"] == 200
    except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
        result["error"] = str(e)
    finally:
        writer.close()
    return result


async def run_clients(port, bucket, keys, size, rate, seconds):
    deadline = time.monotonic() + seconds
    return await asyncio.gather(*(one_client(port, bucket, k, size, rate, deadline) for k in keys))


def worker(args):
    port, bucket, keys, size, rate, seconds = args
    return asyncio.run(run_clients(port, bucket, keys, size, rate, seconds))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    port, pid, bucket, prefix = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, size, rate, seconds = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8])
    processes = int(sys.argv[9]) if len(sys.argv) > 9 else 4
    keys = ["%s-%d-%d" % (prefix, size, i) for i in range(count)]
    shares = [keys[i::processes] for i in range(processes)]
    before = rss_mib(pid)
    samples = []
    started = time.monotonic()
    with multiprocessing.Pool(processes) as pool:
        pending = pool.map_async(worker, [(port, bucket, s, size, rate, seconds) for s in shares if s])
        while not pending.ready():
            samples.append((time.monotonic() - started, rss_mib(pid)))
            pending.wait(0.5)
        results = [r for share in pending.get() for r in share]
    elapsed = time.monotonic() - started
    tail = [rss for at, rss in samples if at >= elapsed * 0.75] or [before]
    print(json.dumps({
        "clients": len(results),
        "complete": sum(r["complete"] for r in results),
        "cut_short": sum(1 for r in results if not r["complete"] and r["error"] is None),
        "failed": sum(1 for r in results if r["error"] is not None),
        "not_200": sum(1 for r in results if r["status"] != 200),
        "mismatched": sum(1 for r in results if not r["exact"]),
        "bytes": sum(r["bytes"] for r in results),
        "seconds": round(elapsed, 1),
        "rss_before_mib": round(before, 1),
        "rss_peak_mib": round(max([rss for _, rss in samples] or [before]), 1),
        "rss_plateau_mib": round(sum(tail) / len(tail), 1),
        "errors": sorted({r["error"] for r in results if r["error"]})[:5],
    }))


if __name__ == "__main__":
    main()
