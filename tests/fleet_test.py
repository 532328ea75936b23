"""End-to-end: a fleet of three hosts behind HAProxy and nginx, each as
docs/fleet.md sets it up.

The test makes its own network: a namespace for the balancers with a
bridge (192.0.2.1/24) and one namespace per host, joined to the bridge by a
veth pair (192.0.2.11 to .13); nothing leaves it. Each host runs the program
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
import socket
import subprocess
import tempfile
import time
import unittest

import web_server
from support import test_main, wait_until
from web_server import indented

PROGRAM = HAPROXY_TEMPLATE = NGINX_TEMPLATE = None
DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
TESTS = os.path.dirname(os.path.abspath(__file__))
BALANCER = "192.0.2.1"
HOSTS = ["192.0.2.11", "192.0.2.12", "192.0.2.13"]
NAMES = ["host1", "host2", "host3"]
# HAProxy's checks (inter 500ms, fall 2, rise 2, timeout check 500ms) and
# nginx's fail_timeout, as the recipes set them.
HAPROXY_DOWN_WITHIN = 2 * 0.5 + 0.5 + 0.5   # fall checks, a check's timeout, and leeway
HAPROXY_UP_WITHIN = 2 * 0.5 + 1.0
NGINX_FAIL_TIMEOUT = 2.0


def run(*command, check=True):
    return subprocess.run(command, check=check, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Fleet(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        tag = "glyphor%d" % os.getpid()
        self.balancer_ns = tag + "-lb"
        self.host_ns = ["%s-h%d" % (tag, i + 1) for i in range(len(HOSTS))]
        self.processes = []
        self.addCleanup(self.clean_up)
        self.scratch = tempfile.mkdtemp(prefix="glyphor-fleet-")
        os.chmod(self.scratch, 0o755)
        self.program = os.path.join(self.scratch, "glyphor2.exe")
        with open(PROGRAM, "rb") as f, open(self.program, "wb") as g:
            g.write(f.read())
        os.chmod(self.program, 0o755)
        self.make_network()
        self.programs = [self.start_program(i) for i in range(len(HOSTS))]
        self.start_balancers()

    def clean_up(self):
        # SIGTERM first: nginx's master ends its workers only when asked.
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
            process.wait()
        for ns in [self.balancer_ns] + self.host_ns:
            run("ip", "netns", "del", ns, check=False)
        if hasattr(self, "scratch"):
            subprocess.run(["rm", "-rf", self.scratch])

    def in_ns(self, ns, *command):
        return ["ip", "netns", "exec", ns] + list(command)

    def make_network(self):
        lb = self.balancer_ns
        run("ip", "netns", "add", lb)
        run("ip", "-n", lb, "link", "set", "lo", "up")
        run("ip", "-n", lb, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", lb, "addr", "add", BALANCER + "/24", "dev", "br0")
        run("ip", "-n", lb, "link", "set", "br0", "up")
        for i, (ns, address) in enumerate(zip(self.host_ns, HOSTS)):
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", "name", "vh%d" % i, "netns", lb, "type", "veth", "peer",
                "name", "eth0", "netns", ns)
            run("ip", "-n", lb, "link", "set", "vh%d" % i, "master", "br0", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")

    def start_program(self, i):
        """The host's program, as docs/fleet.md starts it (two workers)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GLYPHOR_PROCESSES": "2",
               "FCGI_WEB_SERVER_ADDRS": BALANCER, "GLYPHOR_PING_PATH": "/glyphor-ping",
               "GLYPHOR_STATUS_PATH": "/glyphor-status"}
        process = subprocess.Popen(self.in_ns(
            self.host_ns[i], web_server.SPAWN_FCGI, "-n", "-a", HOSTS[i], "-p", "9000", "-u",
            web_server.WORKER_USER, "-g", web_server.WORKER_USER, "--", self.program),
            env=env, stdin=subprocess.DEVNULL, cwd=self.scratch)
        self.processes.append(process)
        deadline = time.monotonic() + 10
        while "%s:9000" % HOSTS[i] not in run("ip", "netns", "exec", self.host_ns[i], "ss",
                                              "-ltn").stdout:
            self.assertLess(time.monotonic(), deadline, "the program did not start")
            self.assertIsNone(process.poll())
            time.sleep(0.05)
        return process

    def start_balancers(self):
        """HAProxy and nginx in the balancer's namespace, on its loopback."""
        self.haproxy_port, self.nginx_port = 8001, 8002
        backend = web_server.doc_block(os.path.join(DOCS, "fleet.md"), "haproxy-fleet")
        upstream = web_server.doc_block(os.path.join(DOCS, "fleet.md"), "nginx-fleet")
        upstream = web_server.rewrite(upstream, [("listen 80;", "listen 127.0.0.1:%d;" %
                                                  self.nginx_port)])
        self.stats = os.path.join(self.scratch, "haproxy.sock")
        values = {"BACKEND": indented(backend, 0), "UPSTREAM": indented(upstream, 2),
                  "PORT": self.haproxy_port, "STATS": self.stats, "ROOT": self.scratch,
                  "SCRATCH": self.scratch, "PID": os.path.join(self.scratch, "nginx.pid"),
                  "LOG": os.path.join(self.scratch, "nginx-error.log"),
                  "NGINX_PORT": self.nginx_port, "USER": "user %s;" % web_server.WORKER_USER}
        configs = {}
        for name, template in (("haproxy.cfg", HAPROXY_TEMPLATE), ("nginx.conf", NGINX_TEMPLATE)):
            with open(template) as f:
                text = f.read()
            for key, value in values.items():
                text = text.replace("@%s@" % key, str(value))
            configs[name] = os.path.join(self.scratch, name)
            with open(configs[name], "w") as f:
                f.write(text)
        # The recipe's server includes fastcgi_params from nginx's prefix.
        run("cp", "/etc/nginx/fastcgi_params", self.scratch)
        self.haproxy_log = open(os.path.join(self.scratch, "haproxy.log"), "wb")
        for command in ([web_server.HAPROXY, "-db", "-f", configs["haproxy.cfg"]],
                        [web_server.NGINX, "-p", self.scratch, "-c", configs["nginx.conf"]]):
            self.processes.append(subprocess.Popen(
                self.in_ns(self.balancer_ns, *command), stdin=subprocess.DEVNULL,
                stdout=self.haproxy_log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 10
        while True:
            listening = run("ip", "netns", "exec", self.balancer_ns, "ss", "-ltn").stdout
            if all("127.0.0.1:%d" % p in listening for p in (self.haproxy_port,
                                                                self.nginx_port)):
                break
            self.assertLess(time.monotonic(), deadline, "the balancers did not start")
            time.sleep(0.05)
        # Every host up in HAProxy's eyes before the loop starts.
        self.assertTrue(wait_until(lambda: all(
            s["status"] == "UP" for s in self.haproxy_servers().values())))

    def haproxy_servers(self):
        """{server name: {"status", "sessions"}} from HAProxy's stats socket."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(self.stats)
            sock.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        fields = lines[0].lstrip("# ").split(",")
        servers = {}
        for line in lines[1:]:
            row = dict(zip(fields, line.split(",")))
            if row.get("pxname") == "glyphor" and row.get("svname") in NAMES:
                servers[row["svname"]] = {"status": row["status"].split()[0],
                                          "sessions": int(row["stot"] or 0)}
        return servers

    def test_fleet(self):
        stop_file = os.path.join(self.scratch, "stop")
        client = subprocess.Popen(self.in_ns(
            self.balancer_ns, "/usr/bin/python3", os.path.join(TESTS, "fleet_client.py"),
            str(self.haproxy_port), str(self.nginx_port), stop_file, ",".join(HOSTS)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=TESTS)
        self.processes.append(client)
        samples = []  # (time, HAProxy's view of the servers)

        def watch(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                samples.append((time.monotonic(), self.haproxy_servers()))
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
