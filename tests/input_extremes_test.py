"""End-to-end: requests at the edges of what a client or the platform can send.

Each request runs under GNU time, which reports the program's peak resident
memory. (A child forked by this Python process would count the parent's
memory from before the exec in its peak.)
"""
import subprocess
import sys
import tempfile
import time
import unittest

import cgi_harness as cgi
from support import test_main

URLENCODED = "application/x-www-form-urlencoded"
MiB = 1024 * 1024
# Linux passes at most 32 pages in one environment string, "NAME=value" and
# its terminating zero included (MAX_ARG_STRLEN).
MAX_ENV_STRING = 32 * 4096
TIME = "/usr/bin/time"


def request(query=None, body=b"", content_length=None, method="POST",
            content_type=URLENCODED):
    """Runs one request; returns (answer, seconds, peak resident bytes)."""
    env = cgi.environment(query, method, env={
        "CONTENT_TYPE": content_type,
        "CONTENT_LENGTH": str(len(body) if content_length is None else content_length)})
    with tempfile.TemporaryFile() as stdin, tempfile.TemporaryFile() as stdout, \
            tempfile.NamedTemporaryFile() as usage:
        stdin.write(body)
        stdin.seek(0)
        started = time.monotonic()
        subprocess.run([TIME, "-f", "%M", "-o", usage.name, cgi.PROGRAM],
                       env=env, stdin=stdin, stdout=stdout, timeout=120, check=True)
        seconds = time.monotonic() - started
        stdout.seek(0)
        return stdout.read(), seconds, int(open(usage.name).read().split()[-1]) * 1024


def icon(n):
    out, _ = cgi.run(query="gif=%d" % n)
    return out


class InputExtremes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, _ = cgi.run()
        cls.icon30 = icon(30)
        # The memory a plain request needs, for comparison.
        _, _, cls.baseline_rss = request(query="gif=30", method="GET")

    def assert_error(self, out, error_text):
        self.assertEqual(out, cgi.error_page(error_text))

    def test_body_shorter_than_content_length(self):
        # The body ends early: what arrived is the body, in order.
        for declared in (7, 100, 65536, 65537, 10 * MiB):
            with self.subTest(declared=declared):
                out, seconds, _ = request(body=b"gif=30", content_length=declared)
                self.assertEqual(out, self.icon30)
        out, _, _ = request(body=b"gif=%G1", content_length=1000)
        self.assert_error(out, cgi.BAD_ESCAPE)

    def test_huge_content_length_with_short_body(self):
        # Memory follows what arrives, not what CONTENT_LENGTH announces.
        for body in (b"gif=30", b"x=" + b"A" * (MiB - 9) + b"&gif=30"):
            with self.subTest(body_bytes=len(body)):
                out, seconds, rss = request(body=body, content_length=2000000000)
                self.assertEqual(out, self.icon30)
                self.assertLess(seconds, 1.0)
                self.assertLess(rss, self.baseline_rss + 8 * len(body) + 4 * MiB)

    def test_ten_megabyte_bodies(self):
        size = 10 * MiB
        one_value = b"x=" + b"A" * (size - 9) + b"&gif=30"
        escaped = b"x=" + b"%41" * ((size - 9) // 3) + b"&gif=30"
        many_pairs = b"a=1&" * (size // 4)  # more than 32,766 pairs: no lookup can work
        cases = [("one long value", one_value, self.icon30),
                 ("one long escaped value", escaped, self.icon30),
                 ("2.6 million pairs", many_pairs, cgi.error_page(cgi.OVERFLOW))]
        for name, body, expected in cases:
            with self.subTest(name):
                out, seconds, rss = request(body=body)
                self.assertEqual(out, expected)
                print("\n  %s: %.2f s, peak RSS %.1f MiB" % (name, seconds, rss / MiB),
                      file=sys.stderr)

    def test_query_string_at_the_platform_limit(self):
        room = MAX_ENV_STRING - len("QUERY_STRING=") - 1
        head = "gif=30&x="
        query = head + "%41" * ((room - len(head)) // 3)
        query += "B" * (room - len(query))
        self.assertEqual(len(query), room)
        out, _, _ = request(query=query, method="GET")
        self.assertEqual(out, self.icon30)
        # One byte more and the platform refuses to start the program at all.
        with self.assertRaises(OSError):
            request(query=query + "B", method="GET")

    def test_equals_signs_and_the_lookup_limit(self):
        # Every "=" reserves a slot; from 32,767 slots on, the lookup overflows.
        cases = [("query", 32766, "", self.icon30),
                 ("query", 32767, "", cgi.error_page(cgi.OVERFLOW)),
                 ("query", 40000, "", cgi.error_page(cgi.OVERFLOW)),
                 ("body and query", 20000, "=" * 12767, cgi.error_page(cgi.OVERFLOW)),
                 ("body and query", 20000, "=" * 12766, self.icon30)]
        for where, count, query_tail, expected in cases:
            with self.subTest(where=where, count=count):
                signs = "gif=30&" + "=" * (count - 1)
                if where == "query":
                    out, _, _ = request(query=signs, method="GET")
                else:
                    out, _, _ = request(query="x" + query_tail, body=signs.encode())
                self.assertEqual(out, expected)

    def test_every_byte_value_in_names_and_values(self):
        # A byte after "30" continues the number only as a digit, making
        # 300..309, all pictures; any other byte ends it (blanks, tabs and line
        # feeds are skipped, and "30." and "30e" are still 30).
        def picture_for(byte):
            return icon(300 + byte - 48) if 48 <= byte <= 57 else self.icon30

        for byte in range(256):
            with self.subTest(byte=byte):
                # Escaped in the query, in a name and in a value.
                escaped = "%%%02X" % byte
                out, _, _ = request(query="gif%s=5&gif=30%s" % (escaped, escaped), method="GET")
                self.assertEqual(out, picture_for(byte))
                # A name that is "gif" only when the byte is f or F.
                out, _, _ = request(query="gi%s=30" % escaped, method="GET")
                self.assertEqual(out, self.icon30 if chr(byte) in "fF" else self.page)
                # Raw in a url-encoded body, except the four bytes with a meaning there.
                if chr(byte) not in "=&%+":
                    raw = bytes([byte])
                    out, _, _ = request(body=b"gif" + raw + b"=5&gif=30" + raw)
                    self.assertEqual(out, picture_for(byte))

    def test_binary_body_that_is_not_split(self):
        body = bytes(range(256)) * 4096
        out, _, _ = request(query="gif=30", body=body, content_type="application/octet-stream")
        self.assertEqual(out, self.icon30)


if __name__ == "__main__":
    test_main("PROGRAM")
