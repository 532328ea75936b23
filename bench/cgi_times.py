#!/usr/bin/python3
"""CGI: what one request costs as one process, side by side with its floor
and its peer.

    bench/cgi_times.py [--quick] [--build DIR]    (or bench/run --table cgi)

For gif=30, gif=89, the catalogue page, an error page (6) and two 1 MB POSTs
of form pairs (long plain pairs, and short pairs with an escape in every
value) it runs,
as whole processes: our program; a minimal static C program that writes the
same bytes (the floor of any CGI program, generated and built here); and the
exported glyphor.php under php-cgi (pictures only). It reports the median time
of interleaved rounds (bench/interleave.c) and each command's median ratio to
the floor within a round, hyperfine's median, and the instruction count under
callgrind; for the POSTs also the instructions of form input per body byte.
Then the instructions of every error page a CGI request can get (but the
exports' file errors and 7, out of memory) against the picture's, and form
input per body byte for every shape of 1 MB body, in our program, in a
build without SSE2 (GLYPHOR_PORTABLE_FORMS, built here in DIR/portable) and
in an i686 build (i686-linux-gnu-g++, built here in DIR/i686), which takes
the SSE2 path where the processor has SSE2 and runs natively.
"""
import json
import os
import re
import subprocess
import sys

import common
from common import PHP_CGI, sh

NAME = "cgi"
PACKAGES = ["hyperfine", "valgrind", "php-cgi", "g++-i686-linux-gnu"]


def interleaved(harness, rounds, stdin, env, commands):
    out = sh([harness, str(rounds), stdin] + commands, env=env, stdout=subprocess.PIPE,
             text=True).stdout
    result = {}
    for line in out.splitlines():
        path, micros, ratio = line.rsplit(" ", 2)
        result[path] = (float(micros) / 1000, float(ratio))
    return result


def hyperfine(work, runs, env, commands):
    export = os.path.join(work, "hyperfine.json")
    sh(["hyperfine", "-N", "--warmup", "10", "--runs", str(runs), "--style", "none",
        "--export-json", export] + commands, env=env, stdout=subprocess.DEVNULL,
       stderr=subprocess.DEVNULL)
    with open(export) as f:
        return {r["command"]: r["median"] * 1000 for r in json.load(f)["results"]}


# The pairs of the two bodies: long plain pairs, and short pairs with an
# escape and a plus in every value, as browsers send them (more than 32,766
# of these in 1 MB: the answer is the error page of a form too large to look a
# field up in).
PLAIN_PAIR = b"field%05d=value-%018d&"
ESCAPED_PAIR = b"name%05d=value%%20%05d+x&"


def pairs_body(pattern):
    """1 MB of form pairs of the pattern, the last one gif=30."""
    pair = 0
    body = bytearray()
    while len(body) < 1024 * 1024 - 7:
        body += pattern % (pair, pair)
        pair += 1
    return bytes(body[:1024 * 1024 - 7]) + b"&gif=30"


# Form input: reading the body, splitting it and looking the field up, without
# the cost of raising a failure (the unwinder's work, the same for any error
# page).
FORM_INPUT = ["--toggle-collect=CgiLayer::ReadFormInput()", "--toggle-collect=CgiLayer::FieldValue(*",
              "--toggle-collect=__cxa_throw"]
FORM_INPUT_TARGET = 6


def form_input_per_byte(command, env, stdin):
    with open(stdin, "rb") as f:
        size = len(f.read())
        f.seek(0)
        done = subprocess.run(common.CALLGRIND + FORM_INPUT + [command], env=env, stdin=f,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              check=True)
    return common.collected_instructions(done.stderr) / size


def run(bench):
    rounds, php_rounds, hf_runs = (60, 20, 30) if bench.quick else (400, 60, 200)
    work, ours, empty = bench.work, bench.ours, bench.empty
    harness = bench.path("interleave")
    sh(["gcc", "-O2", "-o", harness, os.path.join(common.ROOT, "bench", "interleave.c")])
    bodies = []
    for name, pattern in (("pairs-input", PLAIN_PAIR), ("escaped-pairs-input", ESCAPED_PAIR)):
        body = pairs_body(pattern)
        path = bench.path(name)
        with open(path, "wb") as f:
            f.write(body)
        bodies.append((path, body))
    (pairs, body), (escaped, escaped_body) = bodies

    env = common.cgi_env
    requests = [("gif=30", env(work, "gif=30"), empty, True),
                ("gif=89", env(work, "gif=89"), empty, True),
                ("catalogue page", env(work, ""), empty, False),
                ("error page (gif=1e10, 6)", env(work, "gif=1e10"), empty, False),
                ("1 MB POST, %d pairs" % body.count(b"="),
                 env(work, "", "POST", len(body)), pairs, False),
                ("1 MB POST, %d escaped pairs" % escaped_body.count(b"="),
                 env(work, "", "POST", len(escaped_body)), escaped, False)]

    header = "%-28s %-19s %9s %7s %10s %12s %7s" % (
        "request", "program", "median", "x floor", "hyperfine", "instructions", "x floor")
    print(header)
    print("-" * len(header))
    for name, env, stdin, with_php in requests:
        floor = bench.floor_program("floor-" + re.sub(r"\W+", "-", name).strip("-"),
                                    bench.answer(env, stdin))
        commands = [floor, ours]
        timed = interleaved(harness, rounds, stdin, env, commands)
        if with_php:
            # php-cgi is timed in rounds of its own against the floor: it is
            # some forty times slower and would stretch every round.
            timed.update({k: v for k, v in interleaved(harness, php_rounds, stdin, env,
                                                       [floor, PHP_CGI]).items()
                          if k == PHP_CGI})
            commands.append(PHP_CGI)
        hf = (hyperfine(work, hf_runs, env, commands) if stdin == empty
              else {c: None for c in commands})
        counts = {c: common.instructions(c, env, stdin) for c in commands}
        for c in commands:
            label = {floor: "C floor", ours: "glyphor2.exe", PHP_CGI: "php-cgi glyphor.php"}[c]
            print("%-28s %-19s %7.3f ms %7.2f %7s ms %12s %7.2f" % (
                name if c == floor else "", label, timed[c][0], timed[c][1],
                "%.3f" % hf[c] if hf[c] is not None else "-", "{:,}".format(counts[c]),
                counts[c] / counts[floor]))
        if with_php:
            print("%-28s %-19s %9s %7s php-cgi / ours: %.1fx time, %.0fx instructions" % (
                "", "", "", "", timed[PHP_CGI][0] / timed[ours][0], counts[PHP_CGI] / counts[ours]))
        if stdin in (pairs, escaped):
            per_byte = form_input_per_byte(ours, env, stdin)
            print("%-28s %-19s %9s %7s parsing (ours - floor): %.2f ms; form input %.2f "
                  "instructions per body byte (target at most %d: %s)" % (
                      "", "", "", "", timed[ours][0] - timed[floor][0], per_byte,
                      FORM_INPUT_TARGET, "met" if per_byte <= FORM_INPUT_TARGET else "not met"))
    error_pages(bench)
    form_shapes(bench, [("plain pairs (the POST above)", body),
                        ("escaped pairs (the POST above)", escaped_body)])


# Every error number a CGI request can be answered with, but the exports'
# file-system errors and 7 (out of memory, which takes a process without
# memory): the query, and the request's method and CONTENT_LENGTH.
ERRORS = [(5, "", "POST", "-1"), (6, "gif=1e10", "GET", None), (70, "gif=STORE", "GET", None),
          (65001, "gif=%zz", "GET", None)]
ERROR_TARGET = 1.2


def error_pages(bench):
    """Instructions of each error page against the picture's (gif=30)."""
    empty = bench.empty
    picture = common.instructions(bench.ours, common.cgi_env(bench.work, "gif=30"), empty)
    print()
    header = "%-34s %12s %10s" % ("CGI error page", "instructions", "x gif=30")
    print(header)
    print("-" * len(header))
    for number, query, method, length in ERRORS:
        env = common.cgi_env(bench.work, query, method)
        if length is not None:
            env["CONTENT_LENGTH"] = length
        # Exports are off for 70.
        env["GLYPHOR_EXPORTS"] = "off"
        answer = bench.answer(env)
        if b"Error Number =  %d<" % number not in answer:
            raise RuntimeError("no error page %d for %r" % (number, query))
        count = common.instructions(bench.ours, env, empty)
        print("%-34s %12s %10.2f  (target at most %.1f: %s)" % (
            "%d (%s %s)" % (number, method, query or "CONTENT_LENGTH=" + length),
            "{:,}".format(count), count / picture, ERROR_TARGET,
            "met" if count <= ERROR_TARGET * picture else "not met"))


# Form input for every shape of body, 1 MB each (the bench's two bodies
# above, and the dense ones: short pairs, nothing but signs, long runs of
# escapes), in our program and in a build that takes the portable path
# (GLYPHOR_PORTABLE_FORMS, no SSE2), built here in DIR/portable.
def dense(unit, head=b""):
    size = 1024 * 1024 - len(head)
    return head + (unit * (size // len(unit) + 1))[:size]


SHAPES = [("10-byte pairs n=v%20x+y&", dense(b"n=v%20x+y&")),
          ("3-byte pairs a=&", dense(b"a=&")),
          ("only \"=\"", dense(b"=")),
          ("only \"&\"", dense(b"&")),
          ("gif=%41%41... (the value decoded)", dense(b"%41", b"gif=")),
          ("x=%41%41... (not looked up)", dense(b"%41", b"x="))]


def portable_program(bench):
    build = os.path.join(bench.build, "portable")
    sh(["cmake", "-S", common.ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
        "-DGLYPHOR_TESTS=OFF", "-DGLYPHOR_PORTABLE_FORMS=ON"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build, "-j2", "--target", "glyphor2"], stdout=subprocess.DEVNULL)
    return os.path.join(build, "glyphor2.exe")


# The Debian i386 baseline does not guarantee SSE2: its program asks the
# processor at start, and takes the word path, 32 bits a step, where SSE2 is
# missing. Cross-built with the project's toolchain file, it runs here
# natively (the program is linked statically).
def i686_program(bench):
    build = os.path.join(bench.build, "i686")
    toolchain = os.path.join(common.ROOT, "cmake", "i686-linux-gnu.cmake")
    sh(["cmake", "-S", common.ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
        "-DGLYPHOR_TESTS=OFF", "-DCMAKE_TOOLCHAIN_FILE=" + toolchain], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build, "-j2", "--target", "glyphor2"], stdout=subprocess.DEVNULL)
    return os.path.join(build, "glyphor2.exe")


def form_shapes(bench, bodies):
    portable = portable_program(bench)
    i686 = i686_program(bench)
    print()
    header = "%-40s %10s %10s %10s" % ("form input, 1 MB body", "SSE2", "portable", "i686")
    print(header + "   (instructions per body byte)")
    print("-" * len(header))
    shapes = bodies + SHAPES
    for n, (name, body) in enumerate(shapes):
        path = bench.path("shape-%d" % n)
        with open(path, "wb") as f:
            f.write(body)
        env = common.cgi_env(bench.work, "", "POST", len(body))
        ours = form_input_per_byte(bench.ours, env, path)
        other = form_input_per_byte(portable, env, path)
        narrow = form_input_per_byte(i686, env, path)
        print("%-40s %10.2f %10.2f %10.2f  (target at most %d: %s)" % (
            name, ours, other, narrow, FORM_INPUT_TARGET,
            "met" if max(ours, other, narrow) <= FORM_INPUT_TARGET else "not met"))


if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
