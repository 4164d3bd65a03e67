"""The bytes of the miss benchmarks' objects: a key "<name>-<size>-<n>" names an object of <size>
bytes whose byte at offset i is block[i % PERIOD], block being PERIOD bytes derived from the key. The
period is a prime, so a piece delivered at the wrong offset never matches by chance of alignment."""
import hashlib

PERIOD = 65521


def size_of(key):
    parts = key.split("-")
    if len(parts) < 3 or not parts[-2].isdigit():
        return None
    return int(parts[-2])


class Pattern:
    def __init__(self, key):
        seed = hashlib.sha256(key.encode()).digest()
        block = bytearray()
        counter = 0
        while len(block) < PERIOD:
            block += hashlib.sha256(seed + counter.to_bytes(8, "big")).digest()
            counter += 1
        block = bytes(block[:PERIOD])
        self._tripled = memoryview(block * 3)  # any slice of up to 2 periods from any phase

    def slice(self, offset, n):
        """The n bytes at offset (n at most 2 * PERIOD)."""
        start = offset % PERIOD
        return self._tripled[start:start + n]

    def matches(self, offset, data):
        at = 0
        while at < len(data):
            n = min(len(data) - at, PERIOD)
            if self.slice(offset + at, n) != data[at:at + n]:
                return False
            at += n
        return True
