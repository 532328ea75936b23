"""The base of tests of one FastCGI responder process (or a group of them):
requests of every kind of answer and the answers they must get, a responder
per test with the checks on what it answers, the check of what a stop leaves
on a connection, and the check that resident memory stays flat."""
import signal
import sys
import threading
import time
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from processes import open_descriptors, resident_bytes
from request_tables import URLENCODED
from support import is_emulated, is_sanitized, wait_until

MiB = 1024 * 1024

# Requests of every kind of answer: (name, keyword arguments of
# cgi_harness.run); their answers over FastCGI, from the program run as CGI,
# are filled in once by load_expected().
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

# The signals that stop the program.
STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGUSR1]


def load_expected():
    """Fills EXPECTED (a test file's setUpModule calls it)."""
    for name, request in KINDS:
        out, _ = cgi.run(**request)
        EXPECTED[name] = cgi.over_fastcgi(out)


def request_of(name):
    return dict(KINDS)[name]


def pipelined(names):
    """Requests one after another on a kept connection, ids from 1 on."""
    return b"".join(fcgi.request_bytes(k, keep=True, **request_of(name))
                    for k, name in enumerate(names, start=1))


def assert_answered_then_closed(test, sock, answer):
    """After a stop: what arrives on `sock` is whole answers, each `answer`,
    to the first of the requests sent on it (at least one), no part of an
    answer to a later one, and then the program's end of the connection."""
    reader = fcgi.RecordReader(sock)
    records = reader.records()
    test.assertTrue(reader.closed)
    test.assertEqual(reader.data, b"", "a record cut short")
    ends = [rid for type_, rid, _ in records if type_ == fcgi.END_REQUEST]
    test.assertGreater(len(ends), 0)
    test.assertEqual(ends, list(range(1, len(ends) + 1)))
    test.assertEqual({rid for _, rid, _ in records}, set(ends))
    for rid in ends:
        test.assertEqual(fcgi.reply_of(records, rid).stdout, answer)


# The descriptors a process alone holds with no connection open: its standard
# input (the listener), output and error, and the epoll instance it waits on.
NOTHING_OPEN = 4


class Served(unittest.TestCase):
    """One responder per test, and the checks on what it answers."""

    # The descriptors the responder's process holds with no connection open.
    nothing_open = NOTHING_OPEN

    def setUp(self):
        self.responder = fcgi.Responder(cgi.PROGRAM, env=self.responder_environment())
        self.addCleanup(self.responder.__exit__)  # also when setUp fails
        self.pid = self.responder.process.pid
        # One request answered: the process is up. With no connection open it
        # holds nothing_open descriptors.
        self.assert_answer(self.responder.request(**request_of("picture")), "picture")
        self.baseline_descriptors = self.nothing_open
        self.assertTrue(wait_until(lambda: open_descriptors(self.pid) == self.nothing_open))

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
        self.assertTrue(wait_until(
            lambda: open_descriptors(self.pid) == self.baseline_descriptors + extra),
            "descriptors: %d, with nothing open %d" % (open_descriptors(self.pid),
                                                       self.baseline_descriptors))


class ResidentMemory:
    """The program's resident memory stays flat over 100,000 requests. Mixed
    into a Served test class, before it; `resident()` is what the program
    holds."""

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
        return {"ASAN_OPTIONS": "quarantine_size_mb=0"} if is_sanitized(cgi.PROGRAM) else None

    def resident(self):
        """What the program holds in memory."""
        return resident_bytes(self.pid)

    def test_resident_memory_stays_flat(self):
        if is_emulated(cgi.PROGRAM):
            self.skipTest("under qemu-user the resident size is qemu's too, whose code cache "
                          "and own heap grow with the code it has translated")
        # The sanitizer's program is many times slower: fewer requests there,
        # and room for its allocator's own caches.
        requests, warm_up, margin = ((20000, 10000, 4 * MiB) if is_sanitized(cgi.PROGRAM)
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
