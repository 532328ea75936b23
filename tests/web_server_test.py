"""One request after another through a real lighttpd on loopback."""
import os
import unittest

import cgi_harness as cgi
from support import test_main
from web_server import ServedPerClass, serve_program

TEMPLATE = None


class ThroughLighttpd(ServedPerClass, unittest.TestCase):
    @classmethod
    def start(cls, stack):
        cls.server, cls.root = stack.enter_context(serve_program(cgi.PROGRAM, TEMPLATE))

    def test_page_and_error_page_are_served(self):
        for path in ("/", "/glyphor2.exe", "/?x=1"):
            with self.subTest(path):
                status, headers, body = self.server.get(path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith("text/html"))
                self.assertTrue(body.startswith(b"<HTML><HEAD><TITLE>"))
                self.assertTrue(body.endswith(b"</BODY></HTML>\r\n\r\n"))
        # The status line of the error page is honoured too. (lighttpd mends a
        # bad escape in the query string, so the bad one comes in a body.)
        status, _, body = self.server.get("/glyphor2.exe", body=b"gif=%G1")
        self.assertEqual(status, 200)
        expected = cgi.error_page(cgi.BAD_ESCAPE)
        self.assertEqual(body, expected[expected.index(b"<HTML>"):])

    def test_pictures_and_exports(self):
        status, headers, gif30 = self.server.get("/glyphor2.exe?gif=30")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/gif")
        self.assertEqual(int(headers["Content-Length"]), len(gif30))
        self.assertEqual(len(gif30), 165)
        self.assertTrue(gif30.startswith(b"GIF89a"))
        _, _, page = self.server.get("/")
        # STORE leaves the pictures beside the served program.
        status, _, body = self.server.get("/glyphor2.exe?gif=STORE")
        self.assertEqual(body, page)
        self.assertEqual(len([f for f in os.listdir(self.root) if f.endswith(".gif")]), 134)
        _, headers, stored = self.server.get("/glyphor30.gif")
        self.assertEqual(stored, gif30)
        # The PHP script, run by php-cgi, answers the same pictures.
        status, _, body = self.server.get("/glyphor2.exe?gif=php")
        self.assertEqual(body, page)
        for query in ("gif=30", "GIF=30", "gif=999", "gif=89", ""):
            with self.subTest(query):
                status, headers, php = self.server.get("/glyphor.php?" + query)
                _, _, ours = self.server.get("/glyphor2.exe?" + (query or "gif=0"))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "image/gif")
                self.assertEqual(php, ours)


if __name__ == "__main__":
    test_main("PROGRAM", "TEMPLATE")
