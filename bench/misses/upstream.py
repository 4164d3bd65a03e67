"""An S3-like upstream for the miss benchmarks: GET /<bucket>/<name>-<size>-<n> answers 200 with
<size> bytes of the object's pattern (objects.py), streamed with back-pressure, so that any number of
distinct uncached objects of any size exist without being stored. Only the GETs and HEADs kav sends
are understood (signatures are not checked): keep-alive, and for a GET an open range from a byte on
("Range: bytes=N-", answered 206) and If-Match on the ETag (412 when it differs), as kav sends them to
ask for the rest of an answer whose client was cut off. A bucket's name is words joined
by "-": with "held", its objects answer 200 ms late, so that requests sent just after the first one
join its fetch; with "rate<N>", they are sent at N MB/s (a slow upstream); with "nostore", they
answer with "Cache-Control: no-store" (never cached).

Usage: python3 upstream.py PORT
"""
import asyncio
import sys
import time

import objects

PIECE = 64 * 1024


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
            path = target.split("?", 1)[0]
            key = path.rsplit("/", 1)[-1]
            size = objects.size_of(key)
            bucket = path.lstrip("/").split("/", 1)[0]
            words = bucket.split("-")
            if "held" in words:
                await asyncio.sleep(0.2)
            rate = next((int(w[4:]) * 1e6 for w in words if w.startswith("rate") and w[4:].isdigit()), 0)
            extra = "Cache-Control: no-store\r\n" if "nostore" in words else ""
            if size is None:
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                continue
            fields = {}
            for line in head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            etag = '"%s"' % key
            if "if-match" in fields and fields["if-match"] != etag:
                writer.write(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                continue
            first = 0
            ranged = fields.get("range", "")
            if method == "GET" and ranged.startswith("bytes=") and ranged.endswith("-") and ranged[6:-1].isdigit():
                first = min(int(ranged[6:-1]), size)
                status = "206 Partial Content"
                extra += "Content-Range: bytes %d-%d/%d\r\n" % (first, size - 1, size)
            else:
                status = "200 OK"
            writer.write(
                (
                    "HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
                    'ETag: %s\r\nLast-Modified: Mon, 01 Dec 2025 00:00:00 GMT\r\n%s\r\n'
                    % (status, size - first, etag, extra)
                ).encode()
            )
            if method == "GET":
                pattern = objects.Pattern(key)
                offset = first
                began = time.monotonic()
                while offset < size:
                    n = min(PIECE, size - offset)
                    writer.write(pattern.slice(offset, n))
                    offset += n
                    await writer.drain()
                    if rate:
                        await asyncio.sleep(max(0.0, began + (offset - first) / rate - time.monotonic()))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main(port):
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
