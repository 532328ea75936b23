"""The Windows program as IIS's FastCGI module runs it: over a named pipe.

fastcgi_pipe_driver, a Windows program of the tests, does what IIS does: it
creates a named pipe, starts the program with the pipe's server end as
standard input, the pipe's name in _FCGI_X_PIPE_ and a shutdown event's handle
in _FCGI_SHUTDOWN_EVENT_, connects as the client, sends requests, and signals
the event to stop the program. Each plan of steps below runs twice: through
the driver under wine (GLYPHOR_EMULATOR), and against the native program
started on a listening socket (fastcgi_client.Responder, stopped with
SIGTERM). Every answer must be the same bytes, the program must end with
status 0 in both, and the files the requests left beside each program must be
the same.

The driver also starts the program the way a CGI module does, with standard
input an anonymous pipe, the NUL device or nothing: it must answer as the
native CGI program does.
Usage: fastcgi_pipe_test.py DRIVER WINDOWS_PROGRAM NATIVE_PROGRAM
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import cgi_harness as cgi
import emulator
import fastcgi_client as fcgi
from request_tables import REQUESTS, URLENCODED
from support import test_main

DRIVER = None
WINDOWS_PROGRAM = None
NATIVE_PROGRAM = None

# Record types that end an answer: END_REQUEST, GET_VALUES_RESULT, UNKNOWN_TYPE.
ANSWER_ENDS = {fcgi.END_REQUEST, fcgi.GET_VALUES_RESULT, fcgi.UNKNOWN_TYPE}


def request(keep, query=None, method="GET", body=b"", env=None):
    return fcgi.request_bytes(1, query, method, body, env, keep=keep)


def kept(query=None, **kwargs):
    return request(True, query, **kwargs)


def last(query=None, **kwargs):
    return request(False, query, **kwargs)


# Management records: the values a server may ask for, and a type unknown to
# the protocol.
MANAGEMENT = (fcgi.record(fcgi.GET_VALUES, 0, fcgi.pairs(
    [("FCGI_MAX_CONNS", ""), ("FCGI_MAX_REQS", ""), ("FCGI_MPXS_CONNS", "")])) +
    fcgi.record(99, 0, b"\0" * 8))

BIG_BODY = b"gif=5&filler=" + b"x" * (100 * 1024)


# Three requests in progress at once on one connection: a picture, a POST of
# a body in many records, and the page; answered as their bodies end. (All of
# it fits in the pipe's buffer, which a server writing before it reads needs.)
MULTIPLEXED = fcgi.interleaved(
    fcgi.request_bytes(1, "gif=30", keep=True),
    fcgi.request_bytes(2, None, "POST", b"gif=5&filler=" + b"x" * 1000, URLENCODED, keep=True,
                       chunk=100),
    fcgi.request_bytes(3, None, keep=True))
assert len(MULTIPLEXED) < 4096

# Plans: (name, steps). Steps: ("connect",), ("write", bytes[, piece]),
# ("read", answers), ("drain",), ("close",), ("pause", milliseconds),
# ("stop",), ("exit",); "start" ("start sync", "start message") comes first
# (see fastcgi_pipe_driver.cc).
# A pause before a stop gives the program time to wait for the server first,
# so that the stop ends a wait; otherwise it is seen between two waits.
PAUSE = ("pause", 300)
PLANS = [
    ("one process, many connections", ["start"] +
     # Every request of the table on one kept connection, then management
     # records; the server closes the connection.
     ["connect"] + [step for _, kwargs in REQUESTS
                    for step in (("write", kept(**kwargs)), ("read", 1))] +
     [("write", MANAGEMENT), ("read", 2), "close"] +
     # Connections of one request each: the program closes them.
     [step for query in ("gif=30", None, "gif=%G1")
      for step in ("connect", ("write", last(query)), "drain")] +
     # Kept requests, then one that lets the program close the connection;
     # requests that come in small pieces, and a body of many records.
     ["connect", ("write", kept("gif=89"), 3), ("read", 1),
      ("write", kept(method="POST", body=BIG_BODY, env=URLENCODED), 1000),
      ("read", 1), ("write", last("gif=326")), "drain"] +
     # A stop while a kept connection waits for the next request.
     ["connect", ("write", kept("gif=1")), ("read", 1), PAUSE, "stop", "drain", "exit"]),
    ("a stop once a request has arrived", [
        "start", "connect", ("write", kept()), "stop", ("read", 1), "drain", "exit"]),
    # The server hangs up before sending anything, and before reading an
    # answer longer than the pipe holds; the program goes on with the next
    # connection.
    ("hang-ups, then a stop while waiting for a connection", [
        "start", "connect", "close", "connect", ("write", kept()), "close",
        "connect", ("write", last("gif=30")), "drain", PAUSE, "stop", "exit"]),
    # A server may make the pipe for synchronous I/O: then a stop is seen
    # between requests and connections only, not while the program waits.
    ("a pipe for synchronous I/O", [
        "start sync", "connect", ("write", kept("gif=30")), ("read", 1), "close",
        "connect", ("write", last()), "drain",
        "connect", ("write", kept("gif=2")), "stop", ("read", 1), "close", "exit"]),
    ("multiplexed requests", [
        "start", "connect", ("write", MULTIPLEXED, 700), ("read", 3), ("write", MANAGEMENT),
        ("read", 2), "close", "connect", ("write", MULTIPLEXED), ("read", 3), PAUSE, "stop",
        "drain", "exit"]),
    # A pipe that carries messages: a request in one write is one message,
    # longer than what the program reads at once.
    ("a pipe of messages", [
        "start message", "connect",
        ("write", kept(method="POST", body=BIG_BODY, env=URLENCODED)), ("read", 1),
        ("write", last("gif=3")), "drain", "stop", "exit"]),
]

# CGI starts: (name, standard input, request).
CGI_STARTS = [
    ("anonymous pipe", "pipe", dict(method="POST", body=b"gif=7", env=URLENCODED)),
    ("NUL device", "nul", dict(query="gif=30")),
    ("no standard input", "none", dict()),
]


def step_tuple(step):
    if isinstance(step, str):
        return tuple(step.split())
    return step


def answers_ended(data):
    ended, at = 0, 0
    while len(data) - at >= 8:
        _, type_, _, clen, plen, _ = struct.unpack(">BBHHBB", data[at:at + 8])
        if len(data) - at < 8 + clen + plen:
            break
        ended += type_ in ANSWER_ENDS
        at += 8 + clen + plen
    return ended


def parse_report(data):
    """[(step, size or status, state, bytes)] from the driver's output."""
    entries, at = [], 0
    while at < len(data):
        end = data.index(b"\n", at)
        words = data[at:end].decode().split()
        at = end + 1
        if words[0] == "exit":
            entries.append(("exit", int(words[1])))
            continue
        size = int(words[1])
        entries.append((words[0], words[2], data[at:at + size]))
        at += size
    return entries


def plan_text(steps):
    lines = []
    for step in map(step_tuple, steps):
        if step[0] == "write":
            lines.append(" ".join(["write", step[1].hex()] + [str(n) for n in step[2:]]))
        else:
            lines.append(" ".join(str(word) for word in step))
    return "".join(line + "\n" for line in lines).encode()


def run_driver(plan, env=None, errors=None):
    """Runs the driver under the emulator with the Windows program copied into
    a directory of its own; returns (report entries, files beside the program,
    driver's standard output). With a list as `errors`, what the program (and
    the emulator) wrote on standard error is added to it."""
    with tempfile.TemporaryDirectory() as scratch:
        home = os.path.join(scratch, "program")
        os.mkdir(home)
        program = os.path.join(home, "glyphor2.exe")
        shutil.copy(WINDOWS_PROGRAM, program)
        plan_path = os.path.join(scratch, "plan")
        output_path = os.path.join(scratch, "output")
        with open(plan_path, "wb") as f:
            f.write(plan)
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                       **emulator.passed_environment(), **(env or {})}
        # A driver that fails says why on standard output, so that a failure
        # is not taken for wine failing to start it.
        done = emulator.run(emulator.EMULATOR, DRIVER,
                            [emulator.windows_path(p) for p in (program, plan_path, output_path)],
                            env=environment, timeout=180,
                            stderr=None if errors is None else subprocess.PIPE)
        if errors is not None:
            errors.append(done.stderr)
        if done.returncode != 0:
            raise AssertionError("driver failed (status %d): %r"
                                 % (done.returncode, done.stdout.decode(errors="replace")))
        with open(output_path, "rb") as f:
            return parse_report(f.read()), cgi.files_beside(home), done.stdout


def run_native(steps, env=None):
    """The plan against the native program on a listening socket, started
    with `env` added to its environment."""
    with tempfile.TemporaryDirectory() as home:
        program = os.path.join(home, "glyphor2.exe")
        shutil.copy(NATIVE_PROGRAM, program)
        entries, sock, stop_asked, stopped = [], None, False, False
        with fcgi.Responder(program, cwd=home, env=env) as responder:
            def stop_now():
                nonlocal stopped
                if stop_asked and not stopped:
                    responder.process.send_signal(signal.SIGTERM)
                    stopped = True

            def receive(enough):
                data, state = b"", "open"
                sock.settimeout(30)
                while not enough(data):
                    chunk = sock.recv(65536)
                    if not chunk:
                        state = "ended"
                        break
                    data += chunk
                return data, state

            for step in map(step_tuple, steps):
                verb = step[0]
                if verb == "start":
                    continue
                if verb == "connect":
                    sock = responder.connect()
                elif verb == "write":
                    piece = step[2] if len(step) > 2 else len(step[1]) or 1
                    for at in range(0, len(step[1]), piece):
                        sock.sendall(step[1][at:at + piece])
                elif verb == "read":
                    data, state = receive(lambda d, n=step[1]: answers_ended(d) >= n)
                    entries.append(("read", state, data))
                elif verb == "drain":
                    # The native program serves on until it is told to stop:
                    # a stop asked for earlier goes out now.
                    stop_now()
                    data, state = receive(lambda d: False)
                    entries.append(("drain", state, data))
                    sock.close()
                elif verb == "close":
                    sock.close()
                elif verb == "pause":
                    time.sleep(step[1] / 1000)
                elif verb == "stop":
                    stop_asked = True
                elif verb == "exit":
                    stop_now()
                    entries.append(("exit", responder.process.wait(30)))
        return entries, cgi.files_beside(home)


# With a picture lifetime in the program's environment: a picture, the page,
# an export and an error page of the CGI layer, each with its Cache-Control
# line.
LIFETIME_PLAN = (["start", "connect"] +
                 [step for query in ("gif=30", None, "gif=STORE", "gif=%G1")
                  for step in (("write", kept(query)), ("read", 1))] +
                 ["close", PAUSE, "stop", "exit"])
LIFETIME = {"GLYPHOR_PICTURE_MAX_AGE": "86400"}


class NamedPipe(unittest.TestCase):
    def test_plans_answer_as_the_native_program(self):
        for name, steps, env in PLANS_AND_ENVIRONMENTS:
            with self.subTest(name):
                windows, windows_files, stdout = run_driver(plan_text(steps), env=env)
                native, native_files = run_native(steps, env=env)
                self.assertEqual(stdout, b"", "the program wrote to standard output")
                self.assertEqual([entry[:2] for entry in windows],
                                 [entry[:2] for entry in native])
                for number, (w, n) in enumerate(zip(windows, native)):
                    self.assertEqual(w, n, "step %d" % number)
                self.assertEqual(windows[-1], ("exit", 0))
                self.assertEqual(sorted(windows_files), sorted(native_files))
                for file_name in native_files:
                    self.assertEqual(windows_files[file_name], native_files[file_name], file_name)

    def test_cgi_starts_stay_cgi(self):
        for name, stdin, req in CGI_STARTS:
            with self.subTest(name):
                body = req.get("body", b"")
                plan = ("cgi %s %s\n" % (stdin, body.hex())).encode()
                windows, _, _ = run_driver(plan, env=cgi.environment(**req))
                native_answer, native_status = cgi.run(program=NATIVE_PROGRAM,
                                                       emulator_command=[], **req)
                self.assertEqual(windows, [("cgi", str(native_status), native_answer)])
                self.assertIn(b"Status: 200 OK\r\n", native_answer)


PLANS_AND_ENVIRONMENTS = ([(name, steps, None) for name, steps in PLANS] +
                          [("a picture lifetime", LIFETIME_PLAN, LIFETIME)])


# FCGI_WEB_SERVER_ADDRS: (value, whether connections are served). A pipe is
# not TCP, so any list, even one that is not addresses, closes every
# connection; an empty value is no list.
PEER_LISTS = [("127.0.0.1", False), ("bogus", False), (" ", False), ("", True)]
# Served: a request's answer. Refused: connections closed without a byte,
# one after the other. (A refused client does not write: the program may
# have closed the connection before it could.)
SERVED_PLAN = ["start", "connect", ("write", last("gif=30")), "drain", PAUSE, "stop", "exit"]
REFUSED_PLAN = ["start", "connect", "drain", "connect", "drain", PAUSE, "stop", "exit"]


class PeerAddresses(unittest.TestCase):
    def test_a_list_of_peers_closes_every_pipe_connection(self):
        for addresses, served in PEER_LISTS:
            with self.subTest(repr(addresses)):
                errors = []
                report, _, _ = run_driver(plan_text(SERVED_PLAN if served else REFUSED_PLAN),
                                          env={"FCGI_WEB_SERVER_ADDRS": addresses},
                                          errors=errors)
                said = [line for line in errors[0].splitlines()
                        if line.startswith(b"glyphor2.exe: ")]
                self.assertEqual(report[-1], ("exit", 0))
                drains = report[:-1]
                self.assertTrue(all(entry[:2] == ("drain", "ended") for entry in drains), drains)
                if served:
                    self.assertEqual(len(drains), 1)
                    self.assertEqual(answers_ended(drains[0][2]), 1)
                    self.assertEqual(said, [])
                else:
                    self.assertEqual([entry[2] for entry in drains], [b"", b""])
                    self.assertEqual(len(said), 1, said)
                    self.assertTrue(said[0].startswith(b"glyphor2.exe: FCGI_WEB_SERVER_ADDRS "))
                    self.assertIn(b"named pipe", said[0])

def ready():
    if not emulator.EMULATOR:
        sys.exit("GLYPHOR_EMULATOR must name the command that runs the Windows programs")


if __name__ == "__main__":
    test_main("DRIVER", "WINDOWS_PROGRAM", "NATIVE_PROGRAM", ready=ready)
