"""The program serving HTTP/1.1 itself (GLYPHOR_HTTP), to real clients: curl,
Python's http.client (kept connections, pipelining), ab (HTTP/1.0 kept
connections), and nginx (proxy_pass with kept upstream connections) and
HAProxy (mode http) in front. Every
answer's body must be the CGI program's for the same request; refused input
gets its status and a close while other clients go on being served; both
kinds of socket are served at once, by workers, across a reload, and from
sockets passed as systemd passes them; reloads and stops under clients lose
no request; slow and idle clients (slowhttptest among them) are closed after
their timeouts while others are served.

Usage: http_server_test.py PROGRAM [CLASS...]"""
import contextlib
import gzip
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import cgi_harness as cgi
import fastcgi_client
import web_server
from catalogue import NUMBERS
from http_answers import FORM, TARGETS, cgi_answer
from processes import (open_connections, pause, reload_and_stop_under_clients,
                       stop_under_clients)
from support import (STOP_UNDER_EMULATION, built_with_gzip, is_emulated, read_to_end, test_main,
                     wait_until)

PROGRAM = None
SCRIPT_NAME = "/glyphor2.exe"
AB = shutil.which("ab") or "/usr/bin/ab"


def read(path):
    with open(path, "rb") as f:
        return f.read()


@contextlib.contextmanager
def http_program(settings=None, pass_sockets=None):
    """A copy of the program serving HTTP on a free loopback port (GLYPHOR_HTTP)
    with `settings`; `pass_sockets`, a list of (listening socket, name), passes
    those instead, from descriptor 3 on, as systemd does. Yields (port, process,
    path of its standard error); when done, stops it with SIGTERM, which it
    must end cleanly on. A GLYPHOR_HTTP among `settings` takes the place of
    the port's address."""
    with web_server.scratch_directory(PROGRAM) as (scratch, root):
        port = web_server.free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(settings or {})
        command = [os.path.join(root, "glyphor2.exe")]
        preexec = None
        if pass_sockets:
            names = ":".join(name for _, name in pass_sockets)
            command = ["/bin/sh", "-c",
                       'LISTEN_PID=$$ LISTEN_FDS=%d LISTEN_FDNAMES=%s exec "$0"'
                       % (len(pass_sockets), names)] + command
            # Out of the way of 3, 4...: then into place in the child.
            high = [os.dup2(s.fileno(), 100 + k) for k, (s, _) in enumerate(pass_sockets)]

            def preexec():
                for k, fd in enumerate(high):
                    os.dup2(fd, 3 + k)
        else:
            env.setdefault("GLYPHOR_HTTP", "127.0.0.1:%d" % port)
        errors = os.path.join(scratch, "stderr")
        with open(errors, "wb") as err:
            process = subprocess.Popen(command, env=env, stderr=err, cwd=root,
                                       preexec_fn=preexec, close_fds=not pass_sockets)
        if pass_sockets:
            for fd in high:
                os.close(fd)
        try:
            # Addresses of the caller's own it waits for itself.
            if not pass_sockets and "GLYPHOR_HTTP" not in (settings or {}):
                web_server.wait_until(lambda: web_server.port_open(port), process, "the program")
            yield port, process, errors
        finally:
            if process.poll() is None:
                process.terminate()
            status = process.wait(timeout=15)
            if status != 0:
                raise AssertionError("the program ended with %s:\n%s"
                                     % (status, read(errors).decode("latin-1")))


def only_listening(process):
    """The sockets the program holds with no connection open: its one
    listener. (The connection that found the port open may still be closing
    when the test starts.)"""
    if not wait_until(lambda: open_connections(process.pid) == 1):
        raise AssertionError("the program holds connections nobody opened")
    return 1


def fetch(conn, target, body=None, headers=None, method=None):
    """One request on an http.client connection: (status, headers, body)."""
    headers = dict(headers or {})
    if body is not None:
        headers["Content-Type"] = FORM
    conn.request(method or ("GET" if body is None else "POST"), target, body, headers)
    answer = conn.getresponse()
    return answer.status, answer.headers, answer.read()


def one_stream(sock):
    """What http.client.HTTPResponse reads answer after answer from on
    `sock`: one buffered stream, which an answer read to its end does not
    close (each HTTPResponse would otherwise buffer bytes of the next)."""
    stream = sock.makefile("rb")

    class KeptOpen:
        def __getattr__(self, name):
            return getattr(stream, name)

        def close(self):
            pass

    class OneStream:
        def makefile(self, mode):
            return KeptOpen()

    return OneStream()


def answered_in_full(conn, target, content):
    """Asks for `target` on `conn`: whether `content` came back whole with
    status 200. False when the connection was reset or closed first."""
    try:
        status, _, received = fetch(conn, target)
    except (OSError, http.client.HTTPException):
        return False
    return (status, received) == (200, content)


def expected(target, body=None):
    """The CGI program's answer's status, type and body for `target` below
    "/" (its query string)."""
    status, content_type, _, _, content = cgi_answer(SCRIPT_NAME, target, body)
    return status, content_type, content


def ab_report(output):
    """{field: number} of ab's report, for its lines "Name: NUMBER [unit]"
    ("Complete requests", "Failed requests", "Non-2xx responses",
    "Keep-Alive requests", "Document Length", "HTML transferred"...)."""
    return {name: int(number) for name, number in
            re.findall(r"^([A-Za-z][\w -]*):\s+(\d+)(?: bytes)?$", output, re.M)}


def raw_exchange(port, data, timeout=10):
    """Sends `data` on a new connection and reads until the program closes
    it; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_to_end(s)


class DirectClients(unittest.TestCase):
    """Clients talking to the program itself."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.port, cls.process, cls.errors = cls.stack.enter_context(http_program(
            {"GLYPHOR_PING_PATH": "/ping", "GLYPHOR_STATUS_PATH": "/status",
             "GLYPHOR_PICTURE_MAX_AGE": "600", "GLYPHOR_ACCESS_LOG": "on"}))

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)

    def test_answers_are_the_cgi_answers(self):
        # One kept connection for the whole table, from "/" and from the
        # program's own path.
        conn = self.connection()
        for target, body in TARGETS:
            # A target below "/" is the program's answer; one that is only a
            # query is the same below the program's own path.
            paths = ["/" + target]
            if not target.startswith("glyphor2.exe"):
                paths.append("/glyphor2.exe" + target)
            for path in paths:
                with self.subTest(path=path[:40], post=body is not None):
                    status, headers, content = fetch(conn, path, body)
                    self.assertEqual((status, headers["Content-Type"], content),
                                     expected(target, body))
                    self.assertEqual(headers["Content-Length"], str(len(content)))
                    self.assertIsNotNone(headers["Date"])
        conn.close()

    def test_every_picture(self):
        conn = self.connection()
        for n in NUMBERS:
            status, headers, content = fetch(conn, "/glyphor2.exe?gif=%d" % n)
            self.assertEqual((status, headers["Content-Type"], content),
                             expected("glyphor2.exe?gif=%d" % n), n)
            self.assertEqual(headers["Cache-Control"], "public, max-age=600")
        conn.close()

    def test_curl(self):
        """curl, a client of its own: the page plain and compressed, a picture
        and a POST, on one connection."""
        url = "http://127.0.0.1:%d/" % self.port
        with tempfile.TemporaryDirectory() as scratch:
            outputs = [os.path.join(scratch, str(k)) for k in range(4)]
            subprocess.run(
                ["curl", "-sS", "--fail", "-o", outputs[0], url, "--next", "-sS", "--compressed",
                 "-o", outputs[1], url, "--next", "-sS", "-o", outputs[2], url + "?gif=30",
                 "--next", "-sS", "-o", outputs[3], "--data-binary", "gif=57", url],
                check=True, timeout=30)
            got = [read(path) for path in outputs]
        self.assertEqual(got[0], expected("")[2])
        self.assertEqual(got[1], expected("")[2])
        self.assertEqual(got[2], expected("?gif=30")[2])
        self.assertEqual(got[3], expected("glyphor2.exe", b"gif=57")[2])

    def test_ab(self):
        """ab, whose requests are HTTP/1.0 with "Connection: Keep-Alive"
        (the other clients here speak HTTP/1.1): 8 kept connections, every
        answer kept open, each body of the length the program's answer has,
        and so 0 failed requests (ab counts a body of another length as one,
        and an answer that does not say the connection stays open leaves ab
        waiting for a close)."""
        sent = 2000
        conn = self.connection()
        not_found = fetch(conn, "/nothing/here")[2]
        conn.close()
        cases = [("picture", "/?gif=30", [], len(expected("?gif=30")[2])),
                 ("page", "/", [], len(expected("")[2])),
                 ("post", "/", ["-p", "BODY", "-T", FORM], len(expected("glyphor2.exe",
                                                                         b"gif=57")[2])),
                 ("head", "/", ["-i"], 0),
                 ("not found", "/nothing/here", [], len(not_found))]
        with tempfile.TemporaryDirectory() as scratch:
            with open(os.path.join(scratch, "BODY"), "wb") as f:
                f.write(b"gif=57")
            for name, path, options, length in cases:
                with self.subTest(name):
                    done = subprocess.run(
                        [AB, "-k", "-n", str(sent), "-c", "8", "-s", "20"] + options +
                        ["http://127.0.0.1:%d%s" % (self.port, path)],
                        cwd=scratch, capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    report = ab_report(done.stdout)
                    self.assertEqual(
                        {field: report.get(field, 0) for field in (
                            "Complete requests", "Failed requests", "Non-2xx responses",
                            "Keep-Alive requests", "Document Length", "HTML transferred")},
                        {"Complete requests": sent, "Failed requests": 0,
                         "Non-2xx responses": sent if name == "not found" else 0,
                         "Keep-Alive requests": sent, "Document Length": length,
                         "HTML transferred": sent * length}, done.stdout)

    def test_pipelined_requests_answered_in_order(self):
        requests = [("GET", "/?gif=%d" % n, None) for n in NUMBERS[:20]]
        requests += [("HEAD", "/", None), ("POST", "/glyphor2.exe", b"gif=89"),
                     ("GET", "/nothing/here", None), ("GET", "/glyphor2.exe?gif=%G1", None),
                     ("GET", "/", None)]
        data = b""
        for method, path, body in requests:
            data += b"%s %s HTTP/1.1\r\nHost: t\r\n" % (method.encode(), path.encode())
            if body is not None:
                data += b"Content-Type: %s\r\nContent-Length: %d\r\n" % (FORM.encode(), len(body))
            data += b"\r\n" + (body or b"")
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(data)
            source = one_stream(s)
            for method, path, body in requests:
                answer = http.client.HTTPResponse(source, method=method)
                answer.begin()
                content = answer.read()
                with self.subTest(method=method, path=path):
                    if path == "/nothing/here":
                        self.assertEqual(answer.status, 404)
                    elif method == "HEAD":
                        self.assertEqual((answer.status, content), (200, b""))
                        self.assertEqual(answer.headers["Content-Length"],
                                         str(len(expected("")[2])))
                    else:
                        self.assertEqual(content, expected(path[1:], body)[2])

    def test_validation_and_gzip(self):
        conn = self.connection()
        for path in ("/", "/?gif=30"):
            status, headers, content = fetch(conn, path)
            tag = headers["ETag"]
            self.assertRegex(tag, r'^"[0-9a-f]{16}"$')
            status, again, content = fetch(conn, path, headers={"If-None-Match": tag})
            self.assertEqual((status, content, again["ETag"]), (304, b"", tag))
            self.assertEqual(again["Cache-Control"], "public, max-age=600")
        status, headers, content = fetch(conn, "/", headers={"Accept-Encoding": "gzip"})
        if not built_with_gzip():
            # A build without zlib sends the page as it is.
            self.assertNotIn("Content-Encoding", headers)
            self.assertEqual(content, expected("")[2])
            return
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(headers["Vary"], "Accept-Encoding")
        self.assertEqual(gzip.decompress(content), expected("")[2])
        self.assertLess(len(content), len(expected("")[2]) // 5)
        conn.close()

    def test_refused_input_closes_and_others_are_served(self):
        kept = self.connection()
        big = b"x" * 9000
        cases = [
            (b"GET /" + big + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414),
            (b"GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + big + b"\r\n\r\n", 431),
            (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413),
            (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b"DELETE / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 405),
        ]
        for data, status in cases:
            with self.subTest(data=data[:60], status=status):
                answer = raw_exchange(self.port, data + b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:80])
                # One answer, and the connection closed after it.
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1)
                if status == 405:
                    self.assertIn(b"\r\nAllow: GET, HEAD, POST\r\n", answer)
                self.assertEqual(fetch(kept, "/?gif=7")[2], expected("?gif=7")[2])
        kept.close()

    def test_chunked_body_and_continue(self):
        body = b"x=1&gif=%38%39"
        data = (b"POST /glyphor2.exe HTTP/1.1\r\nHost: t\r\nContent-Type: " + FORM.encode() +
                b"\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\nConnection: close"
                b"\r\n\r\n")
        for k in range(0, len(body), 5):
            piece = body[k:k + 5]
            data += b"%x\r\n%s\r\n" % (len(piece), piece)
        data += b"0\r\n\r\n"
        answer = raw_exchange(self.port, data)
        self.assertTrue(answer.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
        self.assertTrue(answer.endswith(b"\r\n\r\n" + expected("glyphor2.exe", body)[2]))

    def test_http_1_0_closes_unless_kept(self):
        answer = raw_exchange(self.port, b"GET /?gif=3 HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n")
        self.assertEqual(answer.count(b"HTTP/1.1 200"), 1)
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        answer = raw_exchange(self.port, b"GET /?gif=3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                              b"GET /?gif=4 HTTP/1.0\r\n\r\n")
        self.assertEqual(answer.count(b"HTTP/1.1 200"), 2)

    def test_ping_status_and_check(self):
        conn = self.connection()
        self.assertEqual(fetch(conn, "/ping")[::2], (200, b"pong\n"))
        status, headers, content = fetch(conn, "/status?json")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        conn.close()
        for args, env in ((["http://127.0.0.1:%d/ping" % self.port], {}),
                          ([], {"GLYPHOR_HTTP": "127.0.0.1:%d" % self.port,
                                "GLYPHOR_PING_PATH": "/ping"})):
            done = subprocess.run([PROGRAM, "--check"] + args, env=dict(env, PATH="/usr/bin:/bin"),
                                  capture_output=True, timeout=20)
            self.assertEqual((done.returncode, done.stderr), (0, b""), args)
        done = subprocess.run([PROGRAM, "--check", "http://127.0.0.1:%d/nothing" % self.port],
                              capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"status 404", done.stderr)

    def test_access_log(self):
        conn = self.connection()
        fetch(conn, "/?gif=12", headers={"Referer": "http://r/", "User-Agent": 'a "b"'})
        conn.close()
        line = re.compile(rb'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0000\] '
                          rb'"GET /\?gif=12 HTTP/1\.1" 200 (\d+) "http://r/" "a %22b%22"$')
        self.assertTrue(wait_until(lambda: any(
            line.match(entry) for entry in read(self.errors).split(b"\n"))))
        found = [line.match(e) for e in read(self.errors).split(b"\n")]
        self.assertEqual(int([m for m in found if m][0].group(1)), len(expected("?gif=12")[2]))


class Settings(unittest.TestCase):

    def test_bad_address_is_a_configuration_error(self):
        for value in ("127.0.0.1", "[::1]", "host:80", "relative/path"):
            done = subprocess.run([PROGRAM], env={"GLYPHOR_HTTP": value, "PATH": "/usr/bin:/bin"},
                                  capture_output=True, timeout=20)
            self.assertEqual(done.returncode, 78, value)
            self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)
            self.assertIn(b"GLYPHOR_HTTP: ", done.stderr)

    def test_status_only_for_trusted_peers(self):
        for addresses, status in (("127.0.0.1", 200), ("192.0.2.1", 404)):
            with http_program({"GLYPHOR_STATUS_PATH": "/status", "GLYPHOR_PING_PATH": "/ping",
                               "FCGI_WEB_SERVER_ADDRS": addresses}) as (port, _, _):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                self.assertEqual(fetch(conn, "/status")[0], status, addresses)
                self.assertEqual(fetch(conn, "/ping")[::2], (200, b"pong\n"))
                conn.close()

    def test_ipv6_peer_address(self):
        """An IPv6 listener; the access log shows the peer as REMOTE_ADDR has it."""
        port = web_server.free_port()
        with http_program({"GLYPHOR_HTTP": "[::1]:%d" % port, "GLYPHOR_ACCESS_LOG": "on"}) as (
                _, process, errors):
            self.assertTrue(wait_until(lambda: subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "http://[::1]:%d/?gif=1" % port]).returncode == 0))
            conn = http.client.HTTPConnection("::1", port, timeout=20)
            self.assertEqual(fetch(conn, "/?gif=30")[2], expected("?gif=30")[2])
            conn.close()
            self.assertTrue(wait_until(lambda: b'::1 - - [' in read(errors)))

    def test_body_limit(self):
        with http_program({"GLYPHOR_HTTP_BODY_LIMIT": "100"}) as (port, _, _):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            self.assertEqual(fetch(conn, "/", b"gif=3&x=" + b"a" * 92)[0], 200)
            conn.close()
            answer = raw_exchange(port, b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "))


class Timeouts(unittest.TestCase):
    """Clients that keep a connection without moving it on: one that sends
    half a request, one that sends nothing, one kept after its answer, and
    one that leaves its answers unread are closed after their timeouts, and
    not before; a client beside them is served meanwhile."""

    def test_slow_and_idle_clients_are_closed(self):
        settings = {"GLYPHOR_HTTP_REQUEST_TIMEOUT": "2", "GLYPHOR_HTTP_KEEPALIVE_TIMEOUT": "2",
                    "GLYPHOR_HTTP_SEND_TIMEOUT": "2"}
        with http_program(settings) as (port, process, _), contextlib.ExitStack() as stack:
            baseline = only_listening(process)

            def client(data=b""):
                s = stack.enter_context(socket.create_connection(("127.0.0.1", port)))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(data)
                return s

            started = time.monotonic()
            clients = [client(b"GET / HTTP/1.1\r\nHo"), client(),
                       client(b"GET /?gif=3 HTTP/1.1\r\nHost: t\r\n\r\n"),
                       client(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n" * 300)]
            self.assertTrue(wait_until(
                lambda: open_connections(process.pid) == baseline + len(clients)))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            self.assertEqual(fetch(conn, "/?gif=30")[2], expected("?gif=30")[2])
            conn.close()
            self.assertTrue(wait_until(lambda: open_connections(process.pid) == baseline,
                                       timeout=15))
            self.assertGreater(time.monotonic() - started, 1.8)
            for s in clients[:3]:
                s.settimeout(5)
                answer = read_to_end(s)
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1 if s is clients[2] else 0)

    def test_a_nearer_deadline_is_kept(self):
        # Kept after an answer, the connection has the long keep-alive
        # deadline; answers it then leaves unread give it the short send
        # deadline, nearer than any other, and it is closed at that one.
        settings = {"GLYPHOR_HTTP_REQUEST_TIMEOUT": "30", "GLYPHOR_HTTP_KEEPALIVE_TIMEOUT": "30",
                    "GLYPHOR_HTTP_SEND_TIMEOUT": "2"}
        with http_program(settings) as (port, process, _):
            baseline = only_listening(process)
            s = socket.create_connection(("127.0.0.1", port))
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /?gif=3 HTTP/1.1\r\nHost: t\r\n\r\n")
            s.settimeout(5)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 "))
            time.sleep(0.5)
            started = time.monotonic()
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n" * 300)
            self.assertTrue(wait_until(lambda: open_connections(process.pid) == baseline,
                                       timeout=15))
            self.assertGreater(time.monotonic() - started, 1.8)


class SlowClients(unittest.TestCase):
    """slowhttptest (slow headers, slow body, slow read; 300 connections, a
    bounded run on loopback) beside a normal client: every one of its
    requests answered in time, and every slow connection gone after the
    run's timeouts."""

    SETTINGS = {"GLYPHOR_HTTP_REQUEST_TIMEOUT": "4", "GLYPHOR_HTTP_KEEPALIVE_TIMEOUT": "4",
                "GLYPHOR_HTTP_SEND_TIMEOUT": "4"}

    def attack(self, mode, extra):
        with http_program(self.SETTINGS) as (port, process, _):
            baseline = only_listening(process)
            with tempfile.TemporaryDirectory() as scratch:
                attacker = subprocess.Popen(
                    ["slowhttptest", mode, "-c", "300", "-r", "150", "-i", "1", "-l", "8",
                     "-u", "http://127.0.0.1:%d/" % port] + extra,
                    cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    served = most_open = 0
                    deadline = time.monotonic() + 8
                    while time.monotonic() < deadline:
                        most_open = max(most_open, open_connections(process.pid) - baseline)
                        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                        for n in NUMBERS[:40:4]:
                            self.assertEqual(fetch(conn, "/?gif=%d" % n)[2],
                                             expected("?gif=%d" % n)[2])
                            served += 1
                        conn.close()
                        time.sleep(0.05)
                    self.assertGreater(served, 100)
                    # The slow connections were there, beside the client.
                    self.assertGreater(most_open, 100)
                finally:
                    attacker.wait(timeout=60)
            self.assertTrue(wait_until(lambda: open_connections(process.pid) == baseline,
                                       timeout=20))

    def test_slow_headers(self):
        self.attack("-H", [])

    def test_slow_body(self):
        self.attack("-B", ["-s", "8192"])

    def test_slow_read(self):
        self.attack("-X", ["-k", "10", "-n", "1", "-w", "10", "-y", "20", "-z", "32"])


def fastcgi_page(path):
    """The page's answer over FastCGI from the responder on Unix socket `path`."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(20)
        s.connect(path)
        s.sendall(fastcgi_client.request_bytes(1, query=""))
        records, _ = fastcgi_client.read_records(s, fastcgi_client.ended(1))
    return fastcgi_client.reply_of(records, 1).stdout


class BothKinds(unittest.TestCase):
    """FastCGI and HTTP from one program, with workers, before and after a
    reload; and sockets passed as systemd passes them, named."""

    def test_workers_serve_both_across_a_reload(self):
        with tempfile.TemporaryDirectory() as scratch:
            fcgi = os.path.join(scratch, "fcgi.sock")
            with http_program({"GLYPHOR_LISTEN": fcgi, "GLYPHOR_PROCESSES": "2"}) as (
                    port, process, _):
                page = cgi.run(query="")[0]
                for generation in range(2):
                    with self.subTest(generation=generation):
                        self.assertEqual(fastcgi_page(fcgi), page)
                        kept = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                        status, headers, content = fetch(kept, "/")
                        self.assertEqual(content, expected("")[2])
                        self.assertIsNone(headers["Connection"])
                    process.send_signal(signal.SIGHUP)
                    time.sleep(1)
                    # The connection kept across the reload is answered once
                    # more, and told to close.
                    status, headers, content = fetch(kept, "/?gif=30")
                    self.assertEqual((content, headers["Connection"]),
                                     (expected("?gif=30")[2], "close"))
                    kept.close()

    def test_connection_cap_counts_both_kinds(self):
        # GLYPHOR_MAX_CONNECTIONS=3: three kept connections of either kind
        # fill the process; a fourth of either kind waits in the listen
        # queue, its request unanswered, and is served once one closes.
        picture = expected("?gif=30")[2]
        with tempfile.TemporaryDirectory() as scratch, contextlib.ExitStack() as stack:
            path = os.path.join(scratch, "fcgi.sock")
            port, _, _ = stack.enter_context(
                http_program({"GLYPHOR_LISTEN": path, "GLYPHOR_MAX_CONNECTIONS": "3"}))

            def over_fastcgi():
                s = stack.enter_context(socket.socket(socket.AF_UNIX))
                s.connect(path)
                s.sendall(fastcgi_client.request_bytes(1, query="gif=30", keep=True))
                return s

            def over_http():
                s = stack.enter_context(socket.create_connection(("127.0.0.1", port)))
                s.sendall(b"GET /?gif=30 HTTP/1.1\r\nHost: t\r\n\r\n")
                return s

            def assert_answered(s):
                s.settimeout(20)
                if s.family == socket.AF_UNIX:
                    records, _ = fastcgi_client.read_records(s, fastcgi_client.ended(1))
                    answer = fastcgi_client.reply_of(records, 1).stdout
                    self.assertTrue(answer.startswith(b"Status: 200 OK\r\n"), answer[:40])
                    self.assertTrue(answer.endswith(b"\r\n\r\n" + picture))
                else:
                    answer = http.client.HTTPResponse(s)
                    answer.begin()
                    self.assertEqual((answer.status, answer.read()), (200, picture))

            def assert_waits(s):
                s.settimeout(1)
                self.assertRaises(socket.timeout, s.recv, 1)

            first, second = over_fastcgi(), over_http()
            assert_answered(first)
            assert_answered(second)
            assert_answered(over_fastcgi())
            waiting = over_http()
            assert_waits(waiting)
            first.close()
            assert_answered(waiting)
            waiting = over_fastcgi()
            assert_waits(waiting)
            second.close()
            assert_answered(waiting)

    def test_sockets_passed_by_name(self):
        with tempfile.TemporaryDirectory() as scratch:
            fcgi = socket.socket(socket.AF_UNIX)
            fcgi.bind(os.path.join(scratch, "fcgi.sock"))
            fcgi.listen(16)
            web = socket.socket()
            web.bind(("127.0.0.1", 0))
            web.listen(16)
            port = web.getsockname()[1]
            with http_program(pass_sockets=[(fcgi, "fcgi"), (web, "http")]):
                fcgi.close()
                web.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                self.assertEqual(fetch(conn, "/?gif=30")[2], expected("?gif=30")[2])
                conn.close()
                self.assertEqual(fastcgi_page(os.path.join(scratch, "fcgi.sock")),
                                 cgi.run(query="")[0])


NGINX = """
%(user)s
worker_processes 1;
daemon off;
pid %(scratch)s/nginx.pid;
error_log %(scratch)s/nginx.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(scratch)s/client_body;
  proxy_temp_path %(scratch)s/proxy_temp;
  fastcgi_temp_path %(scratch)s/fastcgi_temp;
  scgi_temp_path %(scratch)s/scgi_temp;
  uwsgi_temp_path %(scratch)s/uwsgi_temp;
  upstream glyphor {
    server 127.0.0.1:%(program)d;
    keepalive 4;
  }
  server {
    listen 127.0.0.1:%(port)d;
    location / {
      proxy_pass http://glyphor;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
"""

HAPROXY = """
global
  %(user)s
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend web
  bind 127.0.0.1:%(port)d
  default_backend glyphor
backend glyphor
  http-reuse always
  server glyphor 127.0.0.1:%(program)d
"""


@contextlib.contextmanager
def proxy(kind, program_port):
    """nginx or HAProxy on a free loopback port in front of the program."""
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        port = web_server.free_port()
        values = {"scratch": scratch, "port": port, "program": program_port, "user": ""}
        if kind == "nginx":
            if web_server.AS_ROOT:
                values["user"] = "user %s;" % web_server.WORKER_USER
            config = os.path.join(scratch, "nginx.conf")
            command = [web_server.NGINX, "-c", config]
            text = NGINX
        else:
            if web_server.AS_ROOT:
                values["user"] = "user %s" % web_server.WORKER_USER
            config = os.path.join(scratch, "haproxy.cfg")
            command = [web_server.HAPROXY, "-db", "-f", config]
            text = HAPROXY
        with open(config, "w") as f:
            f.write(text % values)
        server = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        try:
            web_server.wait_until(lambda: web_server.port_open(port), server, kind)
            yield port
        finally:
            server.terminate()
            server.wait(timeout=15)


class ReloadAndStop(unittest.TestCase):
    """A reload or a stop loses no request: a kept connection is told to
    close on its next answer and closed once answered, a request in progress
    is finished, and the connections waiting in the listen queue when a stop
    comes are served."""

    def test_kept_connections_lose_nothing_over_reloads_and_a_stop(self):
        # Clients each sending request after request on one kept connection,
        # and on a new one once the program has closed the last, while the
        # program is reloaded a few times and then stopped: every request
        # sent is answered.
        clients, reloads = 4, 3
        picture = expected("?gif=30")[2]
        for processes in ("1", "2"):
            with self.subTest(processes=processes), \
                    http_program({"GLYPHOR_PROCESSES": processes}) as (port, process, _):
                lost = []

                def client(number, kept):
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                    with contextlib.closing(conn):
                        for _ in range(200000):  # bounded; the clients end with the program
                            if conn.sock is None:
                                try:
                                    conn.connect()
                                except OSError:
                                    return  # refused after the stop: nothing was sent
                                kept.answers[number] = 0
                                kept.connections[number] += 1
                            if answered_in_full(conn, "/?gif=30", picture):
                                kept.answers[number] += 1
                            else:
                                lost.append(number)
                                conn.close()
                            # http.client lets a connection go after an answer
                            # that says Connection: close.
                            if kept.stopped and conn.sock is None:
                                return

                reload_and_stop_under_clients(self, process, client, clients, reloads)
                self.assertEqual(lost, [], "requests without an answer over %d reloads and a "
                                 "stop, by client" % reloads)

    def test_stop_answers_every_request_sent(self):
        # As over FastCGI: six clients open a new connection for each
        # request while the process is stopped, over several stops, one
        # process alone and two workers. Every request sent is answered in
        # full, those on connections still waiting in the listen queue when
        # the stop came too, unless the connection was refused before it was
        # sent.
        if is_emulated(PROGRAM):
            self.skipTest(STOP_UNDER_EMULATION)
        clients, stops = 6, 8
        picture = expected("?gif=30")[2]
        for processes in ("1", "2"):
            lost = [0]
            for _ in range(stops):
                with http_program({"GLYPHOR_PROCESSES": processes}) as (port, process, _):
                    answered = [0]

                    def client():
                        for _ in range(3000):  # bounded; the stream ends with the process
                            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                            try:
                                conn.connect()
                            except OSError:
                                return  # refused: nothing was sent
                            with contextlib.closing(conn):
                                if not answered_in_full(conn, "/?gif=30", picture):
                                    lost[0] += 1
                                    return
                            answered[0] += 1

                    stop_under_clients(self, process, client, clients,
                                       lambda: answered[0] >= 100)
            with self.subTest(processes=processes):
                self.assertEqual(lost[0], 0, "requests without an answer over %d stops" % stops)

    def test_stop_answers_the_connections_waiting_in_the_queue(self):
        # Connections that came, their requests sent, while the process
        # could not take them (it was paused) are answered when a stop
        # comes, not reset when the listening socket closes.
        picture = expected("?gif=30")[2]
        with http_program() as (port, process, _), contextlib.ExitStack() as stack:
            pause(process.pid)
            socks = [stack.enter_context(socket.create_connection(("127.0.0.1", port),
                                                                  timeout=20))
                     for _ in range(20)]
            for sock in socks:
                sock.sendall(b"GET /?gif=30 HTTP/1.1\r\nHost: t\r\n\r\n")
            process.send_signal(signal.SIGTERM)
            process.send_signal(signal.SIGCONT)
            for sock in socks:
                answer = http.client.HTTPResponse(sock)
                answer.begin()
                self.assertEqual((answer.status, answer.read()), (200, picture))
            self.assertEqual(process.wait(15), 0)

    def test_requests_in_progress_are_finished(self):
        # A kept connection whose answers were made before the signal (and
        # so say nothing of a close), and went out only after it, is
        # answered once more, told to close, and closed. A request whose
        # head has partly arrived when the signal came, and whose rest comes
        # later than a stop's idle grace (1 s), is answered and told to close.
        picture = expected("?gif=30")[2]
        page = expected("")[2]
        # More pages than the sockets' buffers hold (with a small one to read
        # into): some are still waiting in the program when the signal comes.
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            most_sent = int(f.read().split()[2])
        pages = most_sent // len(page) + 40
        for signal_number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name), \
                    http_program() as (port, process, _), \
                    socket.create_connection(("127.0.0.1", port), timeout=20) as partial, \
                    socket.socket() as kept:
                kept.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                kept.settimeout(20)
                kept.connect(("127.0.0.1", port))
                kept.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n" * pages)
                partial.sendall(b"GET /?gif=30 HTTP/1.1\r\nHo")
                self.assertTrue(wait_until(lambda: open_connections(process.pid) == 3))
                time.sleep(0.2)  # the pages made, and waiting to go out
                process.send_signal(signal_number)
                signalled = time.monotonic()
                source = one_stream(kept)
                for _ in range(pages):
                    answer = http.client.HTTPResponse(source)
                    answer.begin()
                    self.assertEqual((answer.status, answer.getheader("Connection"),
                                      answer.read()), (200, None, page))
                kept.sendall(b"GET /?gif=30 HTTP/1.1\r\nHost: t\r\n\r\n")
                answer = http.client.HTTPResponse(source)
                answer.begin()
                self.assertEqual((answer.status, answer.getheader("Connection"), answer.read()),
                                 (200, "close", picture))
                self.assertEqual(kept.recv(1), b"")
                time.sleep(max(0.0, signalled + 1.5 - time.monotonic()))
                partial.sendall(b"st: t\r\n\r\n")
                answer = http.client.HTTPResponse(partial)
                answer.begin()
                self.assertEqual((answer.status, answer.getheader("Connection"), answer.read()),
                                 (200, "close", picture))
                if signal_number == signal.SIGTERM:
                    self.assertEqual(process.wait(15), 0)


class Proxied(unittest.TestCase):
    """nginx and HAProxy, both strict about answers, in front with kept
    connections to the program: the same bodies as the CGI answers, and the
    program's own pages for a path or a method it does not serve."""

    def check_through(self, kind):
        with http_program() as (program_port, _, _), proxy(kind, program_port) as port:
            direct = http.client.HTTPConnection("127.0.0.1", program_port, timeout=20)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            for target, body in TARGETS:
                with self.subTest(target=target[:40], post=body is not None):
                    status, headers, content = fetch(conn, "/" + target, body)
                    self.assertEqual((status, headers["Content-Type"], content),
                                     expected(target, body))
            for n in NUMBERS[::7]:
                self.assertEqual(fetch(conn, "/?gif=%d" % n)[2], expected("?gif=%d" % n)[2])
            for path, method in (("/nothing", "GET"), ("/", "DELETE")):
                status, _, content = fetch(conn, path, method=method)
                self.assertEqual((status, content), fetch(direct, path, method=method)[::2])
                self.assertIn(status, (404, 405))
            direct.close()
            conn.close()

    def test_nginx(self):
        self.check_through("nginx")

    def test_haproxy(self):
        self.check_through("haproxy")


if __name__ == "__main__":
    test_main("PROGRAM")
