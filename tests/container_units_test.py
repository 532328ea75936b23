"""The socket-activated units of docs/container.md: both pass
`systemd-analyze verify`, and the service's command line, as printed, runs
the image under systemd-socket-activate (no running systemd needed) with a
Unix socket passed in and no network: the answers are the CGI program's,
the program is process 1 of the container with its workers, and `podman
stop` ends it with status 0.

Usage: container_units_test.py PROGRAM"""
import os
import shlex
import shutil
import subprocess
import unittest

import cgi_harness as cgi
import podman as pm
from cgi_harness import over_fastcgi
from processes import children
from support import test_main, wait_until
from web_server import doc_block, rewrite

PROGRAM = None
PAGE = os.path.join(pm.SOURCE, "docs", "container.md")
UNITS = {"glyphor-container.socket": "container-socket-unit",
         "glyphor-container.service": "container-service-unit"}
STORE = None


def setUpModule():
    global STORE
    STORE = pm.Podman()
    STORE.build_image(PROGRAM)


def tearDownModule():
    STORE.__exit__()


def exec_start(unit):
    """The service's ExecStart, as words."""
    text = unit.replace("\\\n", " ")
    (line,) = [line for line in text.splitlines() if line.startswith("ExecStart=")]
    return shlex.split(line[len("ExecStart="):])


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.units = {name: doc_block(PAGE, block) for name, block in UNITS.items()}

    def test_verify(self):
        scratch = os.path.join(STORE.scratch, "units")
        os.makedirs(scratch, exist_ok=True)
        paths = []
        for name, text in self.units.items():
            paths.append(os.path.join(scratch, name))
            with open(paths[-1], "w") as f:
                f.write(text)
        done = subprocess.run(["systemd-analyze", "verify"] + paths, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        self.assertEqual((done.returncode, done.stdout), (0, ""))

    def test_socket_activated(self):
        command = exec_start(self.units["glyphor-container.service"])
        self.assertEqual(command[:2], ["/usr/bin/podman", "run"])
        for option in ("--network", "none", "--read-only", "--cap-drop=ALL", "--rm"):
            self.assertIn(option, command)
        # Two workers instead of one per processor, so that the count is known.
        command = rewrite(" ".join(command), [("GLYPHOR_PROCESSES=auto",
                                               "GLYPHOR_PROCESSES=2")]).split()
        path = os.path.join(STORE.scratch, "glyphor-container.sock")
        activate = ["systemd-socket-activate", "-l", path]
        for name in ("CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF", "CONTAINERS_REGISTRIES_CONF",
                     "PATH"):
            activate += ["-E", name]
        process = subprocess.Popen(activate + ["--"] + command, env=STORE.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertTrue(wait_until(lambda: os.path.exists(path)))
        # The first connection starts the container; every answer is the CGI
        # program's.
        for query in ("gif=30", None, "gif=1e10"):
            with self.subTest(query=query):
                reply = pm.fcgi_request(path, query=query)
                self.assertEqual(reply.stdout, over_fastcgi(cgi.run(query=query)[0]))
        state = STORE.inspect("glyphor-container")
        self.assertEqual(state["HostConfig"]["NetworkMode"], "none")
        # No health check: the program has no port of its own to check.
        self.assertIn(state["Config"].get("Healthcheck"), (None, {"Test": ["NONE"]}))
        self.assertTrue(state["HostConfig"]["ReadonlyRootfs"])
        supervisor = state["State"]["Pid"]
        self.assertTrue(wait_until(lambda: len(children(supervisor)) == 2))
        top = STORE.run("top", "glyphor-container", "pid", "user").stdout.split()
        self.assertEqual(top[2:4], ["1", "glyphor"], top)
        # Status 0 on podman stop, the container gone with it (--rm).
        self.assertEqual(STORE.run("stop", "glyphor-container").returncode, 0)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        # The program said nothing on its standard error, which podman passes
        # on (an error page's line goes to the web server, over FastCGI).
        lines = [line for line in err.split(b"\n") if line.startswith(b"glyphor2.exe:")]
        self.assertEqual(lines, [])
        self.assertNotIn("glyphor-container", STORE.run("ps", "-a").stdout)


if __name__ == "__main__":
    pm.skip_unless_available()
    if not shutil.which("systemd-socket-activate"):
        print("skipped: systemd-socket-activate is not installed")
        raise SystemExit(77)
    test_main("PROGRAM")
