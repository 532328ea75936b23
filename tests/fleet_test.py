"""End-to-end: a fleet of three hosts behind HAProxy and nginx, each as
docs/fleet.md sets it up.

The test makes its own network (fleet_network.py): a namespace for the
balancers with a bridge (192.0.2.1/24) and one namespace per host, joined to
the bridge by a veth pair (192.0.2.11 to .13); nothing leaves it. Each host runs the program
over TCP with two workers, the ping and the status, serving only the
balancer's address. Under a steady loop of GETs through both balancers: one
host's program is stopped, then another host's interface goes down, then
both come back. No GET fails; HAProxy marks each dead host down within its
checks' interval and sends it nothing more, nginx tries it at most once per
fail_timeout; both use it again once it is back; each host's status page
counts the pictures the balancers' answers say it served. Runs as root
(namespaces), and is skipped otherwise; the namespaces go whatever happens.
"""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import fleet_network
from fleet_network import HOSTS, NAMES, run
from support import test_main

PROGRAM = HAPROXY_TEMPLATE = NGINX_TEMPLATE = None
# HAProxy's checks (inter 500ms, fall 2, rise 2, timeout check 500ms) and
# nginx's fail_timeout, as the recipes set them.
HAPROXY_DOWN_WITHIN = 2 * 0.5 + 0.5 + 0.5   # fall checks, a check's timeout, and leeway
HAPROXY_UP_WITHIN = 2 * 0.5 + 1.0
NGINX_FAIL_TIMEOUT = 2.0


class Fleet(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        self.network = fleet_network.Network()
        self.host_ns = self.network.hosts
        self.processes = []
        self.addCleanup(self.clean_up)
        self.scratch = tempfile.mkdtemp(prefix="glyphor-fleet-")
        os.chmod(self.scratch, 0o755)
        self.program = os.path.join(self.scratch, "glyphor2.exe")
        with open(PROGRAM, "rb") as f, open(self.program, "wb") as g:
            g.write(f.read())
        os.chmod(self.program, 0o755)
        self.network.make()
        self.programs = [self.start_program(i) for i in range(len(HOSTS))]
        self.balancers = fleet_network.Balancers(self.network, self.scratch, HAPROXY_TEMPLATE,
                                                 NGINX_TEMPLATE, self.processes)
        # Every host up in HAProxy's eyes before the loop starts.
        self.assertTrue(self.balancers.all_up())

    def clean_up(self):
        fleet_network.stop(self.processes)
        self.network.close()
        if hasattr(self, "scratch"):
            subprocess.run(["rm", "-rf", self.scratch])

    def start_program(self, i):
        """The host's program, as docs/fleet.md starts it (two workers)."""
        process = self.network.start_program(i, self.program, self.scratch)
        self.processes.append(process)
        return process

    def test_fleet(self):
        stop_file = os.path.join(self.scratch, "stop")
        client = fleet_network.start_client(self.network, stop_file, self.processes)
        samples = []  # (time, HAProxy's view of the servers)

        def watch(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                samples.append((time.monotonic(), self.balancers.servers()))
                time.sleep(0.05)

        watch(2)
        stopped = time.monotonic()
        self.programs[1].send_signal(signal.SIGTERM)
        self.assertEqual(self.programs[1].wait(10), 0)
        watch(3)
        down = time.monotonic()
        run("ip", "-n", self.host_ns[2], "link", "set", "eth0", "down")
        watch(4)
        back = time.monotonic()
        self.programs[1] = self.start_program(1)
        run("ip", "-n", self.host_ns[2], "link", "set", "eth0", "up")
        restarted = time.monotonic()
        watch(5)
        with open(stop_file, "w"):
            pass
        out, _ = client.communicate(timeout=60)
        self.assertEqual(client.returncode, 0)
        report = json.loads(out)
        results = report["results"]

        # No GET failed: each got the picture.
        picture_size = len(picture())
        failed = [r for r in results if r["status"] != 200 or r["size"] != picture_size or
                  r["body"] != "GIF89a"]
        self.assertEqual(failed, [])
        self.assertGreater(len(results), 300)

        # HAProxy: each dead host is marked down within the checks'
        # interval, gets no request from then until it is back, and is up
        # again and answering soon after.
        for name, since in (("host2", stopped), ("host3", down)):
            marked = next((t for t, servers in samples
                           if t > since and servers[name]["status"] == "DOWN"), None)
            self.assertIsNotNone(marked, name)
            self.assertLessEqual(marked - since, HAPROXY_DOWN_WITHIN, name)
            during = [s[name]["sessions"] for t, s in samples if marked <= t <= back]
            self.assertEqual(len(set(during)), 1, (name, during))
            up = next((t for t, servers in samples
                       if t > back and servers[name]["status"] == "UP"), None)
            self.assertIsNotNone(up, name)
            self.assertLessEqual(up - restarted, HAPROXY_UP_WITHIN, name)
        by_haproxy = [r for r in results if r["balancer"] == "haproxy"]
        for name, since in (("host2", stopped), ("host3", down)):
            self.assertFalse([r for r in by_haproxy if since + HAPROXY_DOWN_WITHIN < r["time"]
                              < back and r["host"] == name], name)
            self.assertTrue([r for r in by_haproxy if r["time"] > back and r["host"] == name],
                            name)

        # nginx: the answering host is the last in $upstream_addr. A dead
        # host answers nothing and is tried at most once per fail_timeout
        # (a try that times out takes a few of them), then answers again.
        by_nginx = [r for r in results if r["balancer"] == "nginx"]
        for address, since in ((HOSTS[1], stopped), (HOSTS[2], down)):
            tries = [r["time"] for r in by_nginx if since < r["time"] < back and
                     address in r["host"]]
            self.assertFalse([r for r in by_nginx if since + 0.5 < r["time"] < back and
                              r["host"].split(", ")[-1].startswith(address + ":")], address)
            self.assertLessEqual(len(tries), (back - since) / NGINX_FAIL_TIMEOUT + 2,
                                 (address, tries))
            self.assertTrue([r for r in by_nginx if r["time"] > restarted + NGINX_FAIL_TIMEOUT
                             and r["host"].split(", ")[-1].startswith(address + ":")], address)

        # Each host's status page: the pictures the answers say it served
        # (host2's since its program started again), ping and status left
        # out. An answer that was under way when host3's interface went
        # down may have been counted there and then asked of another host.
        for i, (address, name) in enumerate(zip(HOSTS, NAMES)):
            served = sum(1 for r in results if (r["host"] == name or r["host"].split(
                ", ")[-1] == address + ":9000") and (i != 1 or r["time"] > back))
            counted = report["statuses"][address]["requests"]
            self.assertEqual((counted["page"], counted["export"], counted["error"]), (0, 0, 0))
            self.assertGreater(served, 20, name)
            if i == 2:
                self.assertIn(counted["picture"] - served, (0, 1, 2), name)
            else:
                self.assertEqual(counted["picture"], served, name)
        self.assertEqual(report["statuses"][HOSTS[1]]["worker_restarts"], 0)


def picture():
    """The bytes of picture 30, from the program as CGI."""
    done = subprocess.run([PROGRAM], env={"REQUEST_METHOD": "GET", "QUERY_STRING": "gif=30"},
                          stdout=subprocess.PIPE, check=True)
    return done.stdout.split(b"\r\n\r\n", 1)[1]


if __name__ == "__main__":
    test_main("PROGRAM", "HAPROXY_TEMPLATE", "NGINX_TEMPLATE")
