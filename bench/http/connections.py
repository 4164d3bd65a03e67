#!/usr/bin/env python3
"""Connection-cost probes for bench/http/run.sh, against a server on 127.0.0.1.

  connections.py hold idle|silent|tls-idle PORT COUNT READY_FILE
      Opens COUNT connections and keeps them open until killed. idle: each sends one GET /health
      and reads its answer (an idle keep-alive connection); silent: TCP only, never a byte;
      tls-idle: a TLS handshake and one GET /health. Writes how many are open to READY_FILE when
      done opening them (and the seconds it took).
  connections.py probe PORT COUNT [tls]
      Opens COUNT new connections one after another (TLS ones with tls, the handshake counted),
      each sending GET /health with Connection: close, and prints the latency percentiles
      (connect to complete answer) in ms, and how many got no answer within 5 s.
"""
import resource
import socket
import ssl
import sys
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def trusting_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def hold(kind, port, count, ready_file):
    raise_fd_limit()
    context = trusting_context() if kind == "tls-idle" else None
    held = []
    start = time.monotonic()
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            if context is not None:
                sock = context.wrap_socket(sock)
            if kind != "silent":
                sock.sendall(REQUEST)
                if not read_answer(sock):
                    sock.close()
                    continue
            held.append(sock)
        except OSError:
            continue
    took = time.monotonic() - start
    with open(ready_file, "w") as f:
        f.write(f"{len(held)} {took:.2f}\n")
    while True:
        time.sleep(3600)


def probe(port, count, tls=False):
    context = trusting_context() if tls else None
    latencies = []
    failed = 0
    for _ in range(count):
        start = time.monotonic()
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.settimeout(5)
            if context is not None:
                sock = context.wrap_socket(sock)
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            ok = read_answer(sock)
            sock.close()
        except OSError:
            ok = False
        if ok:
            latencies.append((time.monotonic() - start) * 1000)
        else:
            failed += 1
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] if latencies else float("nan")

    print(f"p50 {pct(0.5):.2f} ms  p99 {pct(0.99):.2f} ms  max {pct(1.0):.2f} ms  unanswered {failed}/{count}")


def main():
    if sys.argv[1] == "hold":
        hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "probe":
        probe(int(sys.argv[2]), int(sys.argv[3]), len(sys.argv) > 4 and sys.argv[4] == "tls")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
