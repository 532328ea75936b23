"""End-to-end: the one line each error page leaves in the server's error log,
on standard error in CGI mode and in the request's FCGI_STDERR records in
FastCGI mode. Whatever the request holds, the line is one line of printable
ASCII: every other byte is written as %XX, and at most 200 bytes of the query
string are shown.

Every failure a request's input can cause is answered alike in both modes:
the same error page and the same line."""
import os
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from cgi_harness import NO_FASTCGI, expected_line, run_logged
from request_tables import FAILURES
from support import test_main

BAD_ESCAPE = b"error 65001 (Invalid data passed to UrlDecode() function.)"
OVERFLOW = b"error 6 (Overflow)"
CONTROL_AND_HIGH = bytes(range(1, 0x20)) + bytes(range(0x7F, 0x100))

# (method, query string, body, error page text, the line's error): the
# requests carry bytes a log must not take as they are.
CASES = [
    ("GET", b"gif=%G1&a=%0D%0A%1B[31m", b"", cgi.BAD_ESCAPE, BAD_ESCAPE),
    ("GET", b"gif=%G1&a=\r\nglyphor2.exe: error 0 (forged) for GET ?", b"", cgi.BAD_ESCAPE,
     BAD_ESCAPE),
    ("GET", b"gif=%G1&a=" + CONTROL_AND_HIGH, b"", cgi.BAD_ESCAPE, BAD_ESCAPE),
    ("GET", b"gif=1e10&t=\x1b]0;title\x07\x1b[2J", b"", cgi.OVERFLOW, OVERFLOW),
    ("GET", b"gif=%G1&long=" + b"x\x01" * 200, b"", cgi.BAD_ESCAPE, BAD_ESCAPE),
    ("GET", b"gif=%G1&a=" + b"y" * 190, b"", cgi.BAD_ESCAPE, BAD_ESCAPE),   # exactly 200
    ("GET", b"gif=%G1&a=" + b"y" * 191, b"", cgi.BAD_ESCAPE, BAD_ESCAPE),   # 201
    ("GET", b"gif=%G1&a=" + b"y" * 189 + b"\xff\xfe", b"", cgi.BAD_ESCAPE, BAD_ESCAPE),
    ("POST", b"q=\x0b\x0c", b"gif=%G1", cgi.BAD_ESCAPE, BAD_ESCAPE),
    ("GE\r\nT\x1b", b"gif=%G1", b"", cgi.BAD_ESCAPE, BAD_ESCAPE),
    ("GET", b"", b"", None, None), ("GET", b"gif=30&a=\r\n\x1b", b"", None, None),
    ("POST", b"a=\x01", b"gif=89", None, None),
]


def as_environment(data):
    """Bytes as an environment string that reaches the program unchanged."""
    return data.decode("utf-8", "surrogateescape")


class ErrorLogLine(unittest.TestCase):
    def check(self, answer, log, method, query, error_text, error):
        """The answer is the page of today; the log holds the one line."""
        if error is None:  # no error page, no line
            self.assertNotIn(b"Internal Error", answer)
            self.assertEqual(log, b"")
            return
        self.assertEqual(answer, cgi.error_page(error_text))
        line = expected_line(error, method, query)
        self.assertEqual(log, line)
        self.assertEqual(log.count(b"\n"), 1)
        self.assertTrue(all(0x20 <= b < 0x7F for b in log[:-1]), log)

    def test_cgi_mode_standard_error(self):
        for method, query, body, error_text, error in CASES:
            if cgi.EMULATOR and any(b >= 0x80 for b in query):
                continue  # the emulator passes the environment through a code page
            with self.subTest(method=method, query=query):
                env = {"CONTENT_TYPE": "application/x-www-form-urlencoded"}
                out, err = run_logged(cgi.PROGRAM, as_environment(query), as_environment(
                    method.encode()), body, env)
                self.check(out, err, method, query, error_text, error)

    @unittest.skipIf(cgi.EMULATOR, NO_FASTCGI)
    def test_fastcgi_mode_stderr_records(self):
        # Any byte can travel in PARAMS, a zero byte included.
        cases = CASES + [("GET", b"gif=%G1&z=\x00\n\x00", b"", cgi.BAD_ESCAPE, BAD_ESCAPE),
                         ("\x00GET", b"gif=1e10", b"", cgi.OVERFLOW, OVERFLOW)]
        with fcgi.Responder(cgi.PROGRAM) as responder:
            sock = responder.connect()
            for method, query, body, error_text, error in cases:
                with self.subTest(method=method, query=query):
                    env = {"CONTENT_TYPE": "application/x-www-form-urlencoded",
                           "QUERY_STRING": query, "REQUEST_METHOD": method.encode()}
                    reply = responder.request(None, "POST" if body else "GET", body, env,
                                              sock=sock)
                    self.check(reply.stdout, reply.stderr, method, query, error_text, error)
            sock.close()
            self.assertEqual(responder.stop(), 0)


class FailuresAlike(unittest.TestCase):
    """The table of failures: each request's page holds its failure's
    description and number, and its one log line names them, in CGI mode and
    in FastCGI mode."""

    def cases(self):
        for name, request, settings, blocked, number, description in FAILURES:
            # Under the emulator a blocked export fails with the other
            # system's number (the Windows comparison checks those).
            if not (cgi.EMULATOR and blocked):
                yield name, request, settings, blocked, number, description

    def expected(self, request, number, description):
        """The page and the log line of that failure."""
        text = description + b" Error Number = " + (b" " if number >= 0 else b"") + \
            str(number).encode()
        error = b"error %d (%s)" % (number, cgi.escaped(description))
        return cgi.error_page(text), expected_line(error, request.get("method", "GET"),
                                                   request.get("query", "").encode())

    def beside(self, program, blocked):
        """Only the program in its directory, and the directory `blocked`."""
        directory = os.path.dirname(program)
        for name in os.listdir(directory):
            if name != "glyphor2.exe":
                path = os.path.join(directory, name)
                (os.rmdir if os.path.isdir(path) else os.unlink)(path)
        if blocked:
            os.mkdir(os.path.join(directory, blocked))

    def test_cgi_mode(self):
        program = cgi.program_copy(self)
        for name, request, settings, blocked, number, description in self.cases():
            with self.subTest(name):
                self.beside(program, blocked)
                env = dict(request.get("env", {}), **settings)
                out, err = run_logged(program, **dict(request, env=env))
                self.assertEqual((out, err), self.expected(request, number, description))

    @unittest.skipIf(cgi.EMULATOR, NO_FASTCGI)
    def test_fastcgi_mode(self):
        program = cgi.program_copy(self)
        # Settings reach a responder through its own environment: one
        # responder for each set of them, every request on one kept connection.
        groups = []
        for case in self.cases():
            if case[2] not in groups:
                groups.append(case[2])
        for settings in groups:
            with fcgi.Responder(program, env=settings) as responder, responder.connect() as sock:
                for name, request, its, blocked, number, description in self.cases():
                    if its != settings:
                        continue
                    with self.subTest(name):
                        self.beside(program, blocked)
                        reply = responder.request(sock=sock, **request)
                        self.assertEqual((reply.stdout, reply.stderr),
                                         self.expected(request, number, description))
                        self.assertEqual((reply.app_status, reply.protocol_status),
                                         (0, fcgi.REQUEST_COMPLETE))
                self.assertEqual(responder.stop(), 0)


if __name__ == "__main__":
    test_main("PROGRAM")
