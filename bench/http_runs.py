#!/usr/bin/python3
"""HTTP: the program serving HTTP itself against nginx and lighttpd serving
the same bytes as static files, on loopback.

    bench/http_runs.py [--quick] [--build DIR]    (or bench/run --table http)

The program runs with GLYPHOR_HTTP on 127.0.0.1 and GLYPHOR_PROCESSES=2 (the
machine's cores); nginx with 2 workers, open_file_cache, sendfile, no access
log and no limit on a kept connection's requests (bench/nginx.conf.in);
lighttpd, one process, with no such limit either
(bench/lighttpd-static.conf.in). In interleaved rounds, every server started
afresh for every run and each contender's answer checked before it (status
and exact bytes), wrk with the load table's settings gets the rate of:

- gif=30 from the program, and the exported glyphor30.gif from nginx and
  from lighttpd, on kept connections; beside them, without targets, the
  program as one process and the C floor (bench/http-floor.c), two processes
  and one, answering with the program's bytes, and the program as one
  process and lighttpd with 1,000 idle kept connections open beside wrk's;
- the catalogue page from the program, and the same bytes saved as a file
  from nginx;
- gif=30 from the program and glyphor30.gif from nginx with
  "Connection: close" on every request: a new connection per request.

Then, in rounds too, the resident memory of 5,000 idle kept connections
(bench/idle_connections.py: each has sent one request and read its answer):
the sum of the server's processes' VmRSS with them open, less the sum before
(taken after 50 such connections have come and gone, so that every process
has run the code they take),
per connection that got its answer, for the program (2 processes, each
with room for all of them: GLYPHOR_MAX_CONNECTIONS=5000) and for nginx (2
workers, room for 8,192 connections each).

It reports the median of the rounds, the median of each round's ratio, the
processor time per request of the server's processes and of wrk, and the
targets.
"""
import contextlib
import os
import re
import socket
import statistics
import sys
import time

import common
import idle_connections
import load_runs
from common import PROCESSES, nginx

NAME = "http"
PACKAGES = ["nginx", "lighttpd", "wrk"]

LIGHTTPD_STATIC = os.path.join(common.ROOT, "bench", "lighttpd-static.conf.in")
CLOSE = ("Connection: close",)
IDLE = 5000
WARM_UP = 50
# Idle kept connections held open beside wrk's in the runs that have them.
BESIDE_IDLE = 1000
# Per nginx worker: room for every idle connection in one worker.
NGINX_CONNECTIONS = 8192

# (label, what it is measured against, and the target: at least this ratio)
TARGETS = [
    ("pictures / nginx", "glyphor2.exe, gif=30", "nginx, glyphor30.gif", 1.2),
    ("pictures / lighttpd", "glyphor2.exe, gif=30", "lighttpd, glyphor30.gif", 1.0),
    ("catalogue page / nginx", "glyphor2.exe, catalogue page", "nginx, the page as a file", 1.0),
    ("new connections / nginx", "glyphor2.exe, gif=30, Connection: close",
     "nginx, glyphor30.gif, Connection: close", 1.0),
]
# Beside the targets, no target of their own: the program as one process
# against lighttpd's one process (wrk takes a core of the two as well, so
# the program's two workers and wrk share two cores; lighttpd's one process
# and wrk have one each).
# And a C floor (bench/http-floor.c): processes that answer every read with
# the program's answer for gif=30 and do nothing else, two sharing the
# listener as the program's workers do, and one alone.
BESIDE = [
    ("pictures, one process / lighttpd", "glyphor2.exe, one process, gif=30",
     "lighttpd, glyphor30.gif"),
    ("floor, two processes / lighttpd", "C floor, two processes, gif=30's answer",
     "lighttpd, glyphor30.gif"),
    ("floor, one process / lighttpd", "C floor, one process, gif=30's answer",
     "lighttpd, glyphor30.gif"),
    ("1,000 idle open, one process / lighttpd",
     "glyphor2.exe, one process, 1,000 idle connections open",
     "lighttpd, 1,000 idle connections open"),
]


@contextlib.contextmanager
def with_idle(serve, path, count):
    """The server that `serve` gives, with `count` idle kept connections open
    to it (each having read the answer to `path`) while it is used."""
    with serve() as server:
        with idle_connections.idle_connections(server.port, path, count) as kept:
            if kept != count:
                raise RuntimeError("%d of %d idle connections answered" % (kept, count))
            yield server


def server_memory(server):
    """The resident memory of the server's processes together, in bytes."""
    pids = [server.process.pid] + common.children(server.process.pid)
    return sum(common.status_bytes(pid, "VmRSS") for pid in pids)


def idle_memory(serve, path, expected):
    """Starts the server, checks its answer, opens IDLE idle kept
    connections; returns the resident memory per connection that got its
    answer, and how many did."""
    with serve() as server:
        status, _, body = server.get(path)
        if status != 200 or body != expected:
            raise RuntimeError("%s answered %d with %d bytes" % (path, status, len(body)))
        # A few idle connections first, closed again, so that every process
        # has run the code an idle connection takes: the pages it first
        # touches are not counted per connection.
        with idle_connections.idle_connections(server.port, path, WARM_UP):
            pass
        time.sleep(0.5)
        before = server_memory(server)
        with idle_connections.idle_connections(server.port, path, IDLE) as kept:
            time.sleep(0.5)
            after = server_memory(server)
    return (after - before) / max(kept, 1), kept


def raw_answer(port, path):
    """The whole answer, head and body, to the request wrk sends for `path`
    on a kept connection."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port))
        got = b""
        while b"\r\n\r\n" not in got:
            got += sock.recv(65536)
        head = got.split(b"\r\n\r\n", 1)[0]
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
        while len(got) < len(head) + 4 + length:
            got += sock.recv(65536)
        return got


def run(bench):
    rounds, seconds, memory_rounds = (3, 1, 1) if bench.quick else (5, 4, 3)
    idle_connections.raise_descriptor_limit()
    with bench.served_files(("glyphor2.exe", "glyphor30.gif")) as (scratch, www):
        ours = os.path.join(www, "glyphor2.exe")
        with open(bench.path("glyphor30.gif"), "rb") as f:
            picture = f.read()
        program = lambda: common.Program(www, ours, PROCESSES)
        with program() as server:
            status, _, page = server.get("/")
            answer = raw_answer(server.port, "/?gif=30")
        if status != 200:
            raise RuntimeError("the catalogue page answered %d" % status)
        answer_file = os.path.join(scratch, "gif30-answer")
        with open(answer_file, "wb") as f:
            f.write(answer)
        floor = bench.http_floor()
        with open(os.path.join(www, "catalogue.html"), "wb") as f:
            f.write(page)
        static = lambda: nginx(www, scratch, workers=PROCESSES, static=True)
        contenders = [
            ("glyphor2.exe, gif=30", program, "/?gif=30", picture, ()),
            ("nginx, glyphor30.gif", static, "/glyphor30.gif", picture, ()),
            ("lighttpd, glyphor30.gif", lambda: common.lighttpd(www, scratch, LIGHTTPD_STATIC),
             "/glyphor30.gif", picture, ()),
            ("glyphor2.exe, one process, gif=30", lambda: common.Program(www, ours, 1),
             "/?gif=30", picture, ()),
            ("C floor, two processes, gif=30's answer",
             lambda: common.HttpFloor(floor, answer_file, PROCESSES), "/?gif=30", picture, ()),
            ("C floor, one process, gif=30's answer",
             lambda: common.HttpFloor(floor, answer_file, 1), "/?gif=30", picture, ()),
            ("glyphor2.exe, one process, 1,000 idle connections open",
             lambda: with_idle(lambda: common.Program(
                 www, ours, 1, {"GLYPHOR_MAX_CONNECTIONS": str(2 * BESIDE_IDLE)}),
                 "/?gif=30", BESIDE_IDLE), "/?gif=30", picture, ()),
            ("lighttpd, 1,000 idle connections open",
             lambda: with_idle(lambda: common.lighttpd(www, scratch, LIGHTTPD_STATIC),
                               "/glyphor30.gif", BESIDE_IDLE), "/glyphor30.gif", picture, ()),
            ("glyphor2.exe, catalogue page", program, "/", page, ()),
            ("nginx, the page as a file", static, "/catalogue.html", page, ()),
            ("glyphor2.exe, gif=30, Connection: close", program, "/?gif=30", picture, CLOSE),
            ("nginx, glyphor30.gif, Connection: close", static, "/glyphor30.gif", picture,
             CLOSE),
        ]
        results = {c[0]: [] for c in contenders}
        for _ in range(rounds):
            for label, serve, path, expected, headers in contenders:
                results[label].append(load_runs.load_run(serve, path, expected, seconds,
                                                         headers))
        wide = lambda: nginx(www, scratch, workers=PROCESSES, static=True,
                             connections=NGINX_CONNECTIONS)
        roomy = lambda: common.Program(www, ours, PROCESSES,
                                       {"GLYPHOR_MAX_CONNECTIONS": str(IDLE)})
        memory = {"glyphor2.exe": [], "nginx": []}
        for _ in range(memory_rounds):
            memory["glyphor2.exe"].append(idle_memory(roomy, "/?gif=30", picture))
            memory["nginx"].append(idle_memory(wide, "/glyphor30.gif", picture))
        report(results, memory, rounds, seconds, memory_rounds)


def report(results, memory, rounds, seconds, memory_rounds):
    rates = {label: [row[0] for row in rows] for label, rows in results.items()}
    print("HTTP on loopback: wrk %d s, %d thread, %d connections, %d rounds; the program and "
          "nginx with %d workers, lighttpd one process; medians of rounds, the median of each "
          "round's ratio." % (seconds, load_runs.WRK_THREADS, load_runs.WRK_CONNECTIONS, rounds,
                              PROCESSES))
    print("us: processor time per request in microseconds (medians of rounds) of the server's "
          "processes and of wrk.")
    header = "%-42s %10s %15s %9s %6s" % ("", "requests/s", "rounds' range", "us server", "wrk")
    print(header)
    print("-" * len(header))
    for label, rows in results.items():
        spent = [statistics.median(row[1][i] for row in rows) for i in (0, 2)]
        failed = sum(row[2] for row in rows)
        errors = "; ".join(row[3] for row in rows if row[3])
        note = "  (%d failed answers %s)" % (failed, errors) if failed or errors else ""
        print("%-42s %10.0f %7.0f-%-7.0f %9.1f %6.1f%s" % (
            label, statistics.median(rates[label]), min(rates[label]), max(rates[label]),
            spent[0], spent[1], note))
    print()
    print("Resident memory of %d idle kept connections, %d round%s (each having read one "
          "answer): the servers' processes' VmRSS, less before." % (
              IDLE, memory_rounds, "s" if memory_rounds > 1 else ""))
    for label, rows in memory.items():
        print("%-42s %8.0f bytes per connection  (%s connections answered)" % (
            label, statistics.median(row[0] for row in rows),
            ", ".join(str(row[1]) for row in rows)))
    print()
    header = "%-42s %7s   %s" % ("targets: medians of each round's ratio", "ratio", "target")
    print(header)
    print("-" * len(header))
    for name, ours, theirs, target in TARGETS:
        ratio = load_runs.median_ratio(rates, ours, theirs)
        print("%-42s %7.2f   at least %-4g %s" % (name, ratio, target,
                                                  "met" if ratio >= target else "NOT met"))
    for name, ours, theirs in BESIDE:
        print("%-42s %7.2f   (no target)" % (name, load_runs.median_ratio(rates, ours, theirs)))
    ratio = statistics.median(a[0] / b[0] for a, b in zip(memory["glyphor2.exe"],
                                                          memory["nginx"]))
    answered = all(row[1] == IDLE for rows in memory.values() for row in rows)
    verdict = "met" if ratio <= 1 and answered else "NOT met"
    if not answered:
        verdict += " (not every connection was answered)"
    print("%-42s %7.2f   at most 1    %s" % ("idle connection memory / nginx's", ratio, verdict))


if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
