"""Starts a web server for the tests on a free loopback port, serving one
directory: lighttpd (running the program as CGI, or starting it as a FastCGI
responder itself), or nginx with the program a FastCGI responder started by
spawn-fcgi."""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
SPAWN_FCGI = shutil.which("spawn-fcgi") or "/usr/bin/spawn-fcgi"
PHP_CGI = "/usr/bin/php-cgi"
# The account of nginx's workers and of the FastCGI programs beside them, when
# the tests run as root (otherwise everything runs as the tests' own user).
WORKER_USER = "www-data"
AS_ROOT = os.geteuid() == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, process, what, timeout=10):
    """Polls `condition` until it holds; fails when `process` ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        if process.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError(what + " did not start")


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Server:
    """A web server in the foreground, lighttpd or (nginx=True) nginx; use as
    a context manager. Its configuration is the template with @ROOT@, @PORT@,
    @SCRATCH@, @LOG@, @PID@ and the names in `values` (as @NAME@) filled in;
    it is written to `scratch`, where the server's own files go."""

    def __init__(self, root, template, scratch, values=None, nginx=False):
        self.root, self.template, self.scratch = root, template, scratch
        self.values, self.nginx = values or {}, nginx
        self.port = free_port()
        self.process = None

    def __enter__(self):
        name = "nginx" if self.nginx else "lighttpd"
        with open(self.template) as f:
            conf = f.read()
        values = {"ROOT": self.root, "PORT": self.port, "SCRATCH": self.scratch,
                  "LOG": os.path.join(self.scratch, name + ".log"),
                  "PID": os.path.join(self.scratch, name + ".pid")}
        values.update(self.values)
        for key, value in values.items():
            conf = conf.replace(f"@{key}@", str(value))
        path = os.path.join(self.scratch, name + ".conf")
        with open(path, "w") as f:
            f.write(conf)
        if self.nginx:
            command = [NGINX, "-p", self.scratch, "-c", path, "-e", values["LOG"]]
        else:
            command = [LIGHTTPD, "-D", "-f", path]
        self.process = subprocess.Popen(command)
        try:
            wait_until(lambda: port_open(self.port), self.process, name)
        except RuntimeError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def get(self, path, body=None, content_type="application/x-www-form-urlencoded",
            timeout=20):
        """Returns (status, headers, body bytes); a body makes it a POST."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body)
        if body is not None:
            request.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()


@contextlib.contextmanager
def scratch_directory(program):
    """A fresh scratch directory with a copy of the program, as glyphor2.exe,
    in its www/. Yields (scratch, www); removes the scratch directory when
    done."""
    scratch = tempfile.mkdtemp()
    try:
        root = os.path.join(scratch, "www")
        os.mkdir(root)
        shutil.copy(program, os.path.join(root, "glyphor2.exe"))
        yield scratch, root
    finally:
        shutil.rmtree(scratch)


@contextlib.contextmanager
def serve_program(program, template, values=None):
    """lighttpd serves a copy of the program, as glyphor2.exe, from www/ in a
    fresh scratch directory (the server's own files go beside www/, in
    server.scratch; @SOCKET@ is a Unix socket path there, for a FastCGI
    configuration). Yields (server, served root); when done, stops the server
    and removes the scratch directory."""
    with scratch_directory(program) as (scratch, root):
        values = dict(values or {})
        values.setdefault("SOCKET", os.path.join(scratch, "glyphor.sock"))
        with Server(root, template, scratch, values) as server:
            yield server, root


@contextlib.contextmanager
def spawn_fcgi(program, socket_path, cwd=None):
    """The program started by spawn-fcgi as a FastCGI responder on a Unix
    socket (as WORKER_USER when the tests run as root), in the foreground:
    spawn-fcgi binds the socket and becomes the program. Yields the process;
    when done, sends it SIGTERM and waits for it (its exit status stays in
    process.returncode)."""
    command = [SPAWN_FCGI, "-n", "-s", socket_path, "-M", "0660"]
    if AS_ROOT:
        command += ["-u", WORKER_USER, "-g", WORKER_USER, "-U", WORKER_USER, "-G", WORKER_USER]
    process = subprocess.Popen(command + ["--", program], cwd=cwd,
                               env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    try:
        wait_until(lambda: os.path.exists(socket_path), process, "spawn-fcgi " + program)
        yield process
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait(timeout=10)


@contextlib.contextmanager
def serve_program_nginx(program, template, values=None):
    """nginx serves a copy of the program, as glyphor2.exe, from www/ in a
    fresh scratch directory; spawn-fcgi starts the program (and php-cgi for
    the PHP export) as a FastCGI responder on a Unix socket in the scratch
    directory, which @SOCKET@ (and @PHP_SOCKET@) name. As root, nginx's
    workers and both programs run as WORKER_USER, who owns www/ (the exports
    write there). Yields (server, served root, the program's process)."""
    with scratch_directory(program) as (scratch, root):
        os.chmod(scratch, 0o755)
        if AS_ROOT:
            shutil.chown(root, WORKER_USER, WORKER_USER)
        # The configuration includes fastcgi_params from its own directory.
        shutil.copy("/etc/nginx/fastcgi_params", scratch)
        socket_path = os.path.join(scratch, "glyphor.sock")
        php_socket = os.path.join(scratch, "php.sock")
        values = dict(values or {})
        values.update({"SOCKET": socket_path, "PHP_SOCKET": php_socket,
                       "USER": f"user {WORKER_USER};" if AS_ROOT else ""})
        with spawn_fcgi(os.path.join(root, "glyphor2.exe"), socket_path, cwd=root) as process, \
                spawn_fcgi(PHP_CGI, php_socket, cwd=root), \
                Server(root, template, scratch, values, nginx=True) as server:
            yield server, root, process
