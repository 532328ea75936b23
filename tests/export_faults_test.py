"""End-to-end: the exports under faults and under concurrent requests.

Each test runs its own copy of the program in a scratch directory, with old
files already there. After every request: no file is visible half-written,
files the request did not get to are untouched, a failed request is answered
with the error page, and no temporary file is left behind.
"""
import os
import signal
import subprocess
import tempfile
import threading
import unittest

import cgi_harness as cgi
from catalogue import NUMBERS as ORDER  # the order of the export
from support import test_main

EFBIG, EACCES, EISDIR = 27, 13, 21
# Root writes anywhere: permission tests run the program as this user then.
UNPRIVILEGED = 65534 if os.geteuid() == 0 else None


def icon_name(n):
    return "glyphor%d.gif" % n


def run_program(program, query, preexec_fn=None, user=None):
    """Starts one GET request; returns the Popen with its stdout piped."""
    command = [program]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    return subprocess.Popen(command, env=cgi.environment(query), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, preexec_fn=preexec_fn)


def answer(process):
    out, _ = process.communicate(timeout=60)
    return out


def file_size_limit(limit):
    """For the child: writes beyond `limit` bytes fail with EFBIG instead of a signal."""
    def apply():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class ScratchProgram(unittest.TestCase):
    """Each test gets a directory holding its own copy of the program."""

    def setUp(self):
        self.program = cgi.program_copy(self)
        self.dir = os.path.dirname(self.program)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def exported(self):
        return sorted(f for f in os.listdir(self.dir) if f != "glyphor2.exe")


class Exports(ScratchProgram):
    @classmethod
    def setUpClass(cls):
        # What the program sends for every picture and for no field.
        cls.icons = {n: cgi.split_icon_answer(cgi.run(query="gif=%d" % n)[0])[1] for n in ORDER}
        cls.page, _ = cgi.run()

    def old_files(self):
        """Fills the directory with an old version of every export; returns it."""
        old = {icon_name(n): b"old picture %d" % n for n in ORDER}
        old["glyphor.php"] = b"<?PHP echo 'old script'; ?>\r\n"
        for name, data in old.items():
            self.write(name, data)
        return old

    def assert_only_exports_left(self):
        expected = {icon_name(n) for n in ORDER} | {"glyphor.php", "glyphor2.exe"}
        self.assertEqual(set(os.listdir(self.dir)) - expected, set(), "temporary files left")

    def assert_error_page(self, out, number):
        self.assertTrue(out.startswith(b"Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
                                       b"<HTML><HEAD><TITLE>Internal Error</TITLE>"), out[:200])
        self.assertIn(b" Error Number =  %d</PRE>" % number, out)
        self.assertNotIn(b"<h2>", out)

    def php_script(self):
        self.assertEqual(answer(run_program(self.program, "gif=PHP")), self.page)
        return self.read("glyphor.php")

    def test_store_write_failing_part_way(self):
        # The limit decides which picture is the first whose write fails: the
        # pictures before it are new, it and all after it keep their old bytes.
        for limit in (100, 143, 144, 400, 1078):
            with self.subTest(limit=limit):
                old = self.old_files()
                out = answer(run_program(self.program, "gif=STORE",
                                         preexec_fn=file_size_limit(limit)))
                self.assert_error_page(out, EFBIG)
                failing = next(i for i, n in enumerate(ORDER) if len(self.icons[n]) > limit)
                for i, n in enumerate(ORDER):
                    expected = self.icons[n] if i < failing else old[icon_name(n)]
                    self.assertEqual(self.read(icon_name(n)), expected, n)
                self.assertEqual(self.read("glyphor.php"), old["glyphor.php"])
                self.assert_only_exports_left()

    def test_php_write_failing_part_way(self):
        script = self.php_script()
        for limit in (0, 1, 4096, len(script) - 1):
            with self.subTest(limit=limit):
                old = self.old_files()
                out = answer(run_program(self.program, "gif=php",
                                         preexec_fn=file_size_limit(limit)))
                self.assert_error_page(out, EFBIG)
                self.assertEqual(self.read("glyphor.php"), old["glyphor.php"])
                self.assert_only_exports_left()
        # At exactly the script's size the write succeeds.
        out = answer(run_program(self.program, "gif=php",
                                 preexec_fn=file_size_limit(len(script))))
        self.assertEqual(out, self.page)
        self.assertEqual(self.read("glyphor.php"), script)

    def test_targets_that_cannot_be_replaced(self):
        # A directory with content where a picture goes: the pictures before
        # it are written, the directory and everything after stay as they were.
        old = self.old_files()
        os.remove(self.path(icon_name(80)))
        os.mkdir(self.path(icon_name(80)))
        self.write(os.path.join(icon_name(80), "inside"), b"kept")
        out = answer(run_program(self.program, "gif=STORE"))
        self.assert_error_page(out, EISDIR)
        failing = ORDER.index(80)
        for i, n in enumerate(ORDER):
            if n != 80:
                expected = self.icons[n] if i < failing else old[icon_name(n)]
                self.assertEqual(self.read(icon_name(n)), expected, n)
        self.assertEqual(self.read(os.path.join(icon_name(80), "inside")), b"kept")
        self.assert_only_exports_left()

    def test_directory_that_cannot_be_written_keeps_old_files(self):
        # The old files themselves are writable; only the directory is not.
        # Run as an unprivileged user, since root writes anywhere.
        old = self.old_files()
        for name in old:
            os.chmod(self.path(name), 0o666)
        os.chmod(self.dir, 0o555)
        for query in ("gif=STORE", "gif=PHP"):
            with self.subTest(query):
                out = answer(run_program(self.program, query, user=UNPRIVILEGED))
                self.assert_error_page(out, EACCES)
                for name, data in old.items():
                    self.assertEqual(self.read(name), data, name)
                self.assert_only_exports_left()

    def test_link_in_place_of_a_target_is_replaced_not_followed(self):
        outside = tempfile.NamedTemporaryFile(delete=False)
        try:
            outside.write(b"not the program's file")
            outside.close()
            os.symlink(outside.name, self.path(icon_name(30)))
            os.symlink(outside.name, self.path("glyphor.php"))
            self.assertEqual(answer(run_program(self.program, "gif=store")), self.page)
            self.assertEqual(answer(run_program(self.program, "gif=php")), self.page)
            with open(outside.name, "rb") as f:
                self.assertEqual(f.read(), b"not the program's file")
            self.assertFalse(os.path.islink(self.path(icon_name(30))))
            self.assertEqual(self.read(icon_name(30)), self.icons[30])
            self.assertTrue(self.read("glyphor.php").startswith(b"<?PHP\r\n"))
        finally:
            os.unlink(outside.name)

    def watch(self, names, allowed, stop, seen_bad):
        """Reads the files over and over until `stop`; records any content that
        is neither the old nor the whole new one."""
        while not stop.is_set():
            for name in names:
                try:
                    with open(self.path(name), "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    seen_bad.append((name, "missing"))
                    continue
                if data not in allowed[name]:
                    seen_bad.append((name, len(data)))

    def concurrent(self, query, names, new, rounds, extra=None):
        """Runs `rounds` pairs of the same export at once, with a reader
        watching `names`; returns the answers."""
        old = self.old_files()
        allowed = {name: (old[name], new[name]) for name in names}
        stop, seen_bad = threading.Event(), []
        reader = threading.Thread(target=self.watch, args=(names, allowed, stop, seen_bad))
        reader.start()
        answers = []
        try:
            for _ in range(rounds):
                pair = [run_program(self.program, query),
                        run_program(self.program, query, **(extra or {}))]
                answers.append([answer(p) for p in pair])
        finally:
            stop.set()
            reader.join()
        self.assertEqual(seen_bad, [])
        for name in names:
            self.assertEqual(self.read(name), new[name], name)
        self.assert_only_exports_left()
        return answers

    def test_two_store_requests_at_once(self):
        new = {icon_name(n): self.icons[n] for n in ORDER}
        for first, second in self.concurrent("gif=STORE", list(new), new, rounds=5):
            self.assertEqual(first, self.page)
            self.assertEqual(second, self.page)

    def test_two_php_requests_at_once(self):
        script = self.php_script()
        for first, second in self.concurrent("gif=PHP", ["glyphor.php"],
                                             {"glyphor.php": script}, rounds=5):
            self.assertEqual(first, self.page)
            self.assertEqual(second, self.page)

    def test_store_failing_while_another_succeeds(self):
        new = {icon_name(n): self.icons[n] for n in ORDER}
        limit = {"preexec_fn": file_size_limit(400)}
        for good, failed in self.concurrent("gif=STORE", list(new), new, rounds=3, extra=limit):
            self.assertEqual(good, self.page)
            self.assert_error_page(failed, EFBIG)



class ExportFailures(ScratchProgram):
    """What each failure reports, and which files it leaves."""

    def error_number(self, out):
        text = out.split(b"<PRE>")[1].split(b"</PRE>")[0]
        return int(text.rsplit(b"=", 1)[1])

    def test_target_that_cannot_be_replaced(self):
        # A directory stands where the file should go: that holds for root too.
        for n in (0, 30):
            os.mkdir(self.path(icon_name(n)))
        os.mkdir(self.path("glyphor.php"))
        self.write(icon_name(1), b"old")
        out = answer(run_program(self.program, "gif=STORE"))
        self.assertIn(b"<TITLE>Internal Error</TITLE>", out)
        self.assertIn(b" Error Number =  21</PRE>", out)  # EISDIR
        self.assertNotIn(b"<h2>", out)
        # Nothing after the failing file is written, nothing temporary is left.
        self.assertEqual(self.exported(), ["glyphor.php", "glyphor0.gif", "glyphor1.gif",
                                           "glyphor30.gif"])
        self.assertEqual(self.read(icon_name(1)), b"old")
        out = answer(run_program(self.program, "gif=PHP"))
        self.assertIn(b" Error Number =  21</PRE>", out)

    def test_write_that_fails(self):
        # A file size limit makes the write fail part-way (EFBIG), as a full disk would.
        self.write(icon_name(0), b"old icon")
        for value in ("STORE", "PHP"):
            with self.subTest(value):
                out = answer(run_program(self.program, "gif=" + value,
                                         preexec_fn=file_size_limit(100)))
                self.assertIn(b"<TITLE>Internal Error</TITLE>", out)
                self.assertEqual(self.error_number(out), EFBIG)
                self.assertEqual(self.exported(), [icon_name(0)])
                self.assertEqual(self.read(icon_name(0)), b"old icon")

    def test_directory_that_cannot_be_written(self):
        os.chmod(self.dir, 0o555)
        out = answer(run_program(self.program, "gif=store", user=UNPRIVILEGED))
        self.assertIn(b"<TITLE>Internal Error</TITLE>", out)
        self.assertEqual(self.error_number(out), EACCES)
        self.assertIn(b"Permission denied", out)
        self.assertEqual(self.exported(), [])

    def test_read_only_file_is_not_replaced(self):
        # The directory may be written, but the old files may not.
        os.chmod(self.dir, 0o777)
        for name in (icon_name(30), "glyphor.php"):
            self.write(name, b"kept")
            os.chmod(self.path(name), 0o444)
        for query in ("gif=STORE", "gif=PHP"):
            with self.subTest(query):
                out = answer(run_program(self.program, query, user=UNPRIVILEGED))
                self.assertEqual(self.error_number(out), EACCES)
                self.assertEqual(self.read(icon_name(30)), b"kept")
                self.assertEqual(self.read("glyphor.php"), b"kept")
        # The pictures before 30 were written; none after it, nothing temporary.
        self.assertEqual(self.exported(), sorted(
            ["glyphor.php"] + [icon_name(n) for n in list(range(0, 9)) + [30]]))


if __name__ == "__main__":
    test_main("PROGRAM")
