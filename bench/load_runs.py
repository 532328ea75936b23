#!/usr/bin/python3
"""Load runs: wrk's requests per second for gif=30 on loopback, side by side
with the floors, the peers and the static file.

    bench/load_runs.py [--quick] [--build DIR]    (or bench/run --table load)

The runs go in interleaved rounds (every round runs each contender once; the
server, and the FastCGI processes with it, are started afresh for every load
run, and every run is bounded in time): under lighttpd, the C floor, our
program and glyphor.php under php-cgi as CGI programs, the libfcgi floor, our
program and glyphor.php under php-cgi (opcache on) as FastCGI responders that
lighttpd starts (bin-path), and the picture as a static file; under nginx, the
libfcgi floor and our program started by spawn-fcgi, each with and without
kept connections, the static file (also with open_file_cache), our program
with a picture lifetime under nginx's fastcgi_cache (with open_file_cache, as
docs/caching.md gives it), and Varnish in front of nginx and that program
(both ask the program once, then answer from their cache). Every FastCGI responder
runs as the same number of processes. It reports the median over rounds of
each one's requests per second, the medians of its ratios within a round to
the floors, the processor time per request of the server, of the programs
that answer and of wrk, and the ratios the targets name.

The servers run in a scratch directory under /tmp that nginx's workers
(www-data) can reach, with scripts/lighttpd.conf.in (CGI), the
configurations in bench/ and Varnish's of the tests (tests/varnish.vcl.in).
"""
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

import common
from common import PHP_CGI, PROCESSES, NGINX_KEEPALIVE, sh, lighttpd, lighttpd_fastcgi, nginx

NAME = "load"
PACKAGES = ["php-cgi", "lighttpd", "nginx", "spawn-fcgi", "libfcgi-dev", "wrk", "varnish"]

# wrk's threads and connections: one thread leaves the other core to the
# server and the programs; 16 connections keep requests in flight while a
# process waits to be scheduled, so that the figures show what a request
# costs more than how long each hop waits (with 4, every rate is a third to
# two thirds lower and noisier).
WRK_THREADS, WRK_CONNECTIONS = 1, 16


def load_run(serve, path, picture, seconds, headers=()):
    """Starts the server that `serve` gives, checks that `path` answers with
    the picture (or any expected bytes), runs wrk against it for `seconds`
    with `headers` added to its requests, stops the server. Returns
    requests per second, the processor time per request (microseconds) of
    the server, of the programs that answer (its FastCGI responders, or the
    CGI processes it started) and of wrk, the count of failed answers and
    wrk's socket errors."""
    with serve() as server:
        status, _, body = server.get(path)
        if status != 200 or body != picture:
            raise RuntimeError("%s answered %d with %d bytes" % (path, status, len(body)))
        # The server's own processes (nginx's master and worker), and the
        # responders beside them.
        own = [server.process.pid] + [pid for pid in common.children(server.process.pid)
                                      if pid not in server.responders]
        own += getattr(server, "others", [])
        before = {pid: common.cpu_ticks(pid) for pid in own + server.responders}
        wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = sh(["wrk", "-t%d" % WRK_THREADS, "-c%d" % WRK_CONNECTIONS, "-d%ds" % seconds,
                  "--timeout", "2s"] + [arg for line in headers for arg in ("-H", line)] +
                 ["http://127.0.0.1:%d%s" % (server.port, path)],
                 stdout=subprocess.PIPE, text=True, timeout=seconds + 30).stdout
        wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        after = {pid: common.cpu_ticks(pid) for pid in before}
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    tick = 1e6 / os.sysconf("SC_CLK_TCK") / max(requests, 1)
    spent = {pid: (after[pid][0] - before[pid][0], after[pid][1] - before[pid][1])
             for pid in before}
    server_time = sum(spent[pid][0] for pid in own) * tick
    # CGI processes count where the server waited for them.
    responder_time = (sum(spent[pid][0] for pid in server.responders) +
                      spent[server.process.pid][1]) * tick
    wrk_time = ((wrk_after.ru_utime + wrk_after.ru_stime) -
                (wrk_before.ru_utime + wrk_before.ru_stime)) * 1e6 / max(requests, 1)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return (rate, (server_time, responder_time, wrk_time), int(bad.group(1)) if bad else 0,
            errors.group(1) if errors else "")


def php_opcache_enabled(work, scratch, serve):
    """Whether php-cgi has opcache on where `serve` runs it."""
    probe = os.path.join(work, "opcache-probe.php")
    with open(probe, "w") as f:
        f.write("<?php echo function_exists('opcache_get_status') && "
                "(opcache_get_status(false)['opcache_enabled'] ?? false) ? 'on' : 'off';\n")
    try:
        with serve() as server:
            return server.get("/opcache-probe.php")[2] == b"on"
    finally:
        os.unlink(probe)


def median_ratio(rates, a, b):
    return statistics.median(x / y for x, y in zip(rates[a], rates[b]))




def run(bench):
    rounds, seconds = (3, 1) if bench.quick else (7, 4)
    work, ours = bench.work, bench.ours
    # The floors: the C floor as /floor.exe, the libfcgi floor.
    answer = bench.answer(common.cgi_env(work, "gif=30"))
    shutil.copy(bench.floor_program("floor-gif-30", answer), bench.path("floor.exe"))
    floor = bench.fastcgi_floor(bench.fastcgi_answer())
    with open(bench.path("glyphor30.gif"), "rb") as f:
        picture = f.read()
    scratch = tempfile.mkdtemp(prefix="glyphor-bench-")
    try:
        load_rows(work, scratch, ours, floor, picture, rounds, seconds)
    finally:
        shutil.rmtree(scratch)


def load_rows(work, scratch, ours, floor, picture, rounds, seconds):
    """The load runs under lighttpd and nginx and the targets; `scratch` is a
    fresh directory under /tmp."""
    # nginx's workers (www-data) reach the served files through `scratch`.
    os.chmod(scratch, 0o755)
    www = os.path.join(scratch, "www")
    os.mkdir(www)
    for name in ("glyphor2.exe", "fcgi-floor.exe", "glyphor30.gif"):
        shutil.copy(os.path.join(work, name), www)
    php_environment = {"PHP_FCGI_CHILDREN": "0", "PHP_FCGI_MAX_REQUESTS": "0"}
    php_fastcgi = lambda: lighttpd_fastcgi(work, scratch, ".php", PHP_CGI, php_environment)
    if not php_opcache_enabled(work, scratch, php_fastcgi):
        raise RuntimeError("php-cgi runs without opcache")
    cgi = lambda: lighttpd(work, scratch, common.LIGHTTPD_CGI)
    # The program with a picture lifetime, under nginx's cache and behind
    # Varnish: after the first answer, neither asks the program again.
    ours_www = os.path.join(www, "glyphor2.exe")
    cached_nginx = lambda: nginx(www, scratch, ours_www, keep=True, cache=True,
                                 environment=common.LIFETIME)
    kept_nginx = lambda: nginx(www, scratch, ours_www, keep=True, environment=common.LIFETIME)
    contenders = [
        ("lighttpd", "C floor (CGI)", cgi, "/floor.exe"),
        ("lighttpd", "glyphor2.exe (CGI)", cgi, "/glyphor2.exe?gif=30"),
        ("lighttpd", "php-cgi glyphor.php (CGI)", cgi, "/glyphor.php?gif=30"),
        ("lighttpd", "libfcgi floor (FastCGI)",
         lambda: lighttpd_fastcgi(work, scratch, ".exe", floor), "/fcgi-floor.exe?gif=30"),
        ("lighttpd", "glyphor2.exe (FastCGI)",
         lambda: lighttpd_fastcgi(work, scratch, ".exe", ours), "/glyphor2.exe?gif=30"),
        ("lighttpd", "php-cgi glyphor.php (FastCGI, opcache)", php_fastcgi,
         "/glyphor.php?gif=30"),
        ("lighttpd", "static file glyphor30.gif", cgi, "/glyphor30.gif"),
        ("nginx", "libfcgi floor, new connections",
         lambda: nginx(www, scratch, os.path.join(www, "fcgi-floor.exe")),
         "/fcgi-floor.exe?gif=30"),
        ("nginx", "libfcgi floor, kept connections",
         lambda: nginx(www, scratch, os.path.join(www, "fcgi-floor.exe"), keep=True),
         "/fcgi-floor.exe?gif=30"),
        ("nginx", "glyphor2.exe, new connections",
         lambda: nginx(www, scratch, os.path.join(www, "glyphor2.exe")), "/glyphor2.exe?gif=30"),
        ("nginx", "glyphor2.exe, kept connections",
         lambda: nginx(www, scratch, os.path.join(www, "glyphor2.exe"), keep=True),
         "/glyphor2.exe?gif=30"),
        ("nginx", "static file glyphor30.gif", lambda: nginx(www, scratch), "/glyphor30.gif"),
        ("nginx", "static file, open_file_cache", lambda: nginx(www, scratch, open_files=True),
         "/glyphor30.gif"),
        ("nginx", "glyphor2.exe, kept connections, fastcgi_cache", cached_nginx,
         "/glyphor2.exe?gif=30"),
        ("nginx", "Varnish in front of nginx, kept connections",
         lambda: common.varnish_in_front(scratch, kept_nginx), "/glyphor2.exe?gif=30"),
    ]
    # Keyed by (server, contender).
    rates = {(kind, label): [] for kind, label, _, _ in contenders}
    times = {(kind, label): [] for kind, label, _, _ in contenders}
    failures = {(kind, label): [0, []] for kind, label, _, _ in contenders}
    for _ in range(rounds):
        for kind, label, serve, path in contenders:
            rate, spent, bad, errors = load_run(serve, path, picture, seconds)
            rates[kind, label].append(rate)
            times[kind, label].append(spent)
            failures[kind, label][0] += bad
            if errors:
                failures[kind, label][1].append(errors)

    def table(server, title, floors):
        print()
        header = "%-46s %10s %9s %9s %15s %21s" % (
            title, "requests/s", "x " + floors[0][0], "x " + floors[1][0], "rounds' range",
            "us: server prog  wrk")
        print(header)
        print("-" * len(header))
        for kind, label, _, _ in contenders:
            if kind != server:
                continue
            key = (kind, label)
            spent = [statistics.median(t[i] for t in times[key]) for i in range(3)]
            note = ""
            if failures[key][0] or failures[key][1]:
                note = "  (%d failed answers %s)" % (failures[key][0], "; ".join(failures[key][1]))
            print("%-46s %10.0f %9.3f %9.3f %7.0f-%-7.0f %9.1f %5.1f %5.1f%s" % (
                label, statistics.median(rates[key]),
                median_ratio(rates, key, (server, floors[0][1])),
                median_ratio(rates, key, (server, floors[1][1])),
                min(rates[key]), max(rates[key]), spent[0], spent[1], spent[2], note))

    setting = "wrk %d s, %d thread%s, %d connections, %d rounds" % (
        seconds, WRK_THREADS, "s" if WRK_THREADS > 1 else "", WRK_CONNECTIONS, rounds)
    print("Load runs for gif=30: %s; medians of rounds, and the median of each round's ratio."
          % setting)
    print("Every FastCGI responder runs as %d processes; the servers on one process (lighttpd, "
          "one nginx worker)." % PROCESSES)
    print("us: processor time per request in microseconds (medians of rounds) of the server, "
          "of the program that answers, of wrk.")
    table("lighttpd", "under lighttpd",
          [("C floor", "C floor (CGI)"), ("libfcgi", "libfcgi floor (FastCGI)")])
    table("nginx", "under nginx (keepalive %d when kept)" % NGINX_KEEPALIVE,
          [("libfcgi", "libfcgi floor, new connections"),
           ("static", "static file glyphor30.gif")])

    print()
    header = "%-62s %7s %13s" % ("targets: medians of each round's ratio", "ratio", "target")
    print(header)
    print("-" * len(header))
    targets = [
        ("lighttpd: FastCGI / CGI", "lighttpd", "glyphor2.exe (FastCGI)", "glyphor2.exe (CGI)", 5),
        ("lighttpd: FastCGI / php-cgi FastCGI with opcache", "lighttpd", "glyphor2.exe (FastCGI)",
         "php-cgi glyphor.php (FastCGI, opcache)", 1.3),
        ("lighttpd: FastCGI / libfcgi floor", "lighttpd", "glyphor2.exe (FastCGI)",
         "libfcgi floor (FastCGI)", 0.9),
        ("lighttpd: CGI / C floor (CGI)", "lighttpd", "glyphor2.exe (CGI)", "C floor (CGI)",
         None),
        ("nginx: kept connections / libfcgi floor, new connections", "nginx",
         "glyphor2.exe, kept connections", "libfcgi floor, new connections", 0.9),
        ("nginx: kept connections / libfcgi floor, kept connections", "nginx",
         "glyphor2.exe, kept connections", "libfcgi floor, kept connections", 0.9),
        ("nginx: kept connections / static file", "nginx", "glyphor2.exe, kept connections",
         "static file glyphor30.gif", None),
        ("nginx: fastcgi_cache / static file", "nginx",
         "glyphor2.exe, kept connections, fastcgi_cache", "static file glyphor30.gif", 0.85),
        ("nginx: fastcgi_cache / static file, open_file_cache", "nginx",
         "glyphor2.exe, kept connections, fastcgi_cache", "static file, open_file_cache", None),
        ("Varnish in front of nginx / static file under nginx", "nginx",
         "Varnish in front of nginx, kept connections", "static file glyphor30.gif", None),
    ]
    for name, server, a, b, target in targets:
        ratio = median_ratio(rates, (server, a), (server, b))
        verdict = ("at least %-4g %s" % (target, "met" if ratio >= target else "NOT met")
                   if target else "")
        print("%-62s %7.2f   %s" % (name, ratio, verdict))


if __name__ == "__main__":
    common.main([sys.modules[__name__]], __doc__)
