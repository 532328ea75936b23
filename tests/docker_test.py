"""The image under docker (Debian's docker.io), with a daemon of the test's
own (dockerd.py: its data root, exec root, pid file and socket in a scratch
directory, no bridge, no firewall rules), its containers on the host's
network only. The archive is the one scripts/image writes; docs/container.md's
docker commands run as printed, with the archive's directory, the port and
the container's name rewritten.

- docker load names the image glyphor:VERSION, with the image ID that
  scripts/image printed, and the image's health check.
- The container, run with the page's command line, confined as it says,
  answers a picture, the page and error pages as the CGI program does, over
  FastCGI and over HTTP, and gif=STORE with the exports-off page.
- Its health, as the page's command shows it, becomes healthy (docker's
  first check comes 30 s after the start).
- docker stop ends it with status 0, well within docker's 10 s before
  SIGKILL.
- On the host's network the program sees its clients' own address:
  FCGI_WEB_SERVER_ADDRS=127.0.0.1 serves them, another address does not.

Usage: docker_test.py PROGRAM"""
import os
import shlex
import sys
import time
import unittest

import cgi_harness as cgi
import dockerd
import http_answers
import podman as pm
import web_server
from cgi_harness import over_fastcgi
from processes import children, status_fields
from support import test_main, wait_until

PROGRAM = None
PAGE = os.path.join(pm.SOURCE, "docs", "container.md")
DOCKER = None
IMAGE = "glyphor:" + pm.VERSION
# The image's health check, as docker shows it (durations in nanoseconds).
HEALTH_CHECK = {"Test": ["CMD", "/glyphor2.exe", "--check"], "Interval": 30_000_000_000,
                "Timeout": 10_000_000_000, "StartPeriod": 5_000_000_000, "Retries": 3}
ARCHIVE_DIGESTS = None
LOADED = None


def setUpModule():
    global DOCKER, ARCHIVE_DIGESTS, LOADED
    DOCKER = dockerd.Docker()
    try:
        output = os.path.join(DOCKER.scratch, "build")
        done = DOCKER.shell("scripts/image --archive-only --program %s --output %s"
                            % (shlex.quote(PROGRAM), output), timeout=300)
        assert done.returncode == 0, done.stderr
        ARCHIVE_DIGESTS = pm.printed_digests(done.stdout)
        # The page's docker commands, the archive's directory rewritten; the
        # install and the build above are not the test's to run.
        block = web_server.doc_block(PAGE, "container-build-docker", "commands")
        assert block.splitlines()[:2] == ["sudo apt-get install docker.io",
                                          "scripts/image --archive-only"], block
        load = web_server.rewrite("\n".join(block.splitlines()[2:]),
                                  [(" build/glyphor-", " %s/glyphor-" % output)])
        LOADED = DOCKER.shell(load)
    except BaseException:
        DOCKER.__exit__()
        raise


def tearDownModule():
    DOCKER.__exit__()


def start(name, *options, ready=pm.ping):
    """A container started with the page's docker command line, named
    `name`, with the program on 127.0.0.1 of two free ports and `options`
    added before the image; returns the ports (FastCGI, HTTP) once
    `ready(FastCGI port)` (by default, once the program answers its ping)."""
    port, http_port = web_server.free_port(), web_server.free_port()
    command = web_server.rewrite(
        web_server.doc_block(PAGE, "container-run-docker", "commands"),
        [("--name glyphor ", "--name %s " % name),
         ("GLYPHOR_LISTEN=127.0.0.1:9000", "GLYPHOR_LISTEN=127.0.0.1:%d" % port),
         ("GLYPHOR_HTTP=127.0.0.1:8080", "GLYPHOR_HTTP=127.0.0.1:%d" % http_port),
         (" glyphor:$(scripts/version)", " %s glyphor:$(scripts/version)"
          % " ".join(shlex.quote(o) for o in options))])
    done = DOCKER.shell(command)
    assert done.returncode == 0, done.stderr
    assert wait_until(lambda: ready(port), timeout=30), DOCKER.run("logs", name).stderr
    return port, http_port


class Loaded(unittest.TestCase):
    def test_name_and_health_check(self):
        self.assertEqual((LOADED.returncode, LOADED.stdout), (0, "Loaded image: %s\n" % IMAGE),
                         LOADED.stderr)
        image = DOCKER.inspect(IMAGE, "image")
        self.assertEqual(image["RepoTags"], [IMAGE])
        self.assertEqual(image["Id"], ARCHIVE_DIGESTS[1])
        self.assertEqual(image["Config"]["Healthcheck"], HEALTH_CHECK)
        self.assertEqual((image["Os"], image["Config"]["User"]), ("linux", "65532:65532"))


class Served(unittest.TestCase):
    """The container of the page's command line, as it is."""

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.port, cls.http_port = start("glyphor")

    def test_answers(self):
        for query in ("gif=30", "gif=5", None, "gif=1e10", "gif=%zz", "gif=STORE"):
            with self.subTest(query=query):
                expected = cgi.run(query=query)[0] if query != "gif=STORE" else \
                    cgi.error_page(cgi.EXPORTS_OFF)
                reply = pm.fcgi_request(("127.0.0.1", self.port), query=query)
                self.assertEqual(reply.stdout, over_fastcgi(expected))

    def test_over_http(self):
        for target in http_answers.PROGRAM_TARGETS:
            with self.subTest(target=target):
                self.assertEqual(http_answers.http_get(self.http_port, target),
                                 http_answers.program_answer(target))

    def test_confined(self):
        container = DOCKER.inspect("glyphor")
        host = container["HostConfig"]
        self.assertEqual((host["NetworkMode"], host["ReadonlyRootfs"], host["CapDrop"]),
                         ("host", True, ["ALL"]))
        pid = container["State"]["Pid"]
        for each in [pid] + children(pid):
            fields = status_fields(each)
            self.assertEqual(fields["Uid"].split(), ["65532"] * 4)
            for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                self.assertEqual(int(fields[capabilities], 16), 0, capabilities)
            self.assertEqual(fields["NoNewPrivs"], "1")

    def test_healthy(self):
        # The page's command; docker's first check is 30 s after the start.
        command = web_server.doc_block(PAGE, "container-health-docker", "commands")

        def status():
            done = DOCKER.shell(command)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.split()[-1]

        self.assertTrue(wait_until(lambda: status() == "healthy", timeout=60))
        took = time.monotonic() - self.started
        log = DOCKER.inspect("glyphor")["State"]["Health"]["Log"]
        self.assertEqual(log[-1]["ExitCode"], 0, log[-1])
        print("\nhealthy %.1f s after the start" % took, file=sys.stderr)


class Stop(unittest.TestCase):
    def test_stop(self):
        start("stopped")
        started = time.monotonic()
        DOCKER.run("stop", "stopped", timeout=30)
        took = time.monotonic() - started
        state = DOCKER.inspect("stopped")["State"]
        self.assertEqual((state["Status"], state["ExitCode"], state["OOMKilled"]),
                         ("exited", 0, False))
        self.assertLess(took, 10)
        print("\ndocker stop took %.2f s" % took, file=sys.stderr)


class PeerAddresses(unittest.TestCase):
    def test_on_the_host_network(self):
        # (FCGI_WEB_SERVER_ADDRS, served): no forwarding stands between the
        # client and the program.
        for addresses, served in (("127.0.0.1", True), ("192.0.2.2", False)):
            with self.subTest(addresses=addresses):
                name = "peers-%s" % addresses.replace(".", "-")
                port, _ = start(name, "-e", "FCGI_WEB_SERVER_ADDRS=" + addresses,
                                ready=web_server.port_open)
                self.assertEqual(pm.served(port), served)


if __name__ == "__main__":
    dockerd.skip_unless_available()
    test_main("PROGRAM")
