"""Clients that pause mid-download (a transcoder, a parser, an upload to a slow sink), for the miss
benchmarks: kav in re-signing mode (one node, or the first of a cluster) in front of upstream.py,
every request presigned, every byte checked against the object's pattern.

Usage: python3 pauses.py ACCESS_KEY SECRET_KEY KAV_PORT SCENARIO [ARGS]
  shapes N SIZE   N clients at once, each on a distinct uncached object of SIZE bytes, in three runs:
                  a pause of 2 s after the first MiB; of 5 s after the first MiB; of 1.5 s after
                  every 2 MiB. Whole and byte-exact answers of each run, and its slowest client.
  slow SIZE       an uncached object of SIZE bytes from an upstream that sends 20 MB/s, read without
                  a pause; then another read with a pause of 2 s after its first MiB: each read's
                  time, and the longest wait of one read (at most a MiB) once the client reads again.
  budget SIZE DIR BUDGET
                  one client on an uncached object of SIZE bytes from an upstream that sends 40 MB/s,
                  pausing 4 s after its first MiB, with a disk budget of BUDGET bytes (the store
                  keeps values up to an eighth of it): whole, and the most the volume of DIR (kav's
                  data directory, alone on its volume) held meanwhile, spools included.
  nostore SIZE    a starter and a joiner on one uncached, never cached object of SIZE bytes (40 MB/s);
                  the joiner pauses 4 s after its first MiB, the starter reads 5/6 of it and leaves:
                  the joiner's answer whole.
  onecopy SIZE DIR readers|paused
                  DIR (kav's data directory) on a volume with room for one copy of SIZE bytes: with
                  "readers", a starter and a joiner read one object at full speed, then a third GET's
                  X-Cache (the object cached?); with "paused" (on an empty volume), one client pausing
                  4 s after its first MiB on an object sent at 40 MB/s: whole; and the most the volume
                  held.
Prints one JSON object of figures (times in seconds).
"""
import asyncio
import json
import os
import sys
import time

import stalls

MIB = 1 << 20


async def paused_read(kav, bucket, key, size, pauses):
    """Reads one answer, pausing as `pauses` says: a list of (bytes read, seconds) in order, or a
    (every bytes, seconds) pair for a pause after every so many bytes. Returns whole, seconds, and
    the longest wait of one read (of at most a MiB) once the client had paused."""
    reader, writer = await stalls.send_get(kav, bucket, key)
    started = time.monotonic()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = next((int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")[1:]
                   if l.lower().startswith(b"content-length:")), 0)
    pattern = stalls.objects.Pattern(key)
    schedule = list(pauses) if isinstance(pauses, list) else None
    every, every_pause = (pauses if schedule is None else (0, 0))
    next_pause_at = schedule[0][0] if schedule else every
    got, exact, longest_wait, paused = 0, True, 0.0, False
    while got < length:
        want = min(length - got, MIB, max(1, next_pause_at - got) if next_pause_at else MIB)
        asked = time.monotonic()
        data = await reader.read(want)
        if paused:
            longest_wait = max(longest_wait, time.monotonic() - asked)
        if not data:
            break
        exact = exact and pattern.matches(got, data)
        got += len(data)
        if next_pause_at and got >= next_pause_at:
            await asyncio.sleep(schedule.pop(0)[1] if schedule is not None else every_pause)
            paused = True
            if schedule is not None:
                next_pause_at = schedule[0][0] if schedule else 0
            else:
                next_pause_at += every
    writer.close()
    return {"whole": status == 200 and got == size and exact, "got": got, "seconds": round(time.monotonic() - started, 2),
            "longest_wait_after_pause": round(longest_wait, 3)}


async def shapes(kav, n, size, run_id):
    runs = {"2s after 1 MiB": [(MIB, 2.0)], "5s after 1 MiB": [(MIB, 5.0)], "1.5s every 2 MiB": (2 * MIB, 1.5)}
    figures = {}
    for r, (name, pauses) in enumerate(runs.items()):
        results = await asyncio.gather(*(paused_read(kav, "plain", "pause%s%d-%d-%d" % (run_id, r, size, i), size, pauses)
                                         for i in range(n)))
        figures[name] = {"whole": sum(1 for x in results if x["whole"]), "of": n,
                         "slowest_s": max(x["seconds"] for x in results),
                         "short": [x["got"] for x in results if not x["whole"]]}
    return figures


async def slow(kav, size, run_id):
    unpaused = await paused_read(kav, "rate20", "unpaused%s-%d-0" % (run_id, size), size, [])
    paused = await paused_read(kav, "rate20", "paused%s-%d-0" % (run_id, size), size, [(MIB, 2.0)])
    return {"unpaused": unpaused, "paused": paused,
            "paused_over_unpaused": round(paused["seconds"] / unpaused["seconds"], 3)}


class VolumeUse:
    """The most the volume of a directory holds (spools are unlinked files: only the volume sees them),
    sampled every 50 ms while it runs."""

    def __init__(self, path):
        self.path, self.most, self.task = path, 0, None

    def used(self):
        st = os.statvfs(self.path)
        return (st.f_blocks - st.f_bfree) * st.f_frsize

    async def sample(self):
        while True:
            self.most = max(self.most, self.used())
            await asyncio.sleep(0.05)

    def __enter__(self):
        self.task = asyncio.get_running_loop().create_task(self.sample())
        return self

    def __exit__(self, *exc):
        self.task.cancel()
        self.most = max(self.most, self.used())


async def partial_read(kav, bucket, key, count):
    """Reads the head and `count` body bytes of one answer at full speed, then leaves."""
    reader, writer = await stalls.send_get(kav, bucket, key)
    head = await reader.readuntil(b"\r\n\r\n")
    got = 0
    while got < count:
        data = await reader.read(min(MIB, count - got))
        if not data:
            break
        got += len(data)
    writer.close()
    return {"head": head.split(b"\r\n", 1)[0].decode(), "got": got,
            "x_cache": next((l.split(b":", 1)[1].strip().decode() for l in head.split(b"\r\n")[1:]
                             if l.lower().startswith(b"x-cache:")), None)}


async def budget(kav, size, directory, budget_bytes, run_id):
    with VolumeUse(directory) as volume:
        paused = await paused_read(kav, "rate40", "budget%s-%d-0" % (run_id, size), size, [(MIB, 4.0)])
    return {"paused": paused, "volume_most_mib": round(volume.most / MIB, 1),
            "budget_mib": round(budget_bytes / MIB, 1)}


async def nostore(kav, size, run_id):
    key = "nostore%s-%d-0" % (run_id, size)
    starter = asyncio.ensure_future(partial_read(kav, "held-nostore-rate40", key, size * 5 // 6))
    await asyncio.sleep(0.05)  # the joiner comes while the upstream holds the starter's answer back
    joiner = await paused_read(kav, "held-nostore-rate40", key, size, [(MIB, 4.0)])
    return {"starter": await starter, "joiner": joiner}


async def onecopy(kav, size, directory, mode, run_id):
    key = "onecopy%s-%d-0" % (run_id, size)
    with VolumeUse(directory) as volume:
        if mode == "readers":
            both = await asyncio.gather(paused_read(kav, "held", key, size, []),
                                        delayed(0.05, paused_read(kav, "held", key, size, [])))
            await asyncio.sleep(1)  # the fill's store ends after its last byte went to the clients
            again = await partial_read(kav, "held", key, size)
            figures = {"both_whole": all(x["whole"] for x in both), "next_get": again["x_cache"]}
        else:
            figures = {"paused": await paused_read(kav, "rate40", key, size, [(MIB, 4.0)])}
    figures["volume_most_mib"] = round(volume.most / MIB, 1)
    return figures


async def delayed(seconds, coroutine):
    await asyncio.sleep(seconds)
    return await coroutine


async def main(argv):
    access_key, secret_key, port, scenario = argv[0], argv[1], int(argv[2]), argv[3]
    kav = stalls.Kav(port, 0, access_key, secret_key)
    run_id = str(int(time.time()))
    if scenario == "shapes":
        figures = await shapes(kav, int(argv[4]), int(argv[5]), run_id)
    elif scenario == "slow":
        figures = await slow(kav, int(argv[4]), run_id)
    elif scenario == "budget":
        figures = await budget(kav, int(argv[4]), argv[5], int(argv[6]), run_id)
    elif scenario == "nostore":
        figures = await nostore(kav, int(argv[4]), run_id)
    elif scenario == "onecopy":
        figures = await onecopy(kav, int(argv[4]), argv[5], argv[6], run_id)
    else:
        raise SystemExit("unknown scenario " + scenario)
    print(json.dumps({scenario: figures}))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
