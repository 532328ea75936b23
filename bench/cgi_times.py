#!/usr/bin/python3
"""CGI: what one request costs as one process, side by side with its floor
and its peer.

    bench/cgi_times.py [--quick] [--build DIR]    (or bench/run --table cgi)

For gif=30, gif=89, the catalogue page and a 1 MB POST of form pairs it runs,
as whole processes: our program; a minimal static C program that writes the
same bytes (the floor of any CGI program, generated and built here); and the
exported glyphor.php under php-cgi (pictures only). It reports the median time
of interleaved rounds (bench/interleave.c) and each command's median ratio to
the floor within a round, hyperfine's median, and the instruction count under
callgrind.
"""
import json
import os
import re
import subprocess
import sys

import common
from common import PHP_CGI, sh

NAME = "cgi"
PACKAGES = ["hyperfine", "valgrind", "php-cgi"]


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


def pairs_body():
    """1 MB of form pairs, the last one gif=30."""
    pair = 0
    body = bytearray()
    while len(body) < 1024 * 1024 - 7:
        body += b"field%05d=value-%018d&" % (pair, pair)
        pair += 1
    return bytes(body[:1024 * 1024 - 7]) + b"&gif=30"


def run(bench):
    rounds, php_rounds, hf_runs = (60, 20, 30) if bench.quick else (400, 60, 200)
    work, ours, empty = bench.work, bench.ours, bench.empty
    harness = bench.path("interleave")
    sh(["gcc", "-O2", "-o", harness, os.path.join(common.ROOT, "bench", "interleave.c")])
    pairs = bench.path("pairs-input")
    body = pairs_body()
    with open(pairs, "wb") as f:
        f.write(body)
    pair_count = body.count(b"=")

    env = common.cgi_env
    requests = [("gif=30", env(work, "gif=30"), empty, True),
                ("gif=89", env(work, "gif=89"), empty, True),
                ("catalogue page", env(work, ""), empty, False),
                ("1 MB POST, %d pairs" % pair_count,
                 env(work, "", "POST", len(body)), pairs, False)]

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
        if stdin == pairs:
            print("%-28s %-19s %9s %7s parsing (ours - floor): %.2f ms" % (
                "", "", "", "", timed[ours][0] - timed[floor][0]))


if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
