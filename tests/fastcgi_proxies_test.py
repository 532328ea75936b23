"""The program as a FastCGI responder started by spawn-fcgi, behind web servers
that only connect to it, each from a configuration of its own on a free
loopback port: Apache httpd's mod_proxy_fcgi (a Unix socket; TCP with kept
connections), HAProxy's fcgi-app (without and with multiplexing asked for)
and Caddy's fastcgi transport. Every answer must be the CGI program's for the
same request, a picture's Content-Length included.

Usage: fastcgi_proxies_test.py PROGRAM HAPROXY_TEMPLATE CADDY_TEMPLATE [CLASS...]"""
import concurrent.futures
import http.client
import os
import pwd
import threading
import unittest

import cgi_harness as cgi
import web_server
from catalogue import NUMBERS
from http_answers import FORM, TARGETS, as_seen, cgi_answer
from processes import open_connections
from support import test_main, wait_until

HAPROXY_TEMPLATE = CADDY_TEMPLATE = None

# One client connection: pictures, the page, a POST and an error page.
ON_ONE_CONNECTION = [("glyphor2.exe?gif=30", None), ("glyphor2.exe?gif=89", None), ("", None),
                     ("glyphor2.exe", b"gif=57"), ("glyphor2.exe?gif=%G1", None),
                     ("glyphor2.exe?gif=999", None), ("?gif=0", None)]
SAMPLE = [0, 30, 89, 144, 326]


def big_post(n):
    """A body of 100 KB that asks for picture n."""
    return b"x=" + b"b" * 100_000 + b"&gif=%d" % n


class ProxiedAnswers(web_server.ServedPerClass):
    """What every set-up must show. A subclass starts its server and the
    program in start(stack), setting cls.server, cls.root (the served
    directory) and cls.program (the program's process, which must end
    cleanly on SIGTERM after the server stopped); BASE is where the server
    serves that directory, STATIC whether it serves the exported files too,
    CLIENTS how many clients post at once, and KEPT how many connections the
    program holds after them: exactly 0, at least the number given, or None
    for no check."""

    BASE = "/"
    STATIC = True
    CLIENTS = 16
    KEPT = None

    def expected(self, target, body=None):
        return cgi_answer(self.BASE + "glyphor2.exe", target, body)

    def served(self, target, body=None):
        expected = self.expected(target, body)
        status, headers, content = self.server.get(self.BASE + target, body)
        return as_seen(status, headers, content, expected), expected

    def test_answers_equal_cgi_mode(self):
        for target, body in TARGETS:
            with self.subTest(target=target, body=body and body[:20]):
                seen, expected = self.served(target, body)
                self.assertEqual(seen, expected)

    def test_exports_write_beside_the_program(self):
        page = self.expected("glyphor2.exe")
        # STORE: every catalogue picture beside the program, written by the
        # account the program runs as.
        self.assertEqual(self.served("glyphor2.exe?gif=STORE")[0], page)
        stored = sorted(f for f in os.listdir(self.root) if f.endswith(".gif"))
        self.assertEqual(stored, sorted("glyphor%d.gif" % n for n in NUMBERS))
        for n in NUMBERS:
            with open(os.path.join(self.root, "glyphor%d.gif" % n), "rb") as f:
                self.assertEqual(f.read(), self.expected("glyphor2.exe?gif=%d" % n)[4], n)
        if web_server.AS_ROOT:
            owner = os.stat(os.path.join(self.root, "glyphor30.gif")).st_uid
            self.assertEqual(pwd.getpwuid(owner).pw_name, web_server.WORKER_USER)
        if self.STATIC:
            # The stored pictures are the server's static files now.
            for n in SAMPLE:
                status, headers, content = self.server.get(self.BASE + "glyphor%d.gif" % n)
                self.assertEqual((status, headers["Content-Type"], content),
                                 (200, "image/gif", self.expected("glyphor2.exe?gif=%d" % n)[4]))
        # PHP: the script that the CGI program writes.
        self.assertEqual(self.served("glyphor2.exe?gif=PHP")[0], page)
        with open(os.path.join(self.root, "glyphor.php"), "rb") as f:
            self.assertEqual(f.read(), cgi.php_export())

    def test_one_client_connection_carries_several_requests(self):
        answers = self.on_one_connection(
            [("GET" if body is None else "POST", self.BASE + target, body,
              {"Content-Type": FORM} if body else {}) for target, body in ON_ONE_CONNECTION])
        for (target, body), answer in zip(ON_ONE_CONNECTION, answers):
            with self.subTest(target=target, body=body):
                expected = self.expected(target, body)
                self.assertEqual(as_seen(*answer, expected), expected)

    def test_parallel_posts_all_answered(self):
        # CLIENTS clients at once, each posting 100 KB twice on its connection,
        # each body asking for a picture of its own.
        numbers = [[NUMBERS[(2 * i + k) * 5 % len(NUMBERS)] for k in range(2)]
                   for i in range(self.CLIENTS)]
        for n in sum(numbers, []):
            self.expected("glyphor2.exe", big_post(n))
        start = threading.Barrier(self.CLIENTS, timeout=20)

        def client(own):
            connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20)
            seen = []
            try:
                start.wait()
                for n in own:
                    body = big_post(n)
                    connection.request("POST", self.BASE + "glyphor2.exe", body,
                                       {"Content-Type": FORM})
                    response = connection.getresponse()
                    expected = self.expected("glyphor2.exe", body)
                    seen.append((as_seen(response.status, response.headers, response.read(),
                                         expected), expected, n))
            finally:
                connection.close()
            return seen

        with concurrent.futures.ThreadPoolExecutor(self.CLIENTS) as pool:
            for done in pool.map(client, numbers):
                for seen, expected, n in done:
                    self.assertEqual(seen, expected, n)
        held = open_connections(self.program.pid)
        if self.KEPT == 0:
            self.assertTrue(wait_until(lambda: open_connections(self.program.pid) == 0, 5), held)
        elif self.KEPT:
            self.assertGreaterEqual(held, self.KEPT)


class ApacheSetUp:
    """Apache (event MPM) with mod_proxy_fcgi, the program's directory served
    as /glyphor/, the program started by spawn-fcgi in MODE's way."""

    BASE = "/glyphor/"
    MODE = None

    @classmethod
    def start(cls, stack):
        cls.server, cls.root = stack.enter_context(
            web_server.serve_program_apache(cgi.PROGRAM, cls.MODE))
        cls.program = cls.server.program


class ThroughApacheUnixSocket(ApacheSetUp, ProxiedAnswers, unittest.TestCase):
    # A connection per request, closed after the answer.
    MODE = "proxy_fcgi_unix"
    KEPT = 0


class ThroughApacheTcpKeptConnections(ApacheSetUp, ProxiedAnswers, unittest.TestCase):
    # enablereuse=on: Apache's processes keep their connections for later
    # requests.
    MODE = "proxy_fcgi_tcp"
    KEPT = 1


class HaproxySetUp:
    """HAProxy with the program on a Unix socket; HAProxy does not serve
    files."""

    STATIC = False
    VALUES = {}

    @classmethod
    def start(cls, stack):
        cls.server, cls.root, cls.program = stack.enter_context(web_server.serve_spawned_program(
            cgi.PROGRAM, HAPROXY_TEMPLATE, "haproxy", cls.VALUES))

    def test_longest_requests(self):
        # A query of 32,000 "=" signs fits the configured buffer; in a body
        # (which HAProxy streams), the most "=" signs the program takes, and
        # one more, from where every lookup overflows.
        for target, body in (("glyphor2.exe?gif=30&" + "=" * 32000, None),
                             ("glyphor2.exe", b"gif=30&" + b"=" * 32765),
                             ("glyphor2.exe", b"gif=30&" + b"=" * 32766)):
            with self.subTest(query=len(target), body=body and len(body)):
                seen, expected = self.served(target, body)
                self.assertEqual(seen, expected)


class ThroughHaproxy(HaproxySetUp, ProxiedAnswers, unittest.TestCase):
    VALUES = {"MULTIPLEX": "", "REUSE": ""}


class ThroughHaproxyMultiplexing(HaproxySetUp, ProxiedAnswers, unittest.TestCase):
    # HAProxy asks the program (FCGI_GET_VALUES) whether it takes several
    # requests on one connection at once, and shares connections among
    # clients.
    VALUES = {"MULTIPLEX": "option get-values\n  option mpxs-conns",
              "REUSE": "http-reuse always"}
    CLIENTS = 32


class ThroughCaddy(ProxiedAnswers, unittest.TestCase):
    @classmethod
    def start(cls, stack):
        cls.server, cls.root, cls.program = stack.enter_context(
            web_server.serve_spawned_program(cgi.PROGRAM, CADDY_TEMPLATE, "caddy"))


if __name__ == "__main__":
    test_main("PROGRAM", "HAPROXY_TEMPLATE", "CADDY_TEMPLATE")
