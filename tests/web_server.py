"""Starts lighttpd on a free loopback port, serving one directory."""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A lighttpd in the foreground; use as a context manager."""

    def __init__(self, root, template, scratch):
        self.root, self.template, self.scratch = root, template, scratch
        self.port = free_port()
        self.process = None

    def __enter__(self):
        with open(self.template) as f:
            conf = f.read()
        for key, value in {"@ROOT@": self.root, "@PORT@": str(self.port),
                           "@LOG@": os.path.join(self.scratch, "lighttpd.log"),
                           "@PID@": os.path.join(self.scratch, "lighttpd.pid")}.items():
            conf = conf.replace(key, value)
        path = os.path.join(self.scratch, "lighttpd.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.process = subprocess.Popen([LIGHTTPD, "-D", "-f", path])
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
        raise RuntimeError("lighttpd did not start")

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def get(self, path, body=None, content_type="application/x-www-form-urlencoded"):
        """Returns (status, headers, body bytes); a body makes it a POST."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body)
        if body is not None:
            request.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(request, timeout=20) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()


@contextlib.contextmanager
def serve_program(program, template):
    """Serves a copy of the program, as glyphor2.exe, from www/ in a fresh
    scratch directory (the server's own files go beside www/, in
    server.scratch). Yields (server, served root); when done, stops the server
    and removes the scratch directory."""
    scratch = tempfile.mkdtemp()
    try:
        root = os.path.join(scratch, "www")
        os.mkdir(root)
        shutil.copy(program, os.path.join(root, "glyphor2.exe"))
        with Server(root, template, scratch) as server:
            yield server, root
    finally:
        shutil.rmtree(scratch)
