#!/usr/bin/env python3
"""The client of store.sh: each command measures one thing and prints it.

  get HOST PORT PATH AUTH N              median ms of N GETs on one kept-alive connection
  getjobs HOST PORT PATH URI AUTH N      median ms of N IPP Get-Jobs (limit 200) on one connection
  body URI FILE                          the IPP Print-Job of a 10 KB PDF to URI, written to FILE
  fill HOST PORT PATH URI AUTH C COUNT   COUNT Print-Jobs from C connections: "jobs/s"
  tls HOST PORT N                        N fresh TLS connections, one GET each: median handshake
                                         ms and median ms from the handshake's end to the answer
  syncs DIR C SECONDS BATCH ITEM         the syncs of the daemon's durable intake in a bare loop of
                                         C threads for SECONDS, a batch's log write BATCH pages
                                         and ITEM more per intake: "items/s syncs-per-item"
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


class DirectorySyncs:
    """The syncs of one directory on a thread of its own, as the store's
    intake makes them: a sync asked for while one runs waits for the next,
    which covers every name made before it began."""

    def __init__(self, path, count):
        self.path = path
        self.count = count
        self.cv = threading.Condition()
        self.asked = []
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def begin(self):
        answer = threading.Event()
        with self.cv:
            self.asked.append(answer)
            self.cv.notify()
        return answer

    def run(self):
        with self.cv:
            while True:
                self.cv.wait_for(lambda: self.asked or self.stopped)
                if not self.asked:
                    return
                answering, self.asked = self.asked, []
                self.cv.release()
                try:
                    fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                    os.fsync(fd)
                    os.close(fd)
                    self.count()
                finally:
                    self.cv.acquire()
                for answer in answering:
                    answer.set()

    def stop(self):
        with self.cv:
            self.stopped = True
            self.cv.notify()
        self.thread.join()


class GroupSync:
    """The log's sync shared by the commits that wait at the same time: a
    commit waits for a sync that began after it asked."""

    def __init__(self, fd, count):
        self.fd = fd
        self.count = count
        self.cv = threading.Condition()
        self.running = False
        self.started = 0
        self.completed = 0

    def wait(self):
        with self.cv:
            ticket = self.started + 1
            while self.completed < ticket:
                if self.running:
                    self.cv.wait()
                    continue
                self.running = True
                self.started += 1
                mine = self.started
                self.cv.release()
                try:
                    os.fdatasync(self.fd)
                    self.count()
                finally:
                    self.cv.acquire()
                self.running = False
                self.completed = mine
                self.cv.notify_all()


class Intakes:
    """The intake's batches without the rest of the daemon: each item joins
    once its document is named and tells when the document has synced; the
    first item synced while no batch forms takes every item joined, asks
    for both directories' syncs, appends the batch's pages to the log,
    waits up to 5 ms for the documents still syncing (a late one waits for
    the next batch), lets the next batch form, and commits once both
    directories have synced: the log's shared sync."""

    LIMIT = 0.005

    def __init__(self, spool, marks, log, count, log_pages):
        self.names = DirectorySyncs(spool, count)
        self.marks = DirectorySyncs(marks, count)
        self.log = GroupSync(log, count)
        self.log_fd = log
        self.log_end = 0
        self.log_pages = log_pages
        self.writer = threading.Lock()
        self.mu = threading.Condition()
        self.waiting = []
        self.forming = False

    def join(self):
        item = {"synced": False, "taken": False, "done": False, "late": False}
        with self.mu:
            self.waiting.append(item)
        return item

    def commit(self, item):
        with self.mu:
            item["synced"] = True
            self.mu.notify_all()
            while not item["taken"] and self.forming:
                self.mu.wait()
            if not item["taken"]:
                self.form()
            while not item["done"]:
                self.mu.wait()

    def form(self):
        """With mu held, by an item whose document has synced."""
        self.forming = True
        names, marks = self.names.begin(), self.marks.begin()
        batch = [i for i in self.waiting if not (i["late"] and not i["synced"])]
        self.waiting = [i for i in self.waiting if i["late"] and not i["synced"]]
        for i in batch:
            i["taken"] = True
        limit = time.perf_counter() + self.LIMIT
        self.mu.release()
        # The batch's transaction holds the one writing connection from its
        # beginning to its COMMIT, which writes the batch's pages to the log.
        self.writer.acquire()
        self.mu.acquire()
        self.mu.wait_for(lambda: all(i["synced"] for i in batch), max(0, limit - time.perf_counter()))
        kept = [i for i in batch if i["synced"]]
        late = [i for i in batch if not i["synced"]]
        for i in late:
            i["taken"] = False
            i["late"] = True
        self.waiting[:0] = late
        self.forming = False
        self.mu.notify_all()
        self.mu.release()
        names.wait()
        marks.wait()
        pages = self.log_pages(len(kept))
        os.pwrite(self.log_fd, LOG_PAGE * pages, self.log_end)
        self.log_end = (self.log_end + len(LOG_PAGE) * pages) % LOG_WRAP
        self.writer.release()
        self.log.wait()
        self.mu.acquire()
        for i in kept:
            i["done"] = True
        self.mu.notify_all()

    def stop(self):
        self.names.stop()
        self.marks.stop()


# A log page as the store's database writes it (a frame's header and its
# page), and the point at which the log starts again from its beginning, as
# a checkpointed log does.
LOG_PAGE = b"l" * (24 + 4096)
LOG_WRAP = 10000 * len(LOG_PAGE)


def cmd_syncs(directory, conns, seconds, batch_pages, item_pages):
    """What the disk allows the daemon's durable intake: every sync it
    makes and nothing else. Each item is a document of the benchmark's
    size written to an unnamed file in the spool, named among the marks and
    in the spool, fsynced, then committed in a batch (Intakes) whose log
    write is `batch_pages` + `item_pages` per item pages long, and its mark
    removed. Prints "items/s syncs-per-item"."""
    spool = os.path.join(directory, "spool")
    marks = os.path.join(spool, ".uploads")
    os.makedirs(marks)
    log = os.open(os.path.join(directory, "queue.db-wal"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    spool_fd = os.open(spool, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    lock = threading.Lock()
    syncs = [0]

    def count():
        with lock:
            syncs[0] += 1

    intakes = Intakes(spool, marks, log, count,
                      lambda n: int(batch_pages) + int(float(item_pages) * n + 0.5))
    conns = int(conns)
    stop = time.perf_counter() + float(seconds)
    counts = [0] * conns

    def worker(k):
        n = 0
        while time.perf_counter() < stop:
            name = f"{k:08x}{n:024x}"
            mark = os.path.join(marks, name)
            fd = os.open(spool, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
            os.write(fd, PDF)
            # A directory descriptor makes os.link use linkat, which
            # follows the descriptor's entry to the unnamed file.
            os.link(f"/proc/self/fd/{fd}", mark, src_dir_fd=spool_fd, follow_symlinks=True)
            os.link(mark, os.path.join(spool, name + ".data"))
            item = intakes.join()
            os.fsync(fd)
            count()
            os.close(fd)
            intakes.commit(item)
            os.unlink(mark)
            n += 1
        counts[k] = n

    start = time.perf_counter()
    run_threads(conns, worker, "sync loop")
    took = time.perf_counter() - start
    intakes.stop()
    os.close(spool_fd)
    os.close(log)
    items = sum(counts)
    print(f"{items / took:.1f} {syncs[0] / max(items, 1):.2f}")


if __name__ == "__main__":
    commands = {"get": cmd_get, "getjobs": cmd_getjobs, "body": cmd_body, "fill": cmd_fill, "tls": cmd_tls,
                "syncs": cmd_syncs}
    commands[sys.argv[1]](*sys.argv[2:])
