"""Through caches, each set up as docs/caching.md gives it: nginx's
fastcgi_cache in front of the program started by spawn-fcgi, Varnish in front
of lighttpd running the program as CGI, and Apache httpd's mod_cache in front
of mod_proxy_fcgi. With a picture lifetime set, the cache keeps the pictures
and the catalogue page and gives them with the program's header lines and
bytes without asking the program again (it is stopped, and they still
arrive); every export request runs (its files are written again), and no
error page is kept. Without the setting the program marks nothing and these
set-ups keep nothing. What nginx's fastcgi_cache_valid and Varnish's own
defaults do then is shown too: they keep an export's answer.

Usage: cache_test.py PROGRAM NGINX_TEMPLATE LIGHTTPD_TEMPLATE VARNISH_TEMPLATE
       [unittest arguments]"""
import contextlib
import os
import shutil
import subprocess
import tempfile
import unittest

import cgi_harness as cgi
import emulator
import web_server
from http_answers import FORM
from support import test_main

NGINX_TEMPLATE = LIGHTTPD_TEMPLATE = VARNISH_TEMPLATE = None
LIFETIME = {"GLYPHOR_PICTURE_MAX_AGE": "86400"}

# Requests, by the address below the program's directory: pictures (one
# through "/"), the catalogue page, error pages, and the exports, each with
# a file it writes: (address, POST body or None, file).
PICTURES = ["glyphor2.exe?gif=30", "glyphor2.exe?gif=89", "glyphor2.exe?gif=999", "?gif=7"]
PAGES = ["glyphor2.exe", "", "glyphor2.exe?x=1"]
ERRORS = ["glyphor2.exe?gif=1e10", "glyphor2.exe?gif=%G1"]
EXPORTS = [("glyphor2.exe?gif=STORE", None, "glyphor30.gif"),
           ("glyphor2.exe?gif=php", None, "glyphor.php"),
           ("glyphor2.exe", b"gif=store", "glyphor89.gif")]

# What Varnish needs beyond its defaults to keep nothing the program did not
# mark (docs/caching.md).
VARNISH_UNMARKED = """
sub vcl_backend_response {
    if (!beresp.http.Cache-Control) {
        set beresp.uncacheable = true;
        return (deliver);
    }
}
"""


def program_answers(settings, script_name):
    """{(address, body): (header lines, body)} of the program itself, run as
    CGI from a scratch directory with `settings`: its header lines but Status
    and Connection (a web server's business), as (lower-case name, value)."""
    answers = {}
    scratch = tempfile.mkdtemp()
    try:
        program = os.path.join(scratch, "glyphor2.exe")
        shutil.copy(cgi.PROGRAM, program)
        requests = [(a, None) for a in PICTURES + PAGES + ERRORS] + [e[:2] for e in EXPORTS]
        for address, body in requests:
            query = address.partition("?")[2] or None
            env = dict(settings or {}, SCRIPT_NAME=script_name)
            if body is not None:
                env["CONTENT_TYPE"] = FORM
            method = "POST" if body else "GET"
            done = emulator.run(cgi.EMULATOR, program, input=body or b"", stderr=subprocess.PIPE,
                                env=cgi.environment(query, method, body or b"", env), timeout=20)
            head, content = cgi.split_icon_answer(done.stdout)
            fields = [line.split(b": ", 1) for line in head.split(b"\r\n")[1:] if line]
            answers[address, body] = (
                [(n.decode().lower(), v.decode("latin-1")) for n, v in fields
                 if n.lower() != b"connection"], content)
    finally:
        shutil.rmtree(scratch)
    return answers


class CacheRecipe:
    """What every cache's recipe must show. A subclass gives BASE, where the
    program's directory is served, and serve(settings, unmarked), a context
    that yields (server, served root, a function that stops the program);
    `unmarked` adds the lines that make the cache keep answers the program
    did not mark (UNMARKED_KEPT says whether the subclass has such lines)."""

    BASE = "/"
    UNMARKED_KEPT = False
    ERRORS = ERRORS

    def get(self, server, address, body=None):
        return server.get(self.BASE + address, body, FORM)

    def assert_program_answer(self, got, expected, address):
        status, headers, body = got
        fields, content = expected
        self.assertEqual(status, 200, address)
        self.assertEqual(body, content, address)
        for name, value in fields:
            self.assertEqual(headers.get_all(name), [value], (address, name))
        if "cache-control" not in dict(fields):
            self.assertIsNone(headers["Cache-Control"], address)

    def assert_export_runs(self, server, root, expected, export):
        address, body, written = export
        path = os.path.join(root, written)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        got = self.get(server, address, body)
        self.assert_program_answer(got, expected[address, body], address)
        self.assertTrue(os.path.exists(path), (address, body))

    def assert_answered_twice(self, server, root, expected):
        """Every request twice: each answer the program's, each export run."""
        for _ in range(2):
            for export in EXPORTS:
                self.assert_export_runs(server, root, expected, export)
            for address in self.ERRORS + PICTURES + PAGES:
                self.assert_program_answer(self.get(server, address), expected[address, None],
                                           address)

    def test_with_a_lifetime(self):
        expected = program_answers(LIFETIME, self.BASE + "glyphor2.exe")
        with self.serve(LIFETIME) as (server, root, stop_program):
            self.assert_answered_twice(server, root, expected)
            stop_program()
            # Kept: the pictures and the page, from the cache alone.
            for address in PICTURES + PAGES:
                self.assert_program_answer(self.get(server, address), expected[address, None],
                                           address)
            # Never kept: the error pages and the exports' answers.
            for address, body in [(a, None) for a in self.ERRORS] + [e[:2] for e in EXPORTS]:
                self.assertGreaterEqual(self.get(server, address, body)[0], 500, address)

    def test_without_the_setting_nothing_is_kept(self):
        expected = program_answers(None, self.BASE + "glyphor2.exe")
        with self.serve(None) as (server, root, stop_program):
            self.assert_answered_twice(server, root, expected)
            stop_program()
            for address in PICTURES + PAGES + self.ERRORS:
                self.assertGreaterEqual(self.get(server, address)[0], 500, address)

    def test_lines_that_keep_unmarked_answers_keep_an_export(self):
        if not self.UNMARKED_KEPT:
            self.skipTest("no lines of this cache keep an unmarked answer with a query string")
        expected = program_answers(None, self.BASE + "glyphor2.exe")
        address, _, written = EXPORTS[0]
        with self.serve(None, unmarked=True) as (server, root, _):
            self.assert_export_runs(server, root, expected, EXPORTS[0])
            os.unlink(os.path.join(root, written))
            # The cache's copy of the answer; the export did not run.
            self.assert_program_answer(self.get(server, address), expected[address, None],
                                       address)
            self.assertFalse(os.path.exists(os.path.join(root, written)))


def stopper(process):
    def stop():
        process.terminate()
        process.wait(timeout=10)
    return stop


class ThroughNginxFastcgiCache(CacheRecipe, unittest.TestCase):
    UNMARKED_KEPT = True

    @contextlib.contextmanager
    def serve(self, settings, unmarked=False):
        values = {"CACHE_VALID": "fastcgi_cache_valid 200 10m;" if unmarked else ""}
        with web_server.serve_program_nginx(cgi.PROGRAM, NGINX_TEMPLATE, values,
                                            settings) as (server, root, program):
            yield server, root, stopper(program)


class ThroughVarnishInFrontOfLighttpdCgi(CacheRecipe, unittest.TestCase):
    """Varnish's defaults keep answers without a Cache-Control line: the
    recipe adds the lines that stop that when the setting is unset."""

    UNMARKED_KEPT = True
    # lighttpd passes a bad escape in the query string on as "%25": the
    # program never sees one there.
    ERRORS = ["glyphor2.exe?gif=1e10"]

    @contextlib.contextmanager
    def serve(self, settings, unmarked=False):
        with web_server.scratch_directory(cgi.PROGRAM) as (scratch, root):
            os.chmod(scratch, 0o755)  # Varnish's own accounts reach their files
            template = os.path.join(scratch, "lighttpd-cgi.conf.in")
            with open(LIGHTTPD_TEMPLATE) as f, open(template, "w") as out:
                out.write(f.read() + lighttpd_setting_lines(settings))
            with web_server.Server(root, template, scratch) as server:
                guard = "" if unmarked or settings else VARNISH_UNMARKED
                with web_server.Varnish(VARNISH_TEMPLATE, scratch, server.port,
                                        {"UNMARKED": guard}) as varnish:
                    yield varnish, root, server.__exit__


def lighttpd_setting_lines(settings):
    """The lines that hand lighttpd's CGI processes the settings."""
    if not settings:
        return ""
    pairs = ", ".join('"%s" => "%s"' % item for item in settings.items())
    return '\nserver.modules += ("mod_setenv")\nsetenv.add-environment = (%s)\n' % pairs


class ThroughApacheModCache(CacheRecipe, unittest.TestCase):
    BASE = "/glyphor/"

    @contextlib.contextmanager
    def serve(self, settings, unmarked=False):
        with web_server.serve_program_apache(cgi.PROGRAM, "proxy_fcgi_cache",
                                             settings) as (server, root):
            yield server, root, stopper(server.program)


if __name__ == "__main__":
    test_main("PROGRAM", "NGINX_TEMPLATE", "LIGHTTPD_TEMPLATE", "VARNISH_TEMPLATE")
