#!/usr/bin/python3
"""Soak: a worker's resident memory through a long mixed load.

    bench/soak.py [--minutes N] [--build DIR | --program FILE]

nginx (one worker, kept connections to the program: fastcgi_keep_conn and
keepalive 16) in front of the program started by spawn-fcgi on a Unix socket
with GLYPHOR_PROCESSES=2 and the exports off, and wrk (one thread, 8 kept
connections) sending a mix in turn: pictures, the catalogue page, error pages
of three numbers (6, 65001 and 70, an export asked for while exports are off)
and url-encoded POSTs of 1 KB to 100 KB in two shapes (long plain pairs,
short escaped ones), each naming a picture in its last pair.

The load runs in segments of 25 seconds; between two segments, with the
processes idle, the resident memory (VmRSS) of the supervisor and of each
worker is sampled, and so is each worker's peak (VmHWM). It stops by itself
after N minutes (30 by default). It prints every sample, then for each worker
its memory at 5 minutes and the most it held at any later sample: the target
is that no worker grows after the first 5 minutes. Every answer wrk counts
must be a 200 with no socket error, and the worker processes must be the same
at the end as at the start.

Processor time does not matter here, only memory: run it under nice beside
other work.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import common
from common import nginx, sh

PACKAGES = ["nginx", "spawn-fcgi", "wrk"]

SEGMENT_SECONDS = 25
SETTLE_SECONDS = 1
WRK_CONNECTIONS = 8
FIRST_MINUTES = 5

# The bodies' lengths, 1 KB to 100 KB, and their two shapes (as in
# bench/cgi_times.py): each body ends with gif=N.
BODY_KIB = [1, 2, 5, 10, 20, 40, 70, 100]
PLAIN_PAIR = "field%05d=value-%018d&"
ESCAPED_PAIR = "name%05d=value%%20%05d+x&"
GETS = ["gif=30", "gif=89", "gif=300", "", "gif=1e10", "gif=%zz", "gif=STORE"]


def body(kib, pattern, picture):
    """Whole pairs of the pattern, a pair that fills up to the length, and
    gif=N: kib * 1000 bytes."""
    last = "&gif=%d" % picture
    room = kib * 1000 - len(last) - len("pad=")
    text, pair = "", 0
    while len(text) + len(pattern % (pair, pair)) <= room:
        text += pattern % (pair, pair)
        pair += 1
    return text + "pad=" + "x" * (room - len(text)) + last


def wrk_script(path):
    """A wrk script that sends the mix in turn, a GET between two POSTs."""
    requests = []
    posts = [(kib, pattern) for kib in BODY_KIB for pattern in (PLAIN_PAIR, ESCAPED_PAIR)]
    for i, (kib, pattern) in enumerate(posts):
        requests.append('wrk.format("GET", "/glyphor2.exe?%s")' % GETS[i % len(GETS)])
        requests.append('wrk.format("POST", "/glyphor2.exe", '
                        '{["Content-Type"] = "application/x-www-form-urlencoded"}, [[%s]])'
                        % body(kib, pattern, 30 + i))
    with open(path, "w") as f:
        f.write("local requests = {}\nlocal next = 0\n")
        f.write("init = function(args)\n")
        for r in requests:
            f.write("  table.insert(requests, %s)\n" % r)
        f.write("end\n")
        f.write("request = function()\n  next = next %% %d + 1\n  return requests[next]\n"
                "end\n" % len(requests))


def check_answers(server, picture):
    """The mix's kinds answer as they must before the run."""
    status, _, got = server.get("/glyphor2.exe?gif=30")
    assert status == 200 and got == picture, "picture"
    for query, number in (("gif=1e10", "6"), ("gif=%zz", "65001"), ("gif=STORE", "70")):
        status, _, got = server.get("/glyphor2.exe?" + query)
        assert status == 200 and b"Error Number =  %s<" % number.encode() in got, query
    status, _, got = server.get("/glyphor2.exe", body(100, ESCAPED_PAIR, 30).encode())
    assert status == 200 and got == picture, "POST"


def sample(supervisor, workers):
    return ({pid: common.status_bytes(pid, "VmRSS") for pid in [supervisor] + workers},
            {pid: common.status_bytes(pid, "VmHWM") for pid in workers})


def run(program_file, minutes):
    scratch = tempfile.mkdtemp(prefix="glyphor-soak-")
    try:
        os.chmod(scratch, 0o755)
        www = os.path.join(scratch, "www")
        os.mkdir(www)
        shutil.copy(program_file, os.path.join(www, "glyphor2.exe"))
        script = os.path.join(scratch, "mix.lua")
        wrk_script(script)
        program = os.path.join(www, "glyphor2.exe")
        environment = {"GLYPHOR_PROCESSES": "2", "GLYPHOR_EXPORTS": "off"}
        with nginx(www, scratch, program, keep=True, processes=1,
                   environment=environment) as server:
            supervisor = server.responders[0]
            deadline = time.monotonic() + 10
            while len(common.children(supervisor)) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            workers = common.children(supervisor)
            if len(workers) != 2:
                raise RuntimeError("%d workers" % len(workers))
            picture = server.get("/glyphor2.exe?gif=30")[2]
            check_answers(server, picture)
            print("Soak: %g minutes, segments of %d s, wrk %d connections; supervisor %d, "
                  "workers %s" % (minutes, SEGMENT_SECONDS, WRK_CONNECTIONS, supervisor,
                                  " ".join(map(str, workers))))
            header = "%8s %12s %10s" % ("minute", "requests", "supervisor") + "".join(
                " %12s %12s" % ("worker %d" % (i + 1), "peak") for i in range(len(workers)))
            print(header + "    (KiB)")
            print("-" * len(header))
            started = time.monotonic()
            total, samples = 0, []
            while time.monotonic() - started < minutes * 60:
                out = sh(["wrk", "-t1", "-c%d" % WRK_CONNECTIONS, "-d%ds" % SEGMENT_SECONDS,
                          "--timeout", "10s", "-s", script,
                          "http://127.0.0.1:%d/" % server.port],
                         stdout=subprocess.PIPE, text=True,
                         timeout=SEGMENT_SECONDS + 60).stdout
                if re.search(r"Non-2xx|Socket errors", out):
                    raise RuntimeError("failed answers:\n" + out)
                total += int(re.search(r"(\d+) requests in", out).group(1))
                time.sleep(SETTLE_SECONDS)
                if common.children(supervisor) != workers:
                    raise RuntimeError("the workers changed: %s" % common.children(supervisor))
                rss, hwm = sample(supervisor, workers)
                minute = (time.monotonic() - started) / 60
                samples.append((minute, rss))
                print("%8.1f %12s %10d" % (minute, "{:,}".format(total), rss[supervisor] // 1024)
                      + "".join(" %12d %12d" % (rss[w] // 1024, hwm[w] // 1024)
                                for w in workers))
                sys.stdout.flush()
        report(samples, supervisor, workers, total, minutes)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def report(samples, supervisor, workers, total, minutes):
    print()
    print("%s requests in %g minutes, none failed." % ("{:,}".format(total), minutes))
    at_first = [s for s in samples if s[0] <= FIRST_MINUTES][-1][1]
    later = [s[1] for s in samples if s[0] > FIRST_MINUTES]
    for label, pid in [("supervisor", supervisor)] + [
            ("worker %d" % (i + 1), w) for i, w in enumerate(workers)]:
        most = max(s[pid] for s in later) if later else at_first[pid]
        print("%-11s at %d minutes %6d KiB, most after %6d KiB: %s" % (
            label, FIRST_MINUTES, at_first[pid] // 1024, most // 1024,
            "flat" if most <= at_first[pid] else "grew %d KiB" % ((most - at_first[pid]) // 1024)))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(common.ROOT, "build"))
    parser.add_argument("--program", help="soak this program file instead of the build's")
    parser.add_argument("--minutes", type=float, default=30)
    args = parser.parse_args()
    common.install_packages(common.PACKAGES + PACKAGES)
    print("Machine: " + common.machine())
    run(args.program or common.build_program(os.path.abspath(args.build)), args.minutes)
