"""End-to-end: the program as several FastCGI processes (GLYPHOR_PROCESSES),
and on a socket that systemd passes (socket activation).

The supervisor starts the workers and serves nothing itself; a worker that
ends unexpectedly is replaced, only the requests in its hands fail, a stop is
passed on and lets every worker finish, and the group's memory stays flat.
The systemd units of docs/nginx.md pass `systemd-analyze verify`, and the
service's command line runs under systemd-socket-activate (no running systemd
needed).
"""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from processes import (alive, children, client_ports, open_descriptors, pause, process_ticks,
                       resident_bytes, waiting, workers_of)
from responder_case import (EXPECTED, STOP_SIGNALS, ResidentMemory, Served,
                            assert_answered_then_closed, load_expected)
from support import is_emulated, program_lines, test_main, wait_until
from web_server import doc_block

PROGRAM = None
DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
PICTURE = dict(query="gif=30")
BAD_VALUE_LINE = (b"glyphor2.exe: GLYPHOR_PROCESSES is neither a number from 1 to 256 nor auto: "
                  b"one process serves\n")


def setUpModule():
    load_expected()


def assert_picture(test, reply):
    test.assertEqual(reply.stdout, EXPECTED["picture"])
    test.assertEqual((reply.app_status, reply.protocol_status), (0, fcgi.REQUEST_COMPLETE))


class Setting(unittest.TestCase):
    def test_values(self):
        # (value, processes beside the first, whether the value is reported).
        # "auto" is one per processor of the process's affinity: here the
        # test's own affinity, and then a single processor.
        allowed = len(os.sched_getaffinity(0))
        cases = [(None, 0, False), ("", 0, False), ("1", 0, False), ("3", 3, False),
                 ("03", 3, False), ("auto", allowed if allowed > 1 else 0, False),
                 ("AUTO", allowed if allowed > 1 else 0, False),
                 ("0", 0, True), ("257", 0, True), ("99999999999999999999", 0, True),
                 ("-2", 0, True), (" 2", 0, True), ("2x", 0, True), ("many", 0, True)]
        for value, workers, reported in cases:
            with self.subTest(value=value):
                env = {} if value is None else {"GLYPHOR_PROCESSES": value}
                with fcgi.Responder(PROGRAM, env=env) as responder:
                    assert_picture(self, responder.request(**PICTURE))
                    self.assertEqual(len(workers_of(responder, workers)), workers)
                    self.assertEqual(responder.stop(), 0)
                    self.assertEqual(responder.errors, BAD_VALUE_LINE if reported else b"")

    def test_auto_follows_the_affinity(self):
        def one_processor():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

        with fcgi.Responder(PROGRAM, env={"GLYPHOR_PROCESSES": "auto"},
                            preexec_fn=one_processor) as responder:
            assert_picture(self, responder.request(**PICTURE))
            time.sleep(0.2)
            self.assertEqual(children(responder.process.pid), [])
            self.assertEqual(responder.stop(), 0)


def close_epoll_under(test, pid):
    """Closes the epoll descriptor of process `pid` under it, through gdb (as
    a fault the system could give); skips the test where gdb cannot."""
    if is_emulated(PROGRAM):
        test.skipTest("gdb attaches to qemu-user, not to the program it runs")
    epoll = [fd for fd in os.listdir(f"/proc/{pid}/fd")
             if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[eventpoll]"]
    test.assertEqual(len(epoll), 1)
    done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", f"call (int)close({epoll[0]})"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if b"ptrace: Operation not permitted" in done.stdout:
        test.skipTest("gdb may not attach to the process here")


class FailedWait(unittest.TestCase):
    def test_a_process_alone_says_so_and_fails(self):
        # Its wait fails for good: the loop ends with a line and status 71
        # instead of the 0 of a stop.
        with fcgi.Responder(PROGRAM) as responder:
            socks = [responder.connect() for _ in range(4)]
            try:
                for sock in socks:
                    assert_picture(self, responder.request(sock=sock, **PICTURE))
                close_epoll_under(self, responder.process.pid)
                self.assertEqual(responder.process.wait(10), 71)
            finally:
                for sock in socks:
                    sock.close()
            responder.report_errors()
            self.assertEqual(responder.errors, b"glyphor2.exe: waiting for connections failed: "
                                               b"Bad file descriptor (errno 9); the process ends\n")


class Workers(unittest.TestCase):
    COUNT = 3

    def setUp(self):
        # In a sanitizer build the sanitizer's own handlers would catch a
        # worker's SIGSEGV or SIGABRT, report it and exit with a status,
        # instead of letting the signal end the worker; other builds ignore it.
        self.responder = fcgi.Responder(PROGRAM, env={
            "GLYPHOR_PROCESSES": str(self.COUNT),
            "ASAN_OPTIONS": "handle_segv=0:handle_abort=0"})
        self.addCleanup(self.responder.__exit__)
        self.supervisor = self.responder.process.pid
        assert_picture(self, self.responder.request(**PICTURE))
        self.workers = workers_of(self.responder, self.COUNT)

    def test_supervisor_serves_nothing(self):
        # It holds standard input, output and error, and no connection; its
        # processor time stays put while the workers answer.
        before = process_ticks(self.supervisor)
        for _ in range(2000):
            assert_picture(self, self.responder.request(**PICTURE))
        self.assertEqual(open_descriptors(self.supervisor), 3)
        self.assertLessEqual(process_ticks(self.supervisor) - before, 2)

    def test_a_stopped_worker_leaves_connections_to_the_others(self):
        # A worker that cannot run (as one stuck in a long request) takes no
        # new connection from the others.
        pause(self.workers[0])
        try:
            for _ in range(30):
                assert_picture(self, self.responder.request(**PICTURE))
        finally:
            os.kill(self.workers[0], signal.SIGCONT)
        self.assertEqual(self.responder.stop(), 0)

    def test_connections_spread_over_the_workers(self):
        # Connections that come one after another while every worker is
        # idle go to each worker in turn: kept connections opened as the
        # load grows are held by all the workers, not by the first. (Each
        # connection comes once every worker waits again: on a loaded
        # machine a worker just woken may not have run yet.)
        socks = []
        try:
            for _ in range(30):
                self.assertTrue(wait_until(
                    lambda: all(waiting(w) for w in self.workers)))
                socks.append(self.responder.connect())
                assert_picture(self, self.responder.request(sock=socks[-1], **PICTURE))
            held = [len(client_ports(pid)) for pid in self.workers]
            self.assertEqual(sum(held), len(socks))
            # A fair share is 10 each.
            self.assertGreaterEqual(min(held), 8, held)
        finally:
            for sock in socks:
                sock.close()

    def test_supervisor_gone_ends_the_workers(self):
        os.kill(self.supervisor, signal.SIGKILL)
        self.responder.process.wait()
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in self.workers)))

    def test_worker_ended_is_replaced(self):
        # (how it is ended, the words the supervisor's line ends with).
        cases = [(signal.SIGKILL, b"was ended by signal 9 (SIGKILL)"),
                 (signal.SIGSEGV, b"was ended by signal 11 (SIGSEGV)"),
                 (signal.SIGABRT, b"was ended by signal 6 (SIGABRT)")]
        ended = []
        for number, words in cases:
            with self.subTest(signal.Signals(number).name):
                workers = workers_of(self.responder, self.COUNT)
                os.kill(workers[1], number)
                self.assertTrue(wait_until(
                    lambda: len(children(self.supervisor)) == self.COUNT and
                    workers[1] not in children(self.supervisor), timeout=1),
                    "no new worker within a second")
                ended.append((workers[1], words))
                for _ in range(10):
                    assert_picture(self, self.responder.request(**PICTURE))
        self.assertEqual(self.responder.stop(), 0)
        said = program_lines(self.responder.errors)
        self.assertEqual(len(said), len(cases), said)
        for line, (pid, words) in zip(said, ended):
            self.assertRegex(line, rb"^glyphor2\.exe: worker [1-3] \(process %d\) %s; a new "
                             rb"worker takes its place$" % (pid, re.escape(words)))

    def test_a_worker_whose_wait_fails_is_replaced(self):
        # The worker's epoll descriptor closed under it (through gdb, as a
        # fault the system could give): its next wait fails, it says why,
        # exits with 71, and a new worker takes its place.
        worker = self.workers[1]
        close_epoll_under(self, worker)
        self.assertTrue(wait_until(
            lambda: len(children(self.supervisor)) == self.COUNT and
            worker not in children(self.supervisor)), "the worker was not replaced")
        for _ in range(10):
            assert_picture(self, self.responder.request(**PICTURE))
        self.assertEqual(self.responder.stop(), 0)
        said = self.responder.errors.splitlines()
        self.assertEqual(len(said), 2, said)
        self.assertEqual(said[0], b"glyphor2.exe: waiting for connections failed: Bad file "
                                  b"descriptor (errno 9); the process ends")
        self.assertRegex(said[1], rb"^glyphor2\.exe: worker [1-3] \(process %d\) exited with "
                                  rb"status 71; a new worker takes its place$" % worker)

    def test_replacements_are_paced(self):
        # A worker killed as soon as it starts, again and again for two
        # seconds: the supervisor starts a few a second, not a loop of forks.
        started = set(self.workers)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            for pid in children(self.supervisor):
                started.add(pid)
                if pid != self.workers[0]:
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.005)
        self.assertLessEqual(len(started), self.COUNT + 2 * 5)
        self.assertGreaterEqual(len(started), self.COUNT + 2 * 2)
        assert_picture(self, self.responder.request(**PICTURE))
        self.assertEqual(self.responder.stop(), 0)

    def test_killed_worker_costs_only_its_requests(self):
        # Kept connections under load, each client on its own connection;
        # one worker is killed. Only the connections it held lose a request
        # (one each, the one in its hands); their clients connect again and
        # go on, and every other connection never fails.
        socks = [self.responder.connect() for _ in range(12)]
        for sock in socks:
            assert_picture(self, self.responder.request(sock=sock, **PICTURE))
        held = {pid: client_ports(pid) for pid in self.workers}
        victim = max(held, key=lambda pid: len(held[pid]))
        self.assertTrue(held[victim])
        stop = threading.Event()
        results = [dict(port=sock.getsockname()[1], failures=0, after=0, errors=[])
                   for sock in socks]

        def client(k):
            sock, result = socks[k], results[k]
            while not stop.is_set():
                try:
                    reply = self.responder.request(sock=sock, **PICTURE)
                    ok = reply.stdout == EXPECTED["picture"] and reply.app_status == 0
                except OSError:
                    ok = False
                if ok:
                    result["after"] += result["failures"] > 0
                    continue
                result["failures"] += 1
                sock.close()
                if result["failures"] > 1:
                    result["errors"].append("a second failure")
                    return
                sock = socks[k] = self.responder.connect()

        threads = [threading.Thread(target=client, args=(k,)) for k in range(len(socks))]
        for thread in threads:
            thread.start()
        try:
            time.sleep(0.5)
            os.kill(victim, signal.SIGKILL)
            self.assertTrue(wait_until(
                lambda: len(children(self.supervisor)) == self.COUNT and
                victim not in children(self.supervisor), timeout=1),
                "no new worker within a second")
            time.sleep(0.5)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            for sock in socks:
                sock.close()
        for result in results:
            self.assertEqual(result["errors"], [])
            lost = result["failures"]
            if result["port"] in held[victim]:
                self.assertEqual(lost, 1, result)
                self.assertGreater(result["after"], 0, result)
            else:
                self.assertEqual(lost, 0, result)
        self.assertEqual(self.responder.stop(), 0)


class Stopping(unittest.TestCase):
    def test_stop_lets_every_worker_finish(self):
        # Each of two workers holds a connection with many answers still to
        # go out when the stop comes (over a Unix socket, whose buffers hold
        # far less than the answers): every answer begun goes out whole,
        # then the supervisor exits with status 0 and no worker is left.
        page = EXPECTED["page"]
        for number in STOP_SIGNALS:
            with self.subTest(signal.Signals(number).name), \
                    fcgi.Responder(PROGRAM, unix=True, env={"GLYPHOR_PROCESSES": "2"}) \
                    as responder:
                workers = workers_of(responder, 2)
                socks = []
                # One connection per worker: a stopped worker takes none.
                for pid in workers:
                    other = [p for p in workers if p != pid][0]
                    pause(other)
                    try:
                        sock = responder.connect()
                        socks.append(sock)
                        sock.sendall(b"".join(fcgi.request_bytes(k, keep=True)
                                              for k in range(1, 301)))
                        sock.settimeout(10)
                        self.assertNotEqual(sock.recv(1, socket.MSG_PEEK), b"")
                    finally:
                        os.kill(other, signal.SIGCONT)
                responder.process.send_signal(number)
                for sock in socks:
                    with sock:
                        assert_answered_then_closed(self, sock, page)
                self.assertEqual(responder.process.wait(10), 0)
                self.assertFalse(any(alive(pid) for pid in workers))

    def test_idle_group_exits_at_once(self):
        for number in STOP_SIGNALS:
            with self.subTest(signal.Signals(number).name), \
                    fcgi.Responder(PROGRAM, env={"GLYPHOR_PROCESSES": "4"}) as responder:
                kept = responder.connect()
                with kept:
                    assert_picture(self, responder.request(sock=kept, **PICTURE))
                    workers = workers_of(responder, 4)
                    self.assertEqual(responder.stop(number), 0)
                    self.assertEqual(fcgi.RecordReader(kept).records(), [])
                self.assertFalse(any(alive(pid) for pid in workers))
                self.assertEqual(responder.errors, b"")


class GroupMemory(ResidentMemory, Served):
    """The resident memory of the supervisor and its workers together stays
    flat over 100,000 requests."""

    # The supervisor holds its standard input, output and error; its workers
    # wait.
    nothing_open = 3

    def responder_environment(self):
        return dict(super().responder_environment() or {}, GLYPHOR_PROCESSES="2")

    def resident(self):
        return sum(resident_bytes(pid) for pid in [self.pid] + children(self.pid))


def unit_blocks():
    """The socket and service units as docs/nginx.md gives them."""
    page = os.path.join(DOCS, "nginx.md")
    return {"glyphor.socket": doc_block(page, "nginx-socket-unit").rstrip("\n"),
            "glyphor.service": doc_block(page, "nginx-service-unit").rstrip("\n")}


class SocketActivation(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.units = unit_blocks()

    def service_setting(self, key):
        return [line.split("=", 1)[1] for line in self.units["glyphor.service"].splitlines()
                if line.startswith(key + "=")]

    def test_units_as_written_pass_verify(self):
        # The program's path is the build's: verify checks that it exists.
        paths = {}
        for name, text in self.units.items():
            text = text.replace("/var/www/glyphor/glyphor2.exe", PROGRAM)
            paths[name] = os.path.join(self.scratch.name, name)
            with open(paths[name], "w") as f:
                f.write(text + "\n")
        done = subprocess.run(["systemd-analyze", "verify"] + sorted(paths.values()),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        self.assertNotIn("StandardInput", self.units["glyphor.service"])
        self.assertEqual(self.service_setting("Environment"), ["GLYPHOR_PROCESSES=auto"])

    def activated(self, options, env=None):
        """The program started by systemd-socket-activate on a Unix socket in
        the scratch directory (and the options given), with the service's
        environment. Returns (process, socket path)."""
        path = os.path.join(self.scratch.name, "glyphor.sock")
        command = ["systemd-socket-activate", "-l", path] + options
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for setting in self.service_setting("Environment"):
            name, value = setting.split("=", 1)
            environment[name] = value
            command += ["-E", name]
        environment.update(env or {})
        process = subprocess.Popen(command + ["--", PROGRAM], env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.end, process)
        return process, path

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def connection(self, path):
        """A connection to the socket, once systemd-socket-activate listens."""
        sock = socket.socket(socket.AF_UNIX)
        deadline = time.monotonic() + 10
        while True:
            try:
                sock.connect(path)
                return sock
            except (ConnectionRefusedError, FileNotFoundError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def request(self, path):
        with self.connection(path) as sock:
            sock.sendall(fcgi.request_bytes(1, **PICTURE))
            records, _ = fcgi.read_records(sock, fcgi.ended(1))
            return fcgi.reply_of(records, 1)

    def test_service_command_line(self):
        # The first connection starts the program (systemd-socket-activate
        # runs it in its own place), which then serves every connection.
        # GLYPHOR_PROCESSES=auto: a worker per processor when there are
        # several.
        process, path = self.activated([])
        for _ in range(20):
            assert_picture(self, self.request(path))
        allowed = len(os.sched_getaffinity(0))
        self.assertTrue(wait_until(
            lambda: len(children(process.pid)) == (allowed if allowed > 1 else 0)))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(10), 0)
        self.assertEqual(process.stderr.read().split(b"\n")[-3:],
                         [b"Communication attempt on fd 3.",
                          b"Execing %s (%s)" % (PROGRAM.encode(), PROGRAM.encode()), b""])
        self.assertEqual(process.stdout.read(), b"")

    def test_every_passed_socket_is_served(self):
        # Two sockets, as a drop-in that adds a ListenStream= passes them:
        # each is served, by every worker.
        other = os.path.join(self.scratch.name, "other.sock")
        process, path = self.activated(["-l", other])
        for _ in range(10):
            assert_picture(self, self.request(path))
            assert_picture(self, self.request(other))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(10), 0)
        self.assertEqual(process.stdout.read(), b"")

    def test_a_passed_connection_is_a_failure(self):
        # A connection instead of a listening socket (Accept=yes): one line,
        # a non-zero exit (systemd's limits count it), and no CGI answer
        # anywhere.
        process, path = self.activated(["--accept"])
        line = (b"glyphor2.exe: socket activation: descriptor 3 (of LISTEN_FDS=1) is not a "
                b"listening socket (a socket unit with Accept=yes?): nothing is served\n")
        with self.connection(path):
            said = b""
            deadline = time.monotonic() + 20
            while line not in said and time.monotonic() < deadline:
                said += process.stderr.readline()
            # systemd-socket-activate stays, and the program was its child.
            self.assertTrue(wait_until(lambda: not children(process.pid)))
            process.terminate()
            out, err = process.communicate(timeout=10)
        err = said + err
        self.assertEqual(out, b"")
        self.assertIn(line, err)
        self.assertNotIn(b"<HTML>", err)

    def test_another_process_sockets_are_left(self):
        # LISTEN_PID names another process: descriptor 3, a listening socket,
        # is not served, and the program is the CGI program it would be.
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(self.scratch.name, "other.sock"))
        listener.listen(8)

        def descriptor_3():
            os.dup2(listener.fileno(), 3)

        with listener:
            done = subprocess.run([PROGRAM], input=b"", stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, close_fds=False,
                                  preexec_fn=descriptor_3,
                                  env=dict(cgi.environment(**PICTURE), LISTEN_PID="1",
                                           LISTEN_FDS="1"))
        expected, _ = cgi.run(**PICTURE)
        self.assertEqual((done.stdout, done.stderr), (expected, b""))


if __name__ == "__main__":
    test_main("PROGRAM")
