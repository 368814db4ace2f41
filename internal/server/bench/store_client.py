#!/usr/bin/env python3
"""The client of store.sh: each command measures one thing and prints it.

  get HOST PORT PATH AUTH N              median ms of N GETs on one kept-alive connection
  getjobs HOST PORT PATH URI AUTH N      median ms of N IPP Get-Jobs (limit 200) on one connection
  body URI FILE                          the IPP Print-Job of a 10 KB PDF to URI, written to FILE
  fill HOST PORT PATH URI AUTH C COUNT   COUNT Print-Jobs from C connections: "jobs/s"
  tls HOST PORT N                        N fresh TLS connections, one GET each: median handshake
                                         ms and median ms from the handshake's end to the answer
AUTH is an Authorization header value or "-" for none.
"""
import http.client
import os
import socket
import ssl
import statistics
import struct
import sys
import threading
import time

from ipp_request import attr, message, print_job as ipp_print_job


PDF = b"%PDF-1.7\n" + os.urandom(10 * 1024 - 9)


def headers(auth, ipp=False):
    h = {}
    if auth != "-":
        h["Authorization"] = auth
    if ipp:
        h["Content-Type"] = "application/ipp"
    return h


def connect(host, port):
    c = http.client.HTTPConnection(host, int(port), timeout=60)
    c.connect()
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def call(c, method, path, body, hdrs):
    c.request(method, path, body=body, headers=hdrs)
    r = c.getresponse()
    data = r.read()
    if r.status != 200 and r.status != 201:
        raise SystemExit(f"{method} {path}: HTTP {r.status}: {data[:200]!r}")
    return data


def ipp_ok(data):
    if len(data) < 4 or data[2] != 0 or data[3] > 1:
        raise SystemExit(f"IPP status {data[2:4].hex()}")


def median_ms(n, fn):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def cmd_get(host, port, path, auth, n):
    c = connect(host, port)
    call(c, "GET", path, None, headers(auth))
    print(f"{median_ms(int(n), lambda: call(c, 'GET', path, None, headers(auth))):.3f}")


def cmd_getjobs(host, port, path, uri, auth, n):
    c = connect(host, port)
    body = message(0x000A, uri, attr(0x44, "which-jobs", "all") + attr(0x21, "limit", struct.pack(">i", 200)))

    def one():
        ipp_ok(call(c, "POST", path, body, headers(auth, True)))

    one()
    print(f"{median_ms(int(n), one):.3f}")


def print_job(uri):
    return ipp_print_job(uri, PDF)


def run_threads(n, work, what):
    """Runs work(k) for k in 0..n-1 on a thread each; the first failure of
    any of them ends the command, so that no figure is printed without it."""
    failure = []

    def guarded(k):
        try:
            work(k)
        except BaseException as e:  # noqa: BLE001 - reported below
            failure.append(e)

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(int(n))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failure:
        raise SystemExit(f"{what} failed: {failure[0]}")


def run_clients(host, port, path, uri, auth, conns, until):
    body = print_job(uri)
    done = [0]
    lock = threading.Lock()

    def worker(_):
        c = connect(host, port)
        while until(done):
            ipp_ok(call(c, "POST", path, body, headers(auth, True)))
            with lock:
                done[0] += 1

    start = time.perf_counter()
    run_threads(conns, worker, "submission")
    return done[0], time.perf_counter() - start


def cmd_body(uri, path):
    with open(path, "wb") as f:
        f.write(print_job(uri))


def cmd_fill(host, port, path, uri, auth, conns, count):
    count = int(count)
    jobs, took = run_clients(host, port, path, uri, auth, conns, lambda done: done[0] < count)
    print(f"{jobs / took:.1f}")


def cmd_tls(host, port, n):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    hand, answer = [], []
    request = f"GET /api/auth/options HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode()
    for _ in range(int(n)):
        start = time.perf_counter()
        raw = socket.create_connection((host, int(port)))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s = ctx.wrap_socket(raw, server_hostname=host)
        shaken = time.perf_counter()
        s.sendall(request)
        got = s.recv(65536)
        answered = time.perf_counter()
        if not got.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"TLS GET: {got[:100]!r}")
        s.close()
        hand.append((shaken - start) * 1000)
        answer.append((answered - shaken) * 1000)
    print(f"{statistics.median(hand):.3f} {statistics.median(answer):.3f}")


if __name__ == "__main__":
    commands = {"get": cmd_get, "getjobs": cmd_getjobs, "body": cmd_body, "fill": cmd_fill, "tls": cmd_tls}
    commands[sys.argv[1]](*sys.argv[2:])
