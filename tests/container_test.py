"""The image run as a container, as docs/container.md runs it: its command
line read from the page, on a port published on 127.0.0.1 (the container on
slirp4netns's network of its own), read-only, without capabilities, with no
privilege to gain and as another user.

- Through nginx on this machine, with the page's upstream and location,
  every picture, the page and error pages are the CGI program's answers;
  an export is refused, the image being read-only.
- Over HTTP, straight from the program through the published port, the
  same answers, the ping, and the access log in podman's log.
- With GLYPHOR_PROCESSES=2 the status counts what both workers answered; a
  worker killed inside is replaced, and podman's log says so.
- podman stop under load from several clients: status 0, and no answer cut
  short (a request is answered whole, or not at all once the program stopped
  taking connections).
- podman stop while six clients send requests on new connections, five
  stops per path (FastCGI, nginx in front, and the program's own HTTP, each
  to the published port and on the host's network):
  every request sent is answered in full, unless its connection was
  refused, or, through the published port, turned away by podman's
  forwarding once the program had closed its listeners (the container's
  network counts the connections refused and reset there).
- The health check is healthy while the program serves, unhealthy once it is
  stopped (SIGSTOP) and healthy again when it goes on; unhealthy when the
  ping answers otherwise; healthy over HTTP when FastCGI is off.
- FCGI_WEB_SERVER_ADDRS behind the published port: the program sees every
  connection come from the container's own address.

Usage: container_test.py PROGRAM NGINX_TEMPLATE"""
import http.client
import itertools
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

import catalogue
import cgi_harness as cgi
import fastcgi_client as fcgi
import http_answers
import podman as pm
import web_server
from cgi_harness import over_fastcgi
from processes import alive, children, status_fields, stop_under_clients
from support import test_main, wait_until

PROGRAM = None
NGINX_TEMPLATE = None
PAGE = os.path.join(pm.SOURCE, "docs", "container.md")
STORE = None
STATUS = "/status"
# The container's own address on slirp4netns's network (NETWORK).
OWN_ADDRESS = "192.0.2.100"


def setUpModule():
    global STORE
    STORE = pm.Podman()
    STORE.build_image(PROGRAM)


def tearDownModule():
    STORE.__exit__()


def run_command(name, port, http_port, *options, host_network=False):
    """The page's `podman run` for a container `name` with FastCGI on
    127.0.0.1:`port` and HTTP on 127.0.0.1:`http_port`, on the tests'
    network, with `options` added before the image. On the host's network
    (`host_network`) nothing is published: the program itself listens on
    those two addresses."""
    words = shlex.split(web_server.doc_block(PAGE, "container-run", "commands")
                        .replace("\\\n", " "))
    assert words[:3] == ["podman", "run", "-d"], words
    assert words[-1] == "glyphor:$(scripts/version)", words
    words = web_server.rewrite(" ".join(words[1:-1]), [
        ("--name glyphor", "--name " + name), ("127.0.0.1:9000:9000", "127.0.0.1:%d:9000" % port),
        ("127.0.0.1:8080:8080", "127.0.0.1:%d:8080" % http_port)])
    words = words.split()
    if host_network:
        while "-p" in words:
            published = words.index("-p")
            del words[published:published + 2]
        network = ["host", "-e", "GLYPHOR_LISTEN=127.0.0.1:%d" % port,
                   "-e", "GLYPHOR_HTTP=127.0.0.1:%d" % http_port]
    else:
        network = [pm.NETWORK]
    return words + ["--network"] + network + list(options) + [pm.IMAGE]


def start(name, *options, listening=9000, port=None, http_port=None, host_network=False):
    """A container started with the page's command line; returns the
    FastCGI port published on 127.0.0.1 (`port`, or a free one), once the
    program listens in the container on `listening` (its HTTP port:
    published(name, 8080), or `http_port`). On the host's network
    (`host_network`) the program itself listens on 127.0.0.1 of both ports,
    and nothing is published."""
    port = port or web_server.free_port()
    http_port = http_port or web_server.free_port()
    STORE.run(*run_command(name, port, http_port, *options, host_network=host_network))
    ports = (port, http_port) if host_network else (listening,)
    assert wait_until(lambda: all(STORE.listening(name, p) for p in ports), timeout=30), \
        STORE.logs(name)
    return port


def published(name, port):
    """The port of 127.0.0.1 that the container's `port` is published on."""
    address = STORE.run("port", name, "%d/tcp" % port).stdout.split()
    assert len(address) == 1 and address[0].startswith("127.0.0.1:"), address
    return int(address[0].rsplit(":", 1)[1])


def status(port):
    reply = pm.fcgi_request(("127.0.0.1", port), query="json", env={"SCRIPT_NAME": STATUS})
    return json.loads(reply.stdout.split(b"\r\n\r\n", 1)[1])


def nginx_in_front(port, scratch):
    """nginx on this machine with the page's upstream and location, the
    program on 127.0.0.1:`port`; its files in `scratch`. Returns the
    web_server.Server, not started yet."""
    root = os.path.join(scratch, "www")
    os.makedirs(root)
    # nginx's index needs the file to exist; the program itself runs in
    # the container.
    open(os.path.join(root, "glyphor2.exe"), "w").close()
    shutil.copy("/etc/nginx/fastcgi_params", scratch)
    upstream = web_server.doc_block(PAGE, "container-nginx")
    location = web_server.doc_block(PAGE, "container-nginx-location")
    with open(NGINX_TEMPLATE) as f:
        template = f.read()
    template = web_server.rewrite(template, [
        ("  upstream glyphor {\n    server unix:@SOCKET@;\n    @KEEPALIVE@\n  }\n",
         web_server.indented(upstream.replace("127.0.0.1:9000", "127.0.0.1:%d" % port), 2)),
        ("    location = /glyphor2.exe {\n      include fastcgi_params;\n"
         "      fastcgi_pass glyphor;\n      @KEEP_CONN@\n    }\n",
         web_server.indented(location, 4))])
    path = os.path.join(scratch, "nginx.conf.in")
    with open(path, "w") as f:
        f.write(template)
    return web_server.Server(root, path, scratch, {
        "USER": "", "PHP_SOCKET": os.path.join(scratch, "php.sock")}, nginx=True)


class Served(unittest.TestCase):
    """One container for the class, as another user, with two workers and
    the status page, behind nginx."""

    @classmethod
    def setUpClass(cls):
        cls.port = start("served", "--user", "12345:54321", "-e", "GLYPHOR_PROCESSES=2",
                         "-e", "GLYPHOR_STATUS_PATH=" + STATUS)
        cls.nginx = nginx_in_front(cls.port, os.path.join(STORE.scratch, "nginx"))
        cls.nginx.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.__exit__()
        STORE.run("stop", "served")
        assert STORE.state("served") == ("exited", 0), STORE.state("served")

    def test_answers_through_nginx(self):
        targets = http_answers.TARGETS + [("glyphor2.exe?gif=%d" % n, None)
                                          for n in catalogue.NUMBERS]
        for target, body in targets:
            with self.subTest(target=target, body=(body or b"")[:20]):
                expected = http_answers.cgi_answer("/glyphor2.exe", target, body)
                answer = self.nginx.get("/" + target, body)
                self.assertEqual(http_answers.as_seen(*answer, expected), expected)
        # The image is read-only, and its exports are off.
        _, _, content = self.nginx.get("/glyphor2.exe?gif=STORE")
        self.assertEqual(content, cgi.split_icon_answer(cgi.error_page(cgi.EXPORTS_OFF))[1])

    def test_confined(self):
        host = STORE.inspect("served")
        self.assertTrue(host["HostConfig"]["ReadonlyRootfs"])
        supervisor = host["State"]["Pid"]
        for pid in [supervisor] + children(supervisor):
            fields = status_fields(pid)
            self.assertEqual(fields["Uid"].split(), ["12345"] * 4)
            self.assertEqual(fields["Gid"].split(), ["54321"] * 4)
            for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                self.assertEqual(int(fields[capabilities], 16), 0, capabilities)
            self.assertEqual(fields["NoNewPrivs"], "1")
        top = STORE.run("top", "served", "pid", "args").stdout.split("\n")
        self.assertEqual(top[1].split(), ["1", "/glyphor2.exe"])

    def test_counts_over_both_workers(self):
        # Clients on connections of their own at once, so that both workers
        # answer; the counts grow by exactly what was sent.
        before = status(self.port)
        sent = 0

        def client():
            nonlocal sent
            with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
                for n in catalogue.NUMBERS[:20]:
                    reply = pm.fcgi_request(None, sock=sock, query="gif=%d" % n)
                    self.assertEqual(reply.app_status, 0)
                    sent += 1

        threads = [threading.Thread(target=client) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        after = status(self.port)
        self.assertEqual(sent, 160)
        self.assertEqual(after["requests"]["picture"] - before["requests"]["picture"], sent)
        self.assertEqual(after["workers"], {"busy": 0, "idle": 2})
        self.assertEqual(after["active_requests"], 0)

    def test_worker_replaced(self):
        supervisor = STORE.inspect("served")["State"]["Pid"]
        self.assertTrue(wait_until(lambda: len(children(supervisor)) == 2))
        restarts = status(self.port)["worker_restarts"]
        victim = children(supervisor)[0]
        os.kill(victim, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not alive(victim) and len(children(supervisor)) == 2))
        self.assertNotIn(victim, children(supervisor))
        self.assertEqual(status(self.port)["worker_restarts"], restarts + 1)
        self.assertTrue(pm.ping(self.port))
        # The supervisor's line, on its standard error, is in podman's log.
        self.assertRegex(STORE.logs("served"),
                         r"glyphor2.exe: worker \d \(process \d+\) was ended by signal 9 "
                         r"\(SIGKILL\); a new worker takes its place")


class OverHttp(unittest.TestCase):
    """The page's command line as it is, both ports published: HTTP straight
    from the program through the published port, as a browser gets it."""

    @classmethod
    def setUpClass(cls):
        start("http", "-e", "GLYPHOR_ACCESS_LOG=on", listening=8080)
        cls.port = published("http", 8080)

    @classmethod
    def tearDownClass(cls):
        STORE.run("stop", "http")
        assert STORE.state("http") == ("exited", 0), STORE.state("http")

    def test_page_pictures_and_errors(self):
        targets = http_answers.PROGRAM_TARGETS + ["glyphor2.exe?gif=%d" % n
                                                  for n in catalogue.NUMBERS]
        for target in targets:
            with self.subTest(target=target):
                self.assertEqual(http_answers.http_get(self.port, target),
                                 http_answers.program_answer(target))
        # The image is read-only, and its exports are off.
        self.assertEqual(http_answers.http_get(self.port, "glyphor2.exe?gif=STORE")[2],
                         cgi.split_icon_answer(cgi.error_page(cgi.EXPORTS_OFF))[1])
        # The ping, for a probe; the access log and an error page's line, in
        # podman's log.
        self.assertEqual(http_answers.http_get(self.port, "ping"), (200, "text/plain", b"pong\n"))
        self.assertTrue(wait_until(lambda: '"GET /glyphor2.exe?gif=30 HTTP/1.1" 200 ' in
                                   STORE.logs("http")), STORE.logs("http"))
        self.assertIn("glyphor2.exe: error 6 (Overflow) for GET ?gif=1e10\n", STORE.logs("http"))


class Stop(unittest.TestCase):
    """podman stop while clients keep sending requests that take a while."""

    BODY = b"a=1&" * 30_000 + b"gif=30"

    def stop_under_load(self, name, *options):
        port = start(name, *options)
        expected = over_fastcgi(cgi.run(query=None, method="POST", body=self.BODY,
                                        env={"CONTENT_TYPE": http_answers.FORM})[0])
        results = {"whole": 0, "refused": 0, "cut": [], "after": 0}
        started = None
        stopped = threading.Event()
        lock = threading.Lock()

        def client():
            # Bounded: at most 400 requests, and none once the stop is over.
            for _ in range(400):
                if stopped.is_set():
                    return
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
                except OSError:
                    with lock:
                        results["refused"] += 1
                    continue
                with sock:
                    try:
                        sock.sendall(fcgi.request_bytes(
                            1, method="POST", body=self.BODY,
                            env={"CONTENT_TYPE": http_answers.FORM}))
                    except OSError:
                        pass
                    records, _ = fcgi.read_records(sock, fcgi.ended(1), timeout=20)
                reply = fcgi.reply_of(records, 1)
                with lock:
                    if reply.app_status == 0 and reply.stdout == expected:
                        results["whole"] += 1
                        if started is not None:
                            results["after"] += 1
                    elif not records:
                        results["refused"] += 1
                    else:
                        results["cut"].append(reply.stdout[:60])

        threads = [threading.Thread(target=client) for _ in range(6)]
        for thread in threads:
            thread.start()
        try:
            self.assertTrue(wait_until(lambda: results["whole"] >= 12, timeout=60), results)
            started = time.monotonic()
            STORE.run("stop", name)
            took = time.monotonic() - started
        finally:
            stopped.set()
            for thread in threads:
                thread.join()
        self.assertEqual(STORE.state(name), ("exited", 0))
        self.assertEqual(results["cut"], [])
        # Answers went on arriving after podman stop was called.
        self.assertGreater(results["after"], 0)
        print("\n%s: podman stop took %.2f s; %d answered whole (%d after podman stop was "
              "called), %d not taken" % (name, took, results["whole"], results["after"],
                                         results["refused"]))

    def test_one_process(self):
        self.stop_under_load("stop-one")

    def test_workers(self):
        self.stop_under_load("stop-workers", "-e", "GLYPHOR_PROCESSES=2")


class StopUnderClients(unittest.TestCase):
    """podman stop while six clients send picture requests one after
    another, each on a new connection, over several stops per path: FastCGI
    clients, HTTP clients of nginx (the page's upstream, connections kept)
    and HTTP clients of the program itself, each to the published port and
    to the program on the host's network. A request sent is answered in
    full unless nothing took it:

    - on the host's network, its connection was refused (through nginx,
      nginx's connection to the program: its error log says so for that
      request);
    - through the published port, podman's port forwarding takes every
      connection, and closes with no answer the ones it cannot pass on once
      the program has closed its listeners (its connection in the container
      is refused: AttemptFails). There the clients cannot tell whether the
      program had their request, but the container's network namespace,
      held open by the test, counts what was reset there. A connection
      reset in the program's listen queue counts at both ends
      (EstabResets). Two other resets count at one end only, and neither
      is the program's doing: a kept connection the program closed after
      its answer that nginx writes to again (the program's end counts
      TCPAbortOnData; nginx tries again on a new connection), and a
      connection the forwarding still held, with bytes it had not read,
      when it was ended with the container (TCPAbortOnClose at its end:
      the answer the program sent, which its client then lacks)."""

    CLIENTS, STOPS = 6, 5
    # (path, the program on the host's network, the clients: FastCGI, HTTP
    # through nginx, or HTTP to the program itself)
    PATHS = (("published port", False, "fastcgi"), ("host network", True, "fastcgi"),
             ("nginx, published port", False, "nginx"), ("nginx, host network", True, "nginx"),
             ("HTTP, published port", False, "http"), ("HTTP, host network", True, "http"))

    def test_nothing_sent_is_dropped(self):
        port, http_port = web_server.free_port(), web_server.free_port()
        with nginx_in_front(port, os.path.join(STORE.scratch, "nginx-stops")) as nginx:
            for row, (path, host_network, clients) in enumerate(self.PATHS):
                with self.subTest(path=path):
                    counts = self.stops(row, port, http_port, host_network, clients, nginx)
                    if host_network:  # the host's network counts more than the test's
                        for name in ("queue_reset_ends", "turned_away", "aborted"):
                            del counts[name]
                    print("\n%s, %d stops: %s" % (path, self.STOPS, counts))
                    if host_network:
                        self.assertEqual(counts["unanswered"], 0, counts)
                    else:
                        self.assertEqual(counts["queue_reset_ends"], 0, counts)

    def stops(self, row, port, http_port, host_network, clients, nginx):
        """STOPS containers with FastCGI on `port` and HTTP on `http_port`,
        each stopped under CLIENTS clients of the kind `clients` names (a
        row of PATHS; "nginx" through `nginx`); returns the counts of
        requests answered in full, refused and unanswered, and what the
        container's network counted of the stops (through the published
        port)."""
        picture = cgi.run(query="gif=30")[0]
        fastcgi_answer = over_fastcgi(picture)
        http_body = cgi.split_icon_answer(picture)[1]
        request = fcgi.request_bytes(1, query="gif=30")
        counts = dict(answered=0, refused=0, unanswered=0, queue_reset_ends=0, turned_away=0,
                      aborted=0)
        failed = []  # the targets nginx did not answer
        lock = threading.Lock()
        client_ids = itertools.count()

        def count(outcome):
            with lock:
                counts[outcome] += 1

        def fastcgi_client():
            for _ in range(3000):  # bounded; the stream ends with the program
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
                except OSError:
                    return count("refused")  # nothing was sent
                with sock:
                    if not fcgi.answered_in_full(sock, request, fastcgi_answer):
                        return count("unanswered")
                count("answered")

        def http_client():
            for _ in range(3000):  # bounded; the stream ends with the program
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/glyphor2.exe?gif=30"
                                                % http_port, timeout=20) as answer:
                        whole = (answer.status, answer.read()) == (200, http_body)
                except urllib.error.URLError as e:
                    if isinstance(e.reason, ConnectionRefusedError):
                        return count("refused")  # nothing was sent
                    whole = False
                except (OSError, http.client.HTTPException):
                    whole = False
                if not whole:
                    return count("unanswered")
                count("answered")

        def nginx_client():
            prefix = "%d.%d" % (row, next(client_ids))
            for n in range(3000):  # bounded; the stream ends with a 502
                # Each request a target of its own, to find it in nginx's log.
                target = "/glyphor2.exe?gif=30&n=%s.%d" % (prefix, n)
                try:
                    status, _, body = nginx.get(target)
                except (OSError, http.client.HTTPException):
                    status, body = None, None
                if (status, body) != (200, http_body):
                    with lock:
                        failed.append(target)
                    return
                count("answered")

        client = {"fastcgi": fastcgi_client, "http": http_client, "nginx": nginx_client}
        for stop in range(self.STOPS):
            name = "stop-%d-%d" % (row, stop)
            start(name, listening=8080 if clients == "http" else 9000, port=port,
                  http_port=http_port, host_network=host_network)
            namespace = pm.network_namespace(STORE.inspect(name)["State"]["Pid"])
            try:
                before = pm.tcp_counters(namespace)
                enough = 50 * (stop + 1)
                stop_under_clients(self, pm.Stopped(STORE, name), client[clients], self.CLIENTS,
                                   lambda: counts["answered"] >= enough)
                after = pm.tcp_counters(namespace)
            finally:
                os.close(namespace)
            STORE.run("rm", name)
            if not host_network:
                change = {k: after[k] - before[k] for k in after}
                # Two per connection reset in the listen queue (one per
                # connection the program closed with its request unread).
                counts["queue_reset_ends"] += (change["EstabResets"] - change["TCPAbortOnData"]
                                             - change["TCPAbortOnClose"])
                counts["turned_away"] += change["AttemptFails"]
                counts["aborted"] += change["TCPAbortOnClose"]
        if clients == "nginx":
            with open(os.path.join(nginx.scratch, "nginx.log")) as f:
                log = f.read().splitlines()
            for target in failed:
                # Its last line says why nginx gave up (it tries again once
                # after a kept connection that failed).
                lines = [line for line in log if 'request: "GET %s HTTP/1.1"' % target in line]
                refused = bool(lines) and "connect() failed (111: " in lines[-1]
                count("refused" if refused else "unanswered")
        return counts


class Health(unittest.TestCase):
    def health(self, name):
        """The container's health after one more run of its check, as the
        page's commands show it (their last line)."""
        commands = web_server.rewrite(
            web_server.doc_block(PAGE, "container-health", "commands"),
            [("run glyphor &&", "run %s &&" % name), ("}}' glyphor", "}}' %s" % name)])
        done = subprocess.run(["bash", "-c", commands], env=STORE.env, capture_output=True,
                              text=True, timeout=60)
        return done.stdout.split()[-1]

    def test_stopped_process(self):
        start("health")
        self.addCleanup(STORE.run, "rm", "--force", "health")
        self.assertEqual(STORE.run("healthcheck", "run", "health", check=False).returncode, 0)
        self.assertEqual(self.health("health"), "healthy")
        pid = STORE.inspect("health")["State"]["Pid"]
        os.kill(pid, signal.SIGSTOP)
        try:
            # Unhealthy after the image's three failures in a row (a few
            # more runs allowed).
            self.assertTrue(wait_until(lambda: self.health("health") == "unhealthy",
                                       timeout=120))
            log = STORE.inspect("health")["State"]["Health"]["Log"]
            self.assertIn("no answer", log[-1]["Output"])
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertEqual(self.health("health"), "healthy")

    def test_http_alone(self):
        # No FastCGI address: the image's check asks the HTTP one.
        start("http-alone", "-e", "GLYPHOR_LISTEN=", listening=8080)
        self.addCleanup(STORE.run, "rm", "--force", "http-alone")
        self.assertFalse(STORE.listening("http-alone", 9000))
        self.assertEqual(self.health("http-alone"), "healthy")
        self.assertIn('"0.0.0.0:8080" "/ping": pong', STORE.inspect("http-alone")["State"][
            "Health"]["Log"][-1]["Output"])

    def test_ping_answered_otherwise(self):
        # The ping path unset: /ping gets the catalogue page, not pong.
        start("no-ping", "-e", "GLYPHOR_PING_PATH=")
        self.addCleanup(STORE.run, "rm", "--force", "no-ping")
        done = STORE.run("healthcheck", "run", "no-ping", check=False)
        self.assertEqual((done.returncode, done.stdout), (1, "unhealthy\n"))
        log = STORE.inspect("no-ping")["State"]["Health"]["Log"]
        self.assertIn("not pong", log[-1]["Output"])


class PeerAddresses(unittest.TestCase):
    def test_behind_the_published_port(self):
        # (FCGI_WEB_SERVER_ADDRS, served): behind the port's forwarding every
        # connection comes from the container's own address.
        for addresses, served in ((OWN_ADDRESS, True), ("127.0.0.1", False),
                                  ("192.0.2.2", False)):
            with self.subTest(addresses=addresses):
                name = "peers-%s" % addresses.replace(".", "-")
                port = start(name, "-e", "FCGI_WEB_SERVER_ADDRS=" + addresses)
                self.addCleanup(STORE.run, "rm", "--force", name)
                self.assertEqual(pm.served(port), served)


if __name__ == "__main__":
    pm.skip_unless_available()
    test_main("PROGRAM", "NGINX_TEMPLATE")
