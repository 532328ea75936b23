"""Through Apache httpd, set up as its users run such a program: mod_cgid (a
CGI process per request) and mod_fcgid (FastCGI processes that Apache starts
with a listening socket), each with the settings unset and with them set in
Apache's configuration."""
import os
import pwd
import socket
import time
import unittest

import cgi_harness as cgi
from catalogue import NUMBERS
from cgi_harness import EXPORTS_OFF, expected_line
from support import read_to_end, test_main
from web_server import APACHE_USER, ServedPerClass, serve_program_apache

SAMPLE = [0, 30, 89, 144, 326]
BASE = "/glyphor/"  # where Apache serves the program's directory


def html(answer):
    """The part of a CGI answer that reaches the browser as the body."""
    return answer[answer.index(b"<HTML>"):]


def error_body(error_text):
    return html(cgi.error_page(error_text, script_name=BASE.encode() + b"glyphor2.exe"))


def raw_get(port, target):
    """GET of a request target of any bytes; returns (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(b"GET " + target + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        data = read_to_end(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class Served(ServedPerClass):
    """Apache in MODE with SETTINGS, serving a scratch copy of the program,
    for all the tests of a class."""
    MODE = None
    SETTINGS = None
    REQUEST_ENV = None

    @classmethod
    def start(cls, stack):
        cls.page = html(cgi.catalogue_page())
        cls.pictures = {}
        for n in NUMBERS:
            out, _ = cgi.run(query="gif=%d" % n)
            cls.pictures[n] = cgi.split_icon_answer(out)[1]
        cls.server, cls.root = stack.enter_context(
            serve_program_apache(cgi.PROGRAM, cls.MODE, cls.SETTINGS, cls.REQUEST_ENV))

    def served_files(self):
        return sorted(f for f in os.listdir(self.root) if f != "glyphor2.exe")

    def assert_logged_once(self, line):
        """Exactly one line of Apache's error log carries the program's line
        (mod_fcgid puts its own words in front of it)."""
        line = line.rstrip(b"\n")
        deadline = time.monotonic() + 10
        while True:
            found = [entry for entry in self.server.error_lines() if line in entry]
            if found or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(found), 1, self.server.error_lines()[-5:])
        self.assertTrue(found[0].endswith(line), found[0])

    def assert_picture(self, path, n, max_age=None):
        status, headers, body = self.server.get(path)
        self.assertEqual(status, 200, path)
        self.assertEqual(headers["Content-Type"], "image/gif", path)
        self.assertEqual(headers["Content-Disposition"], "filename=glyphor%d.gif" % n, path)
        self.assertEqual(headers["Cache-Control"],
                         None if max_age is None else "public, max-age=%d" % max_age, path)
        # mod_cgid sometimes sends the answer chunked, without the length.
        if headers["Content-Length"] is not None:
            self.assertEqual(int(headers["Content-Length"]), len(self.pictures[n]), path)
        self.assertEqual(body, self.pictures[n], path)

    def assert_page(self, path, cache_control=None):
        status, headers, body = self.server.get(path)
        self.assertEqual(status, 200, path)
        self.assertEqual(headers.get_content_type(), "text/html", path)
        self.assertEqual(headers["Cache-Control"], cache_control, path)
        self.assertEqual(body, self.page, path)


class Everything(Served):
    """Pictures, the page, both exports and the error log, settings unset."""

    def test_pictures_and_page(self):
        for n in SAMPLE:
            self.assert_picture(BASE + "glyphor2.exe?gif=%d" % n, n)
            self.assert_picture(BASE + "?GIF=%d" % n, n)
        self.assert_picture(BASE + "glyphor2.exe?gif=999", 0)
        for path in ("", "glyphor2.exe", "?x=1"):
            self.assert_page(BASE + path)

    def test_exports_then_the_files_served_by_apache(self):
        self.assert_page(BASE + "glyphor2.exe?gif=STORE")
        self.assertEqual(self.served_files(), sorted(
            ["glyphor%d.gif" % n for n in NUMBERS]))
        for n in NUMBERS:
            with open(os.path.join(self.root, "glyphor%d.gif" % n), "rb") as f:
                self.assertEqual(f.read(), self.pictures[n], n)
        if os.geteuid() == 0:  # written by Apache's account
            owner = os.stat(os.path.join(self.root, "glyphor30.gif")).st_uid
            self.assertEqual(pwd.getpwuid(owner).pw_name, APACHE_USER)
        for n in SAMPLE:
            status, headers, body = self.server.get(BASE + "glyphor%d.gif" % n)
            self.assertEqual((status, headers["Content-Type"], body),
                             (200, "image/gif", self.pictures[n]), n)
            self.assertIsNone(headers["Content-Disposition"])  # a file, not the program
        # The PHP export: the script the CGI program writes (no PHP needed
        # to compare it).
        self.assert_page(BASE + "?gif=php")
        self.assertIn("glyphor.php", self.served_files())
        with open(os.path.join(self.root, "glyphor.php"), "rb") as f:
            self.assertEqual(f.read(), cgi.php_export())

    def test_error_page_leaves_one_line_in_the_error_log(self):
        # Apache refuses control bytes in a request line, but passes escapes
        # as they are and bytes from 0x80 up.
        marker = b"m=%s-%d" % (self.MODE.encode(), os.getpid())
        query = (b"gif=%G1&" + marker + b"&a=%0D%0A%1B[31m&b=\xc3\xa9\xff\x80&c=" +
                 b"z\xfe" * 100)
        status, body = raw_get(self.server.port, BASE.encode() + b"glyphor2.exe?" + query)
        self.assertEqual((status, body), (200, error_body(cgi.BAD_ESCAPE)))
        self.assert_logged_once(expected_line(
            b"error 65001 (Invalid data passed to UrlDecode() function.)", "GET", query))


class WithSettings(Served):
    """Exports off and a cache lifetime, from Apache's configuration."""
    SETTINGS = {"GLYPHOR_EXPORTS": "off", "GLYPHOR_PICTURE_MAX_AGE": "86400"}

    def test_exports_off_and_cache_lifetime(self):
        for query in ("gif=STORE", "gif=store", "GIF=Php"):
            status, headers, body = self.server.get(BASE + "glyphor2.exe?" + query)
            self.assertEqual((status, body), (200, error_body(EXPORTS_OFF)))
            self.assertEqual(headers["Cache-Control"], "no-store")
            self.assert_logged_once(expected_line(
                b"error 70 (Exports are turned off on this server.)", "GET", query.encode()))
        self.assertEqual(self.served_files(), [])
        for n in SAMPLE:
            self.assert_picture(BASE + "glyphor2.exe?gif=%d" % n, n, max_age=86400)
        self.assert_page(BASE, "public, max-age=86400")


class UnderModCgid(Everything, unittest.TestCase):
    MODE = "cgid"


class UnderModFcgid(Everything, unittest.TestCase):
    MODE = "fcgid"
    # mod_fcgid sends these with each request, not in the process's
    # environment: they change nothing.
    REQUEST_ENV = {"GLYPHOR_EXPORTS": "off", "GLYPHOR_PICTURE_MAX_AGE": "60"}


class SettingsUnderModCgid(WithSettings, unittest.TestCase):
    MODE = "cgid"


class SettingsUnderModFcgid(WithSettings, unittest.TestCase):
    MODE = "fcgid"


if __name__ == "__main__":
    test_main("PROGRAM")
