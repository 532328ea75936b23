"""End-to-end: a reload (SIGHUP) under load through nginx with kept
connections: a new program file renamed into place starts on the same
sockets, the old processes finish what they have and end, the clients see no
failed or non-200 answer, and nginx no connection to the program reset or
closed under a request.

The new version is the program with the start of its catalogue page's title
changed ("Glyphor 2 " to "Glyphor 9 "), so that the page shows which file
answers. With workers and with one process alone: the process systemd would
watch keeps its id, the processes that serve afterwards run the new file, the
old ones end, and the status counts go on from where they were. wrk on
kept connections straight to the program's own HTTP address sees no error
over three reloads and no request cut off by a stop. Clients that keep
their FastCGI connections to the program itself lose no request over
reloads and a stop either.

Usage: reload_test.py PROGRAM
"""
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time
import unittest

import fastcgi_client as fcgi
from http_answers import http_get
from processes import alive, children, program_file, reload_and_stop_under_clients
from support import is_emulated, test_main, wait_until
from web_server import AS_ROOT, WORKER_USER, Server, free_port, port_open, scratch_directory

PROGRAM = None
TESTS = os.path.dirname(os.path.abspath(__file__))
WRK = shutil.which("wrk") or "/usr/bin/wrk"
OLD_TITLE, NEW_TITLE = b"Glyphor 2 ", b"Glyphor 9 "
LOAD_SECONDS = 8
# The versions put in place one after the other under wrk on the program's
# own HTTP.
HTTP_TITLES = (b"Glyphor 3 ", b"Glyphor 4 ", b"Glyphor 5 ")


def new_version(path, title=NEW_TITLE):
    """A copy of the program at `path` whose page title begins with `title`
    instead: its path, beside `path`."""
    with open(path, "rb") as f:
        program = f.read()
    assert program.count(OLD_TITLE) == 1, program.count(OLD_TITLE)
    copy = "%s.%s" % (path, title.split()[1].decode())
    with open(copy, "wb") as f:
        f.write(program.replace(OLD_TITLE, title))
    os.chmod(copy, 0o755)
    return copy


def status(address):
    """The program's status counts (JSON), asked for over FastCGI."""
    with socket.create_connection(address, timeout=10) as sock:
        sock.sendall(fcgi.request_bytes(1, query="json", env={"SCRIPT_NAME": "/glyphor-status"}))
        records, _ = fcgi.read_records(sock, fcgi.ended(1))
    out = fcgi.reply_of(records, 1).stdout
    return json.loads(out.split(b"\r\n\r\n", 1)[1])


def running_deleted(path):
    """The processes that still run the program file that was at `path`
    before a new one took its place: their mappings name the deleted file
    (whether the kernel runs it, or qemu-user for another processor)."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/maps") as f:
                    if any(line.rstrip("\n").endswith(" " + path + " (deleted)") for line in f):
                        found.append(int(pid))
            except OSError:
                pass
    return found


def wrk_errors(output):
    """wrk's socket errors by kind (connect, read, write, timeout)."""
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       output)
    numbers = [int(n) for n in errors.groups()] if errors else [0] * 4
    return dict(zip(("connect", "read", "write", "timeout"), numbers))


def wrk_counts(output):
    """(requests, socket errors, non-2xx or 3xx answers) from wrk's report."""
    requests = int(re.search(r"(\d+) requests in", output).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    return (requests, sum(wrk_errors(output).values()),
            int(non_2xx.group(1)) if non_2xx else 0)


def wrk_until_interrupted(url):
    """wrk on 8 kept connections to `url`, for at most a minute: it reports
    once interrupted (interrupted_report)."""
    return subprocess.Popen([WRK, "-t2", "-c8", "-d60s", "--timeout", "5s", url],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def interrupted_report(load):
    """The report of wrk_until_interrupted's wrk, interrupted now (SIGINT)."""
    assert load.poll() is None, "wrk ended before it was interrupted"
    load.send_signal(signal.SIGINT)
    output = load.communicate(timeout=30)[0]
    assert load.returncode == 0, output
    return output


def start(test, program, processes, address):
    """The program file `program` started with `processes` processes and its
    status at /glyphor-status, on `address` (a GLYPHOR_LISTEN or GLYPHOR_HTTP
    setting, name and value); killed at the end of `test` if it still runs."""
    served = subprocess.Popen(
        [program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), address[0]: address[1],
             "GLYPHOR_PROCESSES": str(processes), "GLYPHOR_STATUS_PATH": "/glyphor-status"})
    test.addCleanup(lambda: served.poll() is None and served.kill())
    return served


class Reload(unittest.TestCase):
    def reload_under_load(self, processes):
        with scratch_directory(PROGRAM) as (scratch, root):
            os.chmod(scratch, 0o755)
            shutil.copy("/etc/nginx/fastcgi_params", scratch)
            program = os.path.join(root, "glyphor2.exe")
            version = new_version(program)
            address = ("127.0.0.1", free_port())
            served = start(self, program, processes, ("GLYPHOR_LISTEN", "%s:%d" % address))
            values = {"UPSTREAM": "server %s:%d;" % address,
                      "USER": f"user {WORKER_USER};" if AS_ROOT else ""}
            self.assertTrue(wait_until(lambda: self.answers(address)))
            if processes > 1:
                self.assertTrue(wait_until(lambda: len(children(served.pid)) == processes))
            old = children(served.pid)
            with Server(root, os.path.join(TESTS, "nginx-listen.conf.in"), scratch, values,
                        kind="nginx") as server:
                _, _, page = server.get("/glyphor2.exe")
                self.assertIn(b"<TITLE>" + OLD_TITLE, page)
                load = subprocess.Popen(
                    [WRK, "-t2", "-c16", f"-d{LOAD_SECONDS}s", "--timeout", "5s",
                     f"http://127.0.0.1:{server.port}/glyphor2.exe?gif=30"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                time.sleep(LOAD_SECONDS / 3)
                before = status(address)
                os.rename(version, program)
                served.send_signal(signal.SIGHUP)
                output = load.communicate(timeout=LOAD_SECONDS + 60)[0]
                requests, errors, non_2xx = wrk_counts(output)
                self.assertEqual((errors, non_2xx), (0, 0), output)
                self.assertGreater(requests, 100, output)
                _, _, page = server.get("/glyphor2.exe")
                self.assertIn(b"<TITLE>" + NEW_TITLE, page)
            # No connection to the program was reset or closed under a
            # request (which nginx would have sent again, and logged).
            with open(os.path.join(scratch, "nginx.log")) as f:
                self.assertNotIn("upstream", f.read())
            # The first process keeps its id and runs the new file; the old
            # processes have ended.
            self.assertIsNone(served.poll())
            self.assertEqual(program_file(served.pid), program)
            self.assertTrue(wait_until(lambda: not running_deleted(program), timeout=30),
                            running_deleted(program))
            if processes > 1:
                self.assertTrue(wait_until(lambda: len(children(served.pid)) == processes))
                self.assertFalse(set(children(served.pid)) & set(old))
                self.assertFalse(any(alive(pid) for pid in old))
            # Every picture wrk got, before the reload and after, is counted
            # in the same counts (started afresh, they would miss those
            # before it).
            after = status(address)
            self.assertEqual(after["start_time"], before["start_time"])
            self.assertGreater(before["requests"]["picture"], 0)
            self.assertGreaterEqual(after["requests"]["picture"], requests)
            served.send_signal(signal.SIGTERM)
            out, err = served.communicate(timeout=20)
            self.assertEqual((served.returncode, out, err), (0, b"", b""))

    def test_a_file_that_cannot_start(self):
        # The program file made unexecutable: one line, and the running
        # version goes on serving (with new workers in the old ones' places).
        for processes in (1, 2):
            with self.subTest(processes=processes), scratch_directory(PROGRAM) as (_, root):
                program = os.path.join(root, "glyphor2.exe")
                address = ("127.0.0.1", free_port())
                served = start(self, program, processes,
                               ("GLYPHOR_LISTEN", "%s:%d" % address))
                self.assertTrue(wait_until(lambda: self.answers(address)))
                if processes > 1:
                    self.assertTrue(wait_until(lambda: len(children(served.pid)) == processes))
                old = children(served.pid)
                os.chmod(program, 0o644)
                served.send_signal(signal.SIGHUP)
                if processes > 1:
                    self.assertTrue(wait_until(
                        lambda: len(set(children(served.pid)) - set(old)) == processes))
                for _ in range(20):
                    self.assertGreaterEqual(status(address)["requests"]["picture"], 0)
                served.send_signal(signal.SIGTERM)
                out, err = served.communicate(timeout=30)
                self.assertEqual((served.returncode, out), (0, b""))
                self.assertEqual(err, b"glyphor2.exe: reload: cannot start " + program.encode() +
                                 b": Permission denied; it goes on as it is\n")

    @staticmethod
    def answers(address):
        try:
            status(address)
            return True
        except OSError:
            return False

    def test_workers(self):
        self.reload_under_load(2)

    def test_one_process(self):
        self.reload_under_load(1)


def serves_title(port, title):
    """Whether the catalogue page from the program's own HTTP address, on a
    new connection, is answered with status 200 and its title begins with
    `title`."""
    status, _, page = http_get(port, "")
    return status == 200 and b"<TITLE>" + title in page


def http_status(port):
    """The program's status counts (JSON), asked for over its own HTTP."""
    status, _, content = http_get(port, "glyphor-status?json")
    assert status == 200, status
    return json.loads(content)


def pictures(port):
    """How many pictures the program has answered, by its status counts."""
    return http_status(port)["requests"]["picture"]


def kill_if_running(process):
    if process.poll() is None:
        process.kill()


class ReloadOwnHttp(unittest.TestCase):
    def test_wrk_over_reloads_and_a_stop(self):
        # wrk on kept connections straight to the program's own HTTP address
        # while a new version of the program file is renamed into place and
        # SIGHUP sent, three times, with one process and with two workers:
        # wrk sees no socket error of any kind and no answer other than 2xx.
        # Each reload is seen to take effect while wrk runs: the page shows
        # the new version's title, the workers are new ones. Then a stop
        # under a new wrk: the program exits with status 0, and no request
        # wrk sent was cut off or reset (read errors) or left unanswered
        # (timeouts). wrk's other errors are not counted there: once the
        # listening socket has closed, the connections wrk opens are refused,
        # and wrk counts each as a write error (it does not wait for its
        # connect to finish).
        for processes in (1, 2):
            with self.subTest(processes=processes), scratch_directory(PROGRAM) as (_, root):
                program = os.path.join(root, "glyphor2.exe")
                versions = [new_version(program, title) for title in HTTP_TITLES]
                port = free_port()
                url = "http://127.0.0.1:%d/?gif=30" % port
                served = start(self, program, processes, ("GLYPHOR_HTTP", "127.0.0.1:%d" % port))
                self.assertTrue(wait_until(lambda: port_open(port)))
                self.assertTrue(serves_title(port, OLD_TITLE))
                if processes > 1:
                    self.assertTrue(wait_until(lambda: len(children(served.pid)) == processes))
                load = wrk_until_interrupted(url)
                self.addCleanup(kill_if_running, load)
                self.assertTrue(wait_until(lambda: pictures(port) > 1000))
                before = http_status(port)
                for version, title in zip(versions, HTTP_TITLES):
                    old = children(served.pid)
                    os.rename(version, program)
                    served.send_signal(signal.SIGHUP)
                    self.assertTrue(wait_until(lambda: serves_title(port, title)), title)
                    if processes > 1:
                        self.assertTrue(wait_until(lambda: len(children(served.pid)) == processes
                                                   and not set(children(served.pid)) & set(old)))
                    time.sleep(0.5)
                output = interrupted_report(load)
                requests, errors, non_2xx = wrk_counts(output)
                self.assertEqual((errors, non_2xx), (0, 0), output)
                self.assertGreater(requests, 1000, output)
                # The processes of the replaced files have ended, and the
                # counts went on over the reloads.
                self.assertTrue(wait_until(lambda: not running_deleted(program), timeout=30),
                                running_deleted(program))
                after = http_status(port)
                self.assertEqual(after["start_time"], before["start_time"])
                self.assertGreaterEqual(after["requests"]["picture"], requests)
                if is_emulated(PROGRAM):
                    # The stop comes after wrk (support.STOP_UNDER_EMULATION says why).
                    load = None
                else:
                    load = wrk_until_interrupted(url)
                    self.addCleanup(kill_if_running, load)
                    counted = after["requests"]["picture"]
                    self.assertTrue(wait_until(lambda: pictures(port) > counted + 1000))
                    time.sleep(1)
                served.send_signal(signal.SIGTERM)
                out, err = served.communicate(timeout=20)
                self.assertEqual((served.returncode, out, err), (0, b"", b""))
                if load:
                    output = interrupted_report(load)
                    requests, _, non_2xx = wrk_counts(output)
                    errors = wrk_errors(output)
                    self.assertEqual((errors["read"], errors["timeout"], non_2xx), (0, 0, 0),
                                     output)
                    self.assertGreater(requests, 1000, output)


def closed_by_peer(sock):
    """Whether the peer has closed a kept connection (as a web server checks
    a kept connection before it sends a request on it)."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class KeptConnections(unittest.TestCase):
    def test_no_request_lost_over_reloads_and_a_stop(self):
        # Clients of the program's own, each sending request after request
        # on one kept connection, and a new connection once the program has
        # closed the last one, while the program is reloaded a few times and
        # then stopped: every request sent is answered. Before each reload
        # and the stop, every client has answers on a connection of the
        # program started last.
        clients, reloads = 4, 3
        request = fcgi.request_bytes(1, query="gif=30", keep=True)
        for processes in ("1", "2"):
            with self.subTest(processes=processes), \
                    fcgi.Responder(PROGRAM, env={"GLYPHOR_PROCESSES": processes}) as responder:
                picture = responder.request(query="gif=30").stdout
                self.assertIn(b"image/gif", picture)
                lost = []

                def client(number, kept):
                    sock = None
                    for _ in range(200000):  # bounded; the clients end with the program
                        if sock is None or closed_by_peer(sock):
                            if sock:
                                sock.close()
                            try:
                                sock = responder.connect()
                            except OSError:
                                return  # refused after the stop: nothing was sent
                            kept.answers[number] = 0
                            kept.connections[number] += 1
                        if not fcgi.answered_in_full(sock, request, picture):
                            lost.append(number)
                            sock.close()
                            sock = None
                        else:
                            kept.answers[number] += 1
                        if kept.stopped and sock is None:
                            return

                reload_and_stop_under_clients(self, responder.process, client, clients, reloads)
                self.assertEqual(len(lost), 0, "requests without an answer over %d reloads and "
                                 "a stop, by client: %s" % (reloads, lost))


if __name__ == "__main__":
    test_main("PROGRAM")
