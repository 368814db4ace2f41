#!/usr/bin/env python3
"""Holds connections open against an HTTP server for the benchmarks
(run.sh, flood.sh).

  hold.py idle HOST:PORT COUNT      one request each, then idle keep-alive
                                    (a connection that fails is counted)
  hold.py slow HOST:PORT COUNT      a request head (over TLS: a ClientHello)
                                    that never ends, one byte every half
                                    second; reconnects when cut
  hold.py fresh HOST:PORT COUNT THREADS
                                    COUNT fresh connections, one GET each;
                                    prints the latencies' p50, p99 and max (ms)
  hold.py upload HOST:PORT COUNT BYTES
                                    COUNT uploads of BYTES each, one after
                                    another on fresh connections; prints how
                                    many were answered and the slowest
  hold.py watch PID                 samples the process's open descriptors
                                    and resident memory every 0.1 s; prints
                                    the maxima when stopped (SIGTERM)

Options before the mode: --tls (connect over TLS, no verification) and
--source IP (the local address to connect from, e.g. 127.0.0.3).

Runs until killed (idle, slow); prints "ready: N of COUNT connected" once
every connection has been tried.
"""
import os
import selectors
import signal
import socket
import ssl
import sys
import threading
import time

args = sys.argv[1:]
use_tls = False
source = None
while args and args[0].startswith("--"):
    if args[0] == "--tls":
        use_tls = True
        args = args[1:]
    elif args[0] == "--source":
        source = args[1]
        args = args[2:]
    else:
        sys.exit("unknown option " + args[0])
mode = args[0]

TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE

GET = b"GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n"


def target():
    host, port = args[1].rsplit(":", 1)
    return (host, int(port))


def dial(timeout=30):
    """A connected socket, over TLS when asked (handshake done)."""
    s = socket.create_connection(target(), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    if use_tls:
        s = TLS.wrap_socket(s)
    return s


def read_answer(s, until=b"Hello, world!\n"):
    got = b""
    while until not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


def idle():
    count = int(args[2])
    conns = []

    def ask_again():  # every request first, then every answer
        for s in conns:
            try:
                s.sendall(GET)
            except OSError:
                pass
        for s in conns:
            try:
                read_answer(s)
            except OSError:
                pass

    # Ask again before the idle deadline, so the connections stay (also
    # while the later ones are still being made: over TLS on a busy machine
    # that takes longer than the deadline).
    # A connection that fails (over the server's budget, one may be cut
    # while it is made) is counted and left.
    asked = time.monotonic()
    failed = 0
    for _ in range(count):
        try:
            s = dial()
            s.sendall(GET)
            read_answer(s)
            conns.append(s)
        except OSError:
            failed += 1
        if time.monotonic() - asked > 15:
            ask_again()
            asked = time.monotonic()
    print("ready: %d of %d connected" % (count - failed, count), flush=True)
    while True:
        time.sleep(max(0, 15 - (time.monotonic() - asked)))
        ask_again()
        asked = time.monotonic()


def client_hello():
    """The first flight of a TLS handshake, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = TLS.wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def slow():
    count = int(args[2])
    sel = selectors.DefaultSelector()
    if use_tls:
        head = client_hello()
    else:
        head = b"GET /hello HTTP/1.1\r\nHost: bench\r\n" + b"X-Slow: y\r\n" * 100000

    def connect():
        s = socket.create_connection(target(), timeout=30,
                                     source_address=(source, 0) if source else None)
        s.setblocking(False)
        return s

    state = {}
    failed = 0
    for _ in range(count):
        try:
            s = connect()
        except OSError:
            failed += 1
            continue
        state[s] = 0
        sel.register(s, selectors.EVENT_READ)
    print("ready: %d of %d connected" % (count - failed, count), flush=True)
    while True:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            for key, _ in sel.select(timeout=max(0, deadline - time.monotonic())):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:  # cut: come back
                    sel.unregister(s)
                    s.close()
                    del state[s]
                    try:
                        n = connect()
                    except OSError:
                        continue
                    state[n] = 0
                    sel.register(n, selectors.EVENT_READ)
        for s in list(state):
            try:
                s.send(head[state[s]:state[s] + 1])
                state[s] = (state[s] + 1) % len(head)
            except OSError:
                pass


def percentile(values, q):
    return values[min(len(values) - 1, int(q * len(values)))]


def fresh():
    count, threads = int(args[2]), int(args[3])
    latencies = []
    lock = threading.Lock()
    failures = [0]

    def worker(n):
        for _ in range(n):
            start = time.monotonic()
            try:
                s = dial()
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                ok = b"Hello, world!\n" in read_answer(s)
                s.close()
            except OSError:
                ok = False
            took = (time.monotonic() - start) * 1000
            with lock:
                if ok:
                    latencies.append(took)
                else:
                    failures[0] += 1

    ts = [threading.Thread(target=worker, args=(count // threads,)) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    latencies.sort()
    if not latencies:
        print("no answers, %d failures" % failures[0])
        return
    print("%d answered, %d failed: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (len(latencies), failures[0], percentile(latencies, 0.50), percentile(latencies, 0.99),
             latencies[-1]))


def upload():
    count, size = int(args[2]), int(args[3])
    body = b"u" * size
    want = b"got %d\n" % size
    answered, took = 0, []
    for _ in range(count):
        start = time.monotonic()
        try:
            s = dial(timeout=60)
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % size)
            s.sendall(body)
            if want in read_answer(s, want):
                answered += 1
            s.close()
        except OSError:
            pass
        took.append((time.monotonic() - start) * 1000)
    print("%d of %d uploads of %d bytes answered, slowest %.0f ms" % (answered, count, size, max(took)))


def watch():
    pid = args[1]
    most = {"fds": 0, "rss": 0}

    def stop(*_):
        print("max %d open descriptors, max resident %.1f MiB" % (most["fds"], most["rss"] / 1024), flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    while True:
        try:
            most["fds"] = max(most["fds"], len(os.listdir("/proc/%s/fd" % pid)))
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        most["rss"] = max(most["rss"], int(line.split()[1]))
        except OSError:
            stop()
        time.sleep(0.1)


{"idle": idle, "slow": slow, "fresh": fresh, "upload": upload, "watch": watch}[mode]()
