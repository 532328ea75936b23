#!/usr/bin/python3
"""FastCGI: the instructions one request costs, side by side with its floor.

    bench/fastcgi_instructions.py [--quick] [--build DIR]
    (or bench/run --table fastcgi)

It counts, under callgrind, the instructions one request for gif=30 with the
variables nginx sends costs our program and a libfcgi responder that writes
the same answer (the FastCGI floor, generated and built here), on one kept
connection: the difference between runs of 1,100 requests and of 100, so that
the start and the end of the process cancel. Our program runs twice: as
installed (no status page), and with GLYPHOR_STATUS_PATH set, which counts
every request for the status page (the service's counters). Then the same
for every error page a request can get (5, 6, 70 and 65001; but the
exports' file errors and 7, out of memory), against the picture's count.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import common
from common import fastcgi_client

NAME = "fastcgi"
PACKAGES = ["valgrind", "libfcgi-dev"]

# What nginx sends for GET /glyphor2.exe?QUERY from wrk: the variables of
# Debian's fastcgi_params.
def nginx_variables(query, method="GET", content_length=""):
    return [
        ("QUERY_STRING", query), ("REQUEST_METHOD", method), ("CONTENT_TYPE", ""),
        ("CONTENT_LENGTH", content_length), ("SCRIPT_NAME", "/glyphor2.exe"),
        ("REQUEST_URI", "/glyphor2.exe?" + query), ("DOCUMENT_URI", "/glyphor2.exe"),
        ("DOCUMENT_ROOT", "/var/www/glyphor"), ("SERVER_PROTOCOL", "HTTP/1.1"),
        ("REQUEST_SCHEME", "http"), ("GATEWAY_INTERFACE", "CGI/1.1"),
        ("SERVER_SOFTWARE", "nginx/1.22.1"), ("REMOTE_ADDR", "127.0.0.1"),
        ("REMOTE_PORT", "51234"), ("REMOTE_USER", ""), ("SERVER_ADDR", "127.0.0.1"),
        ("SERVER_PORT", "8080"), ("SERVER_NAME", ""), ("REDIRECT_STATUS", "200"),
        ("HTTP_HOST", "127.0.0.1")]


# Every error page measured per request beside the picture, as in the CGI
# table (cgi_times.ERRORS): the number, the query, the method and
# CONTENT_LENGTH. The exports are off for 70.
ERRORS = [(5, "", "POST", "-1"), (6, "gif=1e10", "GET", ""), (70, "gif=STORE", "GET", ""),
          (65001, "gif=%zz", "GET", "")]
EXPORTS_OFF = {"GLYPHOR_EXPORTS": "off"}
ERROR_TARGET = 1.5


# The setting that turns the service's counters on.
COUNTERS_ON = {"GLYPHOR_STATUS_PATH": "/glyphor-status"}


def fastcgi_instructions(scratch, program, count, settings=None, variables=None):
    """Starts `program` under callgrind as a FastCGI responder on a Unix
    socket, with `settings` added to its environment, sends it `count`
    requests with `variables` (default: those of gif=30) one after the other
    on one kept connection, stops it with SIGTERM; returns the instructions
    counted from its start to its end and the set of answers it gave."""
    path = os.path.join(scratch, "callgrind.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    process = subprocess.Popen(common.CALLGRIND + [program], stdin=listener,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, **(settings or {})))
    listener.close()
    request = (fastcgi_client.begin(1, flags=fastcgi_client.KEEP_CONN) +
               fastcgi_client.stream(fastcgi_client.PARAMS, 1,
                                     fastcgi_client.pairs(variables or
                                                          nginx_variables("gif=30"))) +
               fastcgi_client.stream(fastcgi_client.STDIN, 1, b""))
    answers = set()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.connect(path)
            for _ in range(count):
                client.sendall(request)
                records, _ = fastcgi_client.read_records(client, fastcgi_client.ended(1), 60)
                answers.add(fastcgi_client.reply_of(records, 1).stdout)
    finally:
        process.send_signal(signal.SIGTERM)
        err = process.communicate(timeout=60)[1]
        os.unlink(path)
    return common.collected_instructions(err), answers


def instructions_per_request(scratch, program, answer, settings=None, variables=None):
    """Instructions per FastCGI request: the difference between two runs of
    different lengths, so that the start and the end of the process cancel."""
    few, many = 100, 1100
    counts = []
    for count in (few, many):
        collected, answers = fastcgi_instructions(scratch, program, count, settings, variables)
        if answers != {answer}:
            raise RuntimeError("%s answered otherwise: %r" % (program, answers))
        counts.append(collected)
    return (counts[1] - counts[0]) / (many - few)


def run(bench):
    answer = bench.fastcgi_answer()
    floor = bench.fastcgi_floor(answer)
    header = "%-52s %12s %9s" % ("FastCGI gif=30, one kept connection, nginx's variables",
                                 "instructions", "x floor")
    print(header)
    print("-" * len(header))
    scratch = tempfile.mkdtemp(prefix="glyphor-bench-")
    rows = [("libfcgi floor", floor, None), ("glyphor2.exe", bench.ours, None),
            ("glyphor2.exe, status page on", bench.ours, COUNTERS_ON)]
    try:
        counts = [instructions_per_request(scratch, program, answer, settings)
                  for _, program, settings in rows]
    finally:
        shutil.rmtree(scratch)
    for (label, _, _), count in zip(rows, counts):
        print("%-52s %12s %9.2f" % (label + ", per request", "{:,.0f}".format(count),
                                    count / counts[0]))
    print("target: glyphor2.exe at most the floor's instructions per request: %s" % (
        "met" if counts[1] <= counts[0] else "not met, by %.0f" % (counts[1] - counts[0])))
    print()
    header = "%-52s %12s %9s" % ("FastCGI error pages, the same way", "instructions",
                                 "x gif=30")
    print(header)
    print("-" * len(header))
    scratch = tempfile.mkdtemp(prefix="glyphor-bench-")
    try:
        for number, query, method, length in ERRORS:
            variables = nginx_variables(query, method, length)
            with fastcgi_client.Responder(bench.ours, unix=True, env=EXPORTS_OFF) as responder:
                with responder.connect() as sock:
                    sock.sendall(fastcgi_client.begin(1) + fastcgi_client.stream(
                        fastcgi_client.PARAMS, 1, fastcgi_client.pairs(variables)) +
                        fastcgi_client.stream(fastcgi_client.STDIN, 1, b""))
                    records, _ = fastcgi_client.read_records(sock, fastcgi_client.ended(1))
                expected = fastcgi_client.reply_of(records, 1).stdout
            if b"Error Number =  %d<" % number not in expected:
                raise RuntimeError("no error page %d for %r" % (number, query))
            count = instructions_per_request(scratch, bench.ours, expected, EXPORTS_OFF,
                                             variables)
            label = "error page %d (%s %s)" % (number, method,
                                               query or "CONTENT_LENGTH=" + length)
            print("%-52s %12s %9.2f  (target at most %.1f: %s)" % (
                label + ", per request", "{:,.0f}".format(count), count / counts[1],
                ERROR_TARGET, "met" if count <= ERROR_TARGET * counts[1] else "not met"))
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
