#!/usr/bin/env python3
"""Holds connections open against an HTTP server for the benchmark (run.sh).

  hold.py idle HOST:PORT COUNT   one request each, then idle keep-alive
  hold.py slow HOST:PORT COUNT   a request head that never ends, one byte
                                 every half second; reconnects when cut
  hold.py fresh HOST:PORT COUNT THREADS
                                 COUNT fresh connections, one GET each;
                                 prints the latencies' p50, p99 and max (ms)

Runs until killed (idle, slow); prints "ready" once every connection is up.
"""
import selectors
import socket
import sys
import threading
import time

host, port = sys.argv[2].rsplit(":", 1)
addr = (host, int(port))
count = int(sys.argv[3])
mode = sys.argv[1]


def connect():
    s = socket.create_connection(addr, timeout=30)
    s.setblocking(False)
    return s


def idle():
    conns = []
    for _ in range(count):
        s = socket.create_connection(addr, timeout=30)
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n")
        got = b""
        while b"Hello, world!\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        conns.append(s)
    print("ready", flush=True)
    # Ask again before the idle deadline, so the connections stay.
    while True:
        time.sleep(20)
        for s in conns:
            try:
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n")
                s.recv(4096)
            except OSError:
                pass


def slow():
    sel = selectors.DefaultSelector()
    head = b"GET /hello HTTP/1.1\r\nHost: bench\r\n" + b"X-Slow: y\r\n" * 100000
    state = {}
    for _ in range(count):
        s = connect()
        state[s] = 0
        sel.register(s, selectors.EVENT_READ)
    print("ready", flush=True)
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
                    n = connect()
                    state[n] = 0
                    sel.register(n, selectors.EVENT_READ)
        for s in list(state):
            try:
                s.send(head[state[s]:state[s] + 1])
                state[s] += 1
            except OSError:
                pass


def fresh():
    threads = int(sys.argv[4])
    latencies = []
    lock = threading.Lock()
    failures = [0]

    def worker(n):
        for _ in range(n):
            start = time.monotonic()
            try:
                s = socket.create_connection(addr, timeout=30)
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                got = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                s.close()
                ok = b"Hello, world!\n" in got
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
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    print("%d answered, %d failed: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (len(latencies), failures[0], p(0.50), p(0.99), latencies[-1]))


{"idle": idle, "slow": slow, "fresh": fresh}[mode]()
