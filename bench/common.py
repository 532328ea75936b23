"""What the bench's tables share: the packages and the build, the working
directory with a copy of the program and its exports, the floors built here,
the counting of instructions, the processes read from /proc, the web servers
of the load runs, and the command line that runs one table or several.

The web servers start through tests/web_server.py, and FastCGI requests go
through tests/fastcgi_client.py, as in the tests.
"""
import argparse
import contextlib
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import fastcgi_client  # noqa: E402  (needs the path above)
from processes import alive, children, proc_stat  # noqa: E402
import web_server  # noqa: E402

PHP_CGI = web_server.PHP_CGI
LIGHTTPD_CGI = os.path.join(ROOT, "scripts", "lighttpd.conf.in")
LIGHTTPD_FASTCGI = os.path.join(ROOT, "bench", "lighttpd-fastcgi.conf.in")
NGINX = os.path.join(ROOT, "bench", "nginx.conf.in")
VARNISH = os.path.join(ROOT, "tests", "varnish.vcl.in")

# Every FastCGI responder runs as this many processes: lighttpd's max-procs,
# spawn-fcgi's -F (php-cgi without children of its own). The machine has two
# cores.
PROCESSES = 2
# nginx keeps up to this many idle connections to the responder open when it
# keeps them.
NGINX_KEEPALIVE = 16

# The Debian packages every table needs (to build the program and the floors);
# each table names its own beside them.
PACKAGES = ["gcc", "g++", "cmake", "make"]


def sh(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def install_packages(packages):
    """Installs from Debian those of `packages` that are missing."""
    sh(["bash", "-c", '. "$1/scripts/packages.sh"; shift; install_packages "$@"', "-", ROOT]
       + packages, stdout=sys.stderr)


def build_program(build):
    """Builds the program in `build` (a Release build without the tests when
    it has none yet); returns its path."""
    program = os.path.join(build, "glyphor2.exe")
    if not os.path.exists(program):
        sh(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DGLYPHOR_TESTS=OFF"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build, "-j2", "--target", "glyphor2"], stdout=subprocess.DEVNULL)
    return program


def cgi_env(work, query, method="GET", content_length=None):
    """The CGI environment of a request as a web server gives it to the
    program and to php-cgi: the tests' variables and those php-cgi needs."""
    extra = {"SCRIPT_FILENAME": os.path.join(work, "glyphor.php"), "REDIRECT_STATUS": "200",
             "SERVER_SOFTWARE": "bench", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
             "REMOTE_ADDR": "127.0.0.1", "HTTP_USER_AGENT": "bench"}
    if content_length is not None:
        extra["CONTENT_LENGTH"] = str(content_length)
        extra["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
    env = {"PATH": "/usr/bin:/bin"}
    env.update(fastcgi_client.cgi_params(query, method, env=extra))
    return env


class Bench:
    """One run of the bench: its settings and its working directory,
    DIR/bench, which holds a copy of the program (`ours`) and the files its
    exports write (glyphor.php and the pictures)."""

    def __init__(self, build, quick):
        self.build, self.quick = build, quick
        self.work = os.path.join(build, "bench")
        self.ours = os.path.join(self.work, "glyphor2.exe")
        self.empty = os.path.join(self.work, "empty-input")

    def prepare(self, program):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        shutil.copy(program, self.ours)
        open(self.empty, "wb").close()
        for query in ("gif=PHP", "gif=STORE"):
            sh([self.ours], env=cgi_env(self.work, query), stdout=subprocess.DEVNULL)

    def path(self, name):
        return os.path.join(self.work, name)

    @contextlib.contextmanager
    def served_files(self, names):
        """A fresh scratch directory under /tmp for the servers of a load run,
        with a copy of each of the working directory's files `names` in its
        www/, which nginx's workers (www-data) reach; yields (scratch, www)
        and removes it at the end."""
        scratch = tempfile.mkdtemp(prefix="glyphor-bench-")
        try:
            os.chmod(scratch, 0o755)
            www = os.path.join(scratch, "www")
            os.mkdir(www)
            for name in names:
                shutil.copy(self.path(name), www)
            yield scratch, www
        finally:
            shutil.rmtree(scratch)

    def answer(self, env, stdin=None):
        """The program's answer as a CGI process."""
        with open(stdin or self.empty, "rb") as f:
            return sh([self.ours], env=env, stdin=f, stdout=subprocess.PIPE).stdout

    def floor_program(self, name, answer):
        """A static C program that writes `answer` in one write and ends (the
        floor of any CGI program); built once, as work/NAME.exe."""
        binary = self.path(name + ".exe")
        if not os.path.exists(binary):
            source = self.path(name + ".c")
            with open(source, "w") as f:
                f.write("#include <unistd.h>\nstatic const unsigned char answer[] = {")
                f.write(",".join(str(b) for b in answer))
                f.write("};\nint main(void) {\n  write(1, answer, sizeof answer);\n"
                        "  return 0;\n}\n")
            sh(["gcc", "-O2", "-static", "-o", binary, source])
        return binary

    def fastcgi_answer(self):
        """The program's FastCGI answer for gif=30."""
        with fastcgi_client.Responder(self.ours, unix=True) as responder:
            return responder.request("gif=30").stdout

    def fastcgi_floor(self, answer):
        """A libfcgi responder that writes `answer` as every request's STDOUT
        (the floor of any FastCGI responder); built once, as
        work/fcgi-floor.exe."""
        binary = self.path("fcgi-floor.exe")
        if not os.path.exists(binary):
            source = self.path("fcgi-floor.c")
            with open(source, "w") as f:
                f.write("#include <fcgiapp.h>\nstatic const unsigned char answer[] = {")
                f.write(",".join(str(b) for b in answer))
                f.write("};\nint main(void) {\n"
                        "  FCGX_Request request;\n"
                        "  if (FCGX_Init() != 0 || FCGX_InitRequest(&request, 0, 0) != 0)"
                        " return 1;\n"
                        "  while (FCGX_Accept_r(&request) >= 0) {\n"
                        "    FCGX_PutStr((const char*)answer, sizeof answer, request.out);\n"
                        "    FCGX_Finish_r(&request);\n"
                        "  }\n"
                        "  return 0;\n"
                        "}\n")
            sh(["gcc", "-O2", "-o", binary, source, "-lfcgi"])
        return binary

    def http_floor(self):
        """bench/http-floor.c, built once as work/http-floor.exe."""
        binary = self.path("http-floor.exe")
        if not os.path.exists(binary):
            sh(["gcc", "-O2", "-o", binary, os.path.join(ROOT, "bench", "http-floor.c")])
        return binary


def collected_instructions(callgrind_stderr):
    return int(re.search(r"Collected : (\d+)", callgrind_stderr).group(1))


CALLGRIND = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]


def instructions(command, env, stdin):
    """The instructions callgrind counts in one run of `command`."""
    with open(stdin, "rb") as f:
        done = subprocess.run(CALLGRIND + [command], env=env, stdin=f,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              check=True)
    return collected_instructions(done.stderr)


# Processes, read from /proc.

def cpu_ticks(pid):
    """The processor time of a process and of its children that it has
    waited for, in clock ticks; (0, 0) once it has ended."""
    try:
        fields = proc_stat(pid)
        return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])
    except (OSError, ValueError, IndexError):
        return 0, 0


def status_bytes(pid, field):
    """A size from /proc/PID/status (VmRSS, VmHWM...), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s for process %d" % (field, pid))


def stop_processes(pids, timeout=10):
    """SIGTERM to each, then waits for them to end (SIGKILL after `timeout`)."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.01)
    for pid in pids:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


# The web servers of the load runs. Each yields a web_server.Server whose
# `responders` are the ids of the processes that answer beside it.

@contextlib.contextmanager
def lighttpd(root, scratch, template, values=None):
    """lighttpd serving `root`; when it stops, waits for the processes it
    started (its FastCGI responders) to end too, so that none is left running
    into the next load run."""
    server = web_server.Server(root, template, scratch, values)
    with server:
        server.responders = started = children(server.process.pid)
        yield server
    stop_processes([pid for pid in started if alive(pid)])


def lighttpd_fastcgi(root, scratch, extension, bin_path, environment=None):
    """lighttpd starting `bin_path` as the FastCGI responder for the files
    ending in `extension`, PROCESSES processes."""
    values = {"EXTENSION": extension, "BIN_PATH": bin_path, "PROCS": PROCESSES,
              "SOCKET": os.path.join(scratch, "fastcgi.sock"),
              "ENVIRONMENT": ", ".join('"%s" => "%s"' % item
                                       for item in (environment or {}).items())}
    return lighttpd(root, scratch, LIGHTTPD_FASTCGI, values)


class Program(web_server.Server):
    """The program serving HTTP itself on 127.0.0.1 (GLYPHOR_HTTP), from
    `root`, with `processes` workers (GLYPHOR_PROCESSES) and the further
    `settings` (a dict of environment variables); used as the web
    servers are (port, process, responders, get). Its workers count as the
    server's own processes: it has no responders beside it."""

    def __init__(self, root, program, processes=PROCESSES, settings=None):
        super().__init__(root, None, None, kind="glyphor")
        self.program, self.processes, self.responders = program, processes, []
        self.settings = settings or {}

    def start(self):
        """Starts the server's first process as self.process."""
        environment = {"PATH": "/usr/bin:/bin", "GLYPHOR_HTTP": "127.0.0.1:%d" % self.port,
                       "GLYPHOR_PROCESSES": str(self.processes)}
        environment.update(self.settings)
        self.process = subprocess.Popen([self.program], cwd=self.root, env=environment,
                                        stdin=subprocess.DEVNULL)

    def __enter__(self):
        self.start()
        try:
            web_server.wait_until(lambda: web_server.port_open(self.port), self.process,
                                  self.kind)
        except RuntimeError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        workers = children(self.process.pid)
        super().__exit__(*exc)
        stop_processes([pid for pid in workers if alive(pid)])


class HttpFloor(Program):
    """bench/http-floor.c built as `binary`: `processes` processes sharing one
    listener on 127.0.0.1 as the program's workers do, answering every read
    with the bytes of `answer_file` and doing nothing else; used as the web
    servers are."""

    def __init__(self, binary, answer_file, processes=PROCESSES):
        super().__init__(None, binary, processes)
        self.kind, self.answer_file = "http-floor", answer_file

    def start(self):
        self.process = subprocess.Popen(
            [self.program, str(self.port), str(self.processes), self.answer_file],
            stdin=subprocess.DEVNULL)


# The lines of nginx's cache, and the picture lifetime the responder is
# started with when nginx or Varnish keeps its answers.
NGINX_CACHE_ZONE = ("fastcgi_cache_path %s/cache levels=1:2 keys_zone=glyphor:1m max_size=64m "
                    "inactive=7d use_temp_path=off;")
NGINX_CACHE = ("fastcgi_cache glyphor; "
               "fastcgi_cache_key $scheme$request_method$host$request_uri; "
               "open_file_cache max=1000 inactive=60s;")
NGINX_OPEN_FILES = "open_file_cache max=1000 inactive=60s;"
# A static file as nginx serves it at its fastest: kept open, sent by the
# kernel, and a kept connection never closed for its count of requests.
NGINX_STATIC = NGINX_OPEN_FILES + " sendfile on; keepalive_requests 1000000;"
LIFETIME = {"GLYPHOR_PICTURE_MAX_AGE": "86400"}


@contextlib.contextmanager
def nginx(root, scratch, responder=None, keep=False, processes=PROCESSES, environment=None,
          workers=1, cache=False, open_files=False, static=False, connections=1024):
    """nginx (`workers` worker processes) serving `root`, its files ending in
    .exe answered by `responder` (`processes` processes started by spawn-fcgi
    on a Unix socket in `scratch`, with `environment` added to theirs), with
    or without kept connections to it, with `cache` keeping what its answers
    allow, with `open_files` keeping every file it serves open, with `static`
    serving files at its fastest (NGINX_STATIC), and with up to `connections`
    connections per worker (and twice as many descriptors). As root,
    nginx's workers and the responder run as the tests' worker account. The
    server's `responders` are the processes spawn-fcgi started and, once it
    answers, their children."""
    socket_path = os.path.join(scratch, "responder.sock")
    values = {"SOCKET": socket_path, "WORKERS": workers,
              "KEEPALIVE": "keepalive %d;" % NGINX_KEEPALIVE if keep else "",
              "KEEP_CONN": "fastcgi_keep_conn on;" if keep else "",
              "HTTP_LINES": (NGINX_CACHE_ZONE % scratch if cache else "") +
                            (NGINX_OPEN_FILES if open_files else "") +
                            (NGINX_STATIC if static else ""),
              "CONNECTIONS": connections,
              "MAIN_LINES": "worker_rlimit_nofile %d;" % (2 * connections),
              "CACHE": NGINX_CACHE if cache else "",
              "USER": "user %s;" % web_server.WORKER_USER if web_server.AS_ROOT else ""}
    pids = []
    try:
        if responder:
            pid_file = os.path.join(scratch, "spawn-fcgi.pid")
            command = [web_server.SPAWN_FCGI, "-s", socket_path, "-M", "0660",
                       "-F", str(processes), "-P", pid_file]
            if web_server.AS_ROOT:
                user = web_server.WORKER_USER
                command += ["-u", user, "-g", user, "-U", user, "-G", user]
            # spawn-fcgi starts the processes in the background and ends
            # (the tests' spawn_fcgi keeps one process in the foreground).
            sh(command + ["--", responder], cwd=root, stdout=subprocess.DEVNULL,
               env=dict(environment or {}, PATH="/usr/bin:/bin"))
            with open(pid_file) as f:
                pids = [int(line) for line in f.read().split()]
            os.unlink(pid_file)
            if len(pids) != processes:
                raise RuntimeError("spawn-fcgi started %d processes" % len(pids))
        with web_server.Server(root, NGINX, scratch, values, nginx=True) as server:
            server.responders = pids + [child for pid in pids for child in children(pid)]
            yield server
    finally:
        stop_processes(pids)
        if os.path.exists(socket_path):
            os.unlink(socket_path)
        shutil.rmtree(os.path.join(scratch, "cache"), ignore_errors=True)


@contextlib.contextmanager
def varnish_in_front(scratch, serve):
    """Varnish (tests/varnish.vcl.in, its defaults) in front of the server
    that `serve` gives; yields Varnish, whose `responders` are the server's,
    and whose `others` are the server's own processes (counted as Varnish's:
    it asks the server only once)."""
    with serve() as server:
        own = [server.process.pid] + [pid for pid in children(server.process.pid)
                                      if pid not in server.responders]
        work = os.path.join(scratch, "varnish-front")
        os.mkdir(work)
        try:
            with web_server.Varnish(VARNISH, work, server.port, {"UNMARKED": ""}) as front:
                front.responders, front.others = server.responders, own
                yield front
        finally:
            shutil.rmtree(work)


def version_line(command, stream="stdout"):
    """The first line a tool prints about its version, or None without it."""
    if not shutil.which(command[0]):
        return None
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = getattr(done, stream).splitlines()
    return lines[0] if lines else None


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    parts = ["%s, %d CPUs, Linux %s, gcc %s" % (
        cpu, os.cpu_count(), platform.release(),
        sh(["gcc", "-dumpfullversion"], stdout=subprocess.PIPE, text=True).stdout.strip())]
    # The servers and peers of the tables run, as far as they are installed.
    php = version_line([PHP_CGI, "-v"])
    if php:
        parts.append(" ".join(php.split()[:2]))
    found = version_line([web_server.LIGHTTPD, "-v"])
    if found:
        parts.append(found.split()[0])
    found = version_line([web_server.NGINX, "-v"], "stderr")
    if found:
        parts.append(found.split()[-1])
    return ", ".join(parts)


def main(tables, description):
    """The command line of bench/run and of each table's script: installs
    what the chosen tables need, builds the program, prepares the working
    directory and prints the machine and then each table in turn."""
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build directory (default: build/)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds, shorter load runs")
    if len(tables) > 1:
        parser.add_argument("--table", action="append", choices=[t.NAME for t in tables],
                            help="run this table only (may be repeated; default: all)")
    args = parser.parse_args()
    chosen = [t for t in tables if not getattr(args, "table", None) or t.NAME in args.table]

    packages = list(PACKAGES)
    for table in chosen:
        packages += [p for p in table.PACKAGES if p not in packages]
    install_packages(packages)
    bench = Bench(os.path.abspath(args.build), args.quick)
    bench.prepare(build_program(bench.build))

    print("Machine: " + machine())
    for table in chosen:
        started = time.monotonic()
        print()
        sys.stdout.flush()
        table.run(bench)
        sys.stdout.flush()
        print("(%s: %.0f s)" % (table.NAME, time.monotonic() - started), file=sys.stderr)
