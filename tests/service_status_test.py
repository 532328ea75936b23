"""End-to-end: the ping (GLYPHOR_PING_PATH, CGI and FastCGI) and the status
page (GLYPHOR_STATUS_PATH, FastCGI only), run on a listening socket of the
test's own.

Unset, the settings change no answer in either mode, also for requests to
the paths they would name. The status counts exactly what the workers of one
start answered (kept connections to both workers, and after a worker was
killed), leaves the ping and the status page out, shows nothing of a
request but counts, and its three forms carry the same figures: the JSON
parses, the text is "name: value" lines, the OpenMetrics text follows the
format's rules.
"""
import json
import os
import re
import signal
import threading
import time
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from cgi_harness import over_fastcgi
from processes import alive, children, client_ports, workers_of
from support import test_main, wait_until

PROGRAM = None
PING, STATUS = "/glyphor-ping", "/glyphor-status"
SETTINGS = {"GLYPHOR_PING_PATH": PING, "GLYPHOR_STATUS_PATH": STATUS}
PONG = (b"Status: 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n\r\n"
        b"pong\n")
CONTENT_TYPES = {None: b"text/plain", "json": b"application/json", "json=": b"application/json",
                 "openmetrics": b"application/openmetrics-text; version=1.0.0; charset=utf-8",
                 "openmetrics=": b"application/openmetrics-text; version=1.0.0; charset=utf-8",
                 "other": b"text/plain"}
ANSWERS = ("picture", "page", "export", "error")
BOUNDS = ["5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
          "0.05", "0.1", "0.25", "0.5", "1.0", "+Inf"]


def expected_answer(query, script_name):
    """Today's CGI answer for a GET with this query and SCRIPT_NAME."""
    if query == "gif=30":
        out, _ = cgi.run(query="gif=30")
        return out
    if query == "gif=1e10":
        return cgi.error_page(cgi.OVERFLOW, script_name=script_name.encode())
    return cgi.catalogue_page()


def status(responder, form=None, sock=None):
    """The status page's answer: (content type, body)."""
    reply = responder.request(query=form, env={"SCRIPT_NAME": STATUS}, sock=sock)
    head, body = reply.stdout.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    assert lines[0] == b"Status: 200 OK" and lines[2] == b"Cache-Control: no-store", head
    assert lines[1].startswith(b"Content-Type: ") and len(lines) == 3, head
    return lines[1][len(b"Content-Type: "):], body


def parse_openmetrics(test, text):
    """Checks the OpenMetrics text against the format's rules and returns
    {sample name with labels: value}."""
    test.assertTrue(text.endswith("\n# EOF\n"), text[-40:])
    lines = text.split("\n")[:-2]
    families, samples, current = {}, {}, None
    for line in lines:
        if line.startswith("# "):
            kind, name, rest = line[2:].split(" ", 2)
            test.assertIn(kind, ("TYPE", "HELP", "UNIT"), line)
            if kind == "TYPE":
                test.assertNotIn(name, families, "a family named twice")
                test.assertIn(rest, ("counter", "gauge", "histogram"))
                test.assertFalse(name.endswith("_total"), line)
                families[name] = {"type": rest}
                current = name
            else:
                test.assertEqual(name, current, "metadata after another family's: " + line)
                test.assertNotIn(kind, families[name])
                families[name][kind] = rest
                if kind == "UNIT":
                    test.assertTrue(name.endswith("_" + rest), line)
            continue
        found = re.fullmatch(r'([a-z_]+)(\{[a-z]+="[^"\\\n]*"\})? (\S+)', line)
        test.assertIsNotNone(found, line)
        name, labels, value = found.groups()
        suffixes = {"counter": ["_total"], "gauge": [""],
                    "histogram": ["_bucket", "_count", "_sum"]}[families[current]["type"]]
        test.assertIn(name[len(current):], suffixes, line)
        test.assertTrue(name.startswith(current), line)
        test.assertGreaterEqual(float(value), 0)
        key = name + (labels or "")
        test.assertNotIn(key, samples, "a sample twice")
        samples[key] = float(value)
    for name, family in families.items():
        test.assertIn("HELP", family, name)
    # The histogram's buckets: canonical bounds in order, counts that never
    # fall, the last equal to the count.
    histogram = "glyphor_request_duration_seconds"
    buckets = [k for k in samples if k.startswith(histogram + "_bucket")]
    test.assertEqual([re.search(r'le="(.*)"', k).group(1) for k in buckets], BOUNDS)
    for le in BOUNDS[:-1]:
        test.assertEqual(repr(float(le)), le)
    counts = [samples[k] for k in buckets]
    test.assertEqual(counts, sorted(counts))
    test.assertEqual(counts[-1], samples[histogram + "_count"])
    return samples


def figures(test, responder, sock=None):
    """The status in its three forms, checked against each other; returns the
    JSON's figures."""
    forms = {}
    for form in CONTENT_TYPES:
        content_type, body = status(responder, form, sock)
        test.assertEqual(content_type, CONTENT_TYPES[form], form)
        forms[form] = body.decode("utf-8")
    data = json.loads(forms["json"])
    text = dict(line.split(": ", 1) for line in forms[None].splitlines())
    test.assertEqual(len(text), len(forms[None].splitlines()), "a name twice")
    samples = parse_openmetrics(test, forms["openmetrics"])
    # The same figures in each form (the counts do not change between the
    # status requests, which are not counted; accepted connections do).
    test.assertEqual(float(text["start time"]), data["start_time"])
    test.assertEqual(samples["glyphor_start_time_seconds"], data["start_time"])
    for answer in ANSWERS:
        test.assertEqual(int(text["requests " + answer]), data["requests"][answer])
        test.assertEqual(samples['glyphor_requests_total{answer="%s"}' % answer],
                         data["requests"][answer])
    for number, count in data["errors"].items():
        test.assertEqual(int(text["errors " + number]), count)
        test.assertEqual(samples['glyphor_errors_total{number="%s"}' % number], count)
    test.assertEqual(len([k for k in samples if k.startswith("glyphor_errors_total")]),
                     len(data["errors"]))
    duration = data["request_duration"]
    test.assertEqual(int(text["request duration count"]), duration["count"])
    test.assertEqual(samples["glyphor_request_duration_seconds_count"], duration["count"])
    test.assertEqual(text["request duration sum seconds"], "%.9f" % duration["sum_seconds"])
    test.assertAlmostEqual(samples["glyphor_request_duration_seconds_sum"],
                           duration["sum_seconds"])
    for micro, le in zip(duration["up_to_microseconds"], BOUNDS):
        test.assertEqual(float(le), int(micro) / 1e6)
        count = duration["up_to_microseconds"][micro]
        test.assertEqual(int(text["request durations up to %s microseconds" % micro]), count)
        test.assertEqual(samples['glyphor_request_duration_seconds_bucket{le="%s"}' % le], count)
    for name, key in (("request body bytes", "request_body_bytes"),
                      ("answer bytes", "answer_bytes"), ("active requests", "active_requests"),
                      ("worker restarts", "worker_restarts")):
        test.assertEqual(int(text[name]), data[key])
    test.assertEqual(samples["glyphor_request_body_bytes_total"], data["request_body_bytes"])
    test.assertEqual(samples["glyphor_answer_bytes_total"], data["answer_bytes"])
    test.assertEqual(samples["glyphor_active_requests"], data["active_requests"])
    test.assertEqual(samples["glyphor_worker_restarts_total"], data["worker_restarts"])
    for state in ("busy", "idle"):
        test.assertEqual(int(text[state + " workers"]), data["workers"][state])
        test.assertEqual(samples['glyphor_workers{state="%s"}' % state], data["workers"][state])
    # Each form on a connection of its own: the text's was the one before.
    test.assertEqual(int(text["accepted connections"]) + 1, data["accepted_connections"])
    return data


class Unset(unittest.TestCase):
    """Without the settings every answer is today's, in both modes, also for
    the paths the settings would name and for the queries of the status."""

    def test_answers_unchanged(self):
        with fcgi.Responder(PROGRAM) as responder:
            for script_name in ("/glyphor2.exe", PING, STATUS):
                for query in (None, "gif=30", "gif=1e10", "json", "openmetrics"):
                    with self.subTest(script_name=script_name, query=query):
                        expected = expected_answer(query, script_name)
                        env = {"SCRIPT_NAME": script_name}
                        out, status_code = cgi.run(query=query, env=env)
                        self.assertEqual((out, status_code), (expected, 0))
                        reply = responder.request(query=query, env=env)
                        self.assertEqual(reply.stdout, over_fastcgi(expected))
                        self.assertEqual(reply.stderr, b"" if query != "gif=1e10" else
                                         b"glyphor2.exe: error 6 (Overflow) for GET ?gif=1e10\n")
            self.assertEqual(responder.stop(), 0)
            self.assertEqual(responder.errors, b"")


class Settings(unittest.TestCase):
    def test_ping_in_both_modes(self):
        # Whatever the method, query or body; SCRIPT_NAME must be the path
        # exactly. Other paths are answered as ever.
        requests = [dict(), dict(query="gif=30"), dict(method="POST", body=b"gif=STORE")]
        with fcgi.Responder(PROGRAM, env=SETTINGS) as responder:
            for request in requests:
                with self.subTest(**request):
                    env = {"SCRIPT_NAME": PING}
                    self.assertEqual(cgi.run(env=dict(env, **SETTINGS), **request), (PONG, 0))
                    self.assertEqual(responder.request(env=env, **request).stdout, PONG)
            for other in (PING + "/", PING.upper(), PING[:-1], "/glyphor2.exe"):
                with self.subTest(other):
                    expected = expected_answer("gif=1e10", other)
                    out, _ = cgi.run(query="gif=1e10", env=dict(SETTINGS, SCRIPT_NAME=other))
                    self.assertEqual(out, expected)
                    reply = responder.request(query="gif=1e10", env={"SCRIPT_NAME": other})
                    self.assertEqual(reply.stdout, over_fastcgi(expected))
            self.assertEqual(responder.stop(), 0)

    def test_status_is_fastcgi_only(self):
        # In CGI mode the status path is an ordinary request.
        for query in (None, "json", "openmetrics", "gif=1e10"):
            with self.subTest(query=query):
                out, _ = cgi.run(query=query, env=dict(SETTINGS, SCRIPT_NAME=STATUS))
                self.assertEqual(out, expected_answer(query, STATUS))

    def test_values_not_taken(self):
        # (settings, the line said, {SCRIPT_NAME: answered with the ping,
        # with the status, or as ever}).
        ordinary = b"Status: 200 OK\r\nContent-type: text/html\r\n"
        cases = [
            ({"GLYPHOR_PING_PATH": "ping"},
             b'glyphor2.exe: GLYPHOR_PING_PATH does not begin with "/": ignored\n',
             {"ping": ordinary, "/ping": ordinary}),
            ({"GLYPHOR_STATUS_PATH": "glyphor-status", "GLYPHOR_PING_PATH": PING},
             b'glyphor2.exe: GLYPHOR_STATUS_PATH does not begin with "/": ignored\n',
             {"glyphor-status": ordinary, STATUS: ordinary, PING: PONG}),
            ({"GLYPHOR_STATUS_PATH": PING, "GLYPHOR_PING_PATH": PING},
             b"glyphor2.exe: GLYPHOR_STATUS_PATH is the same as GLYPHOR_PING_PATH: the path "
             b"answers the ping, and the status is off\n", {PING: PONG}),
        ]
        for settings, line, answers in cases:
            with self.subTest(settings=settings):
                with fcgi.Responder(PROGRAM, env=settings) as responder:
                    for path, answer in answers.items():
                        reply = responder.request(env={"SCRIPT_NAME": path})
                        self.assertEqual(reply.stdout[:len(answer)], answer, path)
                    self.assertEqual(responder.stop(), 0)
                    self.assertEqual(responder.errors, line)


class Counts(unittest.TestCase):
    """Known requests over kept connections held by both workers; the counts
    equal what was sent, also after a worker was killed."""

    def setUp(self):
        self.scratch = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                    "glyphor-status-%d" % os.getpid())
        os.mkdir(self.scratch)
        self.addCleanup(lambda: os.system("rm -rf '%s'" % self.scratch))
        program = os.path.join(self.scratch, "glyphor2.exe")
        with open(PROGRAM, "rb") as f, open(program, "wb") as g:
            g.write(f.read())
        os.chmod(program, 0o755)
        self.responder = fcgi.Responder(program, cwd=self.scratch, env=dict(
            SETTINGS, GLYPHOR_PROCESSES="2", ASAN_OPTIONS="handle_segv=0:handle_abort=0"))
        self.addCleanup(self.responder.__exit__)
        self.expected = dict(picture=0, page=0, export=0, error=0)
        self.errors = {}
        self.body_bytes = 0
        self.answer_bytes = 0

    def send(self, sock, request, answer, error=None):
        reply = self.responder.request(sock=sock, **request)
        self.assertEqual(reply.app_status, 0)
        self.expected[answer] += 1
        if error:
            self.errors[str(error)] = self.errors.get(str(error), 0) + 1
        self.body_bytes += len(request.get("body", b""))
        self.answer_bytes += len(reply.stdout)

    def batch(self, socks):
        """A mix of every kind of answer on each connection, and the ping and
        the status between them."""
        secret = "gif=30&secret=s3cr3t-%d" % len(socks)
        mix = [(dict(query=secret), "picture", None), (dict(query="gif=89"), "picture", None),
               (dict(), "page", None), (dict(query="gif=1e10"), "error", 6),
               (dict(query="gif=%G1"), "error", 65001),
               (dict(method="POST", body=b"gif=326&body=b0dy-s3cr3t",
                     env={"CONTENT_TYPE": "application/x-www-form-urlencoded",
                          "REMOTE_ADDR": "203.0.113.77"}), "picture", None),
               (dict(query="gif=STORE"), "export", None)]
        for sock in socks:
            for request, answer, error in mix:
                self.send(sock, request, answer, error)
            self.assertEqual(self.responder.request(sock=sock, env={"SCRIPT_NAME": PING}).stdout,
                             PONG)
            status(self.responder, "json", sock)

    def check(self, data, restarts):
        self.assertEqual(data["requests"], self.expected)
        self.assertEqual(data["errors"], self.errors)
        self.assertEqual(data["request_duration"]["count"], sum(self.expected.values()))
        self.assertEqual(data["request_body_bytes"], self.body_bytes)
        self.assertEqual(data["answer_bytes"], self.answer_bytes)
        self.assertEqual(data["active_requests"], 0)
        self.assertEqual(data["workers"], {"busy": 0, "idle": 2})
        self.assertEqual(data["worker_restarts"], restarts)

    def test_counts_over_both_workers(self):
        started = time.time()
        workers = workers_of(self.responder, 2)
        socks = []
        for _ in range(6):
            self.assertTrue(wait_until(lambda: all(
                open("/proc/%d/wchan" % w).read().find("epoll") >= 0 for w in workers)))
            socks.append(self.responder.connect())
            self.send(socks[-1], dict(query="gif=30"), "picture")
        self.assertTrue(all(client_ports(w) for w in workers), "a worker holds no connection")
        self.batch(socks)
        data = figures(self, self.responder)
        self.assertLessEqual(abs(data["start_time"] - started), 5)
        self.check(data, 0)
        # Nothing of a request but counts: not its query, body or address.
        for form in CONTENT_TYPES:
            body = status(self.responder, form)[1]
            for secret in (b"s3cr3t", b"203.0.113", b"127.0.0.1", b"gif="):
                self.assertNotIn(secret, body)
        # A worker killed: its counts stay, a new one takes its place and is
        # counted as a restart.
        victim = workers[0]
        os.kill(victim, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: len(children(self.responder.process.pid)) == 2
                                   and victim not in children(self.responder.process.pid)))
        for sock in socks:
            sock.close()
        workers = workers_of(self.responder, 2)
        socks = [self.responder.connect() for _ in range(4)]
        self.batch(socks)
        self.check(figures(self, self.responder), 1)
        for sock in socks:
            sock.close()
        self.assertEqual(self.responder.stop(), 0)

    def test_requests_in_progress(self):
        # Under load from four clients, the status (answered by whichever
        # worker is free) sees requests in progress; workers killed under
        # that load leave none behind once it is over.
        workers_of(self.responder, 2)
        stop = threading.Event()
        failures = []

        # A body of 250,000 form pairs keeps a worker busy for a while.
        body = b"gif=30&" + b"a=1&" * 250000

        def client():
            with self.responder.connect() as sock:
                while not stop.is_set():
                    try:
                        self.responder.request(sock=sock, method="POST", body=body, env={
                            "CONTENT_TYPE": "application/x-www-form-urlencoded"})
                    except OSError:
                        return

        threads = [threading.Thread(target=client) for _ in range(4)]
        for thread in threads:
            thread.start()
        seen = []

        def sample():
            data = json.loads(status(self.responder, "json")[1])
            seen.append(data["active_requests"])
            if data["workers"]["busy"] + data["workers"]["idle"] != 2:
                failures.append(data["workers"])
            return data["active_requests"] > 0

        try:
            # A status answered while the other worker is in a request sees
            # it: sampled until it does (how the two meet is the system's).
            self.assertTrue(wait_until(sample, timeout=30), seen)
            for k in range(5):
                for _ in range(40):
                    sample()
                supervisor = self.responder.process.pid
                self.assertTrue(wait_until(lambda: len(children(supervisor)) == 2))
                victim = children(supervisor)[k % 2]
                os.kill(victim, signal.SIGKILL)
                self.assertTrue(wait_until(lambda: not alive(victim)))
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        self.assertLessEqual(max(seen), 1)  # the other worker answers the status
        self.assertGreater(max(seen), 0)
        workers_of(self.responder, 2)
        data = json.loads(status(self.responder, "json")[1])
        self.assertEqual((data["active_requests"], data["worker_restarts"]), (0, 5))
        self.assertEqual(self.responder.stop(), 0)


if __name__ == "__main__":
    test_main("PROGRAM")
