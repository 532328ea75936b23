"""End-to-end: one FastCGI responder process across many connections and
requests. Connections never wait for each other, faults and clients that hang
up cost only their own connection, memory stays flat over many requests, and
a stop signal lets the request being served finish.

Each test starts the program on a listening socket of its own (one process),
with the answers it must give taken from the program run as CGI.
"""
import os
import resource
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from fastcgi_answers_test import is_sanitized, over_fastcgi

PROGRAM = None
MiB = 1024 * 1024
URLENCODED = {"CONTENT_TYPE": "application/x-www-form-urlencoded"}

# Requests of every kind of answer: (name, keyword arguments of
# cgi_harness.run); their expected answers are filled in once.
KINDS = [
    ("picture", dict(query="gif=30")),
    ("animated picture", dict(query="gif=89")),
    ("page", dict()),
    ("bad escape", dict(query="gif=%G1")),
    ("overflow", dict(query="gif=1e999")),
    ("small body", dict(method="POST", body=b"gif=5", query="gif=7", env=URLENCODED)),
    ("100 KB body", dict(method="POST", body=b"x=" + b"A" * (100 * 1024 - 9) + b"&gif=326",
                         env=URLENCODED)),
]
EXPECTED = {}  # name -> answer over FastCGI


def setUpModule():
    for name, request in KINDS:
        out, _ = cgi.run(**request)
        EXPECTED[name] = over_fastcgi(out)


def request_of(name):
    return dict(KINDS)[name]


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def process_ticks(pid):
    """Processor time the process has used, user and system, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def send_ignoring_hangup(sock, data):
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def pipelined(names):
    """Requests one after another on a kept connection, ids from 1 on."""
    return b"".join(fcgi.request_bytes(k, keep=True, **request_of(name))
                    for k, name in enumerate(names, start=1))


class Served(unittest.TestCase):
    """One responder per test, and the checks on what it answers."""

    def setUp(self):
        self.responder = fcgi.Responder(PROGRAM, env=self.responder_environment())
        self.addCleanup(self.responder.__exit__)  # also when setUp fails
        self.pid = self.responder.process.pid
        # One request answered: the process is up. With no connection open it
        # holds its standard input, output and error.
        self.assert_answer(self.responder.request(**request_of("picture")), "picture")
        self.baseline_descriptors = 3
        self.assertTrue(fcgi.wait_until(lambda: open_descriptors(self.pid) == 3))

    def responder_environment(self):
        return None

    def assert_answer(self, reply, name):
        self.assertEqual(reply.stdout, EXPECTED[name], name)
        self.assertTrue(reply.stdout_ended)
        self.assertEqual((reply.app_status, reply.protocol_status), (0, fcgi.REQUEST_COMPLETE))

    def assert_replies(self, records, names, first_id=1):
        """`records` are exactly the whole replies to `names`, in order."""
        ends = [rid for type_, rid, _ in records if type_ == fcgi.END_REQUEST]
        self.assertEqual(ends, list(range(first_id, first_id + len(names))))
        for k, name in enumerate(names):
            self.assert_answer(fcgi.reply_of(records, first_id + k), name)

    def assert_unharmed(self, witness=None):
        """The process lives, answers on `witness` (a kept connection) and on a
        new connection, and holds no descriptor of a connection that ended."""
        self.assertIsNone(self.responder.process.poll(), "the process ended")
        if witness:
            self.assert_answer(self.responder.request(sock=witness, **request_of("page")), "page")
        self.assert_answer(self.responder.request(**request_of("animated picture")),
                           "animated picture")
        extra = 1 if witness else 0
        self.assertTrue(fcgi.wait_until(
            lambda: open_descriptors(self.pid) == self.baseline_descriptors + extra),
            "descriptors: %d, with nothing open %d" % (open_descriptors(self.pid),
                                                       self.baseline_descriptors))


class Connections(Served):
    def test_many_connections_at_once(self):
        names = [KINDS[k % len(KINDS)][0] for k in range(100)]
        socks = [self.responder.connect() for _ in names]
        try:
            for sock, name in zip(socks, names):
                sock.sendall(fcgi.request_bytes(1, **request_of(name)))
            for sock, name in zip(socks, names):
                reader = fcgi.RecordReader(sock)
                self.assert_replies(reader.records(), [name])
                self.assertTrue(reader.closed)  # no FCGI_KEEP_CONN: closed after END_REQUEST
        finally:
            for sock in socks:
                sock.close()
        self.assert_unharmed()

    def test_out_of_descriptors_waits_without_spinning(self):
        # A process allowed 16 descriptors holds 12 connections; the others
        # wait in the listen queue. It must neither spin on the listener it
        # cannot accept from nor stop answering: once connections close, the
        # waiting ones are served.
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        with fcgi.Responder(PROGRAM, preexec_fn=few_descriptors) as responder:
            socks = [responder.connect() for _ in range(20)]
            try:
                self.assertTrue(fcgi.wait_until(
                    lambda: open_descriptors(responder.process.pid) == 16))
                ticks = process_ticks(responder.process.pid)
                time.sleep(1)
                self.assertLess(process_ticks(responder.process.pid) - ticks, 20,
                                "processor time while waiting for a free descriptor")
                reply = responder.request(sock=socks[0], **request_of("picture"))
                self.assert_answer(reply, "picture")
                for sock in socks[:10]:
                    sock.close()
                reply = responder.request(sock=socks[-1], **request_of("page"))
                self.assert_answer(reply, "page")
            finally:
                for sock in socks:
                    sock.close()
            self.assertEqual(responder.stop(), 0)

    def test_idle_and_slow_connections_never_stall_another(self):
        # More kept connections than processes (one), each idle between its
        # requests, and beside them connections that stand still: a request
        # begun without its body's end, a record header cut short, and a
        # peer that sent many requests and reads none of the answers.
        kept = [self.responder.connect() for _ in range(30)]
        half = self.responder.connect()
        cut = self.responder.connect()
        deaf = self.responder.connect()
        try:
            # All but the empty record that ends the body.
            half_request = fcgi.request_bytes(1, keep=True, **request_of("small body"))
            half.sendall(half_request[:-8])
            cut.sendall(fcgi.begin(1)[:5])
            deaf_names = ["page"] * 400
            deaf.sendall(pipelined(deaf_names))
            for round_ in range(3):
                for k, sock in enumerate(kept):
                    name = KINDS[(k + round_) % len(KINDS)][0]
                    # The client's timeout catches a stall.
                    self.assert_answer(self.responder.request(sock=sock, **request_of(name)),
                                       name)
                self.assert_answer(self.responder.request(**request_of("page")), "page")
            # The connections that stood still are served too once they go on.
            half.sendall(half_request[-8:])
            self.assert_replies(fcgi.RecordReader(half).records(fcgi.ended(1)), ["small body"])
            reader = fcgi.RecordReader(deaf)
            self.assert_replies(reader.records(fcgi.ended(len(deaf_names))), deaf_names)
        finally:
            for sock in kept + [half, cut, deaf]:
                sock.close()
        self.assert_unharmed()


# Bytes that break the protocol, each sent on a kept connection that has
# answered a request already; (name, bytes, whether the client then closes
# its side, the names of the answers that come before the close).
VARIABLES = fcgi.pairs(fcgi.cgi_params("gif=30").items())
PROTOCOL_FAULTS = [
    ("junk bytes", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", False, []),
    ("version 0", fcgi.record(fcgi.BEGIN_REQUEST, 2, struct.pack(">HB5x", 1, 1), version=0),
     False, []),
    ("version 2 inside a request",
     fcgi.begin(2, flags=fcgi.KEEP_CONN) + fcgi.record(fcgi.PARAMS, 2, VARIABLES, version=2),
     False, []),
    ("version 2 after a whole request",
     fcgi.request_bytes(2, query="gif=30", keep=True) + fcgi.record(fcgi.STDIN, 3, version=2),
     False, ["picture"]),
    ("a header cut short, then the end", fcgi.begin(2)[:5], True, []),
    ("a record's content cut short, then the end",
     fcgi.begin(2, flags=fcgi.KEEP_CONN) + fcgi.record(fcgi.PARAMS, 2, VARIABLES)[:-3], True, []),
    ("BEGIN_REQUEST too short", fcgi.record(fcgi.BEGIN_REQUEST, 2, b"\0\1\1"), False, []),
    ("body before the end of the variables",
     fcgi.begin(2, flags=fcgi.KEEP_CONN) + fcgi.record(fcgi.PARAMS, 2, VARIABLES) +
     fcgi.record(fcgi.STDIN, 2, b"gif=5"), False, []),
    ("a pair cut short",
     fcgi.begin(2, flags=fcgi.KEEP_CONN) + fcgi.record(fcgi.PARAMS, 2, b"\x0c\x80\x00") +
     fcgi.record(fcgi.PARAMS, 2), False, []),
    ("variables beyond 4 MiB",
     fcgi.begin(2, flags=fcgi.KEEP_CONN) +
     fcgi.stream(fcgi.PARAMS, 2, fcgi.pairs([("QUERY_STRING", "A" * (4 * MiB))])), False, []),
]

# Clients that hang up: (name, what they send, how many bytes of the answers
# they read first, whether they reset the connection instead of closing it).
PAGES = ["page"] * 300
HANG_UPS = [
    ("before BEGIN_REQUEST", b"", 0, False),
    ("inside the first header", fcgi.begin(1)[:3], 0, True),
    ("after BEGIN_REQUEST", fcgi.begin(1, flags=fcgi.KEEP_CONN), 0, False),
    ("inside PARAMS", fcgi.request_bytes(1, query="gif=30")[:40], 0, True),
    ("inside STDIN", fcgi.request_bytes(1, **request_of("100 KB body"))[:60000], 0, False),
    ("right after a request", fcgi.request_bytes(1, keep=True), 0, False),
    ("right after a request, reset", fcgi.request_bytes(1, keep=True), 0, True),
    ("many pipelined requests, nothing read", pipelined(PAGES), 0, False),
    ("while many pipelined answers go out", pipelined(PAGES), 100000, False),
    ("while many pipelined answers go out, reset", pipelined(PAGES), 100000, True),
]


class Faults(Served):
    def test_protocol_fault_closes_that_connection_only(self):
        for name, fault, end, answered in PROTOCOL_FAULTS:
            with self.subTest(name):
                # Another connection is in the middle of a request meanwhile.
                other = self.responder.connect()
                request = fcgi.request_bytes(1, keep=True, **request_of("small body"))
                other.sendall(request[:40])
                with self.responder.connect() as sock:
                    reader = fcgi.RecordReader(sock)
                    sock.sendall(fcgi.request_bytes(1, keep=True, query="gif=30"))
                    self.assert_replies(reader.records(fcgi.ended(1)), ["picture"])
                    send_ignoring_hangup(sock, fault)
                    if end:
                        sock.shutdown(socket.SHUT_WR)
                    records = reader.records()
                    self.assertTrue(reader.closed)
                    self.assert_replies(records, answered, first_id=2)
                with other:
                    other.sendall(request[40:])
                    self.assert_replies(fcgi.RecordReader(other).records(fcgi.ended(1)),
                                        ["small body"])
                    self.assert_unharmed(witness=other)

    def test_clients_that_hang_up_cost_nothing(self):
        witness = self.responder.connect()
        with witness:
            for name, sent, read_first, abort in HANG_UPS:
                with self.subTest(name):
                    sock = self.responder.connect()
                    send_ignoring_hangup(sock, sent)
                    got = 0
                    sock.settimeout(10)
                    while got < read_first:
                        got += len(sock.recv(read_first - got))
                    if abort:
                        reset(sock)
                    else:
                        sock.close()
                    self.assert_unharmed(witness)


class Memory(Served):
    # A batch of requests sent one after another on a kept connection: every
    # kind of answer, 100 KB bodies included.
    BATCH = (["picture", "animated picture"] * 30 + ["page"] * 10 + ["bad escape"] * 10 +
             ["overflow"] * 5 + ["small body"] * 13 + ["100 KB body"] * 2)
    CONNECTIONS = 3
    BATCHES_PER_CONNECTION = 50  # then the client connects anew

    def responder_environment(self):
        # The sanitizer's allocator holds freed blocks in a quarantine of up
        # to 256 MiB, so its resident size grows by design until that is
        # full: without the quarantine it shows what the program holds.
        return {"ASAN_OPTIONS": "quarantine_size_mb=0"} if is_sanitized(PROGRAM) else None

    def resident(self):
        """What the program holds in memory."""
        return resident_bytes(self.pid)

    def test_resident_memory_stays_flat(self):
        # The sanitizer's program is many times slower: fewer requests there,
        # and room for its allocator's own caches.
        requests, warm_up, margin = ((20000, 10000, 4 * MiB) if is_sanitized(PROGRAM)
                                     else (100000, 20000, 2 * MiB))
        batch = pipelined(self.BATCH)
        batches = requests // len(self.BATCH)
        done = [0]
        failures = []
        lock = threading.Lock()

        def run_batches(count):
            try:
                while count > 0:
                    segment = min(count, self.BATCHES_PER_CONNECTION)
                    count -= segment
                    with self.responder.connect() as sock:
                        sender = threading.Thread(target=lambda: sock.sendall(batch * segment))
                        sender.start()
                        reader = fcgi.RecordReader(sock)
                        for _ in range(segment):
                            for k, name in enumerate(self.BATCH, start=1):
                                stdout = []
                                while True:
                                    found = reader.next()
                                    if found is None:
                                        raise AssertionError("the connection was closed")
                                    type_, rid, content = found
                                    if rid != k:
                                        raise AssertionError("record of request %d, not %d" %
                                                             (rid, k))
                                    if type_ == fcgi.END_REQUEST:
                                        break
                                    if type_ == fcgi.STDERR:
                                        continue  # an error page's log line
                                    if type_ != fcgi.STDOUT:
                                        raise AssertionError("record type %d" % type_)
                                    stdout.append(content)
                                if b"".join(stdout) != EXPECTED[name]:
                                    raise AssertionError("wrong answer to %s" % name)
                            with lock:
                                done[0] += len(self.BATCH)
                        sender.join()
            except Exception as e:  # reported by the test's thread
                failures.append(e)

        share = [batches // self.CONNECTIONS] * self.CONNECTIONS
        share[0] += batches - sum(share)
        workers = [threading.Thread(target=run_batches, args=(n,)) for n in share]
        started = time.monotonic()
        for worker in workers:
            worker.start()
        warm, after = [], []
        while any(worker.is_alive() for worker in workers):
            (warm if done[0] < warm_up else after).append(self.resident())
            time.sleep(0.02)
        seconds = time.monotonic() - started
        for worker in workers:
            worker.join()
        if failures:
            raise failures[0]
        self.assertEqual(done[0], batches * len(self.BATCH))
        after.append(self.resident())
        print("\n  %d requests in %.1f s; resident size after the warm-up %.1f MiB, "
              "at most %.1f MiB since, %.1f MiB at the end"
              % (done[0], seconds, max(warm[len(warm) // 2:]) / MiB, max(after) / MiB,
                 after[-1] / MiB), file=sys.stderr)
        self.assertGreater(len(after), 10)
        self.assertLessEqual(max(after), max(warm[len(warm) // 2:]) + margin)
        self.assert_unharmed()


class Stopping(unittest.TestCase):
    SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGUSR1]

    def test_idle_process_exits_at_once(self):
        # Idle: kept connections between requests, and a slow client whose
        # request has not ended (a request is served once its body has ended).
        for number in self.SIGNALS:
            with self.subTest(signal.Signals(number).name), \
                    fcgi.Responder(PROGRAM) as responder:
                kept = responder.connect()
                slow = responder.connect()
                with kept, slow:
                    reply = responder.request(sock=kept, **request_of("picture"))
                    self.assertEqual(reply.stdout, EXPECTED["picture"])
                    # All but the empty record that ends the body.
                    slow.sendall(fcgi.request_bytes(1, keep=True, **request_of("small body"))
                                 [:-8])
                    self.assertTrue(fcgi.wait_until(
                        lambda: open_descriptors(responder.process.pid) >= 5))
                    self.assertEqual(responder.stop(number), 0)
                    for sock in (kept, slow):
                        reader = fcgi.RecordReader(sock)
                        self.assertEqual(reader.records(), [])
                        self.assertTrue(reader.closed)

    def test_request_in_progress_finishes_first(self):
        scratch = tempfile.mkdtemp()
        try:
            program = os.path.join(scratch, "glyphor2.exe")
            shutil.copy(PROGRAM, program)
            page = EXPECTED["page"]

            def exporting():
                return any(name.endswith(".gif") for name in os.listdir(scratch))

            def first_answer_byte(sock):
                sock.settimeout(10)
                return sock.recv(1, socket.MSG_PEEK) != b""

            # (name, requests sent at once, what shows that serving has begun).
            # Over a Unix socket, whose buffers hold far less than the answers:
            # most of them are still in the process when the signal comes.
            cases = [
                ("exports", [dict(query="gif=STORE")] * 20, lambda sock: fcgi.wait_until(
                    exporting, timeout=10)),
                ("answers waiting to go out", [dict()] * 300, first_answer_byte),
            ]
            for number in self.SIGNALS:
                for name, requests, serving in cases:
                    with self.subTest(signal=signal.Signals(number).name, case=name), \
                            fcgi.Responder(program, unix=True) as responder, \
                            responder.connect() as sock:
                        sock.sendall(b"".join(fcgi.request_bytes(k, keep=True, **request)
                                              for k, request in enumerate(requests, start=1)))
                        self.assertTrue(serving(sock))
                        responder.process.send_signal(number)
                        reader = fcgi.RecordReader(sock)
                        records = reader.records()
                        self.assertTrue(reader.closed)
                        self.assertEqual(reader.data, b"", "a record cut short")
                        # Whole answers to the first requests, and no part of
                        # an answer to a later one.
                        ends = [rid for type_, rid, _ in records if type_ == fcgi.END_REQUEST]
                        self.assertGreater(len(ends), 0)
                        self.assertEqual(ends, list(range(1, len(ends) + 1)))
                        self.assertEqual({rid for _, rid, _ in records}, set(ends))
                        for rid in ends:
                            self.assertEqual(fcgi.reply_of(records, rid).stdout, page)
                        self.assertEqual(responder.process.wait(10), 0)
                        files = sorted(os.listdir(scratch))
                        for leftover in files:
                            if leftover != "glyphor2.exe":
                                os.unlink(os.path.join(scratch, leftover))
                        if name == "exports":
                            self.assertEqual(len(files), 135)  # the program and 134 pictures
        finally:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    PROGRAM = cgi.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
