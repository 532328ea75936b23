#!/usr/bin/python3
"""Memory: the peak resident memory of one request with a 32 MiB url-encoded
body, for bodies of several shapes, in CGI mode and in FastCGI mode, against
the target peak <= 2 x body + 16 MiB.

    bench/memory_peaks.py [--quick] [--build DIR]    (or bench/run --table memory)

CGI mode: the program runs under GNU time, whose %M is the process's peak
resident memory (as in tests/input_extremes_test.py: a child forked by this
Python process would count the parent's memory from before the exec). FastCGI
mode: a fresh responder per shape on a listening socket of its own (as the
tests start it, through tests/fastcgi_client.py), sent the one request; its
peak is VmHWM in /proc/PID/status once the answer has come.
"""
import subprocess
import sys
import tempfile

import common
from common import fastcgi_client

NAME = "memory"
PACKAGES = ["time"]
TIME = "/usr/bin/time"

MiB = 1024 * 1024
SIZE = 32 * MiB
URLENCODED = "application/x-www-form-urlencoded"


def shapes():
    """(name, body) of every shape, each body SIZE bytes."""
    pairs = b"a=1&" * 33000
    return [
        ("short pairs: a=1& repeated", b"a=1&" * (SIZE // 4)),
        ("one long value: gif=30&x=AAA...", b"gif=30&x=" + b"A" * (SIZE - 9)),
        ("one long escaped value: x=%41%41...", b"x=" + b"%41" * ((SIZE - 2) // 3)),
        ("33,000 pairs a=1&, then x=AAA...",
         pairs + b"x=" + b"A" * (SIZE - len(pairs) - 2)),
    ]


def kind(answer):
    """What an answer is, from its header lines."""
    head = answer.split(b"\r\n\r\n", 1)[0].lower()
    if b"content-type: image/" in head:
        return "picture"
    if b"<title>internal error</title>" in answer[:4096].lower():
        return "error page"
    return "page" if b"content-type: text/html" in head else "other"


def cgi_peak(bench, body):
    """(peak resident bytes, answer) of the program run as CGI with `body`."""
    with tempfile.TemporaryFile(dir=bench.work) as stdin, \
            tempfile.NamedTemporaryFile(dir=bench.work) as usage:
        stdin.write(body)
        stdin.seek(0)
        env = common.cgi_env(bench.work, "", "POST", len(body))
        # The program's log line for an error page goes to its standard
        # error, which is not the table's.
        answer = common.sh([TIME, "-f", "%M", "-o", usage.name, bench.ours], env=env,
                           stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=300).stdout
        with open(usage.name) as f:
            return int(f.read().split()[-1]) * 1024, answer


def fastcgi_peak(bench, body):
    """(peak resident bytes, answer) of a fresh FastCGI responder that has
    answered one request with `body`."""
    with fastcgi_client.Responder(bench.ours, unix=True) as responder:
        reply = responder.request("", "POST", body, env={"CONTENT_TYPE": URLENCODED})
        if reply.protocol_status != fastcgi_client.REQUEST_COMPLETE:
            raise RuntimeError("the FastCGI request did not end: %r" % reply.protocol_status)
        return common.status_bytes(responder.process.pid, "VmHWM"), reply.stdout


def within_target(peak, size):
    return peak <= 2 * size + 16 * MiB


def run(bench):
    print("Peak resident memory of one request with a url-encoded body, in CGI mode (GNU time %M)")
    print("and FastCGI mode (VmHWM of a fresh process once it has answered); target: "
          "peak <= 2 x body + 16 MiB.")
    columns = "%-36s %8s  %-26s  %-26s  %s"
    print((columns % ("", "", "CGI", "FastCGI", "")).rstrip())
    header = columns % ("shape", "body MiB", "peak MiB  x body  target",
                        "peak MiB  x body  target", "answer")
    print(header)
    print("-" * len(header))
    for name, body in shapes():
        size = len(body)
        cells, kinds = [], []
        for measure in (cgi_peak, fastcgi_peak):
            peak, answer = measure(bench, body)
            kinds.append(kind(answer))
            cells.append("%8.1f %7.2f   %-7s" % (peak / MiB, peak / size,
                                                "met" if within_target(peak, size) else "NOT met"))
        answer = kinds[0] if kinds[0] == kinds[1] else "CGI %s, FastCGI %s" % tuple(kinds)
        print(columns % (name, "%.1f" % (size / MiB), cells[0], cells[1], answer))

if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
