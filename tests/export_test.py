"""End-to-end: the two exports, run in a scratch copy of the program."""
import functools
import os
import shutil
import subprocess
import tempfile
import unittest

import cgi_harness as cgi
from catalogue import NUMBERS as ORDER  # the order of the export
from cgi_harness import catalogue_page, icon_header, run
from support import test_main

PHP_CGI = shutil.which("php-cgi") or "/usr/bin/php-cgi"


@functools.cache
def icon_body(n):
    """What the program sends for picture n after its header block (every
    scratch copy of the program sends the same)."""
    out, _ = run(query="gif=%d" % n)
    return cgi.split_icon_answer(out)[1]


class Scratch(unittest.TestCase):
    """Each test gets a directory holding its own copy of the program."""

    def setUp(self):
        self.program = cgi.program_copy(self)
        self.dir = os.path.dirname(self.program)
        self.original, cgi.PROGRAM = cgi.PROGRAM, self.program
        # The working directory is elsewhere: the exports go beside the program.
        self.cwd = tempfile.mkdtemp()
        self.old_cwd = os.getcwd()
        os.chdir(self.cwd)

    def tearDown(self):
        os.chdir(self.old_cwd)
        cgi.PROGRAM = self.original
        shutil.rmtree(self.cwd)

    def exported(self):
        return sorted(f for f in os.listdir(self.dir) if f != "glyphor2.exe")

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()


class StoreExport(Scratch):
    def test_store_writes_exactly_the_catalogue(self):
        # A longer file that existed before is replaced whole.
        with open(os.path.join(self.dir, "glyphor30.gif"), "wb") as f:
            f.write(b"x" * 5000)
        page = catalogue_page()
        for value in ("STORE", "store", "Store"):
            with self.subTest(value):
                out, _ = run(query="gif=" + value)
                self.assertEqual(out, page)
                self.assertEqual(self.exported(),
                                 sorted("glyphor%d.gif" % n for n in ORDER))
        self.assertEqual(os.listdir(self.cwd), [])
        for n in ORDER:
            self.assertEqual(self.read("glyphor%d.gif" % n), icon_body(n), n)

    def test_php_script_lines(self):
        out, _ = run(query="gif=php")
        self.assertEqual(out, catalogue_page())
        self.assertEqual(self.exported(), ["glyphor.php"])
        script = self.read("glyphor.php")
        script.decode("ascii")
        self.assertTrue(script.endswith(b"\r\n"))
        lines = script[:-2].split(b"\r\n")
        self.assertEqual(len(lines), 411)
        self.assertNotIn(b"\n", b"".join(lines))

        def byte_list(n):
            return b", ".join(b"%d" % b for b in icon_body(n))

        expected = [b"<?PHP",
                    b"if(isset($_GET)) { $_POST = array_merge($_POST, $_GET); }",
                    b"$_POST = array_change_key_case($_POST, CASE_LOWER);",
                    b"$output = '';",
                    b"$grafik = array (" + byte_list(0) + b");",
                    b"switch(isset($_POST['gif']) ? $_POST['gif'] : '')",
                    b"{"]
        for n in ORDER[1:]:
            expected += [b"case %d:" % n, b"  $grafik = array (" + byte_list(n) + b");",
                         b"break;"]
        expected += [b"}",
                     b"for($i=0; $i < count($grafik); $i++) "
                     b"{ $output = $output . chr($grafik[$i]); }",
                     b"header('Content-type: image/gif');",
                     b"echo $output;",
                     b"?>"]
        self.assertEqual(lines, expected)
        self.assertTrue(lines[4].startswith(b"$grafik = array (71, 73, 70, 56, 57, 97, "))
        self.assertEqual(lines[7], b"case 1:")
        self.assertEqual(lines[403], b"case 326:")
        # A second export writes the same file.
        run(query="gif=PHP")
        self.assertEqual(self.read("glyphor.php"), script)

    def test_only_one_export_per_request(self):
        out, _ = run(query="gif=store&gif=php")
        self.assertEqual(self.exported(), [])
        self.assertTrue(out.startswith(icon_header(0, 144)))


class PhpScriptRunsUnderPhp(Scratch):
    def php(self, query, display_errors):
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
               "SCRIPT_FILENAME": os.path.join(self.dir, "glyphor.php"),
               "SCRIPT_NAME": "/glyphor.php", "REDIRECT_STATUS": "200",
               "QUERY_STRING": query, "SERVER_PROTOCOL": "HTTP/1.1",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        done = subprocess.run([PHP_CGI, "-d", "display_errors=" + display_errors,
                               "-d", "error_reporting=E_ALL"],
                              env=env, stdout=subprocess.PIPE, timeout=60, check=True)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"Content-type: image/gif", head)
        return body

    def test_script_answers_the_same_bytes(self):
        run(query="gif=PHP")
        cases = [("gif=0", 0), ("gif=1", 1), ("gif=30", 30), ("gif=89", 89), ("gif=326", 326),
                 ("gif=999", 0), ("GIF=30", 30), ("", 0), ("x=1", 0), ("gif=", 0)]
        for display_errors in ("1", "0"):
            for query, n in cases:
                with self.subTest(query=query, display_errors=display_errors):
                    self.assertEqual(self.php(query, display_errors), icon_body(n))


if __name__ == "__main__":
    test_main("PROGRAM")
