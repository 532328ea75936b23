"""End-to-end: the administrator's settings GLYPHOR_EXPORTS and
GLYPHOR_PICTURE_MAX_AGE, from the program's environment, in CGI mode (the
environment the server builds for the request) and in FastCGI mode (the
environment the process was started with; never the request's PARAMS).
And every setting the program's sources read, found by their names, is in
--help, the manual page and the package's settings file."""
import os
import re
import subprocess
import tempfile
import unittest

import catalogue
import cgi_harness as cgi
import emulator
import fastcgi_client as fcgi
from cgi_harness import EXPORTS_OFF, NO_FASTCGI, run_logged
from support import test_main

EXPORTS_OFF_LOG = b"glyphor2.exe: error 70 (Exports are turned off on this server.) for "
BAD_EXPORTS = b"glyphor2.exe: GLYPHOR_EXPORTS is neither on nor off: exports are off\n"
BAD_MAX_AGE = (b"glyphor2.exe: GLYPHOR_PICTURE_MAX_AGE is not a whole number of seconds "
               b"from 0 to 31536000: ignored\n")

# GLYPHOR_EXPORTS: (value, exports on, says so on standard error). None is unset.
EXPORTS_VALUES = [
    (None, True, False), ("", True, False), ("on", True, False), ("ON", True, False),
    ("oN", True, False),
    ("off", False, False), ("OFF", False, False), ("Off", False, False),
    ("no", False, True), ("0", False, True), ("1", False, True), ("true", False, True),
    ("off ", False, True), (" on", False, True), ("offline", False, True),
]
# GLYPHOR_PICTURE_MAX_AGE: (value, seconds or None for no Cache-Control line,
# says so on standard error).
MAX_AGE_VALUES = [
    (None, None, False), ("", None, False),
    ("0", 0, False), ("1", 1, False), ("3600", 3600, False), ("31536000", 31536000, False),
    ("0000000000060", 60, False),
    ("31536001", None, True), ("99999999999999999999999", None, True), ("-1", None, True),
    ("+60", None, True), ("60s", None, True), (" 60", None, True), ("60 ", None, True),
    ("6 0", None, True), ("1e3", None, True), ("0x10", None, True), ("60.0", None, True),
]
# Requests that reach the exports, in the spellings the program takes.
STORE_REQUESTS = [dict(query="gif=STORE"), dict(query="GIF=store"),
                  dict(query="gif=%53tOrE"),
                  dict(method="POST", body=b"gif=Store",
                       env={"CONTENT_TYPE": "application/x-www-form-urlencoded"})]
PHP_REQUESTS = [dict(query="gif=PHP"), dict(query="Gif=php"), dict(query="gif=%50hp"),
                dict(method="POST", body=b"gif=pHp",
                     env={"CONTENT_TYPE": "application/x-www-form-urlencoded"})]


def settings_env(exports=None, max_age=None):
    """The variables for a run: None leaves a setting unset."""
    env = {}
    if exports is not None:
        env["GLYPHOR_EXPORTS"] = exports
    if max_age is not None:
        env["GLYPHOR_PICTURE_MAX_AGE"] = max_age
    return env


def picture_answer(n, body, max_age=None, fastcgi=False):
    """The answer for picture n: today's header, with the Cache-Control line
    after Content-Disposition when a lifetime is set; over FastCGI without
    Connection: close."""
    head = cgi.icon_header(n, len(body))
    if max_age is not None:
        disposition = b"Content-Disposition: filename=glyphor%d.gif\r\n" % n
        head = head.replace(disposition,
                            disposition + b"Cache-Control: public, max-age=%d\r\n" % max_age)
    if fastcgi:
        head = head.replace(b"Connection: close\r\n", b"")
    return head + body


# What an answer other than a picture tells a cache once a lifetime is set:
# KEEP, the pictures' own line, or NO_STORE.
KEEP, NO_STORE = "keep", "no-store"


def other_answers(page):
    """(query, GLYPHOR_EXPORTS, the answer with no lifetime set, what it tells
    a cache once one is set): the page, an export's answer, the error page of
    the application and of the CGI layer (a bad escape fails before the
    application runs), and of exports turned off."""
    return [
        (None, None, page, KEEP),
        ("x=1&gif=", None, page, KEEP),
        ("gif=store", None, page, NO_STORE),
        ("GIF=Php", None, page, NO_STORE),
        ("gif=1e10", None, cgi.error_page(cgi.OVERFLOW), NO_STORE),
        ("gif=%G1", None, cgi.error_page(cgi.BAD_ESCAPE), NO_STORE),
        ("gif=php", "off", cgi.error_page(EXPORTS_OFF), NO_STORE),
    ]


def html_answer(answer, seconds, kind):
    """An HTML answer, with its Cache-Control line after the content type
    when a lifetime is set."""
    if seconds is None:
        return answer
    value = b"no-store" if kind == NO_STORE else b"public, max-age=%d" % seconds
    content_type = b"Content-type: text/html\r\n"
    return answer.replace(content_type, content_type + b"Cache-Control: " + value + b"\r\n", 1)


class Scratch(unittest.TestCase):
    """A directory with a copy of the program (the exports write beside it)
    and old files in two of the exports' places."""

    OLD = {"glyphor30.gif": b"old picture", "glyphor.php": b"<?php // old"}

    @classmethod
    def setUpClass(cls):
        cls.page = cgi.catalogue_page()
        cls.bodies = {}
        for n in (0, 30, 89, 326):
            out, _ = cgi.run(query="gif=%d" % n)
            cls.bodies[n] = cgi.split_icon_answer(out)[1]

    def setUp(self):
        self.program = cgi.program_copy(self)
        self.dir = os.path.dirname(self.program)
        self.restore_old_files()

    def restore_old_files(self):
        for name in os.listdir(self.dir):
            if name != "glyphor2.exe":
                os.remove(os.path.join(self.dir, name))
        for name, data in self.OLD.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)

    def files(self):
        found = {}
        for name in os.listdir(self.dir):
            if name != "glyphor2.exe":
                with open(os.path.join(self.dir, name), "rb") as f:
                    found[name] = f.read()
        return found

    def assert_nothing_written(self):
        """The old files keep their bytes, and nothing else appeared."""
        self.assertEqual(self.files(), self.OLD)

    def assert_store_written(self):
        files = self.files()
        self.assertEqual(sorted(files), sorted(["glyphor.php"] + ["glyphor%d.gif" % n
                                                                  for n in catalogue.NUMBERS]))
        for n, body in self.bodies.items():
            self.assertEqual(files["glyphor%d.gif" % n], body, n)

    def assert_php_written(self):
        files = self.files()
        self.assertEqual(sorted(files), sorted(self.OLD))
        self.assertTrue(files["glyphor.php"].startswith(b"<?PHP\r\n"))
        self.assertTrue(files["glyphor.php"].endswith(b"?>\r\n"))


class CgiMode(Scratch):
    def test_exports_values(self):
        for value, on, complains in EXPORTS_VALUES:
            env = settings_env(exports=value)
            for kind, requests in (("STORE", STORE_REQUESTS), ("PHP", PHP_REQUESTS)):
                for request in requests:
                    with self.subTest(value=value, request=request):
                        self.restore_old_files()
                        request_env = dict(request.get("env", {}), **env)
                        out, err = run_logged(self.program, request.get("query"),
                                              request.get("method", "GET"),
                                              request.get("body", b""), request_env)
                        warning = BAD_EXPORTS if complains else b""
                        if on:
                            self.assertEqual(out, self.page)
                            self.assertEqual(err, b"")
                            if kind == "STORE":
                                self.assert_store_written()
                            else:
                                self.assert_php_written()
                        else:
                            self.assertEqual(out, cgi.error_page(EXPORTS_OFF))
                            self.assert_nothing_written()
                            # The complaint once, then the error page's line.
                            method = request.get("method", "GET").encode()
                            query = request.get("query", "").encode()
                            self.assertEqual(err, warning + EXPORTS_OFF_LOG + method + b" ?" +
                                             query + b"\n")

    def test_exports_setting_leaves_other_answers_alone(self):
        for value in ("off", "bad"):
            with self.subTest(value=value):
                for query, expected in (("gif=30", picture_answer(30, self.bodies[30])),
                                        (None, self.page)):
                    out, err = run_logged(self.program, query, env=settings_env(exports=value))
                    self.assertEqual(out, expected)
                    # Only a request that reads the setting says it is bad.
                    self.assertIn(err, (b"", BAD_EXPORTS))
                self.assert_nothing_written()

    def test_max_age_values(self):
        for value, seconds, complains in MAX_AGE_VALUES:
            env = settings_env(max_age=value)
            for n in (0, 30, 89, 326):
                with self.subTest(value=value, n=n):
                    query = "gif=%d" % (999 if n == 0 else n)
                    out, err = run_logged(self.program, query, env=env)
                    self.assertEqual(out, picture_answer(n, self.bodies[n], seconds))
                    self.assertEqual(err, BAD_MAX_AGE if complains else b"")
            for query, exports, answer, kind in other_answers(self.page):
                with self.subTest(value=value, query=query, exports=exports):
                    out, _ = run_logged(self.program, query,
                                        env=settings_env(exports, max_age=value))
                    self.assertEqual(out, html_answer(answer, seconds, kind))

    def test_both_settings_bad_say_so_once_each(self):
        env = settings_env(exports="maybe", max_age="soon")
        out, err = run_logged(self.program, "gif=30", env=env)
        self.assertEqual(out, picture_answer(30, self.bodies[30]))
        self.assertEqual(err, BAD_EXPORTS + BAD_MAX_AGE)


@unittest.skipIf(cgi.EMULATOR, NO_FASTCGI)
class FastCgiMode(Scratch):
    def serve(self, **settings):
        """The scratch program as a FastCGI responder, started with the
        settings in its environment."""
        responder = fcgi.Responder(self.program, env=settings_env(**settings),
                                   cwd=tempfile.gettempdir())
        self.addCleanup(responder.__exit__)
        return responder

    def stopped_stderr(self, responder):
        """Stops the process; returns what it wrote to its own standard error."""
        responder.process.send_signal(15)
        self.assertEqual(responder.process.wait(10), 0)
        return responder.process.stderr.read()

    def test_exports_values(self):
        for value, on, complains in EXPORTS_VALUES:
            with self.subTest(value=value):
                self.restore_old_files()
                responder = self.serve(exports=value)
                sock = responder.connect()
                # A PARAMS value of the setting's name changes nothing, and
                # several requests in one process complain once at most.
                for params in ({}, {"GLYPHOR_EXPORTS": "on"}, {"GLYPHOR_EXPORTS": "off"}):
                    for request in STORE_REQUESTS[:2] + PHP_REQUESTS[:2]:
                        env = dict(request.get("env", {}), **params)
                        reply = responder.request(request.get("query"),
                                                  request.get("method", "GET"),
                                                  request.get("body", b""), env, sock=sock)
                        if on:
                            self.assertEqual(reply.stdout, self.page)
                            self.assertEqual(reply.stderr, b"")
                        else:
                            self.assertEqual(reply.stdout, cgi.error_page(EXPORTS_OFF))
                            self.assertEqual(reply.stderr, EXPORTS_OFF_LOG + b"GET ?" +
                                             request["query"].encode() + b"\n")
                sock.close()
                if on:
                    self.assert_store_written()
                else:
                    self.assert_nothing_written()
                self.assertEqual(self.stopped_stderr(responder),
                                 BAD_EXPORTS if complains else b"")

    def test_max_age_values(self):
        for value, seconds, complains in MAX_AGE_VALUES:
            with self.subTest(value=value):
                responder = self.serve(max_age=value)
                sock = responder.connect()
                for params in ({}, {"GLYPHOR_PICTURE_MAX_AGE": "120"},
                               {"GLYPHOR_PICTURE_MAX_AGE": "bad"}):
                    for n in (0, 30, 89, 326):
                        reply = responder.request("gif=%d" % n, env=params, sock=sock)
                        self.assertEqual(reply.stdout, picture_answer(
                            n, self.bodies[n], seconds, fastcgi=True))
                        self.assertEqual(reply.stderr, b"")
                    for query, exports, answer, kind in other_answers(self.page):
                        if exports is None:
                            reply = responder.request(query, env=params, sock=sock)
                            self.assertEqual(reply.stdout, html_answer(answer, seconds, kind),
                                             query)
                sock.close()
                self.assertEqual(self.stopped_stderr(responder),
                                 BAD_MAX_AGE if complains else b"")

    def test_exports_off_with_a_lifetime(self):
        for value, seconds in ((None, None), ("3600", 3600)):
            with self.subTest(value=value):
                responder = self.serve(exports="off", max_age=value)
                for query, exports, answer, kind in other_answers(self.page):
                    if exports == "off":
                        reply = responder.request(query)
                        self.assertEqual(reply.stdout, html_answer(answer, seconds, kind))
                self.assert_nothing_written()

    def test_unset_in_the_process_but_set_in_params(self):
        responder = self.serve()
        params = settings_env(exports="off", max_age="60")
        reply = responder.request("gif=30", env=params)
        self.assertEqual(reply.stdout, picture_answer(30, self.bodies[30], fastcgi=True))
        for query in ("gif=store", "gif=php"):
            self.assertEqual(responder.request(query, env=params).stdout, self.page)
        self.assert_store_written()
        self.assertEqual(self.stopped_stderr(responder), b"")

    def test_bad_setting_with_standard_output_and_error_closed(self):
        # Started with its standard output and error closed, the process must
        # not let a connection take their place: its line about the bad value
        # would go into that connection.
        def close_output_and_error():
            os.close(1)
            os.close(2)

        responder = fcgi.Responder(self.program, env=settings_env(exports="maybe"),
                                   cwd=tempfile.gettempdir(), preexec_fn=close_output_and_error)
        self.addCleanup(responder.__exit__)
        first, second = responder.connect(), responder.connect()
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        for sock in (second, first):
            reply = responder.request("gif=30", sock=sock)
            self.assertEqual(reply.stdout, picture_answer(30, self.bodies[30], fastcgi=True))
            self.assertEqual(reply.stderr, b"")
        self.assertEqual(responder.stop(), 0)


SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The layers of the program itself.
PROGRAM_SOURCES = ("errors", "platform", "cgi", "icons", "app")
# Names the program hands on to its own program file when it reloads (it
# sets them before it starts the file again, and takes them away once read):
# not settings, and no administrator sets them.
HANDED_ON = {"GLYPHOR_INHERITED_SOCKETS", "GLYPHOR_INHERITED_MEMORY", "GLYPHOR_INHERITED_HTTP",
             "GLYPHOR_INHERITED_OWN"}
# The one setting named by the FastCGI convention rather than GLYPHOR_...
# (the sources' other FCGI_ names are the protocol's values, not variables).
CONVENTION_SETTINGS = {"FCGI_WEB_SERVER_ADDRS"}


def names_read():
    """Every name GLYPHOR_..., and each of CONVENTION_SETTINGS, that stands as
    a whole string literal in the program's sources, as each setting is
    read: {name: the files}."""
    found = {}
    for layer in PROGRAM_SOURCES:
        for directory, _, files in os.walk(os.path.join(SOURCE, layer)):
            for name in files:
                if name.endswith((".cc", ".h")):
                    path = os.path.join(directory, name)
                    with open(path, errors="replace") as f:
                        text = f.read()
                    for variable in re.findall(r'"([A-Z0-9_]+)"', text):
                        if not (variable.startswith("GLYPHOR_") or
                                variable in CONVENTION_SETTINGS):
                            continue
                        found.setdefault(variable, set()).add(os.path.relpath(path, SOURCE))
    return found


class EverySettingDocumented(unittest.TestCase):
    """A setting the code reads cannot be left out of the places an
    administrator looks: --help, the manual page's ENVIRONMENT section, and
    the package's /etc/default/glyphor as a line to set (or uncomment)."""

    def test_each_setting_in_help_manual_and_default_file(self):
        done = emulator.run(cgi.EMULATOR, cgi.PROGRAM, ["--help"], input=b"",
                            stderr=subprocess.PIPE, timeout=60,
                            env=dict(emulator.passed_environment(),
                                     PATH=os.environ.get("PATH", "/usr/bin:/bin")))
        self.assertEqual(done.returncode, 0, done.stderr)
        help_text = done.stdout.decode()
        with open(os.path.join(SOURCE, "docs/glyphor2.8.in")) as f:
            manual = f.read()
        environment = re.search(r"^\.SH ENVIRONMENT\n(.*?)^\.SH ", manual, re.M | re.S).group(1)
        with open(os.path.join(SOURCE, "debian/etc/default/glyphor")) as f:
            default_file = f.read()
        read = names_read()
        # The names listed above are still read: the lists stay true.
        self.assertLessEqual(HANDED_ON | CONVENTION_SETTINGS, set(read))
        settings = sorted(set(read) - HANDED_ON)
        # The scan finds what is known to be read, in every layer it walks.
        self.assertLessEqual({"GLYPHOR_EXPORTS", "GLYPHOR_LISTEN", "GLYPHOR_PROCESSES"},
                             set(settings))
        for name in settings:
            with self.subTest(name=name, read_in=sorted(read[name])):
                word = r"(?<![A-Z0-9_])%s(?![A-Z0-9_])" % name
                self.assertRegex(help_text, word, "--help")
                self.assertRegex(environment, word, "the manual page's ENVIRONMENT")
                self.assertRegex(default_file, r"(?m)^#?%s=" % name, "/etc/default/glyphor")
                self.assertNotIn(name, HANDED_ON)


if __name__ == "__main__":
    test_main("PROGRAM")
