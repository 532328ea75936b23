"""A cross-built program (Windows; Linux on arm64 or i386) answers every
request exactly as the native one does.

Each request of the table is sent to both programs, each a fresh copy in a
directory of its own; the answers, exit statuses and the files the request left
beside the program must be the same, byte for byte. The Windows program runs
under the command in GLYPHOR_EMULATOR (wine); a Linux program for another
processor is started as a file, which the kernel hands to its emulator.
Usage: same_answers_test.py CROSS_PROGRAM NATIVE_PROGRAM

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
from request_tables import BLOCKED_EXPORTS, REQUESTS
from support import test_main

CROSS_PROGRAM = None
NATIVE_PROGRAM = None
EMULATOR = cgi.EMULATOR
LIFETIME = {"GLYPHOR_PICTURE_MAX_AGE": "86400"}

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

# The failure's number of an export blocked by a directory, on Windows
# (ERROR_ACCESS_DENIED) and natively.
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
        cross = answer(CROSS_PROGRAM, EMULATOR, request, earlier_output)
        native = answer(NATIVE_PROGRAM, [], request, earlier_output)
        self.assertIn(b"Status: 200 OK\r\n", cross[0])  # the program did run
        self.assertEqual(cross[1], native[1])
        self.assertEqual(sorted(cross[2]), sorted(native[2]))
        for name in native[2]:
            self.assertEqual(cross[2][name], native[2][name], name)
        self.assertEqual(cross[0], native[0])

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
                cross = answer(CROSS_PROGRAM, EMULATOR, dict(query=query), blocked=blocked)
                native = answer(NATIVE_PROGRAM, [], dict(query=query), blocked=blocked)
                cross_failure = WINDOWS_FAILURE if EMULATOR else NATIVE_FAILURE
                pages = []
                for out, number in ((cross[0], cross_failure), (native[0], NATIVE_FAILURE)):
                    found = failure.search(out)
                    self.assertIsNotNone(found, out[:400])
                    self.assertEqual(int(found.group(2)), number)
                    self.assertRegex(found.group(1), rb"^\S")
                    pages.append(out.replace(found.group(0), b"<PRE></PRE>"))
                self.assertEqual(pages[0], pages[1])
                self.assertEqual(cross[1:], native[1:])


def ready():
    with open(CROSS_PROGRAM, "rb") as f:
        windows = f.read(2) == b"MZ"
    if windows and not EMULATOR:
        sys.exit("GLYPHOR_EMULATOR must name the command that runs the Windows program")


if __name__ == "__main__":
    test_main("CROSS_PROGRAM", "NATIVE_PROGRAM", ready=ready)
