"""The platform layer, checked from outside through platform_probe.

Runs the probe of either build: a Windows program is run under the command in
GLYPHOR_EMULATOR (wine), and the paths handed to it are spelled the way Windows
programs see them there (drive Z: is the root of the Unix file system).
Usage: platform_test.py PROBE (with GLYPHOR_LEGAL_NOTICE and GLYPHOR_VERSION
set to the build's settings, as CTest does)
"""
import errno
import os
import shutil
import subprocess
import tempfile
import unittest

import emulator
from emulator import EMULATOR, passed_environment, windows_path
from support import test_main

PROBE = None
WINDOWS = None  # whether the probe is a Windows program; set before the tests


def is_windows_program(path):
    with open(path, "rb") as f:
        return f.read(2) == b"MZ"


def program_path(path):
    """The path as the probe sees it."""
    return windows_path(path) if WINDOWS else path


def probe(*args, probe_file=None, input=b"", env=None, stdout=subprocess.PIPE):
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **passed_environment(),
                   **(env or {})}
    done = emulator.run(EMULATOR, probe_file or PROBE, args, stdout, input=input,
                        env=environment, timeout=60)
    return done.stdout, done.returncode


class StandardStreams(unittest.TestCase):
    def test_bytes_pass_untranslated_in_both_directions(self):
        cases = [
            ("every byte value", bytes(range(256)) * 3),
            ("line ends and end-of-file marks", b"a\nb\r\nc\rd\x1ae\x00\r\n\n\x1a"),
            ("more than one read or write", os.urandom(3 * 1024 * 1024 + 7)),
            ("nothing", b""),
        ]
        for name, data in cases:
            with self.subTest(name):
                out, status = probe("echo", input=data)
                self.assertEqual(status, 0)
                self.assertEqual(out, data)

    def test_rewind_and_cut_replace_the_output_of_a_file_but_not_of_a_pipe(self):
        out, _ = probe("replace-output")
        self.assertEqual(out, b"an answer that is longer than the one after it" b"the final answer")
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x" * 100000)
            probe("replace-output", stdout=f)
            f.seek(0)
            # The probe's output started at the file's current position, the
            # end; the rewind goes to byte 0 and the cut drops the rest.
            self.assertEqual(f.read(), b"the final answer")


class Environment(unittest.TestCase):
    def test_variables_by_name(self):
        long_value = "a=b&c=%41+" * 2000
        cases = [
            ("present", {"QUERY_STRING": "gif=30"}, "QUERY_STRING", b"gif=30"),
            ("absent", {}, "QUERY_STRING", b""),
            ("empty", {"QUERY_STRING": ""}, "QUERY_STRING", b""),
            ("longer than a first guess", {"QUERY_STRING": long_value}, "QUERY_STRING",
             long_value.encode()),
        ]
        for name, env, variable, expected in cases:
            with self.subTest(name):
                out, status = probe("env", variable, env=env)
                self.assertEqual(status, 0)
                self.assertEqual(out, expected)


class Paths(unittest.TestCase):
    def test_program_directory_is_where_the_program_file_is(self):
        # Not the working directory, and any name the file system can hold.
        for name in ("plain", "with blank", "Gr\u00fc\u00dfe \u0416\u4e2d"):
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                directory = os.path.join(scratch, name)
                os.mkdir(directory)
                copy = os.path.join(directory, os.path.basename(PROBE))
                shutil.copy(PROBE, copy)
                # wine reads the names of Unix files in the locale's encoding.
                out, status = probe("directory", probe_file=copy, env={"LANG": "C.UTF-8"})
                self.assertEqual(status, 0)
                self.assertEqual(out.decode("utf-8"), program_path(directory))
                # Files replaced beside the program land in that directory.
                out, status = probe("replace-beside", "glyphor7.gif", probe_file=copy,
                                    input=b"GIF89a\x00\xff", env={"LANG": "C.UTF-8"})
                self.assertEqual((out, status), (b"ok", 0))
                with open(os.path.join(directory, "glyphor7.gif"), "rb") as f:
                    self.assertEqual(f.read(), b"GIF89a\x00\xff")

    def test_join_puts_one_separator_between_directory_and_name(self):
        sep = "\\" if WINDOWS else "/"
        cases = [
            ("directory", "dir", "dir" + sep + "f.gif"),
            ("root directory", "C:\\" if WINDOWS else "/", ("C:\\" if WINDOWS else "/") + "f.gif"),
        ]
        for name, directory, expected in cases:
            with self.subTest(name):
                out, _ = probe("join", directory, "f.gif")
                self.assertEqual(out.decode(), expected)


class ReplaceFile(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def replace(self, name, data):
        return probe("replace", program_path(os.path.join(self.scratch, name)), input=data)

    def test_new_longer_and_shorter_files_hold_exactly_the_bytes(self):
        cases = [
            ("new file", None, bytes(range(256))),
            ("longer file is cut", b"old content " * 1000, b"GIF89a\r\n\x1a"),
            ("shorter file grows", b"x", os.urandom(200000)),
            ("empty content", b"old", b""),
        ]
        for name, old, data in cases:
            with self.subTest(name):
                path = os.path.join(self.scratch, "target.gif")
                if old is not None:
                    with open(path, "wb") as f:
                        f.write(old)
                self.assertEqual(self.replace("target.gif", data), (b"ok", 0))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(os.listdir(self.scratch), ["target.gif"])
                os.remove(path)

    def test_failures_carry_the_system_number_and_description_and_leave_nothing_behind(self):
        # Replacing a directory fails at the final move, after the temporary
        # file was written; a missing directory fails at the first open.
        os.mkdir(os.path.join(self.scratch, "taken.gif"))
        with open(os.path.join(self.scratch, "taken.gif", "inside"), "wb") as f:
            f.write(b"kept")
        if WINDOWS:
            cases = [("target is a directory", "taken.gif", 5),  # ERROR_ACCESS_DENIED
                     ("directory is missing", "missing/x.gif", 3)]  # ERROR_PATH_NOT_FOUND
        else:
            cases = [("target is a directory", "taken.gif", errno.EISDIR),
                     ("directory is missing", "missing/x.gif", errno.ENOENT)]
        for name, target, expected in cases:
            with self.subTest(name):
                out, status = self.replace(target, b"new bytes")
                word, number, description = out.decode("latin-1").split(" ", 2)
                self.assertEqual((word, int(number)), ("failure", expected))
                # The system's own text, as one line without its line end.
                if not WINDOWS:
                    self.assertEqual(description, os.strerror(expected))
                self.assertRegex(description, r"^\S.*\S$")
                self.assertNotRegex(description, r"[\r\n]")
                self.assertEqual(status, 1)
                self.assertEqual(os.listdir(self.scratch), ["taken.gif"])
                self.assertEqual(os.listdir(os.path.join(self.scratch, "taken.gif")), ["inside"])


class Version(unittest.TestCase):
    def test_legal_notice_and_numbers(self):
        out, status = probe("version")
        self.assertEqual(status, 0)
        notice, version = os.environ["GLYPHOR_LEGAL_NOTICE"], os.environ["GLYPHOR_VERSION"]
        self.assertEqual(out, "\n".join([notice] + version.split(".") + [""]).encode("latin-1"))


def ready():
    global WINDOWS
    WINDOWS = is_windows_program(PROBE)


if __name__ == "__main__":
    test_main("PROBE", ready=ready)
