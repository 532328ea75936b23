"""End-to-end: one FastCGI responder process across many connections and
requests. Connections never wait for each other, faults and clients that hang
up cost only their own connection, memory stays flat over many requests, and
a stop signal lets the request being served finish.

Each test starts the program on a listening socket of its own (one process),
with the answers it must give taken from the program run as CGI.
"""
import errno
import os
import resource
import signal
import socket
import struct
import subprocess
import time
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from processes import open_descriptors, process_ticks, stop_under_clients
from responder_case import (EXPECTED, KINDS, NOTHING_OPEN, MiB, STOP_SIGNALS, ResidentMemory,
                            Served, assert_answered_then_closed, load_expected, pipelined,
                            request_of)
from support import STOP_UNDER_EMULATION, is_emulated, test_main, wait_until

PROGRAM = None


def setUpModule():
    load_expected()


def send_ignoring_hangup(sock, data):
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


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
        # A process allowed 16 descriptors holds 12 connections beside
        # NOTHING_OPEN; the others wait in the listen queue. It must neither
        # spin on the listener it cannot accept from nor stop answering: once
        # connections close, the waiting ones are served.
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        with fcgi.Responder(PROGRAM, preexec_fn=few_descriptors) as responder:
            socks = [responder.connect() for _ in range(20)]
            try:
                self.assertTrue(wait_until(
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


BAD_CAP_LINE = (b"glyphor2.exe: GLYPHOR_MAX_CONNECTIONS is not a number from 1 to 1000000: "
                b"1000 is used\n")


def open_files_limit(pid):
    """The process's soft limit of open descriptors."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open files limit for process %d" % pid)


class ConnectionCap(unittest.TestCase):
    def test_values(self):
        # (value, what GET_VALUES reports as FCGI_MAX_CONNS, whether the value
        # is reported on standard error). The program starts with a soft
        # limit of open descriptors below most caps, and raises it to make
        # room for its cap (the hard limit lets it).
        cases = [(None, 1000, False), ("", 1000, False), ("1", 1, False), ("3", 3, False),
                 ("0005000", 5000, False), ("1000000", 1000000, False),
                 ("0", 1000, True), ("1000001", 1000, True), ("99999999999999999999", 1000, True),
                 ("-3", 1000, True), (" 3", 1000, True), ("3x", 1000, True), ("many", 1000, True)]
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(256, hard)

        def low_soft_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))

        asked = fcgi.record(fcgi.GET_VALUES, 0, fcgi.pairs([("FCGI_MAX_CONNS", "")]))
        for value, count, reported in cases:
            with self.subTest(value=value):
                env = {} if value is None else {"GLYPHOR_MAX_CONNECTIONS": value}
                with fcgi.Responder(PROGRAM, env=env, preexec_fn=low_soft_limit) as responder:
                    with responder.connect() as sock:
                        sock.sendall(asked)
                        records = fcgi.RecordReader(sock).records(lambda r: len(r) == 1)
                    self.assertEqual(records, [(fcgi.GET_VALUES_RESULT, 0, fcgi.pairs(
                        [("FCGI_MAX_CONNS", str(count))]))])
                    self.assertGreaterEqual(open_files_limit(responder.process.pid),
                                            min(count, hard))
                    self.assertEqual(responder.stop(), 0)
                    self.assertEqual(responder.errors, BAD_CAP_LINE if reported else b"")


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


class Memory(ResidentMemory, Served):
    """One process's resident memory stays flat over 100,000 requests."""


class Stopping(unittest.TestCase):
    def test_idle_process_exits_at_once(self):
        # Idle: kept connections between requests, and a slow client whose
        # request has not ended (a request is served once its body has ended).
        for number in STOP_SIGNALS:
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
                    self.assertTrue(wait_until(
                        lambda: open_descriptors(responder.process.pid) >= NOTHING_OPEN + 2))
                    self.assertEqual(responder.stop(number), 0)
                    for sock in (kept, slow):
                        reader = fcgi.RecordReader(sock)
                        self.assertEqual(reader.records(), [])
                        self.assertTrue(reader.closed)

    def test_request_in_progress_finishes_first(self):
        program = cgi.program_copy(self)
        scratch = os.path.dirname(program)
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
            ("exports", [dict(query="gif=STORE")] * 20, lambda sock: wait_until(
                exporting, timeout=10)),
            ("answers waiting to go out", [dict()] * 300, first_answer_byte),
        ]
        for number in STOP_SIGNALS:
            for name, requests, serving in cases:
                with self.subTest(signal=signal.Signals(number).name, case=name), \
                        fcgi.Responder(program, unix=True) as responder, \
                        responder.connect() as sock:
                    sock.sendall(b"".join(fcgi.request_bytes(k, keep=True, **request)
                                          for k, request in enumerate(requests, start=1)))
                    self.assertTrue(serving(sock))
                    responder.process.send_signal(number)
                    # Whole answers to the first requests, and no part of
                    # an answer to a later one.
                    assert_answered_then_closed(self, sock, page)
                    self.assertEqual(responder.process.wait(10), 0)
                    files = sorted(os.listdir(scratch))
                    for leftover in files:
                        if leftover != "glyphor2.exe":
                            os.unlink(os.path.join(scratch, leftover))
                    if name == "exports":
                        self.assertEqual(len(files), 135)  # the program and 134 pictures

    def test_stop_under_a_steady_stream_of_connections(self):
        # Six clients connect again as soon as each answer is in, so that
        # the process always finds a connection ready when it waits: the
        # stop is still seen after the round of connections in hand. Of the
        # requests sent once the signal was sent, at most that round is
        # answered (its new connections, 16 at most, and one request of
        # each client's), not the rest of the stream.
        clients, accepts_in_a_row = 6, 16
        body = dict(method="POST", body=b"gif=30&" + b"a=1&" * 2000,
                    env={"CONTENT_TYPE": "application/x-www-form-urlencoded"})
        with fcgi.Responder(PROGRAM) as responder:
            signalled = [None]
            answered, late = [0], []

            def client():
                for _ in range(5000):  # bounded; the stream ends with the process
                    sent = time.monotonic()
                    try:
                        sock = responder.connect()
                    except OSError:
                        return
                    with sock:
                        try:
                            sock.sendall(fcgi.request_bytes(1, **body))
                            records, _ = fcgi.read_records(sock, fcgi.ended(1))
                        except OSError:
                            records = []
                    if fcgi.reply_of(records, 1).stdout == EXPECTED["picture"]:
                        answered[0] += 1
                        if signalled[0] is not None and sent > signalled[0]:
                            late.append(sent)

            stop_under_clients(self, responder.process, client, clients, lambda: answered[0] >= 200,
                               signalled)
            self.assertLessEqual(len(late), accepts_in_a_row + clients)

    def test_next_program_on_a_held_socket_takes_connections(self):
        # A web server that holds the socket it passes on standard input
        # starts the program again on it after a stop: the stop left the
        # socket ignoring new connections, and the next program takes them
        # again. A client that began to connect in between is served by it.
        request = fcgi.request_bytes(1, **request_of("picture"))
        with socket.socket() as listener, socket.socket() as between:
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            for turn in ("first", "next"):
                process = subprocess.Popen([PROGRAM], stdin=listener, stderr=subprocess.DEVNULL)
                try:
                    clients = [socket.create_connection(listener.getsockname(), timeout=10)]
                    if turn == "next":
                        between.settimeout(10)  # sends once the connection is made
                        clients.append(between)
                    for sock in clients:
                        self.assertTrue(fcgi.answered_in_full(sock, request, EXPECTED["picture"]),
                                        turn)
                    clients[0].close()
                    process.send_signal(signal.SIGTERM)
                    self.assertEqual(process.wait(10), 0)
                finally:
                    process.kill()
                    process.wait()
                if turn == "first":
                    between.setblocking(False)
                    self.assertEqual(between.connect_ex(listener.getsockname()), errno.EINPROGRESS)

    def test_stop_answers_every_request_sent(self):
        # Six clients open a new connection for each request while the
        # process is stopped, over several stops, one process alone and two
        # workers: every request sent is answered in full, unless its
        # connection was refused before it was sent. A connection still
        # waiting in the listen queue when the listeners close is reset with
        # its request unanswered.
        if is_emulated(PROGRAM):
            self.skipTest(STOP_UNDER_EMULATION)
        clients, stops = 6, 8
        request = fcgi.request_bytes(1, **request_of("picture"))
        for processes in ("1", "2"):
            lost = [0]
            for _ in range(stops):
                with fcgi.Responder(PROGRAM, env={"GLYPHOR_PROCESSES": processes}) as responder:
                    answered = [0]

                    def client():
                        for _ in range(3000):  # bounded; the stream ends with the process
                            try:
                                sock = responder.connect()
                            except OSError:
                                return  # refused: nothing was sent
                            with sock:
                                if not fcgi.answered_in_full(sock, request, EXPECTED["picture"]):
                                    lost[0] += 1
                                    return
                            answered[0] += 1

                    stop_under_clients(self, responder.process, client, clients,
                                       lambda: answered[0] >= 100)
            with self.subTest(processes=processes):
                self.assertEqual(lost[0], 0, "requests without an answer over %d stops" % stops)


if __name__ == "__main__":
    test_main("PROGRAM")
