#!/usr/bin/env python3
"""An HTTP CONNECT relay on 127.0.0.1 for one kav node's cache RPC (the node runs with grpc_proxy
pointing at it), whose tunnels to a port can be cut as a bad network would, on command.

A black-holed port passes nothing either way and answers nothing; its open tunnels stay open, and
a tunnel asked for meanwhile is answered only once healed (as a SYN sent again would be). Healing
lets the bytes go on where they stopped, as TCP's would once its packets get through. A reset port
resets every tunnel to it. This is the e2e tests' C++ relay (tests/support/connect_relay.cc) for
scripts that run kav by hand.

Usage: connect_relay.py RELAY_PORT CONTROL_PORT
The control port takes one command a line and answers one line:
  set PORT none|blackhole|reset   -> ok
  tunnels PORT                    -> the tunnels asked for PORT so far
It prints "ready" once both ports listen, and serves until terminated.
"""
import select
import socket
import sys
import threading
import time

TICK = 0.02  # how often a waiting tunnel looks at its cut

lock = threading.Lock()
cuts = {}     # port -> "none" | "blackhole" | "reset"
tunnels = {}  # port -> tunnels asked for


def cut_of(port):
    with lock:
        return cuts.get(port, "none")


def reset(sock):
    # SO_LINGER 0: the peer sees ECONNRESET, not an orderly end.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def read_connect(client):
    head = b""
    client.settimeout(10)
    while b"\r\n\r\n" not in head and len(head) < 8192:
        data = client.recv(1024)
        if not data:
            return None
        head += data
    client.settimeout(None)
    line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
    if len(line) < 2 or line[0] != "CONNECT":
        return None
    return int(line[1].rsplit(":", 1)[1])


def pump(src, dst):
    data = src.recv(65536)
    if not data:
        return False
    dst.sendall(data)
    return True


def tunnel(client):
    try:
        port = read_connect(client)
    except (OSError, ValueError):
        port = None
    if port is None:
        client.close()
        return
    with lock:
        tunnels[port] = tunnels.get(port, 0) + 1
    while cut_of(port) == "blackhole":
        time.sleep(TICK)
    server = None
    if cut_of(port) == "none":
        try:
            server = socket.create_connection(("127.0.0.1", port))
        except OSError:
            server = None
    if server is None:
        reset(client)
        return
    try:
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        while True:
            cut = cut_of(port)
            if cut == "reset":
                break
            if cut == "blackhole":  # nothing moves; what was sent waits in the buffers
                time.sleep(TICK)
                continue
            ready, _, _ = select.select([client, server], [], [], TICK)
            if client in ready and not pump(client, server):
                break
            if server in ready and not pump(server, client):
                break
    except OSError:
        pass
    reset(client)
    reset(server)


def control(conn):
    with conn, conn.makefile("rw") as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "set" and words[2] in ("none", "blackhole", "reset"):
                with lock:
                    cuts[int(words[1])] = words[2]
                f.write("ok\n")
            elif len(words) == 2 and words[0] == "tunnels":
                with lock:
                    f.write(f"{tunnels.get(int(words[1]), 0)}\n")
            else:
                f.write(f"error: {line.strip()!r}\n")
            f.flush()


def serve(listener, handle):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    return s


def main():
    relay, ctl = listen(int(sys.argv[1])), listen(int(sys.argv[2]))
    threading.Thread(target=serve, args=(ctl, control), daemon=True).start()
    print("ready", flush=True)
    serve(relay, tunnel)


if __name__ == "__main__":
    main()
