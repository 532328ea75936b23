"""End-to-end: the program on addresses of its own (GLYPHOR_LISTEN), on every
socket it is passed, its health check (--check) and its options.

GLYPHOR_LISTEN opens IPv4, IPv6 and Unix sockets (owner and mode set), one or
several, in one process or with workers, each answering as the CGI program
does, also behind nginx by TCP and by Unix socket; each bad value and an
address in use is one line naming the setting and a sysexits status. Sockets
passed by socket activation that cannot all be served end the program with a
line and a non-zero status, never with a CGI answer. --check answers 0 or 1
with one line; --help and --version follow a terminal's conventions, and a
CGI request whose query words look like options gets the ordinary answer.

Usage: listen_test.py PROGRAM
"""
import os
import pwd
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
import http_answers
from processes import children
from support import test_main, wait_until
from web_server import AS_ROOT, WORKER_USER, Server, free_port, scratch_directory

PROGRAM = None
TESTS = os.path.dirname(os.path.abspath(__file__))
EX_USAGE, EX_OSERR, EX_CONFIG = 64, 71, 78
# The requests every address must answer as the CGI program does.
REQUESTS = [dict(query="gif=30"), dict(query=""), dict(query="gif=%G1")]


def program_environment(settings):
    return dict({"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, **settings)


def run_program(arguments=(), settings=None, timeout=20, **options):
    """Runs the program to its end; returns the CompletedProcess."""
    return subprocess.run([PROGRAM, *arguments], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=program_environment(settings or {}), timeout=timeout, **options)


def family_of(address):
    if address.startswith("/"):
        return socket.AF_UNIX, address
    host, _, port = address.rpartition(":")
    if host.startswith("["):
        return socket.AF_INET6, (host[1:-1], int(port))
    return socket.AF_INET, (host, int(port))


def bound_listener(test, backlog=1):
    """A socket listening on a free port of 127.0.0.1, closed when `test`
    ends, and its address as the program writes one."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    test.addCleanup(listener.close)
    return listener, "127.0.0.1:%d" % listener.getsockname()[1]


def connect(address, timeout=10):
    """A connection to `address` (GLYPHOR_LISTEN's form), once it listens."""
    family, target = family_of(address)
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.connect(target)
            return sock
        except (ConnectionRefusedError, FileNotFoundError):
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def place_descriptors(descriptors):
    """In a child before exec: `descriptors` from 3 on, inheritable. Moved
    out of the way first, as one may sit where another goes (and dup2 onto
    itself would keep its close-on-exec flag)."""
    high = [os.dup2(fd, 100 + at) for at, fd in enumerate(descriptors)]
    for at, fd in enumerate(high):
        os.dup2(fd, 3 + at)


def fastcgi_answer(address, request):
    with connect(address) as sock:
        sock.sendall(fcgi.request_bytes(1, **request))
        records, _ = fcgi.read_records(sock, fcgi.ended(1))
    return fcgi.reply_of(records, 1).stdout


class Listening:
    """The program started with `settings`, serving its own addresses; ends
    it with SIGTERM, which must exit with 0."""

    def __init__(self, settings):
        self.process = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=program_environment(settings))

    def __enter__(self):
        return self

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=10)
        return self.process.returncode, out, err

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


class OwnAddresses(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def test_each_form_serves_as_cgi_does(self):
        unix = os.path.join(self.scratch.name, "glyphor.sock")
        ipv4, ipv6 = f"127.0.0.1:{free_port()}", f"[::1]:{free_port()}"
        cases = [[ipv4], [ipv6], [unix], [ipv4, unix], [ipv6, ipv4, unix]]
        for addresses in cases:
            for processes in ("1", "2"):
                with self.subTest(addresses=addresses, processes=processes):
                    settings = {"GLYPHOR_LISTEN": " , ".join(addresses),
                                "GLYPHOR_PROCESSES": processes}
                    with Listening(settings) as served:
                        for address in addresses:
                            for request in REQUESTS:
                                expected, _ = cgi.run(**request)
                                self.assertEqual(fastcgi_answer(address, request),
                                                 cgi.over_fastcgi(expected))
                        if processes == "2":
                            self.assertEqual(len(children(served.process.pid)), 2)
                        self.assertEqual(served.stop(), (0, b"", b""))

    def test_unix_socket_owner_group_and_mode(self):
        path = os.path.join(self.scratch.name, "glyphor.sock")
        # A stale socket file (no process listens on it) is replaced.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(path)
        stale.close()
        settings = {"GLYPHOR_LISTEN": path, "GLYPHOR_LISTEN_MODE": "0640"}
        owner = os.getuid(), os.getgid()
        if AS_ROOT:
            account = pwd.getpwnam(WORKER_USER)
            owner = account.pw_uid, account.pw_gid
            settings.update(GLYPHOR_LISTEN_OWNER=WORKER_USER,
                            GLYPHOR_LISTEN_GROUP=str(account.pw_gid))
        with Listening(settings) as served:
            expected, _ = cgi.run(**REQUESTS[0])
            self.assertEqual(fastcgi_answer(path, REQUESTS[0]), cgi.over_fastcgi(expected))
            status = os.stat(path)
            self.assertEqual((status.st_mode & 0o7777, status.st_uid, status.st_gid),
                             (0o640, *owner))
            # A second program on the same path finds it in use.
            done = run_program(settings={"GLYPHOR_LISTEN": path})
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (EX_OSERR, b"", b"glyphor2.exe: GLYPHOR_LISTEN: cannot listen on "
                              + path.encode() + b": another process listens on it\n"))
            self.assertEqual(served.stop(), (0, b"", b""))

    def test_values_it_cannot_follow(self):
        _, in_use = bound_listener(self)
        regular = os.path.join(self.scratch.name, "a-file")
        with open(regular, "w") as f:
            f.write("kept")
        prefix = "glyphor2.exe: GLYPHOR_LISTEN: "
        forms = ("expected HOST:PORT with a numeric IPv4 address, [IPV6]:PORT, or the absolute "
                 "path of a Unix socket")
        # (settings, exit status, the line after the prefix)
        cases = [
            ({"GLYPHOR_LISTEN": "localhost:9000"}, EX_CONFIG,
             '"localhost:9000" is not a numeric address (names are not looked up): ' + forms),
            ({"GLYPHOR_LISTEN": "127.0.0.1"}, EX_CONFIG, '"127.0.0.1" has no port: ' + forms),
            ({"GLYPHOR_LISTEN": "127.0.0.1:65536"}, EX_CONFIG,
             '"127.0.0.1:65536" has no port from 1 to 65535 after its last colon'),
            ({"GLYPHOR_LISTEN": "127.0.0.1:0"}, EX_CONFIG,
             '"127.0.0.1:0" has no port from 1 to 65535 after its last colon'),
            ({"GLYPHOR_LISTEN": "[::1:9000"}, EX_CONFIG,
             '"[::1:9000" is not a numeric address (names are not looked up): ' + forms),
            ({"GLYPHOR_LISTEN": "[localhost]:9000"}, EX_CONFIG,
             '"[localhost]:9000" has no numeric IPv6 address between its brackets'),
            ({"GLYPHOR_LISTEN": "glyphor.sock"}, EX_CONFIG, '"glyphor.sock" has no port: ' + forms),
            ({"GLYPHOR_LISTEN": "127.0.0.1:9000,"}, EX_CONFIG, "an empty address: " + forms),
            ({"GLYPHOR_LISTEN": "/" + "x" * 120}, EX_CONFIG,
             '"/' + "x" * 119 + '..." is too long for a Unix socket\'s path (at most 107 bytes)'),
            ({"GLYPHOR_LISTEN": "/tmp/x.sock", "GLYPHOR_LISTEN_MODE": "0999"}, EX_CONFIG,
             'GLYPHOR_LISTEN_MODE holds "0999", which is not an octal mode from 0 to 0777 '
             '(such as 0660)'),
            ({"GLYPHOR_LISTEN": "/tmp/x.sock", "GLYPHOR_LISTEN_OWNER": "no-such-account"},
             EX_CONFIG, 'GLYPHOR_LISTEN_OWNER holds "no-such-account", which is neither a number '
             'nor a name in /etc/passwd'),
            ({"GLYPHOR_LISTEN": in_use}, EX_OSERR,
             f"cannot listen on {in_use}: Address already in use"),
            # The second address fails: the first is closed again.
            ({"GLYPHOR_LISTEN": f"127.0.0.1:{free_port()},{in_use}"}, EX_OSERR,
             f"cannot listen on {in_use}: Address already in use"),
            ({"GLYPHOR_LISTEN": "/nonexistent-directory/glyphor.sock"}, EX_OSERR,
             "cannot listen on /nonexistent-directory/glyphor.sock: No such file or directory"),
            ({"GLYPHOR_LISTEN": regular}, EX_OSERR,
             f"cannot listen on {regular}: the path exists and is not a socket"),
        ]
        for settings, status, line in cases:
            with self.subTest(settings):
                done = run_program(settings=settings)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (status, b"", (prefix + line + "\n").encode()))
        with open(regular) as f:
            self.assertEqual(f.read(), "kept")

    def test_closed_standard_descriptors_are_not_taken(self):
        # Started with standard input and output closed, the program must
        # not open its socket in their slots (its lines would go there).
        address = f"127.0.0.1:{free_port()}"
        process = subprocess.Popen([PROGRAM], stderr=subprocess.PIPE,
                                   env=program_environment({"GLYPHOR_LISTEN": address}),
                                   preexec_fn=lambda: (os.close(0), os.close(1)))
        try:
            connect(address).close()
            for fd in ("0", "1"):
                self.assertEqual(os.readlink(f"/proc/{process.pid}/fd/{fd}"), "/dev/null")
            expected, _ = cgi.run(**REQUESTS[0])
            self.assertEqual(fastcgi_answer(address, REQUESTS[0]), cgi.over_fastcgi(expected))
        finally:
            process.send_signal(signal.SIGTERM)
            _, err = process.communicate(timeout=10)
        self.assertEqual((process.returncode, err), (0, b""))

    def test_a_cgi_request_opens_nothing(self):
        # A web server may leave the setting in the environment it passes to
        # a CGI program: the request is answered, nothing is opened.
        port = free_port()
        expected, _ = cgi.run(**REQUESTS[0])
        self.assertEqual(cgi.run(**REQUESTS[0], env={"GLYPHOR_LISTEN": f"127.0.0.1:{port}"}),
                         (expected, 0))


class ThroughNginx(unittest.TestCase):
    """nginx reaches the program's own TCP address and its own Unix socket,
    with kept connections; every answer is the CGI program's."""

    def served(self, tcp):
        with scratch_directory(PROGRAM) as (scratch, root):
            os.chmod(scratch, 0o755)
            shutil.copy("/etc/nginx/fastcgi_params", scratch)
            if tcp:
                address = f"127.0.0.1:{free_port()}"
                upstream = "server " + address + ";"
            else:
                address = os.path.join(scratch, "glyphor.sock")
                upstream = "server unix:" + address + ";"
            settings = {"GLYPHOR_LISTEN": address, "GLYPHOR_PROCESSES": "2"}
            values = {"UPSTREAM": upstream, "USER": f"user {WORKER_USER};" if AS_ROOT else ""}
            if AS_ROOT:
                settings.update(GLYPHOR_LISTEN_OWNER=WORKER_USER, GLYPHOR_LISTEN_MODE="0600")
            with Listening(settings) as program:
                connect(address).close()
                with Server(root, os.path.join(TESTS, "nginx-listen.conf.in"), scratch, values,
                            kind="nginx") as server:
                    for target, body in http_answers.TARGETS:
                        with self.subTest(tcp=tcp, target=target, body=body is not None):
                            expected = http_answers.cgi_answer("/glyphor2.exe", target, body)
                            status, headers, content = server.get("/" + target, body)
                            self.assertEqual(
                                http_answers.as_seen(status, headers, content, expected),
                                expected)
                self.assertEqual(program.stop(), (0, b"", b""))

    def test_tcp(self):
        self.served(tcp=True)

    def test_unix_socket(self):
        self.served(tcp=False)


class PassedSockets(unittest.TestCase):
    """Socket activation that the program cannot serve: a line and a
    non-zero exit, never a CGI answer (which systemd would take for a
    success, and start the program again and again)."""

    def passed(self, count, descriptors, extra=None):
        """Runs the program with `descriptors` from 3 on and LISTEN_PID its
        own, LISTEN_FDS `count`."""
        settings = {"LISTEN_FDS": count}
        settings.update(extra or {})
        # The shell's own process becomes the program: LISTEN_PID is its id.
        return subprocess.run(["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$0"', PROGRAM],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=program_environment(settings),
                              preexec_fn=lambda: place_descriptors(descriptors),
                              close_fds=False, timeout=20)

    def test_what_it_cannot_serve(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        connected, other_end = socket.socketpair()
        pipe_read, pipe_write = os.pipe()
        for fd in (pipe_read, pipe_write):
            os.set_inheritable(fd, True)
        self.addCleanup(lambda: [s.close() for s in (listener, connected, other_end)])
        self.addCleanup(lambda: [os.close(fd) for fd in (pipe_read, pipe_write)])
        # (LISTEN_FDS, descriptors, the line)
        cases = [
            ("2", [listener.fileno(), connected.fileno()],
             "descriptor 4 (of LISTEN_FDS=2) is not a listening socket (a socket unit with "
             "Accept=yes?): nothing is served"),
            ("1", [pipe_read], "descriptor 3 (of LISTEN_FDS=1) is not a listening socket (a "
                               "socket unit with Accept=yes?): nothing is served"),
            ("0", [], 'LISTEN_FDS is "0", not a count of sockets from 1 to 1024: nothing is '
                      "served"),
            ("two", [listener.fileno()], 'LISTEN_FDS is "two", not a count of sockets from 1 '
                                         "to 1024: nothing is served"),
        ]
        for count, descriptors, line in cases:
            with self.subTest(count=count, descriptors=len(descriptors)):
                done = self.passed(count, descriptors)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (EX_CONFIG, b"", b"glyphor2.exe: socket activation: " +
                                  line.encode() + b"\n"))

    def test_variables_of_another_process(self):
        # Outside CGI, variables that name another process are a failure too.
        done = run_program(settings={"LISTEN_PID": "1", "LISTEN_FDS": "1"})
        self.assertEqual((done.returncode, done.stdout), (EX_CONFIG, b""))
        self.assertRegex(done.stderr, rb'^glyphor2.exe: socket activation: LISTEN_PID is "1", '
                                      rb"not this process \(\d+\): the sockets were passed to "
                                      rb"another process; nothing is served\n$")

    def test_passed_sockets_come_before_the_setting(self):
        listener, address = bound_listener(self, 8)
        own = f"127.0.0.1:{free_port()}"
        process = subprocess.Popen(
            ["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$0"', PROGRAM], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=program_environment({"LISTEN_FDS": "1", "GLYPHOR_LISTEN": own}),
            preexec_fn=lambda: place_descriptors([listener.fileno()]), close_fds=False)
        try:
            expected, _ = cgi.run(**REQUESTS[0])
            self.assertEqual(fastcgi_answer(address, REQUESTS[0]), cgi.over_fastcgi(expected))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(family_of(own)[1], timeout=5)
        finally:
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=10)
        self.assertEqual((process.returncode, out), (0, b""))
        self.assertEqual(err, b"glyphor2.exe: GLYPHOR_LISTEN is set, but listening sockets were "
                              b"passed to the program: those are served, and its addresses are "
                              b"not opened\n")


class Check(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def check(self, *arguments, settings=None):
        """(exit status, the line that names what was asked): on standard
        output after a pong, on standard error otherwise."""
        done = run_program(["--check", *arguments], settings=settings)
        said, other = ((done.stdout, done.stderr) if done.returncode == 0
                       else (done.stderr, done.stdout))
        self.assertEqual(other, b"")
        return done.returncode, said.decode()

    def test_against_responders(self):
        port = free_port()
        unix = os.path.join(self.scratch.name, "glyphor.sock")
        ipv6 = f"[::1]:{free_port()}"
        served = {"GLYPHOR_LISTEN": f"0.0.0.0:{port},{unix},{ipv6}",
                  "GLYPHOR_PING_PATH": "/healthz"}
        with Listening(served) as program:
            connect(f"127.0.0.1:{port}").close()
            quoted = f'"127.0.0.1:{port}"'
            pong = 'glyphor2.exe: --check "%s" "/healthz": pong\n'
            # (arguments, settings of the check, exit status, line)
            cases = [
                ([f"127.0.0.1:{port}", "/healthz"], {}, 0, pong % f"127.0.0.1:{port}"),
                ([unix, "/healthz"], {}, 0, pong % unix),
                ([ipv6, "/healthz"], {}, 0, pong % ipv6),
                # The path from the check's own GLYPHOR_PING_PATH.
                ([f"127.0.0.1:{port}"], {"GLYPHOR_PING_PATH": "/healthz"}, 0,
                 pong % f"127.0.0.1:{port}"),
                # The address from GLYPHOR_LISTEN, its wildcard through the
                # loopback.
                ([], served, 0, pong % f"0.0.0.0:{port}"),
                # Another path: /ping is the catalogue page there.
                ([f"127.0.0.1:{port}"], {}, 1,
                 f'glyphor2.exe: --check {quoted} "/ping": status 200 with the body '
                 f'"<HTML><HEAD><TITLE>Glyphor 2 %A9 Glyphor Developers V.{cgi.VERSION.decode()}'
                 f'</T...", not pong\n'),
                ([f"127.0.0.1:{port}", "/glyphor2.exe?gif=30"], {}, 1, None),
            ]
            for arguments, settings, status, line in cases:
                with self.subTest(arguments=arguments, settings=settings):
                    got_status, said = self.check(*arguments, settings=settings)
                    self.assertEqual(got_status, status, said)
                    if line is not None:
                        self.assertEqual(said, line)
            # (Standard error holds the warning about the wildcard address.)
            self.assertEqual(program.stop()[:2], (0, b""))
        # Stopped: refused, and the Unix socket's file is still there but
        # nothing listens.
        self.assertEqual(self.check(f"127.0.0.1:{port}"),
                         (1, f'glyphor2.exe: --check "127.0.0.1:{port}" "/ping": connection '
                             f"refused\n"))
        self.assertEqual(self.check(unix)[0], 1)

    def test_a_status_other_than_200(self):
        # An error page (error 65001) comes with status 200 as every answer
        # does; a responder that answers another status is a failure.
        listener, address = bound_listener(self)
        checking = subprocess.Popen([PROGRAM, "--check", address], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=program_environment({}))
        connection, _ = listener.accept()
        with connection:
            records, _ = fcgi.read_records(connection, lambda r: any(
                t == fcgi.STDIN and not c for t, _, c in r))
            params = dict(fcgi.read_pairs(b"".join(c for t, _, c in records if t == fcgi.PARAMS)))
            self.assertEqual((params[b"SCRIPT_NAME"], params[b"REQUEST_METHOD"]),
                             (b"/ping", b"GET"))
            connection.sendall(fcgi.stream(fcgi.STDOUT, 1, b"Status: 503 Unavailable\r\n"
                                                           b"Content-type: text/plain\r\n\r\nno")
                               + fcgi.record(fcgi.END_REQUEST, 1, b"\0" * 8))
            out, err = checking.communicate(timeout=20)
        self.assertEqual((checking.returncode, out, err),
                         (1, b"", f'glyphor2.exe: --check "{address}" "/ping": status '
                                  f'"503 Unavailable", not 200\n'.encode()))

    def test_a_port_that_never_answers(self):
        # The connection is taken (the backlog), but nothing ever answers.
        _, address = bound_listener(self)
        self.assertEqual(self.check(address),
                         (1, f'glyphor2.exe: --check "{address}" "/ping": no answer within 5 '
                             f"seconds\n"))

    def test_usage_errors(self):
        for arguments, line in [(["localhost:9000"], None),
                                (["127.0.0.1:9000", "/ping", "more"],
                                 b"glyphor2.exe: too many arguments for --check\n")]:
            with self.subTest(arguments):
                done = run_program(["--check", *arguments])
                if line is None:
                    self.assertEqual((done.returncode, done.stdout), (1, b""))
                    self.assertIn(b"not a numeric address", done.stderr)
                    continue
                self.assertEqual((done.returncode, done.stdout), (EX_USAGE, b""))
                self.assertTrue(done.stderr.startswith(line + b"Usage: "), done.stderr)

    @unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "a mount namespace needs root")
    def test_on_the_package_host(self):
        # Without ADDRESS and GLYPHOR_LISTEN: the package's socket, with the
        # path of the check's GLYPHOR_PING_PATH, else of the package's
        # settings file, else /ping. In a mount namespace of the test's own,
        # a responder with the package's ping path listens at
        # /run/glyphor.sock, and each case's file is /etc/default/glyphor.
        with open(os.path.join(os.path.dirname(TESTS), "debian/etc/default/glyphor")) as f:
            packaged = f.read()
        socket_path, ping = "/run/glyphor.sock", "/glyphor-ping"
        # (the settings file or None, the check's settings, exit status,
        # the address and the path asked)
        cases = [
            (packaged, {}, 0, socket_path, ping),
            ("GLYPHOR_PROCESSES=2\nGLYPHOR_PING_PATH=/glyphor-ping\n", {}, 0, socket_path, ping),
            # Comments, the last assignment, blanks and quotes as systemd
            # reads them.
            ("#GLYPHOR_PING_PATH=/a\nGLYPHOR_PING_PATH=/b\n  GLYPHOR_PING_PATH = \"/glyphor-ping\" "
             "\n; GLYPHOR_PING_PATH=/c\nGLYPHOR_PING_PATHS=/d\n", {}, 0, socket_path, ping),
            ("GLYPHOR_PING_PATH='/glyphor-ping'\r\n", {}, 0, socket_path, ping),
            # No ping path there: /ping, the catalogue page.
            ("#GLYPHOR_PING_PATH=/glyphor-ping\n", {}, 1, socket_path, "/ping"),
            (None, {}, 1, socket_path, "/ping"),
            # The environment's path comes first.
            ("GLYPHOR_PING_PATH=/other\n", {"GLYPHOR_PING_PATH": ping}, 0, socket_path, ping),
            ("GLYPHOR_PING_PATH=/glyphor-ping\n", {"GLYPHOR_PING_PATH": "/other"}, 1, socket_path,
             "/other"),
            # GLYPHOR_LISTEN names the address: the package's file is not read.
            ("GLYPHOR_PING_PATH=/glyphor-ping\n", {"GLYPHOR_LISTEN": " /run/other.sock,x"}, 1,
             "/run/other.sock", "/ping"),
        ]
        lines = ["mount -t tmpfs tmpfs /run",
                 "env -i GLYPHOR_LISTEN=%s GLYPHOR_PING_PATH=%s %s 2>/dev/null & served=$!" % (
                     socket_path, ping, shlex.quote(PROGRAM)),
                 "i=0; while [ ! -S %s ]; do i=$((i+1)); [ $i -lt 200 ]; sleep 0.05; done" %
                 socket_path]
        for i, (text, settings, _, _, _) in enumerate(cases):
            case = os.path.join(self.scratch.name, str(i))
            os.makedirs(case)
            if text is not None:
                with open(os.path.join(case, "glyphor"), "w") as f:
                    f.write(text)
            words = " ".join(shlex.quote("%s=%s" % item) for item in settings.items())
            lines += ["mount --bind %s /etc/default" % case,
                      "env -i %s %s --check >%s/out 2>%s/err && echo 0 >%s/status || "
                      "echo $? >%s/status" % ((words, shlex.quote(PROGRAM)) + (case,) * 4),
                      "umount /etc/default"]
        lines += ["kill -TERM $served", "wait $served"]
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                               "\n".join(lines)], capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for i, (text, settings, status, address, path) in enumerate(cases):
            with self.subTest(text=text, settings=settings):
                case = os.path.join(self.scratch.name, str(i))
                said = {}
                for name in ("status", "out", "err"):
                    with open(os.path.join(case, name)) as f:
                        said[name] = f.read()
                asked = f'glyphor2.exe: --check "{address}" "{path}": '
                if status == 0:
                    self.assertEqual((said["status"], said["out"], said["err"]),
                                     ("0\n", asked + "pong\n", ""))
                else:
                    self.assertEqual((said["status"], said["out"]), ("1\n", ""))
                    self.assertTrue(said["err"].startswith(asked), said["err"])
                    self.assertEqual(said["err"].count("\n"), 1, said["err"])


class Options(unittest.TestCase):
    def test_help_and_version(self):
        done = run_program(["--help"])
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(b"Usage: glyphor2.exe"), done.stdout)
        for setting in (b"GLYPHOR_LISTEN", b"GLYPHOR_PROCESSES", b"GLYPHOR_PING_PATH",
                        b"SIGHUP", b"--check"):
            self.assertIn(setting, done.stdout)
        done = run_program(["--version"])
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, b"glyphor2.exe " + cgi.VERSION + b"\n", b""))

    def test_unknown_options(self):
        for arguments in (["--bogus"], ["-h"], ["gif=30"], ["--help", "more"], ["--version", "x"]):
            with self.subTest(arguments):
                done = run_program(arguments)
                self.assertEqual((done.returncode, done.stdout), (EX_USAGE, b""))
                self.assertIn(b"\nUsage: glyphor2.exe", done.stderr)

    def test_cgi_query_words_are_no_options(self):
        # A query without "=" reaches a CGI program as arguments (RFC 3875,
        # 4.4): the answer stays the CGI answer, and --check connects nowhere.
        listener, address = bound_listener(self)
        for words in (["--help"], ["--version"], ["--check", address], ["--bogus"]):
            for variable in ("REQUEST_METHOD", "GATEWAY_INTERFACE"):
                with self.subTest(words=words, variable=variable):
                    query = "+".join(words)
                    env = {"REQUEST_METHOD": "GET", "GATEWAY_INTERFACE": "CGI/1.1"}
                    env = {variable: env[variable]}
                    expected = subprocess.run(
                        [PROGRAM], input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=program_environment(dict(env, QUERY_STRING=query)))
                    done = subprocess.run(
                        [PROGRAM, *words], input=b"", stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        env=program_environment(dict(env, QUERY_STRING=query)))
                    self.assertTrue(expected.stdout.startswith(b"Status: 200 OK\r\n"))
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (expected.returncode, expected.stdout, expected.stderr))
        self.assertEqual(select.select([listener], [], [], 0)[0], [])


if __name__ == "__main__":
    test_main("PROGRAM")
