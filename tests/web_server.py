"""Starts a web server for the tests on a free loopback port, serving one
directory: lighttpd (running the program as CGI, or starting it as a FastCGI
responder itself), or nginx, HAProxy or Caddy with the program a FastCGI
responder started by spawn-fcgi; and Apache httpd in each of the ways it runs
the program. Varnish goes in front of any of them."""
import contextlib
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

from processes import programs_running

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
SPAWN_FCGI = shutil.which("spawn-fcgi") or "/usr/bin/spawn-fcgi"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
CADDY = shutil.which("caddy") or "/usr/bin/caddy"
PHP_CGI = "/usr/bin/php-cgi"
# The account of the web servers' workers (Caddy as a whole) and of the
# FastCGI programs beside them, when the tests run as root (otherwise
# everything runs as the tests' own user).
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


# Per kind of server: the name of its configuration file in the scratch
# directory.
CONFIG_NAMES = {"lighttpd": "lighttpd.conf", "nginx": "nginx.conf", "haproxy": "haproxy.cfg",
                "caddy": "Caddyfile"}


class Server:
    """A web server in the foreground, lighttpd, nginx (nginx=True) or the
    `kind` "haproxy" or "caddy"; use as a context manager. Its configuration is
    the template with @ROOT@, @PORT@, @SCRATCH@, @LOG@, @PID@ and the names in
    `values` (as @NAME@) filled in; it is written to `scratch`, where the
    server's own files go. Caddy runs as WORKER_USER when the tests run as
    root (the others change their account themselves, as configured)."""

    def __init__(self, root, template, scratch, values=None, nginx=False, kind=None):
        self.root, self.template, self.scratch = root, template, scratch
        self.values = values or {}
        self.kind = kind or ("nginx" if nginx else "lighttpd")
        self.port = free_port()
        self.process = None

    def command(self, path, log):
        """The command line that runs the server from `path`, and the options
        of its process."""
        if self.kind == "nginx":
            return [NGINX, "-p", self.scratch, "-c", path, "-e", log], {}
        if self.kind == "haproxy":
            # -db: in the foreground, no fork.
            return [HAPROXY, "-db", "-f", path], {}
        if self.kind == "caddy":
            # Caddy keeps its data and its last configuration in the scratch
            # directory, not in the home directory.
            data = os.path.join(self.scratch, "caddy")
            os.makedirs(data, exist_ok=True)
            options = {"env": {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": data,
                               "XDG_DATA_HOME": data, "XDG_CONFIG_HOME": data}}
            if AS_ROOT:
                shutil.chown(data, WORKER_USER, WORKER_USER)
                options.update(user=WORKER_USER, group=WORKER_USER, extra_groups=[])
            return [CADDY, "run", "--config", path, "--adapter", "caddyfile"], options
        return [LIGHTTPD, "-D", "-f", path], {}

    def __enter__(self):
        name = self.kind
        with open(self.template) as f:
            conf = f.read()
        values = {"ROOT": self.root, "PORT": self.port, "SCRATCH": self.scratch,
                  "LOG": os.path.join(self.scratch, name + ".log"),
                  "PID": os.path.join(self.scratch, name + ".pid")}
        values.update(self.values)
        for key, value in values.items():
            conf = conf.replace(f"@{key}@", str(value))
        path = os.path.join(self.scratch, CONFIG_NAMES[name])
        with open(path, "w") as f:
            f.write(conf)
        command, options = self.command(path, values["LOG"])
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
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


class ServedPerClass:
    """The base of a test class that serves the program through a web server:
    the subclass's start(stack) starts the server, and whatever serves with
    it, once for all the tests of the class, entering each into `stack`, and
    sets what the tests use (cls.server, cls.root, the served directory, and
    cls.program, the process of a FastCGI program started for the class).
    After the class's last test all of it stops, in reverse order; a program
    started for the class, stopped with SIGTERM, must have exited with
    status 0."""

    program = None

    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.start(stack)
            cls.serving = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls.serving.close()
        if cls.program is not None:
            assert cls.program.returncode == 0, cls.program.returncode

    def on_one_connection(self, requests):
        """Sends `requests`, each (method, path, body or None, headers), one
        after another on one HTTP/1.1 connection to the server, which must
        keep it open: no answer says that it will close, and the same
        connection carries every request. Returns each answer as (status,
        headers, body)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20)
        answers = []
        try:
            local = None
            for method, path, body, headers in requests:
                connection.request(method, path, body, headers)
                response = connection.getresponse()
                answers.append((response.status, response.headers, response.read()))
                self.assertFalse(response.will_close, path)
                local = local or connection.sock.getsockname()
                self.assertEqual(connection.sock.getsockname(), local, path)
        finally:
            connection.close()
        return answers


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
def spawn_fcgi(program, socket_path=None, cwd=None, port=None, settings=None):
    """The program started by spawn-fcgi as a FastCGI responder on a Unix
    socket (or, given `port`, on TCP 127.0.0.1:port) as WORKER_USER when the
    tests run as root, in the foreground: spawn-fcgi binds the socket and
    becomes the program, with `settings` ({name: value}) in its environment.
    Yields the process; when done, sends it SIGTERM and waits for it (its
    exit status stays in process.returncode)."""
    if port is None:
        command = [SPAWN_FCGI, "-n", "-s", socket_path, "-M", "0660"]
        listening = lambda: os.path.exists(socket_path)  # noqa: E731
    else:
        command = [SPAWN_FCGI, "-n", "-a", "127.0.0.1", "-p", str(port)]
        listening = lambda: port_open(port)  # noqa: E731
    if AS_ROOT:
        command += ["-u", WORKER_USER, "-g", WORKER_USER]
        if port is None:
            command += ["-U", WORKER_USER, "-G", WORKER_USER]
    env = dict(settings or {}, PATH=os.environ.get("PATH", "/usr/bin:/bin"))
    process = subprocess.Popen(command + ["--", program], cwd=cwd, env=env)
    try:
        wait_until(listening, process, "spawn-fcgi " + program)
        yield process
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait(timeout=10)


@contextlib.contextmanager
def serve_spawned_program(program, template, kind, values=None, tcp=False, php=False,
                          settings=None):
    """`kind` ("nginx", "haproxy" or "caddy") serves a copy of the program, as
    glyphor2.exe, from www/ in a fresh scratch directory; spawn-fcgi starts
    the program as a FastCGI responder on a Unix socket in the scratch
    directory, which @SOCKET@ names and @ADDRESS@ gives as HAProxy writes it
    (with `tcp`, on 127.0.0.1:@FCGI_PORT@, a free port, which @ADDRESS@ gives
    then), and with `php` php-cgi for the PHP export on @PHP_SOCKET@; the
    program has `settings` ({name: value}) in its environment. As root,
    the server's workers and both programs run as WORKER_USER, who owns www/
    (the exports write there). Yields (server, served root, the program's
    process)."""
    with scratch_directory(program) as (scratch, root):
        os.chmod(scratch, 0o755)
        if AS_ROOT:
            shutil.chown(root, WORKER_USER, WORKER_USER)
        if kind == "nginx":
            # The configuration includes fastcgi_params from its own directory.
            shutil.copy("/etc/nginx/fastcgi_params", scratch)
        socket_path = os.path.join(scratch, "glyphor.sock")
        php_socket = os.path.join(scratch, "php.sock")
        fcgi_port = free_port() if tcp else None
        user = ""
        if AS_ROOT:
            user = {"nginx": f"user {WORKER_USER};",
                    "haproxy": f"user {WORKER_USER}\n    group {WORKER_USER}"}.get(kind, "")
        values = dict(values or {})
        values.update({"SOCKET": socket_path, "PHP_SOCKET": php_socket, "USER": user,
                       "FCGI_PORT": fcgi_port or "",
                       "ADDRESS": f"127.0.0.1:{fcgi_port}" if tcp else "unix@" + socket_path})
        with contextlib.ExitStack() as stack:
            process = stack.enter_context(spawn_fcgi(
                os.path.join(root, "glyphor2.exe"), None if tcp else socket_path, cwd=root,
                port=fcgi_port, settings=settings))
            if php:
                stack.enter_context(spawn_fcgi(PHP_CGI, php_socket, cwd=root))
            server = stack.enter_context(Server(root, template, scratch, values, kind=kind))
            yield server, root, process


@contextlib.contextmanager
def serve_program_nginx(program, template, values=None, settings=None):
    """nginx serves a copy of the program, as glyphor2.exe, from www/ in a
    fresh scratch directory; spawn-fcgi starts the program (and php-cgi for
    the PHP export) as a FastCGI responder on a Unix socket in the scratch
    directory, which @SOCKET@ (and @PHP_SOCKET@) name, the program with
    `settings` in its environment. As root, nginx's workers and both programs
    run as WORKER_USER, who owns www/ (the exports write there). Yields
    (server, served root, the program's process)."""
    with serve_spawned_program(program, template, "nginx", values, php=True,
                               settings=settings) as served:
        yield served


VARNISHD = shutil.which("varnishd") or "/usr/sbin/varnishd"


class Varnish:
    """varnishd in the foreground on a free loopback port, in front of the web
    server on `backend_port`: its VCL is the template with @BACKEND_PORT@ and
    the names in `values` filled in, written to `scratch` with Varnish's
    working directory and log; the cache in memory. Use as a context manager;
    get() as Server's. As root, Varnish runs its worker process under its own
    accounts (Debian's varnish and vcache)."""

    get = Server.get

    def __init__(self, template, scratch, backend_port, values=None):
        self.template, self.scratch = template, scratch
        self.values = dict(values or {}, BACKEND_PORT=backend_port)
        self.port = free_port()
        self.process = None

    def __enter__(self):
        with open(self.template) as f:
            vcl = f.read()
        for key, value in self.values.items():
            vcl = vcl.replace(f"@{key}@", str(value))
        path = os.path.join(self.scratch, "glyphor.vcl")
        with open(path, "w") as f:
            f.write(vcl)
        with open(os.path.join(self.scratch, "varnish.log"), "wb") as log:
            self.process = subprocess.Popen(
                [VARNISHD, "-F", "-a", "127.0.0.1:%d" % self.port, "-f", path,
                 "-n", os.path.join(self.scratch, "varnish"), "-s", "malloc,16m"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            # Varnish compiles the VCL first, with the C compiler.
            wait_until(lambda: port_open(self.port), self.process, "varnishd", timeout=60)
        except RuntimeError:
            self.__exit__()
            raise
        return self

    __exit__ = Server.__exit__


# Apache httpd, as Debian installs it: the program under mod_cgid or mod_fcgid,
# or started by spawn-fcgi with mod_proxy_fcgi connecting to it.
APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
APACHE_USER = "www-data"

# The server's own part of every configuration of Apache the tests write:
# everything in the scratch directory @SCRATCH@, on 127.0.0.1:@PORT@; the
# modules every one needs, @MODULES@ the others, and @SITE@ what it serves.
APACHE_CONF = """\
ServerRoot "@SCRATCH@"
ServerName 127.0.0.1
Listen 127.0.0.1:@PORT@
PidFile "@SCRATCH@/run/httpd.pid"
DefaultRuntimeDir "@SCRATCH@/run"
Mutex file:@SCRATCH@/run default
ErrorLog "@SCRATCH@/@ERROR_LOG@"
LogLevel warn
@USER@
LoadModule mpm_event_module @LIB@/mod_mpm_event.so
LoadModule authz_core_module @LIB@/mod_authz_core.so
LoadModule mime_module @LIB@/mod_mime.so
LoadModule dir_module @LIB@/mod_dir.so
LoadModule alias_module @LIB@/mod_alias.so
LoadModule env_module @LIB@/mod_env.so
@MODULES@
TypesConfig /etc/mime.types
DocumentRoot "@SCRATCH@/htdocs"
@SITE@
"""
# The site of ApacheServer: the program's directory served as /glyphor/.
# @SERVER_SETTINGS@ and @DIRECTORY@ are the mode's.
APACHE_SITE = """\
@SERVER_SETTINGS@
Alias /glyphor/ "@ROOT@/"
<Directory "@ROOT@">
@DIRECTORY@
</Directory>"""


def apache_template(modules, site, user=None, error_log="error.log"):
    """APACHE_CONF with the modules beyond the common ones, the site, the
    account of Apache's children (`user`, also their group; none: the
    account Apache starts as) and the error log's name in the scratch
    directory filled in. @SCRATCH@ and @PORT@ are left for the start."""
    account = "User %s\nGroup %s" % (user, user) if user else ""
    return rewrite(APACHE_CONF, [("@MODULES@", modules), ("@SITE@", site), ("@USER@", account),
                                 ("@ERROR_LOG@", error_log), ("@LIB@", APACHE_MODULES)])

# Per mode: the modules and their server-wide lines, the served directory's
# lines (as docs/apache.md gives them), and where a setting for the program
# goes and how: SetEnv in the directory (CGI: the environment of each request)
# or FcgidInitialEnv for the server (the environment the FastCGI process starts
# with). Under mod_proxy_fcgi the settings are the environment that spawn-fcgi
# starts the program with (serve_program_apache), none here. @SOCKET@ and
# @FCGI_PORT@ are where spawn-fcgi started the program.
DIRECTORY_CGID = """\
    Options +ExecCGI
    AddHandler cgi-script .exe
    DirectoryIndex glyphor2.exe
    Require all granted"""
DIRECTORY_FCGID = """\
    Options +ExecCGI
    AddHandler fcgid-script .exe
    DirectoryIndex glyphor2.exe
    Require all granted"""
# mod_proxy_fcgi drops the Content-Length that a FastCGI application sends
# unless the request's environment has ap_trust_cgilike_cl; the answer then
# goes out chunked.
DIRECTORY_PROXY_FCGI = """\
    DirectoryIndex glyphor2.exe
    Require all granted
    <Files "glyphor2.exe">
        SetHandler "@HANDLER@"
        SetEnv ap_trust_cgilike_cl 1
    </Files>"""
PROXY_MODULES = ("LoadModule proxy_module @LIB@/mod_proxy.so\n"
                 "LoadModule proxy_fcgi_module @LIB@/mod_proxy_fcgi.so")
CACHE_MODULES = ("LoadModule cache_module @LIB@/mod_cache.so\n"
                 "LoadModule cache_disk_module @LIB@/mod_cache_disk.so")
APACHE_MODES = {
    "cgid": {"modules": "LoadModule cgid_module @LIB@/mod_cgid.so\n"
                        'ScriptSock "@SCRATCH@/run/cgid.sock"',
             "directory": DIRECTORY_CGID,
             "setting": ("directory", "    SetEnv {name} {value}")},
    "fcgid": {"modules": "LoadModule fcgid_module @LIB@/mod_fcgid.so\n"
                         'FcgidIPCDir "@SCRATCH@/fcgid"\n'
                         'FcgidProcessTableFile "@SCRATCH@/fcgid/table"',
              "directory": DIRECTORY_FCGID,
              "setting": ("server", "FcgidInitialEnv {name} {value}")},
    # A new connection to the Unix socket for each request.
    "proxy_fcgi_unix": {
        "modules": PROXY_MODULES,
        "directory": DIRECTORY_PROXY_FCGI.replace(
            "@HANDLER@", "proxy:unix:@SOCKET@|fcgi://localhost"),
        "setting": None},
    # TCP, each Apache process keeping its connections open for the next
    # requests (the <Proxy> block defines the worker the handler's URL finds).
    # The first, with mod_cache keeping what the program's answers allow, on
    # disk (docs/caching.md).
    "proxy_fcgi_cache": {
        "modules": PROXY_MODULES + "\n" + CACHE_MODULES,
        "server": 'CacheRoot "@SCRATCH@/cache"\n'
                  "CacheEnable disk /glyphor/",
        "directory": DIRECTORY_PROXY_FCGI.replace(
            "@HANDLER@", "proxy:unix:@SOCKET@|fcgi://localhost"),
        "setting": None},
    "proxy_fcgi_tcp": {
        "modules": PROXY_MODULES,
        "server": '<Proxy "fcgi://127.0.0.1:@FCGI_PORT@">\n'
                  "    ProxySet enablereuse=on\n"
                  "</Proxy>",
        "directory": DIRECTORY_PROXY_FCGI.replace(
            "@HANDLER@", "proxy:fcgi://127.0.0.1:@FCGI_PORT@"),
        "setting": None},
}


class ApacheServer:
    """apache2 in the foreground from a configuration of its own, serving
    `root` as /glyphor/ in `mode` (a name in APACHE_MODES) with the program's
    `settings` ({name: value}, where the mode takes them), `request_env`
    (SetEnv in any mode) and the mode's `values` ({name: value} for @NAME@);
    use as a context manager. Its children run as www-data when the tests run
    as root. The error log is `self.error_log`."""

    get = Server.get

    def __init__(self, root, mode, scratch, settings=None, request_env=None, values=None):
        self.root, self.mode, self.scratch = root, mode, scratch
        self.settings = settings or {}
        self.request_env = request_env or {}
        self.values = values or {}
        self.port = free_port()
        self.error_log = os.path.join(scratch, "error.log")
        self.process = None

    def configuration(self):
        mode = APACHE_MODES[self.mode]
        parts = {"server": [mode["server"]] if "server" in mode else [],
                 "directory": [mode["directory"]]}
        if self.settings:
            place, line = mode["setting"]
            parts[place] += [line.format(name=n, value=v) for n, v in self.settings.items()]
        # Variables for each request's environment, whatever the mode.
        parts["directory"] += ["    SetEnv %s %s" % item for item in self.request_env.items()]
        user = APACHE_USER if os.geteuid() == 0 else None
        conf = apache_template(mode["modules"], APACHE_SITE, user)
        for key, value in (("@SERVER_SETTINGS@", "\n".join(parts["server"])),
                           ("@DIRECTORY@", "\n".join(parts["directory"])),
                           ("@SCRATCH@", self.scratch), ("@ROOT@", self.root),
                           ("@PORT@", str(self.port))) + tuple(
                               ("@%s@" % name, str(value)) for name, value in self.values.items()):
            conf = conf.replace(key, value)
        return conf

    def __enter__(self):
        for name in ("run", "htdocs"):
            os.makedirs(os.path.join(self.scratch, name), exist_ok=True)
        if self.mode == "proxy_fcgi_cache":
            # mod_cache_disk's files, written by Apache's account.
            cache = os.path.join(self.scratch, "cache")
            os.makedirs(cache, exist_ok=True)
            if os.geteuid() == 0:
                shutil.chown(cache, APACHE_USER, APACHE_USER)
        if self.mode == "fcgid":
            # mod_fcgid's processes make their sockets there, as www-data.
            ipc = os.path.join(self.scratch, "fcgid")
            os.makedirs(ipc, exist_ok=True)
            if os.geteuid() == 0:
                shutil.chown(ipc, APACHE_USER, APACHE_USER)
        path = os.path.join(self.scratch, "httpd.conf")
        with open(path, "w") as f:
            f.write(self.configuration())
        self.process = subprocess.Popen([APACHE, "-f", path, "-DFOREGROUND"],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("apache2 did not start; see " + self.error_log)

    def __exit__(self, *exc):
        # SIGTERM: Apache stops its children, mod_fcgid's processes included.
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)

    def error_lines(self):
        with open(self.error_log, "rb") as f:
            return f.read().splitlines()


@contextlib.contextmanager
def serve_program_apache(program, mode, settings=None, request_env=None):
    """Serves a copy of the program, as glyphor2.exe, from www/ in a fresh
    scratch directory under Apache in `mode` (a name in APACHE_MODES). www/
    belongs to Apache's account, which must write the exports there; nothing
    else is writable by it. Under mod_proxy_fcgi, spawn-fcgi starts the program
    first (as that account), on a Unix socket in the scratch directory or on a
    free TCP port, with the `settings` in its environment, and
    `server.program` is its process (otherwise None).
    Yields (server, served root); when done, stops the server (then the
    program started by spawn-fcgi), waits for the program's processes to end,
    and removes the scratch directory."""
    scratch = tempfile.mkdtemp()
    served = os.path.join(scratch, "www", "glyphor2.exe")
    left = []
    try:
        os.chmod(scratch, 0o755)  # Apache's account reaches www/ through it
        root = os.path.dirname(served)
        os.mkdir(root, 0o755)
        shutil.copy(program, served)
        if os.geteuid() == 0:
            shutil.chown(root, APACHE_USER, APACHE_USER)
        with contextlib.ExitStack() as stack:
            program_process, values = None, {}
            if mode.startswith("proxy_fcgi"):
                # The settings are the environment spawn-fcgi starts it with.
                address = {"settings": settings}
                settings = None
                if mode == "proxy_fcgi_tcp":
                    values["FCGI_PORT"] = free_port()
                    address["port"] = values["FCGI_PORT"]
                else:
                    values["SOCKET"] = os.path.join(scratch, "glyphor.sock")
                    address["socket_path"] = values["SOCKET"]
                program_process = stack.enter_context(spawn_fcgi(served, cwd=root, **address))
            server = stack.enter_context(
                ApacheServer(root, mode, scratch, settings, request_env, values))
            server.program = program_process
            yield server, root
    finally:
        deadline = time.monotonic() + 10
        while programs_running(served) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = programs_running(served)
        for pid in left:
            os.kill(pid, 9)
        shutil.rmtree(scratch)
    if left:
        raise RuntimeError("the program kept running after Apache stopped: %s" % left)


# The recipes of docs/*.md, applied to copies of Debian's own configuration.
# A recipe is the indented block after a line "<!-- recipe: NAME -->" (also
# "log:" for the form of a log line, "commands:" for the commands to run).


def doc_block(path, name, kind="recipe"):
    """The text of the block marked `<!-- KIND: NAME -->` in the markdown file
    at `path`, without its four spaces of indentation."""
    with open(path) as f:
        lines = f.read().split("\n")
    marker = "<!-- %s: %s -->" % (kind, name)
    if lines.count(marker) != 1:
        raise LookupError("%s: %d blocks marked %s" % (path, lines.count(marker), marker))
    i = lines.index(marker) + 1
    while i < len(lines) and not lines[i].strip():
        i += 1
    block = []
    while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
        block.append(lines[i][4:])
        i += 1
    while block and not block[-1].strip():
        block.pop()
    if not block:
        raise LookupError("%s: the block marked %s is empty" % (path, marker))
    return "\n".join(block) + "\n"


def rewrite(text, replacements, what="the configuration", every=True):
    """`text` with each (old, new) of `replacements` applied in turn. With
    `every`, each old string must occur, so that a changed recipe or a changed
    stock file fails here instead of going unnoticed."""
    for old, new in replacements:
        if every and old not in text:
            raise ValueError("%r is not in %s" % (old, what))
        text = text.replace(old, new)
    return text


def indented(text, spaces):
    """`text` with each line that is not empty indented by `spaces`."""
    return "\n".join(" " * spaces + line if line else line for line in text.split("\n"))


def rewrite_file(path, replacements):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(rewrite(text, replacements, path))


def copy_stock_tree(name, scratch):
    """A copy of /etc/NAME, Debian's configuration of a server, in `scratch`
    (its links kept as they are); returns its path."""
    copy = os.path.join(scratch, name)
    shutil.copytree("/etc/" + name, copy, symlinks=True)
    return copy


@contextlib.contextmanager
def running(command, port, what, **options):
    """Runs `command` in the foreground until done; waits until 127.0.0.1:port
    takes connections. Yields the process; ends it with SIGTERM."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
    try:
        wait_until(lambda: port_open(port), process, what)
        yield process
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait(timeout=20)
