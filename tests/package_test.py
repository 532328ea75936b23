"""The Debian package, from its build to its purge, on this machine (as root).

Builds glyphor_<version>_<arch>.deb with scripts/package and checks it with
lintian; installs it with apt-get (only when the package is not installed
already); checks its systemd units with systemd-analyze; starts the installed
program as its socket unit would, with systemd-socket-activate on the unit's
socket path, under an account of its own and with the unit's environment;
serves the catalogue through nginx, Apache httpd and lighttpd, each from a
configuration of the test's own that includes the installed snippet, and
compares the answers with the program's in CGI mode; then purges the package
and checks that nothing of it is left. Whatever fails, the program, the web
servers and the package are gone at the end.

The README's commands that enable the package for each server run too, on
copies of Debian's own configuration in /etc, which then serve the catalogue.

Usage: package_test.py SOURCE_DIR"""
import contextlib
import grp
import http.client
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import cgi_harness as cgi
from cgi_harness import EXPORTS_OFF
from http_answers import TARGETS, as_seen, cgi_answer
from processes import programs_running
from support import test_main
from web_server import (PROXY_MODULES, Server, apache_template, copy_stock_tree, doc_block,
                        free_port, port_open, rewrite, rewrite_file, running)

SOURCE = None
PACKAGE = "glyphor"
PROGRAM = "/usr/lib/glyphor/glyphor2.exe"
UNITS = "/lib/systemd/system"
BASE = "/glyphor/"
SCRIPT_NAME = BASE + "glyphor2.exe"
WORKER_USER = "www-data"
# Where systemd allocates the accounts of DynamicUser=yes.
DYNAMIC_IDS = range(61184, 65520)
# The places a package's files and the state kept about it can be; a name
# with "glyphor" in it under one of them after the purge was left behind.
SYSTEM_TREES = ["/etc", "/usr", "/var/lib", "/run", "/opt", "/srv"]
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def installed():
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE],
                          capture_output=True, text=True)
    return done.returncode == 0 and "installed" in done.stdout.split()


def named_like_the_package():
    found = set()
    for tree in SYSTEM_TREES:
        for directory, subdirectories, files in os.walk(tree):
            for name in subdirectories + files:
                if "glyphor" in name:
                    found.add(os.path.join(directory, name))
            if directory == "/run":
                # Other processes' runtime files, nothing a package installs.
                subdirectories[:] = [d for d in subdirectories if d not in ("user", "netns")]
    return found


def unit_settings(path):
    """{key: [values in order]} of a unit file's assignments."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")):
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def environment_file(path):
    """The NAME=value lines of an EnvironmentFile=, as systemd reads this one."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")):
                name, _, value = line.partition("=")
                values[name.strip()] = value.strip()
    return values


def free_dynamic_id():
    for n in DYNAMIC_IDS:
        try:
            pwd.getpwuid(n)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(n)
            continue
        except KeyError:
            return n
    raise RuntimeError("no free id for a dynamic account")


def readme_commands(name):
    """The command lines of the README's block marked `commands: NAME`, as
    words."""
    block = doc_block(os.path.join(SOURCE, "README.md"), name, "commands")
    return [shlex.split(line) for line in block.splitlines() if line.strip()]


def make_directory(path, owner=None, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    if owner:
        shutil.chown(path, owner, owner)
    return path


def fetch(port, target, body=None):
    """(status, headers, body bytes) of a request to 127.0.0.1:port; a body
    makes it a POST."""
    return Server.get(PortOnly(port), target, body)


class PortOnly:
    def __init__(self, port):
        self.port = port


def raw_get(port, target):
    """(status, Location) of a GET that is not followed."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request("GET", target)
        response = connection.getresponse()
        response.read()
        return response.status, response.headers["Location"]
    finally:
        connection.close()


class WebServer:
    """A web server in the foreground from a configuration of the test's own,
    on a free loopback port; `config` is the text with @PORT@ and @SCRATCH@
    filled in, `command` its command line with @CONF@ for the file."""

    def get(self, target, body=None):
        return fetch(self.port, target, body)

    def __init__(self, name, config, command, scratch):
        self.name, self.scratch = name, scratch
        self.port = free_port()
        self.config = config.replace("@PORT@", str(self.port)).replace("@SCRATCH@", scratch)
        self.command = [part.replace("@CONF@", os.path.join(scratch, name + ".conf"))
                        for part in command]
        self.process = None

    def __enter__(self):
        with open(os.path.join(self.scratch, self.name + ".conf"), "w") as f:
            f.write(self.config)
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not port_open(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError(self.name + " did not start")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)

NGINX_CONF = """\
user www-data;
worker_processes 1;
daemon off;
pid @SCRATCH@/nginx.pid;
error_log @SCRATCH@/nginx-error.log;
events {
  worker_connections 64;
}
http {
  access_log off;
  client_body_temp_path @SCRATCH@/client_body;
  fastcgi_temp_path @SCRATCH@/fastcgi_temp;
  proxy_temp_path @SCRATCH@/proxy_temp;
  scgi_temp_path @SCRATCH@/scgi_temp;
  uwsgi_temp_path @SCRATCH@/uwsgi_temp;
  include /etc/nginx/conf.d/glyphor.conf;
  server {
    listen 127.0.0.1:@PORT@;
    include /etc/nginx/snippets/glyphor.conf;
  }
}
"""

APACHE_CONF = apache_template(PROXY_MODULES, "Include /etc/apache2/conf-available/glyphor.conf",
                              user=WORKER_USER, error_log="apache-error.log")

LIGHTTPD_CONF = """\
server.document-root = "@SCRATCH@/htdocs"
server.bind = "127.0.0.1"
server.port = @PORT@
server.pid-file = "@SCRATCH@/lighttpd.pid"
server.errorlog = "@SCRATCH@/www-data/lighttpd-error.log"
server.username = "www-data"
server.groupname = "www-data"
server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect", "mod_fastcgi",
                  "mod_staticfile")
include "/etc/lighttpd/conf-available/50-glyphor.conf"
"""



def as_sent(target):
    return target


def as_lighttpd_sends(target):
    """lighttpd normalises the URL before the program sees it: a "%" that
    starts no escape becomes "%25"."""
    return re.sub(r"%(?![0-9A-Fa-f]{2})", "%25", target)


# Per server: its configuration, its command line, and the target of the
# request that reaches the program for a target sent to the server.
SERVERS = {
    "nginx": (NGINX_CONF, ["nginx", "-p", "@SCRATCH@", "-c", "@CONF@"], as_sent),
    "apache": (APACHE_CONF, ["apache2", "-f", "@CONF@", "-DFOREGROUND"], as_sent),
    "lighttpd": (LIGHTTPD_CONF, ["lighttpd", "-D", "-f", "@CONF@"], as_lighttpd_sends),
}


@unittest.skipUnless(os.geteuid() == 0, "installs a package: root only")
class DebianPackage(unittest.TestCase):
    """The steps in order (test_1 ... test_7), on one package build."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        cls.out = os.path.join(cls.scratch, "package")
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        cls.deb = os.path.join(cls.out, "%s_%s_%s.deb" % (PACKAGE, cgi.VERSION.decode(), arch))
        # DEB_BUILD_OPTIONS as a plain build has them: the quick tests run.
        environment = {k: v for k, v in os.environ.items() if k != "DEB_BUILD_OPTIONS"}
        cls.build = subprocess.run([os.path.join(SOURCE, "scripts", "package"), cls.out],
                                   env=environment, capture_output=True, text=True, timeout=900)
        cls.we_installed = False
        cls.program = None

    def test_1_build_gives_the_version_of_cmakelists_and_runs_the_quick_tests(self):
        self.assertEqual(self.build.returncode, 0, self.build.stdout[-3000:] + self.build.stderr)
        self.assertTrue(os.path.exists(self.deb), os.listdir(self.out))
        # The README's commands: this build, and its package where scripts/package
        # leaves it without an argument.
        build, install = readme_commands("package-install")
        self.assertEqual(build, ["scripts/package"])
        self.assertEqual(install[:3], ["sudo", "apt-get", "install"])
        # Its name, with the version and architecture the shell puts in.
        named = subprocess.run(["sh", "-c", 'echo "%s"' % " ".join(install[3:])], cwd=SOURCE,
                               capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(named, "./build/package/" + os.path.basename(self.deb))
        log = self.build.stdout
        self.assertRegex(log, r"ctest [^\n]*-L '\^quick\$'")
        self.assertRegex(log, r"100% tests passed, 0 tests failed out of [1-9]")
        # Only the quick tests: none of those that need a web server.
        for name in ("web_server", "fastcgi_servers", "browser", "apache", "package"):
            self.assertNotRegex(log, r"Test +#\d+: %s \." % name)
        # nocheck: no test built and none run.
        nocheck = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        for target, present, absent in (
                ("override_dh_auto_configure", "-DGLYPHOR_TESTS=OFF", "-DGLYPHOR_TESTS=ON"),
                ("override_dh_auto_test", None, "ctest")):
            planned = subprocess.run(["make", "-s", "-n", "-f", "debian/rules", target],
                                     cwd=SOURCE, env=nocheck, capture_output=True, text=True,
                                     check=True).stdout
            if present:
                self.assertIn(present, planned)
            self.assertNotIn(absent, planned)

    def test_2_lintian_no_errors_and_each_warning_explained(self):
        if not os.path.exists(self.deb):
            self.skipTest("no package built")
        done = subprocess.run(["lintian", "-I", "--fail-on", "error", self.deb],
                              capture_output=True, text=True, timeout=600)
        lines = done.stdout.splitlines()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual([line for line in lines if line.startswith("E:")], [])
        # Nothing about the copyright file or the licence, at any level.
        self.assertEqual([line for line in lines if re.search(r"copyright|licen[cs]e", line)], [])
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        for line in lines:
            if line.startswith("W:"):
                tag = line.split()[2]
                self.assertIn("`%s`" % tag, readme, "lintian warning not explained: " + line)

    def test_3_installs(self):
        if not os.path.exists(self.deb):
            self.skipTest("no package built")
        if installed():
            self.skipTest("the package is installed on this machine already")
        type(self).before = named_like_the_package()
        # The purge runs whatever fails from here on.
        self.addClassCleanup(type(self).purge)
        type(self).we_installed = True
        subprocess.run(APT + ["install", os.path.abspath(self.deb)], env=APT_ENV, check=True,
                       stdin=subprocess.DEVNULL, timeout=600)
        self.assertTrue(installed())
        self.assertTrue(os.access(PROGRAM, os.X_OK))
        # Enabled for systemd: the socket is wanted by sockets.target; the
        # HTTP socket is not enabled.
        self.assertTrue(os.path.islink("/etc/systemd/system/sockets.target.wants/glyphor.socket"))
        self.assertFalse(os.path.lexists(
            "/etc/systemd/system/sockets.target.wants/glyphor-http.socket"))
        # The program's directory holds the program only, and only root may
        # write it.
        self.assertEqual(os.listdir(os.path.dirname(PROGRAM)), ["glyphor2.exe"])
        self.assertEqual(os.stat(os.path.dirname(PROGRAM)).st_uid, 0)
        self.assertEqual(os.stat(os.path.dirname(PROGRAM)).st_mode & 0o022, 0)
        # The settings are a conffile.
        conffiles = subprocess.run(["dpkg-query", "-W", "-f", "${Conffiles}", PACKAGE],
                                   capture_output=True, text=True, check=True).stdout
        self.assertIn("/etc/default/glyphor ", conffiles)
        # The licence reaches the system as the copyright file says: its
        # text, word for word, is the source tree's LICENSE.
        with open("/usr/share/doc/glyphor/copyright") as f:
            copyright_file = f.read()
        self.assertIn("License: Expat", copyright_file)
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        permission = licence[licence.index("Permission is hereby granted"):]
        self.assertEqual(" ".join(permission.split()),
                         " ".join(copyright_file[copyright_file.index("Permission is hereby"):]
                                  .replace("\n .\n", "\n").split()))

    def require_installed(self):
        if not self.we_installed:
            self.skipTest("not installed by this test")

    def test_4_units_verify_and_the_service_is_hardened(self):
        self.require_installed()
        units = [os.path.join(UNITS, name) for name in ("glyphor.socket", "glyphor.service",
                                                        "glyphor-http.socket")]
        done = subprocess.run(["systemd-analyze", "verify"] + units, capture_output=True,
                              text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        done = subprocess.run(["systemd-analyze", "security", "--offline=yes", units[1]],
                              capture_output=True, text=True)
        figure = re.search(r"Overall exposure level for glyphor.service: ([0-9.]+) (\w+)",
                           done.stdout)
        self.assertIsNotNone(figure, done.stdout + done.stderr)
        print("systemd-analyze security: %s %s" % figure.groups(), file=sys.stderr)
        self.assertIn(figure.group(2), ("OK", "SAFE", "PERFECT"))
        self.assertLess(float(figure.group(1)), 5.0)

    @classmethod
    def start_as_the_socket_unit_would(cls):
        """The installed program on the socket unit's path, started by
        systemd-socket-activate with the service's environment, under a
        dynamic account of its own, without new privileges. Returns the
        socket's path."""
        listening = unit_settings(os.path.join(UNITS, "glyphor.socket"))
        service = unit_settings(os.path.join(UNITS, "glyphor.service"))
        path = listening["ListenStream"][0]
        assert path.startswith("/run/"), path
        assert service["DynamicUser"] == ["yes"], service.get("DynamicUser")
        environment = {}
        for line in service.get("Environment", []):
            environment.update(item.split("=", 1) for item in line.split())
        for name in service.get("EnvironmentFile", []):
            environment.update(environment_file(name.lstrip("-")))
        cls.environment = environment
        account = free_dynamic_id()
        command = ["systemd-socket-activate", "-l", path]
        for item in environment.items():
            command += ["-E", "%s=%s" % item]
        command += ["setpriv", "--reuid=%d" % account, "--regid=%d" % account, "--clear-groups",
                    "--no-new-privs", "--"] + service["ExecStart"][0].split()
        assert not os.path.exists(path), path + " exists already"
        cls.socket_path = path
        # Standard output and error go to the journal under systemd, here to a
        # file of the test's (its standard error is shown when a check fails).
        cls.program_log = os.path.join(cls.scratch, "program.log")
        with open(cls.program_log, "wb") as log:
            cls.program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log,
                                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if cls.program.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("systemd-socket-activate did not listen on " + path)
            time.sleep(0.02)
        # The socket's owner and mode, as the unit sets them.
        os.chown(path, pwd.getpwnam(listening["SocketUser"][0]).pw_uid,
                 grp.getgrnam(listening["SocketGroup"][0]).gr_gid)
        os.chmod(path, int(listening["SocketMode"][0], 8))
        cls.account = account

    @classmethod
    def stop_program(cls):
        if cls.program is not None:
            if cls.program.poll() is None:
                cls.program.send_signal(signal.SIGTERM)
                try:
                    cls.program.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    cls.program.kill()
                    cls.program.wait()
            for pid in programs_running(PROGRAM):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(FileNotFoundError, AttributeError):
            os.unlink(cls.socket_path)  # RemoveOnStop=yes

    def test_5_serves_through_each_web_server(self):
        self.require_installed()
        self.addClassCleanup(type(self).stop_program)
        type(self).start_as_the_socket_unit_would()
        self.assertEqual(self.environment.get("GLYPHOR_PROCESSES"), "auto")
        self.assertEqual(self.environment.get("GLYPHOR_EXPORTS"), "off")
        # The socket is www-data's to connect to.
        with socket.socket(socket.AF_UNIX) as probe:
            probe.connect(self.socket_path)
        # GLYPHOR_PROCESSES=auto: a supervisor and one worker per processor
        # (one process alone on one processor), all under the dynamic account.
        processors = len(os.sched_getaffinity(0))
        processes = 1 if processors == 1 else 1 + processors
        deadline = time.monotonic() + 10
        while len(programs_running(PROGRAM)) < processes and time.monotonic() < deadline:
            time.sleep(0.05)
        running = programs_running(PROGRAM)
        with open(self.program_log, "rb") as f:
            said = f.read()[-2000:]
        self.assertEqual(len(running), processes, (running, said))
        for pid in running:
            self.assertEqual(os.stat("/proc/%d" % pid).st_uid, self.account)
        # The CGI program with the service's settings: error 70 for an export.
        exports_off = {}
        for query in ("gif=STORE", "gif=PHP"):
            settings = {"GLYPHOR_EXPORTS": self.environment["GLYPHOR_EXPORTS"]}
            out, _ = cgi.run(query=query, env={"SCRIPT_NAME": SCRIPT_NAME, **settings})
            self.assertEqual(out, cgi.error_page(EXPORTS_OFF, script_name=SCRIPT_NAME.encode()))
            exports_off[query] = cgi.split_icon_answer(out)[1]
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            shutil.copy("/etc/nginx/fastcgi_params", scratch)
            for name in ("htdocs", "run", "www-data"):
                os.mkdir(os.path.join(scratch, name))
            # lighttpd opens its error log after it has become www-data.
            shutil.chown(os.path.join(scratch, "www-data"), WORKER_USER, WORKER_USER)
            for name, (config, command, passed) in SERVERS.items():
                with self.subTest(server=name), \
                        WebServer(name, config, command, scratch) as server:
                    for target, body in TARGETS:
                        with self.subTest(target=target, body=body and body[:20]):
                            expected = cgi_answer(SCRIPT_NAME, passed(target), body)
                            status, headers, content = server.get(BASE + target, body)
                            self.assertEqual(as_seen(status, headers, content, expected),
                                             expected)
                    # The exports are off: error 70, and nothing written.
                    for query, page in exports_off.items():
                        status, headers, content = server.get(SCRIPT_NAME + "?" + query)
                        self.assertEqual((status, headers["Content-Type"], content),
                                         (200, "text/html", page))
                    self.assertEqual(os.listdir(os.path.dirname(PROGRAM)), ["glyphor2.exe"])
                    # /glyphor leads to /glyphor/.
                    status, location = raw_get(server.port, BASE.rstrip("/"))
                    self.assertEqual(status, 301)
                    self.assertTrue(location.endswith(BASE), location)
        # SIGTERM: every process ends, with status 0.
        self.program.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(timeout=10), 0)
        deadline = time.monotonic() + 10
        while programs_running(PROGRAM) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(programs_running(PROGRAM), [])
        self.stop_program()

    def stock_copy(self, name, scratch, port):
        """A copy of Debian's /etc/NAME, with the package's files in it, moved
        to the port and to `scratch` for its logs and runtime files."""
        etc = copy_stock_tree(name, scratch)
        logs = make_directory(os.path.join(scratch, "log"), WORKER_USER, 0o750)
        run = make_directory(os.path.join(scratch, "run"))
        html = make_directory(os.path.join(scratch, "html"))
        if name == "nginx":
            rewrite_file(os.path.join(etc, "nginx.conf"), [
                ("/etc/nginx", etc), ("/var/log/nginx", logs),
                ("/run/nginx.pid", os.path.join(run, "nginx.pid"))])
            rewrite_file(os.path.join(etc, "sites-available", "default"), [
                ("listen 80 default_server;", "listen 127.0.0.1:%d default_server;" % port),
                ("\tlisten [::]:80 default_server;\n", "")])
            # Debian links the default site by its absolute path.
            enabled = os.path.join(etc, "sites-enabled", "default")
            os.remove(enabled)
            os.symlink(os.path.join(etc, "sites-available", "default"), enabled)
        elif name == "apache2":
            lock = make_directory(os.path.join(scratch, "lock"), WORKER_USER, 0o750)
            rewrite_file(os.path.join(etc, "envvars"), [
                ("/var/run/apache2$SUFFIX", run), ("/var/lock/apache2$SUFFIX", lock),
                ("/var/log/apache2$SUFFIX", logs)])
            rewrite_file(os.path.join(etc, "ports.conf"),
                         [("Listen 80\n", "Listen 127.0.0.1:%d\n" % port)])
            rewrite_file(os.path.join(etc, "sites-available", "000-default.conf"),
                         [("<VirtualHost *:80>", "<VirtualHost *:%d>" % port),
                          ("/var/www/html", html)])
        else:
            cache = make_directory(os.path.join(scratch, "cache"), WORKER_USER, 0o750)
            rewrite_file(os.path.join(etc, "lighttpd.conf"), [
                ("/etc/lighttpd", etc), ("/var/log/lighttpd", logs),
                ("/run/lighttpd.pid", os.path.join(run, "lighttpd.pid")),
                ("/var/cache/lighttpd/uploads", cache), ("/var/www/html", html),
                ("server.port                 = 80",
                 'server.port = %d\nserver.bind = "127.0.0.1"' % port),
                ('include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port\n', "")])
        return etc

    def enable_and_serve(self, name, etc, scratch, port):
        """Runs the README's commands for server `name` on the copy `etc`;
        yields once the server runs from it, started where the README
        reloads or restarts it."""
        env = dict(os.environ, APACHE_CONFDIR=etc,
                   APACHE_STATE_DIRECTORY=os.path.join(scratch, "state"))
        for words in readme_commands("package-" + name):
            self.assertEqual(words[0], "sudo")
            words = words[1:]
            if words[:2] == ["apt-get", "install"]:
                continue  # the server, installed here already
            if words[:2] == ["nginx", "-t"]:
                continue  # checked below, on the copy
            if words[0] == "systemctl":
                self.assertIn(words[1], ("reload", "restart"))
                break
            if words[0] == "sed":
                words[-1] = words[-1].replace("/etc/nginx", etc, 1)
            elif words[0] == "lighty-enable-mod":
                # The command itself, on the copy instead of /etc/lighttpd.
                with open("/usr/sbin/lighty-enable-mod") as f:
                    script = rewrite(f.read(), [('my $confdir = "/etc/lighttpd/";',
                                                 'my $confdir = "%s/";' % etc)])
                words[0] = os.path.join(scratch, "lighty-enable-mod")
                with open(words[0], "w") as f:
                    f.write(script)
                words.insert(0, "perl")
            else:
                self.assertIn(words[0], ("a2enmod", "a2enconf"))
            subprocess.run(words, env=env, check=True, stdout=subprocess.DEVNULL)
        if name == "nginx":
            path = os.path.join(etc, "nginx.conf")
            log = os.path.join(scratch, "log", "error.log")
            subprocess.run(["nginx", "-c", path, "-e", log, "-t", "-q"], check=True)
            return running(["nginx", "-c", path, "-e", log, "-g", "daemon off;"], port, name)
        if name == "apache":
            subprocess.run(["apache2ctl", "configtest"], env=env, check=True,
                           stderr=subprocess.DEVNULL)
            return running(["sh", "-c", '. "$APACHE_CONFDIR/envvars" && '
                            'exec apache2 -d "$APACHE_CONFDIR" -DFOREGROUND'], port, name,
                           env=env)
        path = os.path.join(etc, "lighttpd.conf")
        subprocess.run(["lighttpd", "-tt", "-f", path], check=True)
        return running(["lighttpd", "-D", "-f", path], port, name)

    def test_6_readme_enables_it_on_debians_own_configuration(self):
        self.require_installed()
        self.addClassCleanup(type(self).stop_program)
        type(self).start_as_the_socket_unit_would()
        for name, tree in (("nginx", "nginx"), ("apache", "apache2"), ("lighttpd", "lighttpd")):
            with self.subTest(server=name), tempfile.TemporaryDirectory() as scratch:
                os.chmod(scratch, 0o755)
                port = free_port()
                etc = self.stock_copy(tree, scratch, port)
                with self.enable_and_serve(name, etc, scratch, port):
                    for target in ("", "glyphor2.exe?gif=30", "?gif=89"):
                        expected = cgi_answer(SCRIPT_NAME, target)
                        status, headers, content = fetch(port, BASE + target)
                        self.assertEqual((status, headers["Content-Type"], content),
                                         (expected[0], expected[1], expected[4]), target)
        self.stop_program()

    @classmethod
    def purge(cls):
        if installed() or cls.we_installed:
            subprocess.run(APT + ["purge", PACKAGE], env=APT_ENV, stdin=subprocess.DEVNULL,
                           timeout=600, check=True)
            cls.we_installed = False

    def test_7_purge_leaves_nothing(self):
        self.require_installed()
        listed = subprocess.run(["dpkg-query", "-L", PACKAGE], capture_output=True, text=True,
                                check=True).stdout.split("\n")
        type(self).stop_program()
        type(self).purge()
        self.assertFalse(installed())
        status = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", PACKAGE],
                                capture_output=True, text=True)
        self.assertNotIn("c", status.stdout[:2])  # no configuration files kept
        own = [path for path in listed if "glyphor" in path]
        self.assertGreater(len(own), 5)
        self.assertEqual([path for path in own if os.path.lexists(path)], [])
        self.assertEqual(sorted(named_like_the_package() - self.before), [])


def ready():
    # The answers to compare with are the installed program's.
    cgi.PROGRAM = PROGRAM


if __name__ == "__main__":
    test_main("SOURCE", ready=ready)
