#!/usr/bin/env python3
"""The clients of slow_clients.sh.

  measure PORT CAFILE SOURCE N GAP FILE N fresh TLS connections from SOURCE, one after
                                        another GAP ms apart, each a GET /api/auth/options:
                                        the ms of each (connect to answer) written to FILE,
                                        one a line
  attack PORT CAFILE SOURCE SLOW DEAF PRINTER
                                        SLOW connections from SOURCE that declare a body of
                                        16,000 bytes and send one byte of it every 5 s (one in
                                        four an IPP request to PRINTER, the others to the
                                        console's JSON route), DEAF that pipeline 20 requests for the
                                        console's script and never read; each one the daemon
                                        closes is opened again. Prints "ready" once all are
                                        open and ends when its standard input does, printing
                                        how many were opened again.
  trickle PORT CAFILE ADDRESSES PER PRINTER
                                        PER connections from each of ADDRESSES client addresses
                                        (127.0.1.1 and up) that send an unauthenticated IPP
                                        Print-Job to PRINTER whose attribute section (1 MiB)
                                        trickles at 1,500 B/s; each one the daemon closes is
                                        opened again. Prints and ends as attack does.
"""
import select
import socket
import ssl
import sys
import threading
import time

HOST = "127.0.0.1"


def tls(port, cafile, source):
    ctx = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection((HOST, port), timeout=30, source_address=(source, 0))
    return ctx.wrap_socket(raw, server_hostname=HOST)


def measure(port, cafile, source, n, gap, out):
    request = b"GET /api/auth/options HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (HOST.encode(), port)
    times = []
    for i in range(n):
        if i:
            time.sleep(gap / 1000)
        start = time.perf_counter()
        with tls(port, cafile, source) as s:
            s.sendall(request)
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        if not answer.startswith(b"HTTP/1.1 200 "):
            sys.exit("unanswered: %r" % answer[:80])
        times.append((time.perf_counter() - start) * 1000)
    with open(out, "w") as f:
        f.write("".join("%.3f\n" % t for t in times))


def ipp_head(port, printer_path, declared):
    return (b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/ipp\r\nContent-Length: %d\r\n\r\n"
            % (printer_path.encode(), HOST.encode(), port, declared))


def attack(port, cafile, source, slow_count, deaf_count, printer):
    host = b"Host: %s:%d\r\n" % (HOST.encode(), port)
    slow_head = b"GET /api/auth/options HTTP/1.1\r\n" + host + b"Content-Length: 16000\r\n\r\n"
    ipp = ipp_head(port, "/ipp/printers/" + printer, 16000)
    pipelined = (b"GET /assets/app.js HTTP/1.1\r\n" + host + b"\r\n") * 20

    def open_slow(i):
        s = tls(port, cafile, source)
        s.sendall((ipp if i % 4 == 0 else slow_head) + b"\x02")
        s.setblocking(False)
        return s

    def open_deaf(_):
        s = tls(port, cafile, source)
        s.sendall(pipelined)
        return s

    conns = [(open_slow, i, open_slow(i)) for i in range(slow_count)]
    conns += [(open_deaf, i, open_deaf(i)) for i in range(deaf_count)]
    print("ready", flush=True)

    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    reopened = 0
    last_byte = time.monotonic()
    gone = select.POLLRDHUP | select.POLLHUP | select.POLLERR
    while not done.wait(1):
        poller = select.poll()
        index = {}
        for k, (_, _, s) in enumerate(conns):
            poller.register(s.fileno(), gone)
            index[s.fileno()] = k
        closed = {index[fd] for fd, ev in poller.poll(0) if ev & gone}
        trickle = time.monotonic() - last_byte >= 5
        if trickle:
            last_byte = time.monotonic()
        for k, (opener, i, s) in enumerate(conns):
            if k in closed:
                s.close()
                conns[k] = (opener, i, opener(i))
                reopened += 1
            elif trickle and opener is open_slow:
                try:
                    s.send(b"\x01")
                except (BlockingIOError, ssl.SSLWantWriteError, OSError):
                    pass
    for _, _, s in conns:
        s.close()
    print("reopened %d" % reopened, flush=True)


def ipp_attribute(tag, name, value):
    return bytes([tag]) + len(name).to_bytes(2, "big") + name + len(value).to_bytes(2, "big") + value


def trickle(port, cafile, addresses, per, printer):
    path = "/ipp/printers/" + printer
    uri = b"ipp://%s:%d%s" % (HOST.encode(), port, path.encode())
    attrs = (b"\x02\x00\x00\x02\x00\x00\x00\x01\x01" + ipp_attribute(0x47, b"attributes-charset", b"utf-8")
             + ipp_attribute(0x48, b"attributes-natural-language", b"en") + ipp_attribute(0x45, b"printer-uri", uri))
    pad = ipp_attribute(0x44, b"x-padding", b"p" * 120)
    attrs += pad * ((1 << 20) // len(pad))
    head = ipp_head(port, path, len(attrs) + 1 + 1000000)
    sources = ["127.0.%d.%d" % (1 + k // 250, 1 + k % 250) for k in range(addresses)]

    def opened(source):
        s = tls(port, cafile, source)
        s.sendall(head)
        s.setblocking(False)
        return [source, s, 0]

    conns = [opened(source) for source in sources for _ in range(per)]
    print("ready", flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    reopened = 0
    gone = select.POLLRDHUP | select.POLLHUP | select.POLLERR
    # 750 bytes every half second: 1,500 B/s.
    while not done.wait(0.5):
        poller = select.poll()
        for k, (_, s, _) in enumerate(conns):
            poller.register(s.fileno(), gone)
        cut = {fd for fd, ev in poller.poll(0) if ev & gone}
        for c in conns:
            source, s, sent = c
            if s.fileno() in cut:
                s.close()
                try:
                    c[:] = opened(source)
                    reopened += 1
                except OSError:
                    pass
                continue
            try:
                c[2] += s.send(attrs[sent % len(attrs):sent % len(attrs) + 750])
            except (BlockingIOError, ssl.SSLWantWriteError, OSError):
                pass
    for _, s, _ in conns:
        s.close()
    print("reopened %d" % reopened, flush=True)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "measure":
        measure(int(args[0]), args[1], args[2], int(args[3]), float(args[4]), args[5])
    elif cmd == "attack":
        attack(int(args[0]), args[1], args[2], int(args[3]), int(args[4]), args[5])
    elif cmd == "trickle":
        trickle(int(args[0]), args[1], int(args[2]), int(args[3]), args[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
