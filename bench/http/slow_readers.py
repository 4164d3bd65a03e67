#!/usr/bin/env python3
"""Slow-reader clients for bench/http/slow_readers.sh, against a server on 127.0.0.1.

  slow_readers.py hold PORT COUNT PATH READY_FILE
      Opens COUNT connections with a small receive window; each sends 4 pipelined GET PATH and
      never reads. Writes how many are open to READY_FILE, then keeps them until killed.
  slow_readers.py tls-hold PORT COUNT PATH BYTES_PER_SECOND READY_FILE
      Opens COUNT TLS connections with a small receive window; each sends 4 pipelined GET PATH and
      then reads BYTES_PER_SECOND bytes a second of the answers (0: never). Writes how many are
      open to READY_FILE, then keeps them until killed.
  slow_readers.py read PORT COUNT PATH KIB_PER_SECOND READY_FILE RESULT_FILE
      Opens COUNT connections, each sends one GET PATH and reads its answer at KIB_PER_SECOND.
      Writes to READY_FILE once all are open and reading; when every download has ended, writes
      how many completed whole, and the seconds the slowest took, to RESULT_FILE.
"""
import resource
import selectors
import socket
import ssl
import sys
import time


def raise_fd_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port, window=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if window:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    return sock


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()


def hold(port, count, path, ready_file, context=None, bytes_per_second=0):
    raise_fd_limit()
    held = []
    for _ in range(count):
        try:
            sock = connect(port, window=4096)
            if context is not None:
                sock = context.wrap_socket(sock)
            sock.sendall(request(path) * 4)
            sock.setblocking(False)
            held.append(sock)
        except OSError:
            continue
    with open(ready_file, "w") as f:
        f.write(f"{len(held)}\n")
    while not bytes_per_second:
        time.sleep(3600)
    while True:
        time.sleep(1)
        for sock in held:
            try:
                sock.recv(bytes_per_second)
            except (ssl.SSLWantReadError, BlockingIOError):
                pass
            except OSError:
                pass


def tls_hold(port, count, path, bytes_per_second, ready_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    hold(port, count, path, ready_file, context, bytes_per_second)


class Download:
    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.length = None
        self.head_end = None
        self.done = False
        self.ok = False

    def feed(self, chunk):
        self.data += chunk
        if self.head_end is None:
            at = self.data.find(b"\r\n\r\n")
            if at < 0:
                return
            self.head_end = at + 4
            for line in bytes(self.data[:at]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    self.length = int(value)
        if self.length is not None and len(self.data) - self.head_end >= self.length:
            self.done = True
            self.ok = self.data.startswith(b"HTTP/1.1 200")
            self.data = bytearray()


def read(port, count, path, rate_kib, ready_file, result_file):
    raise_fd_limit()
    rate = rate_kib * 1024
    selector = selectors.DefaultSelector()
    downloads = []
    for _ in range(count):
        try:
            sock = connect(port, window=64 * 1024)
            sock.sendall(request(path))
            sock.setblocking(False)
            downloads.append(Download(sock))
        except OSError:
            continue
    with open(ready_file, "w") as f:
        f.write(f"{len(downloads)}\n")
    start = time.monotonic()
    # Each client may have read rate * elapsed bytes so far: a token bucket per client, ticked
    # every 50 ms.
    allowance = {d: 0.0 for d in downloads}
    received = {d: 0 for d in downloads}
    open_ = set(downloads)
    last = start
    while open_ and time.monotonic() - start < 600:
        now = time.monotonic()
        for d in open_:
            allowance[d] = min(allowance[d] + rate * (now - last), rate * 0.2)
        last = now
        for d in list(open_):
            while allowance[d] >= 1024:
                try:
                    chunk = d.sock.recv(int(min(allowance[d], 65536)))
                except BlockingIOError:
                    break
                except OSError:
                    chunk = b""
                if not chunk:
                    d.done = True
                    break
                allowance[d] -= len(chunk)
                received[d] += len(chunk)
                d.feed(chunk)
                if d.done:
                    break
            if d.done:
                d.sock.close()
                open_.discard(d)
        time.sleep(0.05)
    took = time.monotonic() - start
    complete = sum(1 for d in downloads if d.ok)
    with open(result_file, "w") as f:
        f.write(f"{complete} {len(downloads)} {took:.1f}\n")


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif len(sys.argv) >= 7 and sys.argv[1] == "tls-hold":
        tls_hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6])
    elif len(sys.argv) >= 8 and sys.argv[1] == "read":
        read(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
