"""End-to-end: Prometheus from Debian's package scrapes the status page
through nginx, with the location and the scrape job of docs/nginx.md as
printed (the port aside), and the counts it reads back through its own
query API equal the requests sent: pictures, pages, errors of two numbers
and exports, over several kept connections that both workers hold, also
after a worker was killed. The location lets only this machine's addresses
see the status; the JSON form parses and the text form is name: value
lines through nginx too.
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

import prometheus_api
import web_server
from processes import children, client_ports
from support import test_main
from web_server import indented

PROGRAM = TEMPLATE = None
DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
SETTINGS = {"GLYPHOR_STATUS_PATH": "/glyphor-status", "GLYPHOR_PROCESSES": "2"}
# (path and query, the answer it counts as, its error number).
MIX = [("/glyphor2.exe?gif=30", "picture", None), ("/glyphor2.exe?gif=89", "picture", None),
       ("/glyphor2.exe", "page", None), ("/glyphor2.exe?gif=1e10", "error", "6"),
       ("/glyphor2.exe?gif=%G1", "error", "65001"), ("/glyphor2.exe?gif=STORE", "export", None)]


class Prometheus:
    """Prometheus on a free port of 127.0.0.1, scraping every second with the
    job of the recipe, its target the nginx at `port`; storage in `scratch`."""

    def __init__(self, scratch, port):
        self.port = web_server.free_port()
        job = web_server.doc_block(os.path.join(DOCS, "nginx.md"), "prometheus")
        job = web_server.rewrite(job, [("127.0.0.1:80", "127.0.0.1:%d" % port)])
        self.config = os.path.join(scratch, "prometheus.yml")
        with open(self.config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n" + job)
        self.storage = os.path.join(scratch, "prometheus-data")
        self.log = open(os.path.join(scratch, "prometheus.log"), "wb")
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + self.config, "--storage.tsdb.path=" + self.storage,
             "--web.listen-address=127.0.0.1:%d" % self.port], stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=subprocess.STDOUT)
        web_server.wait_until(lambda: web_server.port_open(self.port), self.process,
                              "prometheus", timeout=30)
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.log.close()

    def query(self, expression):
        return prometheus_api.query(self.port, expression)

    def wait_for(self, expression, expected, timeout=20):
        """Waits until the query gives `expected`; returns what it gave last."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.query(expression)
            if got == expected or time.monotonic() > deadline:
                return got
            time.sleep(0.25)


class ThroughNginx(unittest.TestCase):
    def setUp(self):
        location = web_server.doc_block(os.path.join(DOCS, "nginx.md"), "nginx-status")
        stack = self.enterContext(web_server.serve_spawned_program(
            PROGRAM, TEMPLATE, "nginx", values={"STATUS_LOCATION": indented(location, 4)},
            tcp=True, settings=SETTINGS))
        self.server, self.root, self.program = stack
        self.scratch = os.path.dirname(self.root)
        self.expected = {"picture": 0, "page": 0, "export": 0, "error": 0}
        self.errors = {}

    def workers(self):
        """The program's workers, once both run (spawn-fcgi became the
        supervisor)."""
        supervisor = self.program.pid
        self.assertTrue(web_server.wait_until(lambda: len(children(supervisor)) == 2,
                                              self.program, "the workers") is None)
        return children(supervisor)

    def send_batch(self, clients=4, rounds=5):
        """The mix from `clients` kept HTTP connections at once, so that nginx
        keeps several connections to the program."""
        failures = []

        def client():
            connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20)
            try:
                for _ in range(rounds):
                    for path, _, _ in MIX:
                        connection.request("GET", path)
                        response = connection.getresponse()
                        response.read()
                        if response.status != 200:
                            failures.append((path, response.status))
            finally:
                connection.close()

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        for _, answer, error in MIX:
            self.expected[answer] += clients * rounds
            if error:
                self.errors[error] = self.errors.get(error, 0) + clients * rounds

    def check(self, prometheus, restarts):
        requests = {(("answer", k),): float(v) for k, v in self.expected.items()}
        self.assertEqual(prometheus.wait_for("glyphor_requests_total", requests), requests)
        errors = {(("number", k),): float(v) for k, v in self.errors.items()}
        self.assertEqual(prometheus.query("glyphor_errors_total"), errors)
        self.assertEqual(prometheus.query("glyphor_request_duration_seconds_count"),
                         {(): float(sum(self.expected.values()))})
        self.assertEqual(prometheus.query("glyphor_worker_restarts_total"), {(): restarts})
        self.assertEqual(prometheus.query("glyphor_workers"),
                         {(("state", "busy"),): 0.0, (("state", "idle"),): 2.0})
        self.assertEqual(prometheus.query('up{job="glyphor"}'), {(): 1.0})

    def test_prometheus_reads_the_counts(self):
        with Prometheus(self.scratch, self.server.port) as prometheus:
            workers = self.workers()
            # Both workers hold nginx's kept connections, and so served:
            # which worker takes a new connection is the system's choice, so
            # more clients at once until each has some (all are counted).
            for clients in (4, 8, 16, 32):
                self.send_batch(clients)
                if all(client_ports(w) for w in workers):
                    break
            self.assertTrue(all(client_ports(w) for w in workers),
                            {w: client_ports(w) for w in workers})
            self.check(prometheus, 0.0)
            os.kill(workers[0], signal.SIGKILL)
            self.assertTrue(web_server.wait_until(
                lambda: len(children(self.program.pid)) == 2 and
                workers[0] not in children(self.program.pid), self.program,
                "a new worker") is None)
            self.send_batch()
            self.check(prometheus, 1.0)

    def test_forms_and_who_may_see_them(self):
        for query, content_type in (("", "text/plain"), ("?json", "application/json"),
                                    ("?openmetrics", "application/openmetrics-text; "
                                                     "version=1.0.0; charset=utf-8")):
            status, headers, body = self.server.get("/glyphor-status" + query)
            self.assertEqual((status, headers["Content-Type"], headers["Cache-Control"]),
                             (200, content_type, "no-store"))
            if query == "?json":
                self.assertEqual(json.loads(body)["workers"]["idle"], 2)
            elif not query:
                lines = body.decode().splitlines()
                self.assertIn("requests picture: 0", lines)
                self.assertTrue(all(": " in line for line in lines))
        # From another address (127.0.0.2, still this machine, but not in
        # the location's list): refused by nginx.
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10,
                                                source_address=("127.0.0.2", 0))
        connection.request("GET", "/glyphor-status?json")
        response = connection.getresponse()
        self.assertEqual(response.status, 403)
        self.assertNotIn(b"requests", response.read())
        connection.close()


if __name__ == "__main__":
    test_main("PROGRAM", "TEMPLATE")
