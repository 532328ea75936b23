#!/usr/bin/python3
"""Processes: the program started once with GLYPHOR_PROCESSES against two
programs started by spawn-fcgi, under nginx with two workers.

    bench/processes_runs.py [--quick] [--build DIR]    (or bench/run --table processes)

wrk's requests per second for gif=30 under nginx (2 workers, the responder on
a Unix socket started by spawn-fcgi), in interleaved rounds, nginx and the
responder started afresh for every run:

- kept connections (fastcgi_keep_conn, keepalive 16), wrk with 16
  connections: two programs (spawn-fcgi -F 2), one program with
  GLYPHOR_PROCESSES=2, one program alone;
- new connections for every request and wrk with 2 connections, so that at
  most two workers are busy at a time: GLYPHOR_PROCESSES=2 and 16. With 14
  idle workers, a new connection that woke every waiting worker would cost
  the program far more processor time per request than with 2.

It reports the median rate of each, the medians of the per-round ratios to
two programs (kept connections) or to 2 workers (new connections), the
processor time per request of nginx, of the program's processes together and
of the supervisor alone, and the share of the busiest worker in the workers'
processor time (1/2 is an even spread over 2 workers).
"""
import os
import re
import statistics
import subprocess
import sys

import common
from common import nginx, sh

NAME = "processes"
PACKAGES = ["nginx", "spawn-fcgi", "wrk"]

# (label, spawn-fcgi's -F, GLYPHOR_PROCESSES, kept connections, wrk's connections)
CONTENDERS = [
    ("two programs (spawn-fcgi -F 2), kept", 2, None, True, 16),
    ("one program, GLYPHOR_PROCESSES=2, kept", 1, "2", True, 16),
    ("one program, one process, kept", 1, None, True, 16),
    ("GLYPHOR_PROCESSES=2, new connections", 1, "2", False, 2),
    ("GLYPHOR_PROCESSES=16, new connections", 1, "16", False, 2),
]


def ticks(pids):
    return {pid: sum(common.cpu_ticks(pid)[:1]) for pid in pids}


def run_once(www, scratch, program, picture, contender, seconds):
    """One load run; returns the rate and the processor time per request
    (microseconds) of nginx, of the program's processes, of the supervisor,
    and the busiest worker's share of the workers' time."""
    _, spawned, setting, keep, connections = contender
    environment = {"GLYPHOR_PROCESSES": setting} if setting else {}
    with nginx(www, scratch, program, keep=keep, processes=spawned, environment=environment,
               workers=2) as server:
        status, _, body = server.get("/glyphor2.exe?gif=30")
        if status != 200 or body != picture:
            raise RuntimeError("answered %d with %d bytes" % (status, len(body)))
        own = [server.process.pid] + [pid for pid in common.children(server.process.pid)]
        supervisors = [pid for pid in server.responders if common.children(pid)]
        workers = [pid for pid in server.responders if pid not in supervisors]
        before = ticks(own + server.responders)
        out = sh(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "2s",
                  "http://127.0.0.1:%d/glyphor2.exe?gif=30" % server.port],
                 stdout=subprocess.PIPE, text=True, timeout=seconds + 30).stdout
        after = ticks(before)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    if re.search(r"Non-2xx|Socket errors", out):
        raise RuntimeError("failed answers: " + out)
    per = 1e6 / os.sysconf("SC_CLK_TCK") / max(requests, 1)
    spent = {pid: after[pid] - before[pid] for pid in before}
    worker_times = [spent[pid] for pid in workers]
    share = max(worker_times) / max(sum(worker_times), 1)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            sum(spent[pid] for pid in own) * per,
            sum(spent[pid] for pid in server.responders) * per,
            sum(spent[pid] for pid in supervisors) * per, share)


def run(bench):
    rounds, seconds = (3, 1) if bench.quick else (5, 4)
    with bench.served_files(("glyphor2.exe", "glyphor30.gif")) as (scratch, www):
        with open(os.path.join(www, "glyphor30.gif"), "rb") as f:
            picture = f.read()
        program = os.path.join(www, "glyphor2.exe")
        results = {c[0]: [] for c in CONTENDERS}
        for _ in range(rounds):
            for contender in CONTENDERS:
                results[contender[0]].append(
                    run_once(www, scratch, program, picture, contender, seconds))
        report(results, rounds, seconds)


def report(results, rounds, seconds):
    print("Processes under nginx (2 workers), gif=30, wrk %d s, %d rounds; medians of rounds, "
          "the median of each round's ratio." % (seconds, rounds))
    print("us: processor time per request in microseconds; busiest: the busiest worker's share "
          "of the workers' time.")
    header = "%-42s %10s %7s %13s %7s %7s %10s %8s" % (
        "", "requests/s", "ratio", "rounds' range", "us nginx", "program", "supervisor",
        "busiest")
    print(header)
    print("-" * len(header))
    bases = {True: CONTENDERS[0][0], False: CONTENDERS[3][0]}
    for label, _, _, keep, _ in CONTENDERS:
        rows = results[label]
        rates = [row[0] for row in rows]
        ratio = statistics.median(a[0] / b[0] for a, b in zip(rows, results[bases[keep]]))
        median = [statistics.median(row[i] for row in rows) for i in range(1, 5)]
        print("%-42s %10.0f %7.3f %6.0f-%-6.0f %7.1f %7.1f %10.2f %8.2f" % (
            label, statistics.median(rates), ratio, min(rates), max(rates), *median))
    print()
    kept = [c[0] for c in CONTENDERS[:3]]
    for name, a, b, target in [
            ("GLYPHOR_PROCESSES=2 / two programs, kept", kept[1], kept[0], 0.95),
            ("GLYPHOR_PROCESSES=2 / one process, kept", kept[1], kept[2], None),
            ("GLYPHOR_PROCESSES=16 / 2, new connections", CONTENDERS[4][0], CONTENDERS[3][0],
             None)]:
        ratio = statistics.median(x[0] / y[0] for x, y in zip(results[a], results[b]))
        verdict = ("at least %g %s" % (target, "met" if ratio >= target else "NOT met")
                   if target else "")
        print("%-50s %6.3f  %s" % (name, ratio, verdict))


if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
