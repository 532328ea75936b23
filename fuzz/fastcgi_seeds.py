#!/usr/bin/python3
"""Writes the seeds of the FastCGI fuzz target into fuzz/fastcgi_seeds/.

Each seed is the control byte (low two bits: connections - 1; other six bits:
0 all at once, 63 a record at a time, else piece size), then records whose
reserved byte names the connection they go to.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from fastcgi_client import interleaved as interleave  # noqa: E402

BEGIN, ABORT, PARAMS, STDIN, GET_VALUES = 1, 2, 4, 5, 9
KEEP = 1


def control(connections, piece):
    return bytes([(piece << 2) | (connections - 1)])


def record(kind, rid, content=b"", padding=0, to=0):
    return struct.pack(">BBHHBB", 1, kind, rid, len(content), padding, to) + content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(*items):
    return b"".join(length(len(n)) + length(len(v)) + n + v for n, v in items)


def request(rid, flags, params, body=b"", to=0, padding=0):
    return (record(BEGIN, rid, struct.pack(">HB5x", 1, flags), to=to)
            + record(PARAMS, rid, pairs(*params), padding, to) + record(PARAMS, rid, to=to)
            + (record(STDIN, rid, body, padding, to) if body else b"") + record(STDIN, rid, to=to))


def get(query, script=b"/glyphor2.exe"):
    return [(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", script), (b"QUERY_STRING", query)]


POST = [(b"REQUEST_METHOD", b"POST"), (b"SCRIPT_NAME", b"/glyphor2.exe"),
        (b"CONTENT_TYPE", b"application/x-www-form-urlencoded"), (b"CONTENT_LENGTH", b"14"),
        (b"QUERY_STRING", b"")]

SEEDS = {
    "get-picture": control(1, 0) + request(1, 0, get(b"gif=30")),
    "get-page-bytewise": control(1, 1) + request(1, 0, get(b"")),
    "get-error": control(1, 0) + request(1, 0, get(b"gif=%zz", b"/cgi-bin/x.exe")),
    "post-body": control(1, 5) + request(2, 0, POST, b"gif=12&x=1&y=2", padding=3),
    "post-overflowing-length": control(1, 63) + request(1, 0, [
        (b"REQUEST_METHOD", b"POST"), (b"CONTENT_LENGTH", b"1e99"), (b"SCRIPT_NAME", b"/g")], b"gif=1"),
    "get-values": control(1, 63) + record(GET_VALUES, 0, pairs(
        (b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b""), (b"FCGI_MPXS_CONNS", b""),
        (b"OTHER", b""))) + record(200, 0, b"\0" * 8),
    "keep-conn-pair": control(1, 63) + request(1, KEEP, get(b"gif=7")) + request(1, 0, get(b"")),
    "busy-abort-role": control(1, 0) + record(BEGIN, 1, struct.pack(">HB5x", 1, KEEP))
        + record(PARAMS, 1, pairs(*get(b"gif=3"))) + record(BEGIN, 2, struct.pack(">HB5x", 1, 0))
        + record(ABORT, 1) + record(BEGIN, 3, struct.pack(">HB5x", 2, KEEP))
        + request(4, KEEP, get(b"gif=PHP")),
    "two-connections": control(2, 7) + b"".join(
        a + b for a, b in zip(
            [record(BEGIN, 1, struct.pack(">HB5x", 1, KEEP), to=0),
             record(PARAMS, 1, pairs(*get(b"gif=1")), to=0), record(PARAMS, 1, to=0),
             record(STDIN, 1, to=0)],
            [record(BEGIN, 1, struct.pack(">HB5x", 1, 0), to=1),
             record(PARAMS, 1, pairs(*POST), to=1), record(PARAMS, 1, to=1),
             record(STDIN, 1, b"gif=STORE&a=bc", to=1) + record(STDIN, 1, to=1)])),
    "mpx-interleaved": control(1, 0) + interleave(
        request(1, KEEP, get(b"gif=30")), request(2, KEEP, POST, b"gif=12&x=1&y=2"),
        request(3, 0, get(b""))),
    "mpx-abort-among-others": control(1, 63) + interleave(
        request(1, KEEP, get(b"gif=5")),
        record(BEGIN, 2, struct.pack(">HB5x", 1, KEEP)) + record(PARAMS, 2, pairs(*get(b"x")))
        + record(ABORT, 2), request(3, KEEP, get(b"gif=%41"))),
    "mpx-overloaded": control(1, 0) + b"".join(
        record(BEGIN, n, struct.pack(">HB5x", 1, KEEP)) for n in range(1, 18))
        + b"".join(record(PARAMS, n, pairs(*get(b"gif=%d" % n))) + record(PARAMS, n)
                   + record(STDIN, n) for n in range(1, 17)),
    "four-connections": control(4, 63) + b"".join(
        request(n + 1, KEEP, get(b"gif=%d" % (20 * n)), to=n) for n in range(4)),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fastcgi_seeds")
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
