"""Paused clients where the cache has no free room for their spools, for the miss benchmarks: kav in
re-signing mode (one node) in front of upstream.py, every request presigned, every byte checked
against the object's pattern. Each object is read by a fast client and by one that pauses 4 s after
its first MiB, from an upstream that sends 40 MB/s.

Usage: python3 no_room.py ACCESS_KEY SECRET_KEY KAV_PORT SCENARIO [ARGS]
  objects DIR SIZE...  one object of each SIZE at once, each read by a fast client and a paused one:
                       every answer whole and byte-exact?, each fast client's longest stop (the most
                       time one read waited), and the most the volume of DIR (kav's data directory,
                       alone on its volume) held meanwhile, spools included.
  busy N SIZE          a hot 1 MiB object read (and cached) first; then N paused clients on distinct
                       objects of SIZE bytes; while they pause, every 0.2 s a GET of the hot object and
                       an unrelated 1 MiB miss: the longest of each, and whether the hot one was a HIT
                       every time.
Prints one JSON object of figures (times in seconds).
"""
import asyncio
import json
import sys
import time

import pauses
import stalls

MIB = 1 << 20


async def fast_read(kav, bucket, key, size):
    """Reads one answer at full speed: whole, and the longest time one read waited for bytes."""
    reader, writer = await stalls.send_get(kav, bucket, key)
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    pattern = stalls.objects.Pattern(key)
    got, exact, longest = 0, True, 0.0
    while got < size:
        asked = time.monotonic()
        data = await reader.read(MIB)
        longest = max(longest, time.monotonic() - asked)
        if not data:
            break
        exact = exact and pattern.matches(got, data)
        got += len(data)
    writer.close()
    return {"whole": status == 200 and got == size and exact, "got": got, "longest_stop": round(longest, 3)}


async def objects(kav, directory, sizes, run_id):
    async def pair(i, size):
        key = "noroom%s-%d-%d" % (run_id, size, i)
        fast = asyncio.ensure_future(fast_read(kav, "held-rate40", key, size))
        await asyncio.sleep(0.05)  # joins the fast client's fetch while the upstream holds its answer
        paused = await pauses.paused_read(kav, "held-rate40", key, size, [(MIB, 4.0)])
        return {"fast": await fast, "paused": paused}

    with pauses.VolumeUse(directory) as volume:
        pairs = await asyncio.gather(*(pair(i, size) for i, size in enumerate(sizes)))
    return {"all_whole": all(p["fast"]["whole"] and p["paused"]["whole"] for p in pairs),
            "paused_got_mib": [round(p["paused"]["got"] / MIB, 1) for p in pairs],
            "fast_longest_stop": max(p["fast"]["longest_stop"] for p in pairs),
            "volume_most_mib": round(volume.most / MIB, 1)}


async def timed_get(kav, bucket, key):
    started = time.monotonic()
    reader, writer = await stalls.send_get(kav, bucket, key)
    head = await reader.readuntil(b"\r\n\r\n")
    length = next((int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")[1:]
                   if l.lower().startswith(b"content-length:")), 0)
    await reader.readexactly(length)
    writer.close()
    x_cache = next((l.split(b":", 1)[1].strip().decode() for l in head.split(b"\r\n")[1:]
                    if l.lower().startswith(b"x-cache:")), None)
    return time.monotonic() - started, x_cache


async def busy(kav, n, size, run_id):
    hot = "hot%s-%d-0" % (run_id, MIB)
    await timed_get(kav, "plain", hot)
    await asyncio.sleep(1)  # its fill's store ends after its last byte went out
    _, cached = await timed_get(kav, "plain", hot)
    clients = asyncio.gather(*(pauses.paused_read(kav, "rate40", "busy%s-%d-%d" % (run_id, size, i), size,
                                                  [(MIB, 4.0)]) for i in range(n)))
    await asyncio.sleep(1.5)  # the paused clients are cut off, their fetches read on
    hot_longest, miss_longest, hot_x_cache, i = 0.0, 0.0, [], 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        seconds, x_cache = await timed_get(kav, "plain", hot)
        hot_longest, i = max(hot_longest, seconds), i + 1
        hot_x_cache.append(x_cache)
        seconds, _ = await timed_get(kav, "plain", "miss%s-%d-%d" % (run_id, MIB, i))
        miss_longest = max(miss_longest, seconds)
        await asyncio.sleep(0.2)
    results = await clients
    return {"paused_whole": sum(1 for x in results if x["whole"]), "of": n, "hot_before": cached,
            "hot_longest_s": round(hot_longest, 3), "miss_longest_s": round(miss_longest, 3),
            "hot_hits": hot_x_cache.count("HIT"), "hot_gets": len(hot_x_cache)}


async def main(argv):
    access_key, secret_key, port, scenario = argv[0], argv[1], int(argv[2]), argv[3]
    kav = stalls.Kav(port, 0, access_key, secret_key)
    run_id = str(int(time.time() * 1000))
    if scenario == "objects":
        figures = await objects(kav, argv[4], [int(x) for x in argv[5:]], run_id)
    elif scenario == "busy":
        figures = await busy(kav, int(argv[4]), int(argv[5]), run_id)
    else:
        raise SystemExit("unknown scenario " + scenario)
    print(json.dumps({scenario: figures}))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
