"""End-to-end: the one line each error page leaves in the server's error log,
on standard error in CGI mode and in the request's FCGI_STDERR records in
FastCGI mode. Whatever the request holds, the line is one line of printable
ASCII: every other byte is written as %XX, and at most 200 bytes of the query
string are shown."""
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from cgi_harness import NO_FASTCGI, expected_line, run_logged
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


if __name__ == "__main__":
    test_main("PROGRAM")
