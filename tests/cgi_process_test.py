"""End-to-end: the built program run as a CGI process, bytes compared; and
its options at a terminal, which a CGI request's query words never are."""
import os
import subprocess
import time
import unittest

import cgi_harness as cgi
import emulator
from cgi_harness import run, error_page
from support import test_main


class ErrorPage(unittest.TestCase):
    def test_failures_answer_with_the_exact_error_page(self):
        cases = [
            ("CONTENT_LENGTH beyond 32 bits", dict(env={"CONTENT_LENGTH": "2147483648"}),
             cgi.OVERFLOW),
            ("CONTENT_LENGTH beyond a double", dict(env={"CONTENT_LENGTH": "1e999"}),
             cgi.OVERFLOW),
            ("bad escape in the query", dict(query="gif=%G1"), cgi.BAD_ESCAPE),
            ("bad escape in another field", dict(query="x=100%&gif=5"), cgi.BAD_ESCAPE),
            ("bad escape in a field name", dict(query="%zz=1"), cgi.BAD_ESCAPE),
            ("negative CONTENT_LENGTH on POST",
             dict(method="POST", env={"CONTENT_LENGTH": "-1"}), cgi.INVALID_ARGUMENT),
            ("bad escape in a url-encoded body",
             dict(method="POST", body=b"gif=%4G",
                  env={"CONTENT_TYPE": "application/x-www-form-urlencoded"}),
             cgi.BAD_ESCAPE),
            ("url-encoded in any letter case",
             dict(method="POST", body=b"gif=%",
                  env={"CONTENT_TYPE": "Application/X-WWW-Form-UrlEncoded; charset=x"}),
             cgi.BAD_ESCAPE),
        ]
        for name, request, text in cases:
            with self.subTest(name):
                out, status = run(**request)
                self.assertEqual(out, error_page(text))
                self.assertEqual(status, 0)

    def test_heading_and_admin_are_inserted_unchanged(self):
        out, _ = run(query="gif=%", env={"SCRIPT_NAME": None})
        self.assertEqual(out, error_page(cgi.BAD_ESCAPE, script_name=b""))
        out, _ = run(query="gif=%", env={"SCRIPT_NAME": "/a<b>&c"})
        self.assertEqual(out, error_page(cgi.BAD_ESCAPE, script_name=b"/a<b>&c"))

    def test_error_page_replaces_earlier_content_of_a_file(self):
        out, _ = run(query="gif=%G1", earlier_output=b"earlier answer " * 10000)
        self.assertEqual(out, error_page(cgi.BAD_ESCAPE))


class FormInput(unittest.TestCase):
    def test_bodies_that_are_not_split(self):
        # A bad escape in a body shows whether the body was split.
        cases = [
            ("multipart body", dict(method="POST", body=b"gif=%G1",
                                    env={"CONTENT_TYPE": "multipart/form-data"})),
            ("lower-case post", dict(method="post", body=b"gif=%G1",
                                     env={"CONTENT_TYPE": "application/x-www-form-urlencoded",
                                          "CONTENT_LENGTH": "7"})),
            ("GET with a body", dict(method="GET", body=b"gif=%G1",
                                     env={"CONTENT_TYPE": "application/x-www-form-urlencoded",
                                          "CONTENT_LENGTH": "7"})),
            ("bytes beyond CONTENT_LENGTH", dict(method="POST", body=b"gif=5&x=%G1",
                                                 env={"CONTENT_LENGTH": "5",
                                                      "CONTENT_TYPE": "application/x-www-form-urlencoded"})),
            ("negative length on GET", dict(method="GET", env={"CONTENT_LENGTH": "-5"})),
        ]
        for name, request in cases:
            with self.subTest(name):
                out, _ = run(**request)
                self.assertTrue(out.startswith(b"Status: 200 OK\r\n"))
                self.assertNotIn(b"<TITLE>Internal Error</TITLE>", out)

    def test_body_shorter_than_content_length_does_not_hang(self):
        started = time.monotonic()
        out, _ = run(method="POST", body=b"gif=%G1",
                     env={"CONTENT_LENGTH": "2000000000",
                          "CONTENT_TYPE": "application/x-www-form-urlencoded"})
        self.assertEqual(out, error_page(cgi.BAD_ESCAPE))
        self.assertLess(time.monotonic() - started, 15)

    def test_content_length_forms(self):
        # '12abc' reads as 12: the twelve bytes are read and split.
        out, _ = run(method="POST", body=b"a=1&gif=%G1#",
                     env={"CONTENT_LENGTH": " 1 2abc",
                          "CONTENT_TYPE": "application/x-www-form-urlencoded"})
        self.assertEqual(out, error_page(cgi.BAD_ESCAPE))
        # '&H5' reads as 5: only "a=1&g" is read.
        out, _ = run(method="POST", body=b"a=1&gif=%G1#",
                     env={"CONTENT_LENGTH": "&H5",
                          "CONTENT_TYPE": "application/x-www-form-urlencoded"})
        self.assertNotIn(b"Internal Error", out)


class Options(unittest.TestCase):
    """--help and --version at a terminal (no CGI variables), on every
    platform; the same words as a CGI request's query words get the ordinary
    answer."""

    def terminal(self, *arguments):
        env = dict(emulator.passed_environment(), PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        return emulator.run(cgi.EMULATOR, cgi.PROGRAM, arguments, input=b"",
                            stderr=subprocess.PIPE, env=env, timeout=60)

    def test_help_version_and_unknown(self):
        done = self.terminal("--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(b"Usage: glyphor2.exe"), done.stdout[:200])
        done = self.terminal("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, b"glyphor2.exe " + cgi.VERSION + b"\n", b""))
        done = self.terminal("--bogus")
        self.assertEqual((done.returncode, done.stdout), (64, b""))
        self.assertTrue(done.stderr.startswith(b'glyphor2.exe: unknown option "--bogus"\nUsage: '))

    def test_check_on_this_platform(self):
        # On Windows nothing listens at an address of the program's own.
        if not cgi.EMULATOR:
            self.skipTest("the native --check is tested in listen_test.py")
        done = self.terminal("--check", "127.0.0.1:9")
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertIn(b"not available on Windows", done.stderr)

    def test_query_words_of_cgi_requests(self):
        for words in (["--help"], ["--version"], ["--check", "127.0.0.1:9"]):
            with self.subTest(words):
                query = "+".join(words)
                expected, _ = run(query=query)
                done = emulator.run(cgi.EMULATOR, cgi.PROGRAM, words, input=b"",
                                    env=cgi.environment(query=query), timeout=60)
                self.assertTrue(expected.startswith(b"Status: 200 OK\r\n"))
                self.assertEqual((done.returncode, done.stdout), (0, expected))


if __name__ == "__main__":
    test_main("PROGRAM")
