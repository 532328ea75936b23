"""The package and the recipes where they live: each scenario boots its own
copy of a pristine Debian 12 with systemd as process 1 (debian_system.py) and
follows the README and the pages of docs/ as they are printed: their command
blocks run inside the system as root (a leading "sudo" dropped), their
recipes are written where the pages say, and the answers are asked for from
here, over the network the system shares with this machine, and compared with
the CGI program's.

Usage: pristine_test.py SOURCE_DIR PROGRAM PACKAGES_DIR [CLASS...]

PACKAGES_DIR holds the package of this version and one of the next version
(made by `pristine_test.py SOURCE_DIR PROGRAM PACKAGES_DIR --prepare`, which
also makes the cached base system)."""
import hashlib
import http.client
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

import cgi_harness as cgi
import debian_system
import fleet_network
import podman
import prometheus_api
from catalogue import NUMBERS
from cgi_harness import ERROR_LINE, ERROR_QUERY, EXPORTS_OFF
from http_answers import PROGRAM_TARGETS, cgi_answer, http_get, program_answer
from support import test_main
from web_server import doc_block

SOURCE = None
PACKAGES = None
PICTURE = 30
CLONE = "/root/glyphor"


def page(name):
    return os.path.join(SOURCE, name)


def commands(path, name):
    """The block marked `commands: NAME` in the markdown file, as root runs it."""
    return re.sub(r"(^|&& |; |\| )sudo ", r"\1", doc_block(page(path), name, "commands"),
                  flags=re.M)


def source_files():
    """The names of the source tree's files that a clone has (the working
    tree's, changes included)."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"],
                            capture_output=True, check=True).stdout.decode().split("\0")
    return sorted(n for n in listed if n and os.path.isfile(os.path.join(SOURCE, n)))


def copy_source(target):
    for name in source_files():
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), os.path.join(target, name))


def package_file(version):
    found = [f for f in os.listdir(PACKAGES)
             if re.fullmatch(r"glyphor_%s_[a-z0-9]+\.deb" % re.escape(version), f)]
    assert len(found) == 1, (version, os.listdir(PACKAGES))
    return os.path.join(PACKAGES, found[0])


def versions():
    """This version and the next, as in PACKAGES_DIR/versions."""
    with open(os.path.join(PACKAGES, "versions")) as f:
        return f.read().split()


def get(target, port=80, connection=None):
    """(status, headers, body) of a GET from this machine."""
    own = connection is None
    connection = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        if own:
            connection.close()


class Load:
    """GETs of pictures from `threads` clients, each on a connection it keeps,
    until stopped (at most `limit` seconds): every answer's time and whether
    it was the picture."""

    def __init__(self, target_of, expected_of, threads=4, limit=120):
        self.target_of, self.expected_of = target_of, expected_of
        self.results = []
        self.stopping = threading.Event()
        self.limit = limit
        self.threads = [threading.Thread(target=self._client, args=(i,)) for i in range(threads)]

    def _client(self, index):
        connection = None
        deadline = time.monotonic() + self.limit
        n = index
        while not self.stopping.is_set() and time.monotonic() < deadline:
            number = NUMBERS[n % len(NUMBERS)]
            n += len(self.threads)
            try:
                connection = connection or http.client.HTTPConnection("127.0.0.1", 80, timeout=30)
                status, headers, body = get(self.target_of(number), connection=connection)
                good = (status, body) == (200, self.expected_of(number))
                if headers.get("Connection", "").lower() == "close":
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as e:
                good, status = False, repr(e)
                connection = None
            self.results.append((time.monotonic(), good, status))
            time.sleep(0.002)
        if connection:
            connection.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def failures(self, after=0):
        return [(t, status) for t, good, status in self.results if not good and t >= after]


class Scenario(unittest.TestCase):
    """A fresh system for each test."""
    maxDiff = None
    NAME = "pristine"

    def setUp(self):
        self.system = debian_system.System(self.NAME)
        self.system.__enter__()
        self.addCleanup(self.system.__exit__, None, None, None)

    def run_in(self, command, **options):
        return self.system.run(command, **options)

    def copy_clone(self):
        """The repository's files, as a clone has them, in /root/glyphor."""
        copy_source(self.system.path(CLONE))

    def copy_in(self, source, inside):
        os.makedirs(os.path.dirname(self.system.path(inside)), exist_ok=True)
        shutil.copy2(source, self.system.path(inside))

    def install_package(self, version):
        deb = package_file(version)
        self.copy_in(deb, "/root/" + os.path.basename(deb))
        return self.run_in("apt-get install -y -q ./" + os.path.basename(deb))

    def read_inside(self, path):
        with open(self.system.path(path), errors="replace") as f:
            return f.read()

    def assert_answer(self, base, script_name, target):
        status, headers, body = get(base + target)
        want = cgi_answer(script_name, target)
        self.assertEqual((status, headers.get("Content-Type"), body), (want[0], want[1], want[4]),
                         base + target)
        return headers

    def wait_for_server(self, base):
        """Until the program has answered at `base` for a second on end and
        no nginx worker of an earlier configuration is left (a server
        started or reloaded in the background takes a moment, and for a
        while its old workers still answer as before), at most 30 seconds:
        what it answers then is for the checks to judge."""
        deadline = time.monotonic() + 30
        since = None
        while time.monotonic() < deadline:
            try:
                answered = b"Glyphor" in get(base)[2]
            except (OSError, http.client.HTTPException):
                answered = False
            since = (since or time.monotonic()) if answered else None
            if since and time.monotonic() - since >= 1 and self.run_in(
                    "pgrep -f 'nginx: worker process is shutting dow[n]'",
                    check=False).returncode != 0:
                return
            time.sleep(0.1)

    def assert_serves(self, base, script_name, exports_off=False):
        """The catalogue, a picture with its length, the error page; the
        exports, turned off or not."""
        self.wait_for_server(base)
        self.assert_answer(base, script_name, "")
        headers = self.assert_answer(base, script_name, "glyphor2.exe?gif=%d" % PICTURE)
        self.assertEqual(headers.get("Content-Length"),
                         str(len(cgi_answer(script_name, "?gif=%d" % PICTURE)[4])))
        self.assert_answer(base, script_name, "glyphor2.exe?" + ERROR_QUERY)
        if exports_off:
            status, _, body = get(base + "glyphor2.exe?gif=STORE")
            page = cgi.error_page(EXPORTS_OFF, script_name=script_name.encode())
            self.assertEqual((status, body), (200, page[page.index(b"<HTML>"):]))

    def assert_logged(self, read_log, times=1):
        """The one error page's line reaches the log that read_log() returns
        within a few seconds, `times` times."""
        deadline = time.monotonic() + 10
        while True:
            lines = [line for line in read_log().splitlines() if ERROR_LINE in line]
            if len(lines) >= times or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(lines), times, lines)


class PackageScenario(Scenario):
    """The package under the web servers through the README's own commands."""

    def service_processes(self):
        """The service's processes (the supervisor and its workers)."""
        pids = self.run_in("systemctl show -p MainPID --value glyphor.service").stdout.split()
        self.assertNotEqual(pids, ["0"], "the service is not running")
        out = self.run_in("ps -o pid= --ppid %s; echo %s" % (pids[0], pids[0])).stdout
        return out.split()

    def assert_set_once(self, names):
        """Each setting has one line in /etc/default/glyphor."""
        text = self.read_inside("/etc/default/glyphor")
        self.assertEqual({n: len(re.findall(r"(?m)^%s=" % n, text)) for n in names},
                         {n: 1 for n in names}, text)

    def enable_nginx(self):
        self.run_in(commands("README.md", "package-nginx"))
        self.wait_for_server("/glyphor/")

    def change_under_load(self, change, settle):
        """Runs `change()` while four clients get pictures through nginx on
        kept connections, `settle` seconds more; every request must have been
        answered. Returns the service's processes before and after."""
        target = lambda n: "/glyphor/glyphor2.exe?gif=%d" % n
        picture = lambda n: cgi_answer("/glyphor/glyphor2.exe", "?gif=%d" % n)[4]
        self.assert_serves("/glyphor/", "/glyphor/glyphor2.exe")  # starts the service
        before = self.service_processes()
        with Load(target, picture, threads=4) as load:
            time.sleep(1)
            change()
            time.sleep(settle)
        self.assertGreater(len(load.results), 100)
        self.assertEqual(load.failures(), [])
        return before, self.service_processes()

    def assert_version_serves(self, version, processes):
        """Every process runs the installed program file, and the catalogue's
        title carries `version`."""
        for pid in processes:
            exe = self.run_in("readlink /proc/%s/exe" % pid).stdout.strip()
            self.assertEqual(exe, "/usr/lib/glyphor/glyphor2.exe")
        status, _, body = get("/glyphor/")
        self.assertEqual(status, 200)
        self.assertIn(b" V.%s</TITLE>" % version.encode(), body)


class ReadmeInstall(PackageScenario):
    """The README's "Install it" from a clone inside the system: the package
    built there and installed, then enabled for nginx, Apache and lighttpd
    in turn, then purged."""
    NAME = "readme"

    def test_install_serve_and_purge(self):
        self.copy_clone()
        installed = self.run_in("cd %s && %s" % (CLONE, commands("README.md", "package-install")),
                                timeout=1800)
        output = installed.stdout + installed.stderr
        self.assertIn("100% tests passed", output)  # the quick tests ran in the build
        self.assertNotIn("glyphor.service is a disabled or a static unit", output)
        self.assertEqual(self.run_in("systemctl is-enabled glyphor.socket").stdout.strip(),
                         "enabled")
        self.assertEqual(self.run_in("systemctl is-active glyphor.socket").stdout.strip(),
                         "active")
        for server, log in (("nginx", "/var/log/nginx/error.log"),
                            ("apache", "/var/log/apache2/error.log"),
                            ("lighttpd", "/var/log/lighttpd/error.log")):
            with self.subTest(server=server):
                self.run_in(commands("README.md", "package-" + server))
                self.assert_serves("/glyphor/", "/glyphor/glyphor2.exe", exports_off=True)
                status, headers, _ = get("/glyphor")
                self.assertEqual((status, headers.get("Location", "").endswith("/glyphor/")),
                                 (301, True))
                self.assert_logged(lambda: self.read_inside(log))
                # The supervisor and one worker per processor, and what the
                # administrator sees of them.
                processors = int(self.run_in("nproc").stdout)
                self.assertEqual(len(self.service_processes()), 1 + processors)
                status = self.run_in("systemctl status --no-pager glyphor.service glyphor.socket",
                                     check=False).stdout
                self.assertEqual(status.count("Active: active (running)"), 2, status)
                self.assertIn("Listen: /run/glyphor.sock (Stream)", status)
                journal = self.run_in("journalctl -q -u glyphor.service").stdout
                self.assertIn("Started", journal)
                # The README's block that frees port 80 for the next server,
                # written for nginx; the others by their unit's name.
                unit = {"apache": "apache2"}.get(server, server)
                listening = self.run_in(commands("README.md", "package-server-off").replace(
                    " nginx\n", " %s\n" % unit)).stdout
                self.assertEqual(len(listening.splitlines()), 1, listening)  # ss's header
        # Purge, as the README says: nginx's include line first.
        self.run_in("systemctl enable --now nginx")
        self.run_in(commands("README.md", "package-nginx-off"))
        files = self.run_in("dpkg-query -L glyphor").stdout.split()
        self.run_in(commands("README.md", "package-purge"))
        self.assertEqual(self.run_in("dpkg-query -W -f '${Status}' glyphor",
                                     check=False).stdout.strip(), "")
        left = [f for f in files if os.path.isfile(self.system.path(f))]
        self.assertEqual(left, [])
        trees = ["/etc", "/usr", "/lib", "/var/lib", "/run", "/srv", "/opt"]
        found = self.run_in("find %s -name '*glyphor*' 2>/dev/null" % " ".join(trees),
                            check=False).stdout.split()
        self.assertEqual(found, [])
        self.assertEqual(self.run_in("systemctl list-unit-files --no-legend 'glyphor*'",
                                     check=False).stdout.strip(), "")
        self.assertNotIn("glyphor", self.run_in("getent passwd; getent group").stdout)
        # The servers still start with what is left.
        self.run_in("nginx -t && apache2ctl configtest && "
                    "lighttpd -tt -f /etc/lighttpd/lighttpd.conf")


class Restarts(PackageScenario):
    """Restarts of the service in a burst, and a worker killed, while
    requests run through nginx: the socket keeps listening, and every request
    is answered once the restarts are over."""
    NAME = "restarts"

    def test_burst_of_restarts_and_a_killed_worker(self):
        self.install_package(versions()[0])
        self.enable_nginx()
        target = lambda n: "/glyphor/glyphor2.exe?gif=%d" % n
        picture = lambda n: cgi_answer("/glyphor/glyphor2.exe", "?gif=%d" % n)[4]
        with Load(target, picture, threads=4) as load:
            time.sleep(1)
            started = time.monotonic()
            self.run_in("for i in 1 2 3 4 5 6 7 8 9 10; do systemctl restart glyphor.service; "
                        "sleep 0.2; done")
            self.assertLess(time.monotonic() - started, 5)  # ten restarts within five seconds
            workers = self.service_processes()[:-1]
            self.run_in("kill -9 " + workers[0])
            ended = time.monotonic()
            time.sleep(3)
        self.assertGreater(len(load.results), 100)
        self.assertEqual(load.failures(after=ended + 1), [])
        for unit, state in (("glyphor.socket", "active"), ("glyphor.service", "active")):
            self.assertEqual(self.run_in("systemctl is-active " + unit, check=False).stdout.strip(),
                             state)
        self.run_in("test -S /run/glyphor.sock")
        # Every request of the run was answered: none was lost to a restart.
        self.assertEqual(load.failures(), [])
        journal = self.run_in("journalctl -q -u glyphor.service -u glyphor.socket").stdout
        self.assertNotIn("start-limit", journal)
        self.assertNotRegex(journal, r"glyphor\.(service|socket): Failed")
        self.assertIn("signal 9", journal)  # the supervisor says why a worker ended
        # A program that cannot start at all is not started forever: the
        # socket's trigger limit stops it, and says why; once mended, the
        # socket starts again.
        self.run_in("chmod -x /usr/lib/glyphor/glyphor2.exe && systemctl stop glyphor.service")
        get("/glyphor/")
        deadline = time.monotonic() + 30
        while self.run_in("systemctl is-failed glyphor.socket", check=False).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the socket still triggers the service")
            time.sleep(0.5)
        self.assertEqual(self.run_in("systemctl show -p Result --value glyphor.socket").stdout,
                         "trigger-limit-hit\n")
        time.sleep(2.5)  # the trigger limit's interval: an earlier start fails again
        self.run_in("chmod +x /usr/lib/glyphor/glyphor2.exe && systemctl start glyphor.socket")
        self.assert_serves("/glyphor/", "/glyphor/glyphor2.exe")


class Upgrade(PackageScenario):
    """The package of the next version installed over the running one while
    requests run through nginx on kept connections."""
    NAME = "upgrade"

    def test_upgrade_under_load(self):
        this, following = versions()
        self.install_package(this)
        self.enable_nginx()
        before, after = self.change_under_load(lambda: self.install_package(following), 2)
        self.assertEqual(self.run_in("dpkg-query -W -f '${Version}' glyphor").stdout, following)
        self.assertFalse(set(before) & set(after), "the old program still serves")
        self.assert_version_serves(following, after)


class Reload(PackageScenario):
    """systemctl reload with the next version's program renamed into place
    while requests run through nginx on kept connections: the service's main
    process keeps its id and runs the new file, the old workers end, and no
    request fails."""
    NAME = "reload"

    def test_reload_under_load(self):
        this, following = versions()
        self.install_package(this)
        self.enable_nginx()
        deb = package_file(following)
        self.copy_in(deb, "/root/next.deb")
        self.run_in("dpkg-deb --fsys-tarfile /root/next.deb | "
                    "tar -xO ./usr/lib/glyphor/glyphor2.exe > /root/glyphor2.exe.new && "
                    "chmod 755 /root/glyphor2.exe.new")
        before, after = self.change_under_load(lambda: self.run_in(
            "cp /root/glyphor2.exe.new /usr/lib/glyphor/glyphor2.exe.new && "
            "mv /usr/lib/glyphor/glyphor2.exe.new /usr/lib/glyphor/glyphor2.exe && "
            "systemctl reload glyphor.service"), 3)
        self.assertEqual(after[-1], before[-1], "the main process changed")
        # The old workers serve their kept connections for a while, then
        # end.
        deadline = time.monotonic() + 60
        while set(before[:-1]) & set(after[:-1]) and time.monotonic() < deadline:
            time.sleep(0.5)
            after = self.service_processes()
        self.assertFalse(set(before[:-1]) & set(after[:-1]), "an old worker still serves")
        self.assert_version_serves(following, after)
        self.assertEqual(self.run_in("systemctl is-active glyphor.service").stdout.strip(),
                         "active")


class Status(PackageScenario):
    """The status page and the ping for the package, as docs/nginx.md sets
    them up in Debian's default site, Prometheus scraping the status as the
    page appends its job, the manual page; then the purge, after which nginx
    still starts."""
    NAME = "status"
    # (target under /glyphor/, the answer it counts as, its error number);
    # with the exports off, an export is error 70.
    MIX = [("glyphor2.exe?gif=30", "picture", None), ("glyphor2.exe?gif=89", "picture", None),
           ("", "page", None), ("glyphor2.exe?" + ERROR_QUERY, "error", "6"),
           ("glyphor2.exe?gif=%G1", "error", "65001"), ("glyphor2.exe?gif=STORE", "error", "70")]
    ROUNDS = 5

    def status(self):
        status, headers, body = get("/glyphor-status?json")
        self.assertEqual((status, headers.get("Content-Type")), (200, "application/json"))
        return json.loads(body)

    def write_recipe(self, path, name, inside, mode="w"):
        with open(self.system.path(inside), mode) as f:
            f.write(doc_block(page(path), name))

    def test_status_ping_prometheus_and_purge(self):
        self.install_package(versions()[0])
        # The health check of a fresh install, on the package's socket and
        # ping.
        self.assertEqual(self.run_in(commands("docs/debian.md", "package-check")).stdout,
                         'glyphor2.exe: --check "/run/glyphor.sock" "/glyphor-ping": pong\n')
        manual = self.run_in(commands("docs/debian.md", "package-manual")).stdout
        self.assertIn("GLYPHOR_STATUS_PATH", manual)
        self.enable_nginx()
        for _ in range(2):  # as often as it runs, each setting once
            self.run_in(commands("docs/nginx.md", "package-status-settings"))
        self.assert_set_once(["GLYPHOR_PING_PATH", "GLYPHOR_STATUS_PATH"])
        self.write_recipe("docs/nginx.md", "nginx-status-package",
                          "/etc/nginx/snippets/glyphor-status.conf")
        self.run_in(commands("docs/nginx.md", "package-status"))
        self.wait_for_server("/glyphor/")
        checked = self.run_in(commands("docs/nginx.md", "status-check")).stdout
        self.assertIn("pong\n", checked)
        self.assertIn("requests picture: ", checked)
        # Only this machine's own addresses see the status; the ping is
        # anyone's (127.0.0.2 is this machine too, but not in the list).
        for target, expected in (("/glyphor-status", 403), ("/glyphor-ping", 200)):
            connection = http.client.HTTPConnection("127.0.0.1", 80, timeout=30,
                                                    source_address=("127.0.0.2", 0))
            self.assertEqual(get(target, connection=connection)[0], expected, target)
            connection.close()

        # The counts through nginx: what the mix adds, from kept connections.
        before = self.status()
        connection = http.client.HTTPConnection("127.0.0.1", 80, timeout=30)
        for _ in range(self.ROUNDS):
            for target, _, _ in self.MIX:
                self.assertEqual(get("/glyphor/" + target, connection=connection)[0], 200)
        connection.close()
        after = self.status()
        added = {k: after["requests"][k] - before["requests"][k] for k in after["requests"]}
        errors = {k: v - before["errors"].get(k, 0) for k, v in after["errors"].items()}
        want = {"picture": 0, "page": 0, "export": 0, "error": 0}
        want_errors = {}
        for _, answer, number in self.MIX:
            want[answer] += self.ROUNDS
            if number:
                want_errors[number] = want_errors.get(number, 0) + self.ROUNDS
        self.assertEqual((added, errors), (want, want_errors))

        # Prometheus, with the job appended as the page says; the counts it
        # scraped are the status page's.
        self.run_in(commands("docs/nginx.md", "prometheus-install"))
        stock = self.read_inside("/etc/prometheus/prometheus.yml")
        self.write_recipe("docs/nginx.md", "prometheus", "/etc/prometheus/prometheus.yml", "a")
        self.run_in(commands("docs/nginx.md", "prometheus"))
        requests = {(("answer", k),): float(v) for k, v in after["requests"].items()}
        deadline = time.monotonic() + 120
        while True:
            try:
                scraped = prometheus_api.query(9090, 'glyphor_requests_total{job="glyphor"}')
            except OSError:  # Prometheus is still starting
                scraped = None
            if scraped == requests or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual(scraped, requests)
        self.assertEqual(prometheus_api.query(9090, 'glyphor_errors_total{job="glyphor"}'),
                         {(("number", k),): float(v) for k, v in after["errors"].items()})
        self.assertEqual(prometheus_api.query(9090, 'up{job="glyphor"}'), {(): 1.0})
        # The job out again: the file as Debian left it, and no such target.
        self.run_in(commands("docs/nginx.md", "prometheus-off"))
        self.assertEqual(self.read_inside("/etc/prometheus/prometheus.yml"), stock)
        deadline = time.monotonic() + 30
        while "glyphor" in prometheus_api.active_jobs(9090) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertNotIn("glyphor", prometheus_api.active_jobs(9090))

        # The purge as the pages say: the status location, then the
        # package's line, then the package; nginx starts afterwards.
        self.run_in(commands("docs/nginx.md", "package-status-off"))
        self.run_in(commands("README.md", "package-nginx-off"))
        self.run_in(commands("README.md", "package-purge"))
        self.run_in("systemctl restart nginx")
        self.assertEqual(self.run_in("systemctl is-active nginx", check=False).stdout, "active\n")
        self.assertEqual(self.run_in("find /etc/nginx -name '*glyphor*'").stdout, "")


class HttpSocket(PackageScenario):
    """The package's HTTP socket, enabled with the commands of docs/debian.md
    on a system whose service already runs on the FastCGI socket: the
    catalogue, pictures and error pages over HTTP straight from the program
    on 127.0.0.1:8080, while the FastCGI socket goes on answering; removed,
    nothing listens; purged, no link is left. The
    system boots in a network namespace of the test's own (only its loopback
    up), so that its port 8080 is not this machine's; the test asks for the
    answers from there."""
    NAME = "http-socket"

    def setUp(self):
        namespace = "glyphor%d-http" % os.getpid()
        subprocess.run(["ip", "netns", "add", namespace], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", namespace])
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True)
        self.system = debian_system.System(self.NAME, network_namespace=namespace)
        self.system.__enter__()
        self.addCleanup(self.system.__exit__, None, None, None)

    def get_inside(self, target):
        """(status, Content-Type, body) of a GET of the system's
        127.0.0.1:8080."""
        return podman.inside(self.system.leader, lambda: http_get(8080, target))

    def test_enable_the_http_socket(self):
        self.install_package(versions()[0])
        self.assertEqual(self.run_in("systemctl is-enabled glyphor-http.socket",
                                     check=False).stdout, "disabled\n")
        self.assertEqual(self.run_in("ss -ltnH 'sport = :8080'").stdout, "")
        # The service runs, started by the health check on the FastCGI socket.
        check = commands("docs/debian.md", "package-check")
        self.assertIn(": pong", self.run_in(check).stdout)
        self.assertEqual(self.run_in("systemctl is-active glyphor.service").stdout, "active\n")
        self.run_in(commands("docs/debian.md", "package-http"))
        self.assertEqual(self.run_in("systemctl is-enabled glyphor-http.socket").stdout,
                         "enabled\n")
        for target in PROGRAM_TARGETS:
            with self.subTest(target=target):
                self.assertEqual(self.get_inside(target), program_answer(target))
        # The program itself holds the socket, and still serves FastCGI.
        self.assertIn('"glyphor2.exe"', self.run_in("ss -ltnpH 'sport = :8080'").stdout)
        self.assertIn(": pong", self.run_in(check).stdout)
        self.assertIn(": pong", self.run_in(
            "/usr/lib/glyphor/glyphor2.exe --check http://127.0.0.1:8080/glyphor-ping").stdout)
        # Removed, the package leaves nothing listening on the port; purged,
        # not the socket's links either.
        self.run_in("apt-get remove -y -q glyphor")
        self.assertEqual(self.run_in("ss -ltnH 'sport = :8080'").stdout, "")
        self.assertEqual(self.run_in("systemctl is-active glyphor-http.socket",
                                     check=False).stdout, "inactive\n")
        self.run_in(commands("README.md", "package-purge"))
        self.assertEqual(self.run_in("find /etc/systemd -name '*glyphor*'").stdout, "")


class Fleet(PackageScenario):
    """The package on a host of the fleet of docs/fleet.md: a system boots in
    the first host's network namespace (192.0.2.11), its socket on TCP
    through the drop-in of docs/debian.md; the two other hosts run the
    program by hand. Another system boots in the balancer's namespace with
    nginx and the page's site on its port 80; HAProxy runs beside it from
    this machine. Under a steady loop of GETs through both balancers the
    package's host is taken out and put back with the page's commands: no
    GET fails, it answers none while out, and answers again once back, its
    status counting what it served since."""
    NAME = "fleet"
    # The test's own addition to the balancer's nginx, for the checks: the
    # answers carry the hosts tried.
    X_HOST = "add_header X-Host $upstream_addr always;\n"

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="glyphor-fleet-")
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.network = fleet_network.Network()
        self.addCleanup(self.network.close)
        self.network.make()
        self.processes = []
        self.addCleanup(fleet_network.stop, self.processes)
        self.system = debian_system.System(self.NAME, network_namespace=self.network.hosts[0])
        self.system.__enter__()
        self.addCleanup(self.system.__exit__, None, None, None)
        self.balancer = debian_system.System(self.NAME + "-balancer",
                                             network_namespace=self.network.balancer)
        self.balancer.__enter__()
        self.addCleanup(self.balancer.__exit__, None, None, None)

    def test_package_host_out_and_back(self):
        self.install_package(versions()[0])
        self.run_in(commands("docs/debian.md", "package-tcp-directory"))
        with open(self.system.path("/etc/systemd/system/glyphor.socket.d/tcp.conf"), "w") as f:
            f.write(doc_block(page("docs/debian.md"), "package-tcp-socket"))
        for _ in range(2):  # as often as it runs, each setting once
            self.run_in(commands("docs/debian.md", "package-tcp-settings"))
        self.assert_set_once(["FCGI_WEB_SERVER_ADDRS", "GLYPHOR_PING_PATH",
                              "GLYPHOR_STATUS_PATH"])
        listening = self.run_in(commands("docs/debian.md", "package-tcp-socket")).stdout
        self.assertIn("192.0.2.11:9000", listening)
        self.assertEqual(self.run_in("systemctl show -p Listen --value glyphor.socket").stdout,
                         "192.0.2.11:9000 (Stream)\n")  # the one socket
        self.assertNotIn("/run/glyphor.sock", self.run_in("ss -lxn").stdout)
        # The service never ran: the socket's restart leaves it stopped.
        self.assertEqual(self.run_in("systemctl is-active glyphor.service", check=False).stdout,
                         "inactive\n")
        program = os.path.join(self.scratch, "glyphor2.exe")
        shutil.copy(cgi.PROGRAM, program)
        for i in (1, 2):
            self.processes.append(self.network.start_program(i, program, self.scratch))
        self.follow_haproxy_fleet()
        self.balancer.run(commands("docs/fleet.md", "nginx-fleet-install"))
        with open(self.balancer.path("/etc/nginx/sites-available/glyphor-fleet"), "w") as f:
            f.write(doc_block(page("docs/fleet.md"), "nginx-fleet"))
        with open(self.balancer.path("/etc/nginx/conf.d/x-host.conf"), "w") as f:
            f.write(self.X_HOST)
        self.balancer.run(commands("docs/fleet.md", "nginx-fleet"))
        self.wait_for_balancer()
        balancers = fleet_network.Balancers(
            self.network, self.scratch, page("tests/haproxy-fleet.cfg.in"), None, self.processes)
        self.assertTrue(balancers.all_up(), balancers.servers())
        stop_file = os.path.join(self.scratch, "stop")
        client = fleet_network.start_client(self.network, stop_file, self.processes,
                                            nginx_port=80)
        samples = []  # (time, HAProxy's view of the servers)

        def watch(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                samples.append((time.monotonic(), balancers.servers()))
                time.sleep(0.05)

        watch(2)
        out = self.run_in(commands("docs/debian.md", "package-host-out")).stdout
        gone = time.monotonic()
        self.assertNotIn(":9000", out)
        for unit in ("glyphor.socket", "glyphor.service"):
            self.assertEqual(self.run_in("systemctl is-active " + unit, check=False).stdout,
                             "inactive\n", unit)
        watch(4)
        back = time.monotonic()
        self.assertIn("192.0.2.11:9000",
                      self.run_in(commands("docs/debian.md", "package-host-in")).stdout)
        watch(5)
        with open(stop_file, "w"):
            pass
        out, _ = client.communicate(timeout=120)
        self.assertEqual(client.returncode, 0)
        report = json.loads(out)
        results = report["results"]
        picture = cgi_answer("/glyphor2.exe", "?gif=%d" % PICTURE)[4]
        self.assertGreater(len(results), 200)
        self.assertEqual([r for r in results if r["status"] != 200 or r["size"] != len(picture)
                          or r["body"] != "GIF89a"], [])

        # The answering host: HAProxy's server name, or the last address
        # nginx tried.
        def by_package_host(r):
            return r["host"] == "host1" or r["host"].split(", ")[-1] == "192.0.2.11:9000"

        self.assertTrue([r for r in results if r["time"] < gone and by_package_host(r)])
        self.assertEqual([r for r in results if gone < r["time"] < back and by_package_host(r)],
                         [])
        self.assertTrue([t for t, servers in samples
                         if gone < t < back and servers["host1"]["status"] == "DOWN"])
        for balancer in ("haproxy", "nginx"):
            self.assertTrue([r for r in results if r["time"] > back and r["balancer"] == balancer
                             and by_package_host(r)], balancer)
        # Its status counts what it served since it came back (the service
        # started again then).
        served = sum(1 for r in results if r["time"] > back and by_package_host(r))
        counted = report["statuses"]["192.0.2.11"]["requests"]
        self.assertEqual(counted, {"picture": served, "page": 0, "export": 0, "error": 0})
        self.back_to_the_unix_socket()

    def follow_haproxy_fleet(self):
        """HAProxy's part of docs/fleet.md on the balancer's system, whole, on
        Debian's own haproxy.cfg: every answer through it a picture, over
        the three hosts. Then it leaves port 80 to nginx."""
        self.balancer.run(commands("docs/fleet.md", "haproxy-fleet-install"))
        with open(self.balancer.path("/etc/haproxy/haproxy.cfg"), "a") as f:
            f.write(doc_block(page("docs/fleet.md"), "haproxy-fleet"))
        listening = self.balancer.run(commands("docs/fleet.md", "haproxy-fleet")).stdout
        self.assertIn('"haproxy"', listening)
        self.wait_for_balancer()
        for _ in range(6):
            self.assertEqual(self.picture_through_balancer(), "200 b'GIF89a'\n")
        self.balancer.run("systemctl disable --now haproxy")

    def back_to_the_unix_socket(self):
        """docs/debian.md's way back from TCP, once the balancers are gone: a
        restart of the socket restarts the running service without a
        client, and the page's commands put the socket back on its path,
        where the health check gets its pong."""
        fleet_network.stop(self.processes)
        invocation = "systemctl show -p InvocationID --value glyphor.service"
        before = self.run_in(invocation).stdout
        self.assertEqual(self.run_in("systemctl is-active glyphor.service").stdout, "active\n")
        self.run_in("systemctl restart glyphor.socket")
        deadline = time.monotonic() + 5
        while self.run_in(invocation).stdout in (before, "\n") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.run_in("systemctl is-active glyphor.service").stdout, "active\n")
        self.assertNotEqual(self.run_in(invocation).stdout, before)
        said = self.run_in(commands("docs/debian.md", "package-unix-socket")).stdout
        self.assertEqual(said, '/run/glyphor.sock (Stream)\nglyphor2.exe: --check '
                               '"/run/glyphor.sock" "/glyphor-ping": pong\n')
        self.assertNotIn(":9000", self.run_in("ss -ltn").stdout)

    def picture_through_balancer(self):
        """A picture's GET to port 80 of the balancer's namespace: its status
        and first bytes."""
        ask = ("import http.client as h; c = h.HTTPConnection('127.0.0.1', 80, timeout=5); "
               "c.request('GET', '/glyphor2.exe?gif=30'); r = c.getresponse(); "
               "print(r.status, r.read()[:6])")
        return fleet_network.run(*self.network.in_ns(
            self.network.balancer, sys.executable, "-c", ask), check=False).stdout


    def wait_for_balancer(self):
        """Until the balancer's nginx answers a picture on its port 80 and
        none of its workers of the configuration before the reload is left,
        at most 30 seconds; what it answers then is for the checks to judge."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            answer = self.picture_through_balancer()
            if answer == "200 b'GIF89a'\n" and self.balancer.run(
                    "pgrep -f 'nginx: worker process is shutting dow[n]'",
                    check=False).returncode != 0:
                return
            time.sleep(0.2)


class Recipe(Scenario):
    """A recipe page followed on a fresh system: its install commands (with
    the program built on this machine at build/glyphor2.exe of the clone, or
    built there by the README's commands), the program started as the page
    says, the page's files where it puts them, its commands; then the URL it
    promises, a picture with its length, the error page and its line in the
    log the page names, and an export."""
    INSTALL = []  # (page, commands block)
    START = None  # (page, recipe block) of a spawn-fcgi line, run as a service
    FILES = []  # (page, recipe block, path, "w" or "a")
    COMMANDS = []  # (page, commands block)
    BASE = "/glyphor/"
    LOG = None  # a file, or a shell command that prints the log
    LOG_TIMES = 1  # how often the log has the error page's line
    SERVES_FILES = True
    EVERY_PICTURE_HAS_ITS_LENGTH = False
    BUILD_IN_SYSTEM = False

    def test_recipe(self):
        self.copy_clone()
        if self.BUILD_IN_SYSTEM:
            self.run_in("cd %s && %s" % (CLONE, commands("README.md", "build")), timeout=1800)
        else:
            self.copy_in(cgi.PROGRAM, CLONE + "/build/glyphor2.exe")
        for page_name, block in self.INSTALL:
            self.run_in("cd %s && %s" % (CLONE, commands(page_name, block)))
        if self.START:
            line = doc_block(page(self.START[0]), self.START[1])
            self.run_in("systemd-run --unit=spawn-fcgi --collect sh -c %s" % shlex.quote(line))
        for page_name, block, path, mode in self.FILES:
            text = doc_block(page(page_name), block)
            with open(self.system.path(path), mode) as f:
                f.write(text)
        for page_name, block in self.COMMANDS:
            self.run_in(commands(page_name, block))
        script_name = self.BASE + "glyphor2.exe"
        self.assert_serves(self.BASE, script_name)
        if self.LOG:
            self.assert_logged(self.read_log, self.LOG_TIMES)
        if self.EVERY_PICTURE_HAS_ITS_LENGTH:
            for number in NUMBERS:
                status, headers, body = get(self.BASE + "glyphor2.exe?gif=%d" % number)
                self.assertEqual((status, headers.get("Content-Length")),
                                 (200, str(len(body))), number)
        status, _, _ = get(self.BASE + "glyphor2.exe?gif=STORE")
        self.assertEqual(status, 200)
        picture = cgi_answer(script_name, "?gif=%d" % PICTURE)[4]
        with open(self.system.path("/var/www/glyphor/glyphor%d.gif" % PICTURE), "rb") as f:
            self.assertEqual(f.read(), picture)
        if self.SERVES_FILES:
            status, headers, body = get(self.BASE + "glyphor%d.gif" % PICTURE)
            self.assertEqual((status, headers.get("Content-Type"), body),
                             (200, "image/gif", picture))

    def read_log(self):
        if self.LOG.startswith("/"):
            return self.read_inside(self.LOG)
        return self.run_in(self.LOG).stdout


class LighttpdCgi(Recipe):
    NAME = "lighttpd-cgi"
    INSTALL = [("docs/lighttpd.md", "lighttpd-install")]
    FILES = [("docs/lighttpd.md", "lighttpd-cgi", "/etc/lighttpd/conf-available/50-glyphor.conf",
              "w")]
    COMMANDS = [("docs/lighttpd.md", "lighttpd-cgi")]
    LOG = "/var/log/lighttpd/breakage.log"
    BUILD_IN_SYSTEM = True


class LighttpdFastCgi(Recipe):
    NAME = "lighttpd-fastcgi"
    INSTALL = [("docs/lighttpd.md", "lighttpd-install")]
    FILES = [("docs/lighttpd.md", "lighttpd-fastcgi",
              "/etc/lighttpd/conf-available/50-glyphor.conf", "w")]
    COMMANDS = [("docs/lighttpd.md", "lighttpd-fastcgi")]
    LOG = "/var/log/lighttpd/error.log"


class NginxSpawnFcgi(Recipe):
    NAME = "nginx-spawn-fcgi"
    INSTALL = [("docs/nginx.md", "nginx-install")]
    START = ("docs/nginx.md", "spawn-fcgi")
    FILES = [("docs/nginx.md", "nginx-site", "/etc/nginx/sites-available/glyphor", "w")]
    COMMANDS = [("docs/nginx.md", "nginx-site")]
    BASE = "/"
    LOG = "/var/log/nginx/error.log"


class NginxUnits(NginxSpawnFcgi):
    NAME = "nginx-units"
    START = None
    FILES = [("docs/nginx.md", "nginx-socket-unit", "/etc/systemd/system/glyphor.socket", "w"),
             ("docs/nginx.md", "nginx-service-unit", "/etc/systemd/system/glyphor.service", "w")
             ] + NginxSpawnFcgi.FILES
    COMMANDS = [("docs/nginx.md", "nginx-units")] + NginxSpawnFcgi.COMMANDS


class ApacheCgid(Recipe):
    NAME = "apache-cgid"
    INSTALL = [("docs/apache.md", "apache-install")]
    FILES = [("docs/apache.md", "apache-cgid", "/etc/apache2/conf-available/glyphor.conf", "w")]
    COMMANDS = [("docs/apache.md", "apache-cgid")]
    LOG = "/var/log/apache2/error.log"
    EVERY_PICTURE_HAS_ITS_LENGTH = True


class ApacheFcgid(ApacheCgid):
    NAME = "apache-fcgid"
    FILES = [("docs/apache.md", "apache-fcgid", "/etc/apache2/conf-available/glyphor.conf", "w")]
    COMMANDS = [("docs/apache.md", "apache-fcgid")]


class ApacheProxyFcgi(ApacheCgid):
    NAME = "apache-proxy-fcgi"
    START = ("docs/nginx.md", "spawn-fcgi")
    FILES = [("docs/apache.md", "apache-proxy-fcgi", "/etc/apache2/conf-available/glyphor.conf",
              "w")]
    INSTALL = ApacheCgid.INSTALL + [("docs/apache.md", "apache-proxy-fcgi-install")]
    COMMANDS = [("docs/apache.md", "apache-proxy-fcgi")]


class Haproxy(Recipe):
    NAME = "haproxy"
    INSTALL = [("docs/haproxy.md", "haproxy-install")]
    START = ("docs/haproxy.md", "spawn-fcgi-haproxy")
    FILES = [("docs/haproxy.md", "haproxy", "/etc/haproxy/haproxy.cfg", "a")]
    COMMANDS = [("docs/haproxy.md", "haproxy")]
    BASE = "/"
    LOG = "journalctl -q -t glyphor"
    LOG_TIMES = 2  # one for each log line of Debian's global section
    SERVES_FILES = False


class Caddy(Recipe):
    NAME = "caddy"
    INSTALL = [("docs/caddy.md", "caddy-install")]
    START = ("docs/nginx.md", "spawn-fcgi")
    FILES = [("docs/caddy.md", "caddy", "/etc/caddy/Caddyfile", "w")]
    COMMANDS = [("docs/caddy.md", "caddy")]
    BASE = "/"


class ScriptOnItsOwn(Scenario):
    """A script that the README and the pages hand a newcomer, run in a copy
    of the tree (as a clone has it, without .git) on a fresh system where
    nothing but the base is installed: whatever it runs, its own install
    line must bring."""

    def run_script(self, line):
        self.copy_clone()
        return self.run_in("cd %s && %s" % (CLONE, line), timeout=3000)

    def inside_clone(self, name):
        return self.system.path(os.path.join(CLONE, name))


class BuildWindows(ScriptOnItsOwn):
    """scripts/build-windows: the Windows program, and its installer made by
    scripts/windows/make-msi (wixl, then msibuild for the rows wixl cannot
    write: among them the exported files the uninstall removes)."""
    NAME = "build-windows"

    def test_build_windows(self):
        printed = self.run_script("scripts/build-windows").stdout
        self.assertIn("  KERNEL32.dll\n", printed)  # the imports it lists
        with open(self.inside_clone("build-win/glyphor2.exe"), "rb") as f:
            self.assertEqual(f.read(2), b"MZ")
        msi = self.inside_clone("build-win/glyphor-%s-x64.msi" % cgi.VERSION.decode())
        with open(msi, "rb") as f:  # a Windows Installer database
            self.assertEqual(f.read(8), bytes.fromhex("d0cf11e0a1b11ae1"))
        rows = subprocess.run(["msiinfo", "export", msi, "RemoveFile"], capture_output=True,
                              text=True, check=True).stdout.splitlines()[3:]  # after the header
        self.assertEqual(sorted(row.split("\t")[2] for row in rows), sorted(
            ["glyphor.php"] + ["G%d.GIF|glyphor%d.gif" % (n, n) for n in NUMBERS]))


class ImageArchive(ScriptOnItsOwn):
    """scripts/image --archive-only: the program built there, stripped and
    packed into the OCI archive, whose program answers as the one built
    here. The copy is no git checkout: the commit's time is given, as for a
    source archive."""
    NAME = "image"

    def test_image_archive_only(self):
        epoch = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout.strip()
        self.run_script("SOURCE_DATE_EPOCH=%s scripts/image --archive-only" % epoch)
        archive = self.inside_clone("build/glyphor-%s.oci.tar" % cgi.VERSION.decode())
        with tarfile.open(archive) as layout:
            def document(name):
                return json.load(layout.extractfile(name))

            manifest = document("index.json")["manifests"][0]["digest"].split(":")[1]
            layer = document("blobs/sha256/" + manifest)["layers"][0]["digest"].split(":")[1]
            with tarfile.open(fileobj=layout.extractfile("blobs/sha256/" + layer)) as files:
                program = files.extractfile("glyphor2.exe").read()
        with tempfile.TemporaryDirectory() as scratch:
            packed = os.path.join(scratch, "glyphor2.exe")
            with open(packed, "wb") as f:
                f.write(program)
            os.chmod(packed, 0o755)
            for query in ("gif=%d" % PICTURE, "", ERROR_QUERY):
                with self.subTest(query=query):
                    self.assertEqual(cgi.run(query, program=packed), cgi.run(query))


class Release(ScriptOnItsOwn):
    """scripts/release, the commit's time given (the copy has no .git): every
    file of the README's list in build/release/, SHA256SUMS checking them."""
    NAME = "release"

    def test_release(self):
        epoch = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout.strip()
        self.run_script("SOURCE_DATE_EPOCH=%s scripts/release" % epoch)
        version = cgi.VERSION.decode()
        names = ["SHA256SUMS", "glyphor-%s-windows-x64.zip" % version,
                 "glyphor-%s-x64.msi" % version, "glyphor-%s.oci.tar" % version]
        for arch in ("amd64", "arm64", "i386"):
            names += ["glyphor_%s_%s.deb" % (version, arch),
                      "glyphor-%s-linux-%s.tar.gz" % (version, arch)]
        self.assertEqual(sorted(os.listdir(self.inside_clone("build/release"))), sorted(names))
        self.run_in("cd %s/build/release && sha256sum --quiet -c SHA256SUMS" % CLONE)


def tree_digest():
    """What identifies the source tree's files as they are now."""
    digest = hashlib.sha256()
    for name in source_files():
        with open(os.path.join(SOURCE, name), "rb") as f:
            digest.update(name.encode() + b"\0" + hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def next_version_tree(target):
    """A copy of the source tree at the next revision, with its changelog
    entry."""
    shutil.rmtree(target, ignore_errors=True)
    copy_source(target)
    with open(os.path.join(target, "CMakeLists.txt")) as f:
        text = f.read()
    revision = int(re.search(r"set\(GLYPHOR_VERSION_REVISION (\d+)\)", text).group(1))
    text = text.replace("set(GLYPHOR_VERSION_REVISION %d)" % revision,
                        "set(GLYPHOR_VERSION_REVISION %d)" % (revision + 1))
    with open(os.path.join(target, "CMakeLists.txt"), "w") as f:
        f.write(text)
    changelog = os.path.join(target, "debian/changelog")
    with open(changelog) as f:
        old = f.read()
    version = re.match(r"glyphor \(([^)]+)\)", old).group(1)
    following = re.sub(r"\d+$", str(revision + 1), version)
    with open(changelog, "w") as f:
        f.write("glyphor (%s) unstable; urgency=medium\n\n  * The next version, for the "
                "upgrade test.\n\n -- Glyphor Developers <glyphor@example.org>  %s\n\n%s" % (
                    following, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), old))
    return version, following


def prepare():
    """The cached base system, and the packages of this version and the next
    in PACKAGES_DIR (made again only when the source tree changed)."""
    started = time.monotonic()
    debian_system.ensure_base()
    print("base system ready after %.0f s" % (time.monotonic() - started), flush=True)
    stamp = os.path.join(PACKAGES, "source-digest")
    digest = tree_digest()
    if os.path.exists(stamp) and open(stamp).read() == digest:
        print("packages of this tree already built: " + " ".join(versions()))
        return
    shutil.rmtree(PACKAGES, ignore_errors=True)
    os.makedirs(PACKAGES)
    nocheck = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
    following_tree = os.path.join(PACKAGES, "next-source")
    version, following = next_version_tree(following_tree)
    for tree in (SOURCE, following_tree):
        subprocess.run(["scripts/package", PACKAGES], cwd=tree, env=nocheck, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    shutil.rmtree(following_tree)
    with open(os.path.join(PACKAGES, "versions"), "w") as f:
        f.write("%s %s\n" % (version, following))
    with open(stamp, "w") as f:
        f.write(digest)
    print("packages %s and %s built; ready after %.0f s" % (
        version, following, time.monotonic() - started))


def ready():
    """Skips every scenario where no system can boot; --prepare alone makes
    the base system and the packages instead of running tests."""
    reason = debian_system.available()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    if sys.argv[1:] == ["--prepare"]:
        prepare()
        sys.exit(0)


if __name__ == "__main__":
    test_main("SOURCE", "PROGRAM", "PACKAGES", ready=ready)
