"""The program as a FastCGI responder behind real web servers on loopback:
lighttpd starting it itself (bin-path), and nginx with the program started by
spawn-fcgi, with and without kept connections to it. Every HTTP answer must
equal what lighttpd gives with the program as CGI.

Usage: fastcgi_servers_test.py PROGRAM LIGHTTPD_CGI_TEMPLATE
       LIGHTTPD_FASTCGI_TEMPLATE NGINX_TEMPLATE"""
import concurrent.futures
import os
import unittest

import cgi_harness as cgi
import web_server
from processes import open_connections, program_file
from support import test_main, wait_until

CGI_TEMPLATE = LIGHTTPD_TEMPLATE = NGINX_TEMPLATE = None

# (path, POST body or None): the page (also through "/"), pictures in and out
# of the catalogue, a picture asked for in a body, a body of 150 KB that
# reaches the program in many records, and error pages.
REQUESTS = [
    ("/", None),
    ("/glyphor2.exe", None),
    ("/?gif=30", None),
    ("/glyphor2.exe?gif=0", None),
    ("/glyphor2.exe?gif=30", None),
    ("/glyphor2.exe?gif=89", None),
    ("/glyphor2.exe?gif=999", None),
    ("/glyphor2.exe?x=1", None),
    ("/glyphor2.exe", b"gif=57"),
    ("/glyphor2.exe", b"x=" + b"a" * 150_000 + b"&gif=7"),
    ("/glyphor2.exe", b"gif=%G1"),
    ("/", b"gif=%G1"),
]
PICTURES = [0, 30, 89, 133, 999]
PHP_SAMPLE = [0, 30, 89, 999]
REFERENCE = {}  # (path, body) -> (status, Content-Type, body), from CGI mode


def answer(server, path, body=None, timeout=20):
    status, headers, content = server.get(path, body, timeout=timeout)
    return status, headers["Content-Type"], content


def picture(n):
    return "/glyphor2.exe?gif=%d" % n


def setUpModule():
    with web_server.serve_program(cgi.PROGRAM, CGI_TEMPLATE) as (server, _):
        for path, body in REQUESTS + [(picture(n), None) for n in PICTURES]:
            REFERENCE[path, body] = answer(server, path, body)


class ServedAnswers(web_server.ServedPerClass):
    """What every set-up must show. A subclass starts its server in
    start(stack) and says in KEPT how many connections the program holds
    after a burst of concurrent requests: exactly 0, or at least the given
    number."""

    KEPT = None

    def test_answers_equal_cgi_mode(self):
        for path, body in REQUESTS:
            with self.subTest(path=path, body=body and body[:20]):
                self.assertEqual(answer(self.server, path, body), REFERENCE[path, body])

    def test_exports_write_beside_the_program(self):
        page = REFERENCE["/glyphor2.exe", None]
        # STORE: the pictures become static files of the web server.
        self.assertEqual(answer(self.server, "/glyphor2.exe?gif=STORE"), page)
        stored = [f for f in os.listdir(self.root) if f.endswith(".gif")]
        self.assertEqual(len(stored), 134)
        for n in PICTURES[:-1]:
            with self.subTest(stored=n):
                status, content_type, body = answer(self.server, "/glyphor%d.gif" % n)
                self.assertEqual((status, content_type, body), REFERENCE[picture(n), None])
        # PHP: the script answers the same pictures as the program.
        self.assertEqual(answer(self.server, "/glyphor2.exe?gif=PHP"), page)
        for n in PHP_SAMPLE:
            with self.subTest(php=n):
                php = answer(self.server, "/glyphor.php?gif=%d" % n)
                self.assertEqual(php, REFERENCE[picture(n), None])

    def test_client_connection_stays_open_across_pictures(self):
        answers = self.on_one_connection([("GET", picture(n), None, {}) for n in PICTURES])
        for n, (status, headers, body) in zip(PICTURES, answers):
            with self.subTest(n=n):
                self.assertEqual((status, headers["Content-Type"], body),
                                 REFERENCE[picture(n), None])

    def test_concurrent_requests_all_complete(self):
        # 200 requests from 16 clients at once; a stalled one times out.
        # The first failure ends the run rather than waiting out the others.
        paths = [picture(PICTURES[i % len(PICTURES)]) for i in range(200)]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            try:
                asked = {pool.submit(answer, self.server, path, None, 10): path for path in paths}
                for done in concurrent.futures.as_completed(asked):
                    self.assertEqual(done.result(), REFERENCE[asked[done], None], asked[done])
            finally:
                pool.shutdown(cancel_futures=True)
        held = [open_connections(pid) for pid in self.program_pids()]
        if self.KEPT == 0:
            # Nothing asked to keep them: each went after its answer.
            self.assertTrue(wait_until(lambda: sum(
                open_connections(pid) for pid in self.program_pids()) == 0, 5), held)
        else:
            # More kept connections than processes, and none stalled.
            self.assertGreaterEqual(sum(held), self.KEPT)


class ThroughLighttpd(ServedAnswers, unittest.TestCase):
    """lighttpd starts two program processes itself, each on its own Unix
    socket; it asks for no kept connections."""

    KEPT = 0

    @classmethod
    def start(cls, stack):
        cls.server, cls.root = stack.enter_context(
            web_server.serve_program(cgi.PROGRAM, LIGHTTPD_TEMPLATE, {"PROCS": 2}))

    def program_pids(self):
        pid = self.server.process.pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(p) for p in f.read().split()]
        program = os.path.join(self.root, "glyphor2.exe")
        programs = [p for p in children if program_file(p) == program]
        self.assertEqual(len(programs), 2)
        return programs


class NginxSetUp:
    """nginx (two workers) and one program process started by spawn-fcgi,
    which must stop cleanly on the SIGTERM of spawn_fcgi's end."""

    NGINX_VALUES = {}

    @classmethod
    def start(cls, stack):
        cls.server, cls.root, cls.program = stack.enter_context(
            web_server.serve_program_nginx(cgi.PROGRAM, NGINX_TEMPLATE, cls.NGINX_VALUES))

    def program_pids(self):
        return [self.program.pid]


class ThroughNginxKeptConnections(NginxSetUp, ServedAnswers, unittest.TestCase):
    KEPT = 2
    NGINX_VALUES = {"KEEPALIVE": "keepalive 16;", "KEEP_CONN": "fastcgi_keep_conn on;"}


class ThroughNginx(NginxSetUp, ServedAnswers, unittest.TestCase):
    KEPT = 0
    NGINX_VALUES = {"KEEPALIVE": "", "KEEP_CONN": ""}


if __name__ == "__main__":
    test_main("PROGRAM", "CGI_TEMPLATE", "LIGHTTPD_TEMPLATE", "NGINX_TEMPLATE")
