"""Debian's docker (docker.io) for the tests: a daemon of the test's own,
with its data root, exec root, pid file, socket, configuration and key, and
the client's configuration, all in a scratch directory, never the machine's.

The daemon makes no bridge and touches neither the firewall nor the
kernel's forwarding (--bridge=none --iptables=false --ip-forward=false
--ip-masq=false): its containers run on the host's network, the program
bound to 127.0.0.1, or on none. Where a system containerd runs, the daemon
uses it, in a namespace of its own; otherwise it starts its own under its
exec root. Whatever its exec root, the daemon makes the empty directory
/run/docker/plugins; it is removed again when the daemon made it."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import podman as pm
from support import wait_until

DOCKERD = "/usr/sbin/dockerd"
# Debian's client, not another one that may come first on the path.
DOCKER = "/usr/bin/docker"
PLUGINS = "/run/docker/plugins"


def unavailable():
    """Why the tests' docker daemon cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in (DOCKERD, DOCKER):
        if not os.path.exists(tool):
            return tool + " is not installed (docker.io)"
    for tool in ("containerd", "runc"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            return tool + " is not installed"
    return None


def skip_unless_available():
    """Ends the test file with status 77 (skipped) where the daemon cannot
    run."""
    why = unavailable()
    if why:
        print("skipped: " + why, file=sys.stderr)
        sys.exit(77)


class Docker:
    """The daemon, started; the client (`run`, or `env` for a shell) talks
    to it alone. Use as a context manager: at the end every container is
    removed, the daemon stopped and the scratch directory removed."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="glyphor-docker-")
        os.chmod(self.scratch, 0o755)

        def path(name):
            return os.path.join(self.scratch, name)

        self.socket = path("docker.sock")
        # The page's commands say `docker`: the first on the path is Debian's.
        os.mkdir(path("bin"))
        os.symlink(DOCKER, path("bin/docker"))
        # The daemon's key, which it would otherwise write in /etc/docker.
        with open(path("daemon.json"), "w") as f:
            json.dump({"deprecated-key-path": path("key.json")}, f)
        self.env = dict(os.environ, DOCKER_HOST="unix://" + self.socket,
                        DOCKER_CONFIG=path("client"),
                        PATH=path("bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        # The directories of PLUGINS that the daemon makes, the deepest first.
        self.made = [d for d in (PLUGINS, os.path.dirname(PLUGINS)) if not os.path.exists(d)]
        # containerd takes letters and digits parted by single dots, dashes or
        # underscores: the scratch's random part, which may hold any of those
        # at either end, goes in hex.
        namespace = "glyphor-docker-" + os.path.basename(self.scratch)[
            len("glyphor-docker-"):].encode().hex()
        self.log = open(path("daemon.log"), "wb")
        self.daemon = subprocess.Popen([
            DOCKERD, "--config-file", path("daemon.json"), "--data-root", path("root"),
            "--exec-root", path("exec"), "--pidfile", path("docker.pid"),
            "--host", "unix://" + self.socket,
            "--containerd-namespace", namespace,
            "--containerd-plugins-namespace", namespace + "-plugins",
            "--bridge=none", "--iptables=false", "--ip-forward=false", "--ip-masq=false"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            if not wait_until(self.answers, timeout=60):
                raise RuntimeError("dockerd did not answer within 60 s:\n" + self.daemon_log())
        except BaseException:
            self.__exit__()
            raise

    def answers(self):
        if self.daemon.poll() is not None:
            raise RuntimeError("dockerd ended with status %d:\n%s"
                               % (self.daemon.returncode, self.daemon_log()))
        return self.run("version", check=False, timeout=10).returncode == 0

    def daemon_log(self):
        with open(os.path.join(self.scratch, "daemon.log"), errors="replace") as f:
            return f.read()[-3000:]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.daemon.poll() is None:
            names = self.run("ps", "--all", "--quiet", check=False, timeout=30).stdout.split()
            if names:
                self.run("rm", "--force", *names, check=False)
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.daemon.pid, signal.SIGKILL)
                self.daemon.wait()
        self.log.close()
        pm.remove_scratch(self.scratch)
        for directory in self.made:
            try:
                os.rmdir(directory)
            except OSError:
                break

    def run(self, *args, check=True, timeout=120, **options):
        """Runs `docker ARGS` to its end; returns the CompletedProcess (its
        output as text)."""
        options.setdefault("capture_output", True)
        done = subprocess.run([DOCKER] + list(args), env=self.env, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, **options)
        if check and done.returncode != 0:
            raise RuntimeError("docker %s: %d\n%s" % (" ".join(args), done.returncode,
                                                      done.stderr))
        return done

    def shell(self, commands, cwd=pm.SOURCE, timeout=120):
        """Runs `commands` with bash (in `cwd`, the repository by default),
        the client talking to this daemon; returns the CompletedProcess."""
        return subprocess.run(["bash", "-euo", "pipefail", "-c", commands], env=self.env,
                              cwd=cwd, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def inspect(self, name, what="container"):
        return json.loads(self.run(what, "inspect", name).stdout)[0]
