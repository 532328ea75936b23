"""Each server's recipe in docs/, as the page prints it, applied to a copy of
the configuration Debian installs for that server in /etc: the test copies
the tree into a scratch directory, adds the recipe's file (the block marked
for it in the page), rewrites only the port, the paths of logs, pid and
sockets and the served directory, checks the configuration with the server's
own command, starts the server, and asks for the catalogue at the URL the page
promises, a picture, an error page (whose line must be in the log the page
names, in the form it shows), an export (served back as a file where the
server serves files), and, with the page's settings added, the settings.

Usage: stock_recipes_test.py PROGRAM DOCS_DIR [CLASS...]"""
import contextlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import cgi_harness as cgi
import web_server
from cgi_harness import ERROR_LINE, ERROR_QUERY, EXPORTS_OFF
from http_answers import cgi_answer
from support import test_main
from web_server import copy_stock_tree, doc_block, rewrite, rewrite_file, running

DOCS = None
AS_ROOT = os.geteuid() == 0
WORKER = "www-data"
SETTINGS = {"GLYPHOR_EXPORTS": "off", "GLYPHOR_PICTURE_MAX_AGE": "86400"}
PICTURE = 30
# Words and numbers that differ from one log line to the next: a log line's
# form in the docs matches any digits for its digits, any name of a day or a
# month for its, and any host for SERVER.
VARYING = re.compile(r"(\d+|SERVER|\b(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun|Jan|Feb|Mar|Apr|May|Jun|"
                     r"Jul|Aug|Sep|Oct|Nov|Dec)\b)")


def doc(page):
    return os.path.join(DOCS, page)


def log_form(page, name, replacements):
    """The regular expression of a log line as the page shows it."""
    line = doc_block(doc(page), name, "log").strip()
    for old, new in replacements:
        line = line.replace(old, new)
    pattern = ""
    for i, part in enumerate(VARYING.split(line)):
        if i % 2 == 0:
            pattern += re.escape(part)
        elif part == "SERVER":
            pattern += r'[^\s"]+'
        elif part.isdigit():
            pattern += r"\d+"
        else:
            pattern += "[A-Z][a-z]{2}"
    return re.compile(pattern)


def make_directory(path, owner=WORKER, mode=0o750):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    if AS_ROOT and owner:
        shutil.chown(path, owner, owner)
    return path


def shell_words(block):
    """The words of a command line as the docs print it (continued lines
    joined)."""
    return shlex.split(block.replace("\\\n", " "))


@contextlib.contextmanager
def spawned(command_block, replacements, settings=None, ready=None):
    """Runs the docs' spawn-fcgi command line with `replacements` applied, and
    the settings as its environment; yields when `ready()` holds."""
    words = shell_words(rewrite(command_block, replacements, every=False))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(settings or {})
    process = subprocess.Popen(words, stdin=subprocess.DEVNULL, env=env)
    try:
        web_server.wait_until(ready, process, "spawn-fcgi")
        yield process
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait(timeout=10)


class Recipe:
    """The checks, for a server set up in `serve(settings)` (a context manager
    that sets self.port and self.log, the path of the log the docs name, or
    None where the line goes nowhere)."""
    BASE = "/glyphor/"  # the URL the docs promise
    SCRIPT_NAME = "/glyphor/glyphor2.exe"
    SERVES_FILES = True
    LOG = None  # (page, name of the log block)

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        os.chmod(self.scratch, 0o755)
        self.root = make_directory(os.path.join(self.scratch, "www"), mode=0o755)
        shutil.copy(cgi.PROGRAM, os.path.join(self.root, "glyphor2.exe"))
        self.logs = make_directory(os.path.join(self.scratch, "log"))
        self.run = make_directory(os.path.join(self.scratch, "run"), mode=0o755)
        self.socket = os.path.join(self.run, "glyphor.sock")
        self.port = web_server.free_port()
        self.log = None

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def paths(self):
        """The replacements that move the docs' paths into the scratch
        directory, for the recipes and the log lines."""
        return [("/var/www/glyphor", self.root), ("/run/glyphor.sock", self.socket)]

    def get(self, target, headers=None):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, target),
                                         headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=20) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def assert_answer(self, target, expected_target=None):
        """The answer to BASE + target is the CGI program's under SCRIPT_NAME."""
        status, headers, body = self.get(self.BASE + target)
        want = cgi_answer(self.SCRIPT_NAME, expected_target or target)
        self.assertEqual((status, headers.get("Content-Type"), body),
                         (want[0], want[1], want[4]), target)
        return headers

    def log_lines(self):
        with open(self.log, errors="replace") as f:
            return f.read().splitlines()

    def assert_logged(self):
        form = log_form(self.LOG[0], self.LOG[1], self.paths())
        deadline = time.monotonic() + 5
        while True:
            lines = [line for line in self.log_lines() if ERROR_LINE in line]
            if lines or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertTrue(lines, "no line for the error page in " + self.log)
        self.assertTrue(any(form.fullmatch(line) for line in lines),
                        "%r does not have the form %r" % (lines, form.pattern))

    def test_recipe(self):
        with self.serve(settings=False):
            self.assert_answer("")
            self.assert_answer("glyphor2.exe")
            picture = self.assert_answer("glyphor2.exe?gif=%d" % PICTURE)
            self.assertIsNone(picture.get("Cache-Control"))
            self.assert_answer("?" + ERROR_QUERY)
            if self.LOG:
                self.assert_logged()
            status, _, body = self.get(self.BASE + "glyphor2.exe?gif=STORE")
            self.assertEqual(status, 200)
            stored = os.path.join(self.root, "glyphor%d.gif" % PICTURE)
            expected = cgi_answer(self.SCRIPT_NAME, "?gif=%d" % PICTURE)[4]
            with open(stored, "rb") as f:
                self.assertEqual(f.read(), expected)
            if self.SERVES_FILES:
                status, headers, body = self.get(self.BASE + "glyphor%d.gif" % PICTURE)
                self.assertEqual((status, headers.get("Content-Type"), body),
                                 (200, "image/gif", expected))

    def test_settings(self):
        with self.serve(settings=True):
            status, _, body = self.get(self.BASE + "glyphor2.exe?gif=STORE")
            page = cgi.error_page(EXPORTS_OFF, script_name=self.SCRIPT_NAME.encode())
            self.assertEqual((status, body), (200, page[page.index(b"<HTML>"):]))
            self.assertEqual(sorted(os.listdir(self.root)), ["glyphor2.exe"])
            _, headers, _ = self.get(self.BASE + "?gif=%d" % PICTURE)
            self.assertEqual(headers.get("Cache-Control"), "public, max-age=86400")


class Lighttpd(Recipe):
    """Debian's lighttpd with the page's 50-glyphor.conf enabled."""
    RECIPE = None

    def paths(self):
        return super().paths() + [("/var/log/lighttpd", self.logs), ("/run/lighttpd", self.run)]

    @contextlib.contextmanager
    def serve(self, settings):
        etc = copy_stock_tree("lighttpd", self.scratch)
        cache = make_directory(os.path.join(self.scratch, "cache"))
        html = make_directory(os.path.join(self.scratch, "html"), mode=0o755)
        rewrite_file(os.path.join(etc, "lighttpd.conf"), [
            ("/etc/lighttpd", etc), ("/var/log/lighttpd", self.logs),
            ("/run/lighttpd.pid", os.path.join(self.run, "lighttpd.pid")),
            ("/var/cache/lighttpd/uploads", cache), ("/var/www/html", html),
            ("server.port                 = 80",
             'server.port = %d\nserver.bind = "127.0.0.1"' % self.port),
            # Debian's line also listens on [::] at the port.
            ('include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port\n', "")])
        name = self.RECIPE + ("-settings" if settings and self.SETTINGS_REPLACE else "")
        conf = rewrite(doc_block(doc("lighttpd.md"), name), self.paths(), every=False)
        if settings and not self.SETTINGS_REPLACE:
            conf += rewrite(doc_block(doc("lighttpd.md"), self.RECIPE + "-settings"),
                            self.paths(), every=False)
        with open(os.path.join(etc, "conf-available", "50-glyphor.conf"), "w") as f:
            f.write(conf)
        # What lighty-enable-mod glyphor does.
        os.symlink("../conf-available/50-glyphor.conf",
                   os.path.join(etc, "conf-enabled", "50-glyphor.conf"))
        path = os.path.join(etc, "lighttpd.conf")
        subprocess.run([web_server.LIGHTTPD, "-tt", "-f", path], check=True)
        self.log = os.path.join(self.logs, self.LOG_FILE)
        # Its standard error as under systemd: not a terminal, and not its log.
        with open(os.path.join(self.scratch, "journal"), "wb") as journal:
            with running([web_server.LIGHTTPD, "-D", "-f", path], self.port, "lighttpd",
                         stderr=journal):
                yield


class LighttpdCgi(Lighttpd, unittest.TestCase):
    RECIPE = "lighttpd-cgi"
    SETTINGS_REPLACE = False
    LOG = ("lighttpd.md", "lighttpd-cgi")
    LOG_FILE = "breakage.log"


class LighttpdFastCgi(Lighttpd, unittest.TestCase):
    RECIPE = "lighttpd-fastcgi"
    SETTINGS_REPLACE = True
    LOG = ("lighttpd.md", "lighttpd-fastcgi")
    LOG_FILE = "error.log"


class Nginx(Recipe, unittest.TestCase):
    """Debian's nginx with the page's site in place of Debian's default site,
    and the program started by the page's spawn-fcgi line."""
    BASE = "/"
    SCRIPT_NAME = "/glyphor2.exe"
    LOG = ("nginx.md", "nginx")

    @contextlib.contextmanager
    def serve(self, settings):
        etc = copy_stock_tree("nginx", self.scratch)
        path = os.path.join(etc, "nginx.conf")
        rewrite_file(path, [("/etc/nginx", etc), ("/var/log/nginx", self.logs),
                            ("/run/nginx.pid", os.path.join(self.run, "nginx.pid"))])
        site = rewrite(doc_block(doc("nginx.md"), "nginx-site"), self.paths() + [
            ("listen 80 default_server;", "listen 127.0.0.1:%d default_server;" % self.port),
            ("    listen [::]:80 default_server;\n", "")])
        with open(os.path.join(etc, "sites-available", "glyphor"), "w") as f:
            f.write(site)
        # rm sites-enabled/default; ln -s sites-available/glyphor sites-enabled/
        os.remove(os.path.join(etc, "sites-enabled", "default"))
        os.symlink(os.path.join(etc, "sites-available", "glyphor"),
                   os.path.join(etc, "sites-enabled", "glyphor"))
        self.log = os.path.join(self.logs, "error.log")
        command = [web_server.NGINX, "-c", path, "-e", self.log]
        subprocess.run(command + ["-t", "-q"], check=True)
        with contextlib.ExitStack() as stack:
            stack.enter_context(spawned(
                doc_block(doc("nginx.md"), "spawn-fcgi"), self.paths(),
                SETTINGS if settings else None, lambda: os.path.exists(self.socket)))
            stack.enter_context(running(command + ["-g", "daemon off;"], self.port, "nginx"))
            yield


class Apache(Recipe):
    """Debian's apache2 with the page's glyphor.conf, enabled and checked by
    the page's commands (a2enmod, a2enconf and apache2ctl run on the copy)."""
    RECIPE = None
    SETTINGS_RECIPE = None
    COMMANDS = None
    SPAWN = None  # (page, block) of the command that starts the program

    def paths(self):
        return super().paths() + [("127.0.0.1:9000", "127.0.0.1:%d" % self.fcgi_port),
                                  ("-p 9000", "-p %d" % self.fcgi_port)]

    def setUp(self):
        super().setUp()
        self.fcgi_port = web_server.free_port()

    def run_commands(self, env):
        """The page's commands, on the copy; yields at the restart."""
        for line in doc_block(doc("apache.md"), self.COMMANDS, "commands").splitlines():
            words = shell_words(line)
            if words[0] == "sudo":
                words = words[1:]
            if words[:2] == ["apt-get", "install"]:
                for package in words[2:]:
                    subprocess.run(["dpkg-query", "-W", package], check=True,
                                   stdout=subprocess.DEVNULL)
            elif words[:2] == ["systemctl", "restart"]:
                yield
            else:
                self.assertIn(words[0], ("a2enmod", "a2enconf", "apache2ctl"))
                subprocess.run(words, env=env, check=True, stdout=subprocess.DEVNULL)

    @contextlib.contextmanager
    def serve(self, settings):
        etc = copy_stock_tree("apache2", self.scratch)
        lock = make_directory(os.path.join(self.scratch, "lock"))
        make_directory(os.path.join(self.run, "socks"))
        make_directory(os.path.join(self.run, "fcgid"))
        html = make_directory(os.path.join(self.scratch, "html"), mode=0o755)
        rewrite_file(os.path.join(etc, "envvars"), [
            ("/var/run/apache2$SUFFIX", self.run), ("/var/lock/apache2$SUFFIX", lock),
            ("/var/log/apache2$SUFFIX", self.logs)])
        rewrite_file(os.path.join(etc, "ports.conf"),
                     [("Listen 80\n", "Listen 127.0.0.1:%d\n" % self.port)])
        rewrite_file(os.path.join(etc, "sites-available", "000-default.conf"),
                     [("<VirtualHost *:80>", "<VirtualHost *:%d>" % self.port),
                      ("/var/www/html", html)])
        # mod_fcgid's sockets and process table, in Debian under /var/lib/apache2.
        rewrite_file(os.path.join(etc, "mods-available", "fcgid.conf"), [
            ("FcgidConnectTimeout 20", "FcgidConnectTimeout 20\n  FcgidIPCDir %s/fcgid\n"
             "  FcgidProcessTableFile %s/fcgid/table" % (self.run, self.run))])
        conf = rewrite(doc_block(doc("apache.md"), self.RECIPE), self.paths(), every=False)
        if settings and self.SETTINGS_RECIPE:
            conf += rewrite(doc_block(doc("apache.md"), self.SETTINGS_RECIPE), self.paths(),
                            every=False)
        with open(os.path.join(etc, "conf-available", "glyphor.conf"), "w") as f:
            f.write(conf)
        env = dict(os.environ, APACHE_CONFDIR=etc,
                   APACHE_STATE_DIRECTORY=os.path.join(self.scratch, "state"))
        self.log = os.path.join(self.logs, "error.log")
        with contextlib.ExitStack() as stack:
            if self.SPAWN:
                ready = ((lambda: web_server.port_open(self.fcgi_port)) if "-p" in
                         self.spawn_line() else (lambda: os.path.exists(self.socket)))
                stack.enter_context(spawned(self.spawn_line(), self.paths(),
                                            SETTINGS if settings else None, ready))
            for _ in self.run_commands(env):
                stack.enter_context(running(
                    ["sh", "-c", '. "$APACHE_CONFDIR/envvars" && '
                     'exec apache2 -d "$APACHE_CONFDIR" -DFOREGROUND'],
                    self.port, "apache2", env=env))
            yield

    def spawn_line(self):
        return doc_block(doc(self.SPAWN[0]), self.SPAWN[1])


class ApacheCgid(Apache, unittest.TestCase):
    RECIPE = COMMANDS = "apache-cgid"
    SETTINGS_RECIPE = "apache-cgid-settings"
    LOG = ("apache.md", "apache-cgid")


class ApacheFcgid(Apache, unittest.TestCase):
    RECIPE = COMMANDS = "apache-fcgid"
    SETTINGS_RECIPE = "apache-fcgid-settings"
    LOG = ("apache.md", "apache-fcgid")


class ApacheProxyFcgi(Apache, unittest.TestCase):
    RECIPE = COMMANDS = "apache-proxy-fcgi"
    SPAWN = ("nginx.md", "spawn-fcgi")
    LOG = ("apache.md", "apache-proxy-fcgi")


class ApacheProxyFcgiTcp(Apache, unittest.TestCase):
    RECIPE = "apache-proxy-fcgi-tcp"
    COMMANDS = "apache-proxy-fcgi"
    SPAWN = ("apache.md", "spawn-fcgi-tcp")
    LOG = ("apache.md", "apache-proxy-fcgi")


class Haproxy(Recipe, unittest.TestCase):
    """Debian's haproxy.cfg, chroot and user haproxy included, with the page's
    sections added, and the program started by the page's spawn-fcgi line in
    the chroot. Debian's log target, /dev/log, is a datagram socket of the
    test's in the chroot, where rsyslog puts it."""
    BASE = "/"
    SCRIPT_NAME = "/glyphor2.exe"
    SERVES_FILES = False
    LOG = ("haproxy.md", "haproxy")

    def paths(self):
        return super().paths() + [("/var/lib/haproxy", self.chroot)]

    def setUp(self):
        super().setUp()
        self.chroot = make_directory(os.path.join(self.scratch, "chroot"), owner=None,
                                     mode=0o755)
        self.socket = os.path.join(self.chroot, "glyphor.sock")

    def log_lines(self):
        """What has arrived on the log socket, one message a line."""
        with open(self.log, "ab") as f:
            while True:
                try:
                    f.write(self.syslog.recv(65536).rstrip(b"\n") + b"\n")
                except BlockingIOError:
                    break
        return super().log_lines()

    @contextlib.contextmanager
    def serve(self, settings):
        etc = copy_stock_tree("haproxy", self.scratch)
        path = os.path.join(etc, "haproxy.cfg")
        # HAProxy sends its log after entering the chroot: Debian's rsyslog
        # listens at /var/lib/haproxy/dev/log for it.
        syslog_path = os.path.join(make_directory(os.path.join(self.chroot, "dev"), owner=None,
                                                  mode=0o755), "log")
        self.log = os.path.join(self.logs, "syslog")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as self.syslog:
            self.syslog.bind(syslog_path)
            os.chmod(syslog_path, 0o666)
            self.syslog.setblocking(False)
            rewrite_file(path, [
                ("chroot /var/lib/haproxy", "chroot " + self.chroot),
                ("/run/haproxy/admin.sock", os.path.join(self.run, "admin.sock")),
                ("/etc/haproxy", etc)])
            with open(path, "a") as f:
                f.write("\n" + rewrite(doc_block(doc("haproxy.md"), "haproxy"), self.paths() + [
                    ("bind :80", "bind 127.0.0.1:%d" % self.port)], every=False))
            subprocess.run([web_server.HAPROXY, "-c", "-q", "-f", path], check=True)
            with contextlib.ExitStack() as stack:
                stack.enter_context(spawned(
                    doc_block(doc("haproxy.md"), "spawn-fcgi-haproxy"), self.paths(),
                    SETTINGS if settings else None, lambda: os.path.exists(self.socket)))
                # -db: in the foreground, whatever "daemon" says.
                stack.enter_context(running([web_server.HAPROXY, "-db", "-f", path], self.port,
                                            "haproxy"))
                yield


class Caddy(Recipe, unittest.TestCase):
    """The page's Caddyfile in place of Debian's, Caddy run as caddy.service
    runs it (as the user caddy), and the program started by nginx's
    spawn-fcgi line. Caddy leaves the error page's line out of its log."""
    BASE = "/"
    SCRIPT_NAME = "/glyphor2.exe"

    @contextlib.contextmanager
    def serve(self, settings):
        data = make_directory(os.path.join(self.scratch, "caddy"), owner="caddy")
        path = os.path.join(self.scratch, "Caddyfile")
        # Global options of the test's: no admin endpoint (a fixed port) and
        # loopback only.
        with open(path, "w") as f:
            f.write("{\n\tadmin off\n\tdefault_bind 127.0.0.1\n}\n" + rewrite(
                doc_block(doc("caddy.md"), "caddy"),
                self.paths() + [(":80 {", ":%d {" % self.port)]))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": data,
               "XDG_DATA_HOME": data, "XDG_CONFIG_HOME": data}
        options = {"env": env}
        if AS_ROOT:
            options.update(user="caddy", group="caddy", extra_groups=["www-data"])
        subprocess.run([web_server.CADDY, "validate", "--config", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options)
        with open(os.path.join(self.scratch, "journal"), "wb") as journal:
            with contextlib.ExitStack() as stack:
                stack.enter_context(spawned(
                    doc_block(doc("nginx.md"), "spawn-fcgi"), self.paths(),
                    SETTINGS if settings else None, lambda: os.path.exists(self.socket)))
                stack.enter_context(running([web_server.CADDY, "run", "--config", path],
                                            self.port, "caddy", stderr=journal, **options))
                yield
        with open(os.path.join(self.scratch, "journal"), "rb") as f:
            self.assertNotIn(ERROR_LINE.encode(), f.read())


if __name__ == "__main__":
    test_main("PROGRAM", "DOCS")
