"""The Windows program answers every request exactly as the native one does.

Each request of the table is sent to both programs, each a fresh copy in a
directory of its own; the answers, exit statuses and the files the request left
beside the program must be the same, byte for byte. The Windows program runs
under the command in GLYPHOR_EMULATOR (wine).
Usage: same_answers_test.py WINDOWS_PROGRAM NATIVE_PROGRAM

Failures that the platform itself numbers and describes (a file that cannot be
written) differ between the systems by nature: for those, everything but the
failure's number and description must be the same.
"""
import errno
import os
import re
import shutil
import sys
import tempfile
import unittest

import cgi_harness as cgi

WINDOWS_PROGRAM = None
NATIVE_PROGRAM = None
URLENCODED = {"CONTENT_TYPE": "application/x-www-form-urlencoded"}
LIFETIME = {"GLYPHOR_PICTURE_MAX_AGE": "86400"}

# (name, keyword arguments of cgi_harness.run). Add new kinds of answers here.
REQUESTS = [
    # The catalogue page, with and without exports before it.
    ("no query", dict()),
    ("empty gif value", dict(query="gif=")),
    ("other field only", dict(query="x=1")),
    ("store export", dict(query="gif=STORE")),
    ("php export", dict(query="gif=php")),
    ("store export in a body", dict(method="POST", body=b"gif=Store", env=URLENCODED)),
    # Pictures, and numbers outside the catalogue.
    ("first picture", dict(query="gif=0")),
    ("a picture", dict(query="gif=30")),
    ("last picture", dict(query="gif=326")),
    ("animated picture", dict(query="gif=89")),
    ("gap in the catalogue", dict(query="gif=9")),
    ("negative number", dict(query="gif=-1")),
    ("largest number", dict(query="gif=2147483647")),
    ("hexadecimal number", dict(query="gif=%26H1E")),
    ("blanks in the number", dict(query="gif=+3+0")),
    ("number with a tail", dict(query="gif=30abc")),
    ("half rounds to even", dict(query="gif=30.5")),
    ("bytes beyond ASCII", dict(query="gif=%FF%00%A9")),
    ("body before query", dict(method="POST", body=b"gif=5", query="gif=7", env=URLENCODED)),
    ("multipart body is not split", dict(method="POST", body=b"gif=5",
                                         env={"CONTENT_TYPE": "multipart/form-data"})),
    # Error pages.
    ("bad escape", dict(query="gif=%G1")),
    ("number beyond 32 bits", dict(query="gif=2147483648")),
    ("number beyond a double", dict(query="gif=1e999")),
    ("CONTENT_LENGTH beyond 32 bits", dict(env={"CONTENT_LENGTH": "2147483648"})),
    ("negative CONTENT_LENGTH", dict(method="POST", env={"CONTENT_LENGTH": "-1"})),
    ("bad escape in a body", dict(method="POST", body=b"gif=%4G", env=URLENCODED)),
    ("no SCRIPT_NAME", dict(query="gif=%", env={"SCRIPT_NAME": None})),
    ("odd SCRIPT_NAME", dict(query="gif=%", env={"SCRIPT_NAME": "/cgi-bin/a<b>&c d.exe"})),
]

# With settings in the CGI environment, which a FastCGI request's variables
# do not reach: each answer's Cache-Control line.
SETTINGS_REQUESTS = [
    ("picture with a lifetime", dict(query="gif=30", env=LIFETIME)),
    ("page with a lifetime", dict(env=LIFETIME)),
    ("store export with a lifetime", dict(query="gif=STORE", env=LIFETIME)),
    ("bad escape with a lifetime", dict(query="gif=%G1", env=LIFETIME)),
    ("exports off with a lifetime", dict(query="gif=php",
                                         env=dict(LIFETIME, GLYPHOR_EXPORTS="off"))),
]

# Requests whose standard output is a file that already holds a longer answer.
OVER_A_FILE = [
    ("error page over a file", dict(query="gif=%G1")),
    ("catalogue page over a file", dict()),
]


# Exports that fail because a directory stands where a file should go, with
# the failure's number on Windows (ERROR_ACCESS_DENIED) and natively.
BLOCKED_EXPORTS = [
    ("store export", "gif=STORE", "glyphor30.gif"),
    ("php export", "gif=PHP", "glyphor.php"),
]
WINDOWS_FAILURE = 5
NATIVE_FAILURE = errno.EISDIR


def answer(program, emulator, request, earlier_output=None, blocked=None):
    """(output, exit status, {name: bytes} of the files left beside the program).
    `blocked` names a directory made beside the program first."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "glyphor2.exe")
        shutil.copy(program, copy)
        if blocked:
            os.mkdir(os.path.join(scratch, blocked))
        out, status = cgi.run(program=copy, emulator_command=emulator,
                              earlier_output=earlier_output, **request)
        return out, status, cgi.files_beside(scratch)


class SameAnswers(unittest.TestCase):
    def compare(self, request, earlier_output=None):
        windows = answer(WINDOWS_PROGRAM, EMULATOR, request, earlier_output)
        native = answer(NATIVE_PROGRAM, [], request, earlier_output)
        self.assertIn(b"Status: 200 OK\r\n", windows[0])  # the program did run
        self.assertEqual(windows[1], native[1])
        self.assertEqual(sorted(windows[2]), sorted(native[2]))
        for name in native[2]:
            self.assertEqual(windows[2][name], native[2][name], name)
        self.assertEqual(windows[0], native[0])

    def test_requests(self):
        for name, request in REQUESTS + SETTINGS_REQUESTS:
            with self.subTest(name):
                self.compare(request)

    def test_requests_with_standard_output_a_file(self):
        for name, request in OVER_A_FILE:
            with self.subTest(name):
                self.compare(request, earlier_output=b"an earlier, longer answer\r\n" * 2000)

    def test_failing_exports_differ_only_in_the_failure(self):
        failure = re.compile(rb"<PRE>(.*) Error Number =  (\d+)</PRE>")
        for name, query, blocked in BLOCKED_EXPORTS:
            with self.subTest(name):
                windows = answer(WINDOWS_PROGRAM, EMULATOR, dict(query=query), blocked=blocked)
                native = answer(NATIVE_PROGRAM, [], dict(query=query), blocked=blocked)
                pages = []
                for out, number in ((windows[0], WINDOWS_FAILURE), (native[0], NATIVE_FAILURE)):
                    found = failure.search(out)
                    self.assertIsNotNone(found, out[:400])
                    self.assertEqual(int(found.group(2)), number)
                    self.assertRegex(found.group(1), rb"^\S")
                    pages.append(out.replace(found.group(0), b"<PRE></PRE>"))
                self.assertEqual(pages[0], pages[1])
                self.assertEqual(windows[1:], native[1:])


if __name__ == "__main__":
    WINDOWS_PROGRAM = os.path.abspath(sys.argv.pop(1))
    NATIVE_PROGRAM = os.path.abspath(sys.argv.pop(1))
    EMULATOR = cgi.EMULATOR
    if not EMULATOR:
        sys.exit("GLYPHOR_EMULATOR must name the command that runs the Windows program")
    unittest.main(verbosity=2)
