"""moto_server, with the one fault of moto's that concurrent reads of an object run into mended.

moto computes an object's ETag on first use by reading the object's shared buffer without the
object's lock, while a concurrent GET reads the same buffer under that lock: the ETag then comes
out of a read from the wrong position (the MD5 of nothing, or of a part) and is kept for good. The
tests race readers against writers on purpose, so they would see answers whose headers belong to no
version. Here the ETag is computed under the lock the GET takes.

Usage: moto_launch.py [moto_server's own arguments]
"""
import sys

from moto.s3 import models
from moto.server import main

_unlocked_etag = models.FakeKey.etag.fget


def _etag(key):
    with key.lock:
        return _unlocked_etag(key)


models.FakeKey.etag = property(_etag)

if __name__ == "__main__":
    sys.exit(main())
