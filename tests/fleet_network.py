"""The fleet's own network and its balancers, for the tests of docs/fleet.md.

A namespace for the balancers with a bridge (192.0.2.1/24) and one namespace
per host, joined to the bridge by a veth pair (192.0.2.11 and on); nothing
leaves it. HAProxy and nginx run in the balancer's namespace, on its
loopback, with the recipes of docs/fleet.md; the client, fleet_client.py,
runs there too."""
import os
import socket
import subprocess
import time

import web_server
from support import wait_until
from web_server import indented

DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
TESTS = os.path.dirname(os.path.abspath(__file__))
BALANCER = "192.0.2.1"
HOSTS = ["192.0.2.11", "192.0.2.12", "192.0.2.13"]
NAMES = ["host1", "host2", "host3"]
HAPROXY_PORT, NGINX_PORT = 8001, 8002
# The settings of each host's program in the recipe: the ping and the status,
# serving the balancer's address only.
SETTINGS = {"FCGI_WEB_SERVER_ADDRS": BALANCER, "GLYPHOR_PING_PATH": "/glyphor-ping",
            "GLYPHOR_STATUS_PATH": "/glyphor-status"}


def run(*command, check=True):
    return subprocess.run(command, check=check, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Network:
    """The namespaces (`balancer`, and `hosts`, one per address of HOSTS),
    removed on `close`, also of a half-made network."""

    def __init__(self):
        tag = "glyphor%d" % os.getpid()
        self.balancer = tag + "-lb"
        self.hosts = ["%s-h%d" % (tag, i + 1) for i in range(len(HOSTS))]

    def make(self):
        lb = self.balancer
        run("ip", "netns", "add", lb)
        run("ip", "-n", lb, "link", "set", "lo", "up")
        run("ip", "-n", lb, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", lb, "addr", "add", BALANCER + "/24", "dev", "br0")
        run("ip", "-n", lb, "link", "set", "br0", "up")
        for i, (ns, address) in enumerate(zip(self.hosts, HOSTS)):
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", "name", "vh%d" % i, "netns", lb, "type", "veth", "peer",
                "name", "eth0", "netns", ns)
            run("ip", "-n", lb, "link", "set", "vh%d" % i, "master", "br0", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")

    def close(self):
        for ns in [self.balancer] + self.hosts:
            run("ip", "netns", "del", ns, check=False)

    @staticmethod
    def in_ns(ns, *command):
        return ["ip", "netns", "exec", ns] + list(command)

    def listening(self, ns):
        return run("ip", "netns", "exec", ns, "ss", "-ltn").stdout

    def start_program(self, i, program, scratch, workers=2):
        """Host i's program as docs/fleet.md starts it by hand, with spawn-fcgi
        (`workers` workers), once it listens."""
        env = dict(SETTINGS, PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                   GLYPHOR_PROCESSES=str(workers))
        process = subprocess.Popen(self.in_ns(
            self.hosts[i], web_server.SPAWN_FCGI, "-n", "-a", HOSTS[i], "-p", "9000", "-u",
            web_server.WORKER_USER, "-g", web_server.WORKER_USER, "--", program),
            env=env, stdin=subprocess.DEVNULL, cwd=scratch)
        deadline = time.monotonic() + 10
        while "%s:9000" % HOSTS[i] not in self.listening(self.hosts[i]):
            if time.monotonic() > deadline or process.poll() is not None:
                process.kill()
                raise AssertionError("the program of %s did not start" % NAMES[i])
            time.sleep(0.05)
        return process


class Balancers:
    """HAProxy and nginx in the balancer's namespace, on its loopback
    (HAPROXY_PORT, NGINX_PORT), each with its recipe of docs/fleet.md and its
    template (HAProxy alone without `nginx_template`); their processes are
    appended to `processes`."""

    def __init__(self, network, scratch, haproxy_template, nginx_template, processes):
        templates = [("haproxy.cfg", haproxy_template)]
        if nginx_template:
            templates.append(("nginx.conf", nginx_template))
        fleet = web_server.rewrite(
            web_server.doc_block(os.path.join(DOCS, "fleet.md"), "haproxy-fleet"), [
                ("    bind :80\n", "    bind 127.0.0.1:%d\n" % HAPROXY_PORT),
                ("    default_backend glyphor\n", "    default_backend glyphor\n"
                 "    http-response set-header X-Host %[srv_name]\n")])
        upstream = web_server.doc_block(os.path.join(DOCS, "fleet.md"), "nginx-fleet")
        upstream = web_server.rewrite(upstream, [
            ("listen 80 default_server;", "listen 127.0.0.1:%d;" % NGINX_PORT),
            ("listen [::]:80 default_server;\n", "")])
        self.stats = os.path.join(scratch, "haproxy.sock")
        values = {"FLEET": fleet, "UPSTREAM": indented(upstream, 2),
                  "STATS": self.stats, "ROOT": scratch,
                  "SCRATCH": scratch, "PID": os.path.join(scratch, "nginx.pid"),
                  "LOG": os.path.join(scratch, "nginx-error.log"),
                  "NGINX_PORT": NGINX_PORT, "USER": "user %s;" % web_server.WORKER_USER}
        configs = {}
        for name, template in templates:
            with open(template) as f:
                text = f.read()
            for key, value in values.items():
                text = text.replace("@%s@" % key, str(value))
            configs[name] = os.path.join(scratch, name)
            with open(configs[name], "w") as f:
                f.write(text)
        # The recipe's server includes fastcgi_params from nginx's prefix.
        run("cp", "/etc/nginx/fastcgi_params", scratch)
        with open(os.path.join(scratch, "haproxy.log"), "wb") as log:
            commands = [[web_server.HAPROXY, "-db", "-f", configs["haproxy.cfg"]]]
            if nginx_template:
                commands.append([web_server.NGINX, "-p", scratch, "-c", configs["nginx.conf"]])
            for command in commands:
                processes.append(subprocess.Popen(
                    network.in_ns(network.balancer, *command), stdin=subprocess.DEVNULL,
                    stdout=log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 10
        ports = [HAPROXY_PORT] + ([NGINX_PORT] if nginx_template else [])
        while not all("127.0.0.1:%d" % p in network.listening(network.balancer) for p in ports):
            if time.monotonic() > deadline:
                raise AssertionError("the balancers did not start")
            time.sleep(0.05)

    def servers(self):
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

    def all_up(self):
        """Whether HAProxy sees every host up, within a few seconds."""
        return wait_until(lambda: all(s["status"] == "UP" for s in self.servers().values()))


def stop(processes):
    """Ends the processes, the last started first: SIGTERM (nginx's master
    ends its workers only when asked), SIGKILL after ten seconds."""
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        process.wait()


def start_client(network, stop_file, processes, nginx_port=NGINX_PORT):
    """fleet_client.py in the balancer's namespace: its GETs alternate
    between the balancers until `stop_file` exists; its standard output is
    the report."""
    client = subprocess.Popen(network.in_ns(
        network.balancer, "/usr/bin/python3", os.path.join(TESTS, "fleet_client.py"),
        str(HAPROXY_PORT), str(nginx_port), stop_file, ",".join(HOSTS)),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=TESTS)
    processes.append(client)
    return client
