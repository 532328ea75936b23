"""A pristine Debian 12 booted with systemd as process 1, for the tests that
follow the docs where the program lives.

The base system is bootstrapped once with debootstrap from the Debian mirror
that this machine's apt sources name, with the updates and security suites as
the Debian installer adds them, upgraded, and kept as a cache outside the
checkout (GLYPHOR_SYSTEM_CACHE, /var/cache/glyphor-tests by default; made
again when it is a week old). The packages the scenarios install are
downloaded into the base's apt cache at the same time, but not installed, so
that every scenario installs them as a new user would, without waiting for
the network. Each scenario boots its own copy (an overlay on the base, thrown
away afterwards) with `systemd-nspawn -b`, sharing this machine's network
(or in a network namespace of the test's own), and runs commands inside
through nsenter into its process 1."""
import fcntl
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

SUITE = "bookworm"
CACHE = os.environ.get("GLYPHOR_SYSTEM_CACHE", "/var/cache/glyphor-tests")
MAX_AGE = 7 * 24 * 3600
# What the scenarios install, fetched with the base: the package build's
# dependencies, the web servers of the docs and the tools the checks use.
DOWNLOADS = """build-essential dpkg-dev debhelper cmake libgtest-dev php-cgi python3 python3-pil
    git curl man-db iproute2 nginx apache2 libapache2-mod-fcgid lighttpd haproxy caddy spawn-fcgi
    prometheus""".split()
# What the scripts that the scenarios run themselves install beyond those:
# scripts/build-windows's cross compiler and installer tools.
DOWNLOADS += "g++-mingw-w64-x86-64-posix wixl msitools faketime".split()
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NSPAWN = ["systemd-nspawn", "--register=no", "--keep-unit", "--quiet"]


def available():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("debootstrap", "systemd-nspawn", "nsenter"):
        if not shutil.which(tool):
            return tool + " is not installed"
    return None


def apt_sources():
    """(URI, suites) of every Debian source this machine's apt reads, in the
    one-line and the deb822 forms."""
    found = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            for line in open(path):
                words = line.split("#")[0].split()
                if words and words[0] == "deb":
                    words = [w for w in words[1:] if not w.startswith("[")]
                    if len(words) >= 2:
                        found.append((words[0], [words[1]]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in open(path).read().split("\n\n"):
            fields = {}
            for line in stanza.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
            if "deb" in fields.get("types", []) and fields.get("uris"):
                found.append((fields["uris"][0], fields.get("suites", [])))
    return found


def mirrors():
    """The URIs of the Debian archive and of its security archive."""
    sources = apt_sources()
    main = [uri for uri, suites in sources if SUITE in suites]
    security = [uri for uri, suites in sources if SUITE + "-security" in suites]
    if not main:
        raise RuntimeError("no apt source of this machine names the suite " + SUITE)
    return main[0], (security or [main[0].rstrip("/") + "-security"])[0]


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def base_directory():
    return os.path.join(CACHE, "%s-%s" % (SUITE, architecture()))


def base_is_fresh(base):
    stamp = os.path.join(base, ".glyphor-base")
    if not os.path.exists(stamp):
        return False
    with open(stamp) as f:
        if f.read().split() != DOWNLOADS:
            return False
    return time.time() - os.stat(stamp).st_mtime < MAX_AGE


def log_step(log, words):
    log.write("\n$ %s\n" % " ".join(words))
    log.flush()
    subprocess.run(words, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                   check=True, timeout=1800)


def ensure_base():
    """The path of the cached base system, made first when it is missing or
    old (one maker at a time)."""
    os.makedirs(CACHE, exist_ok=True)
    base = base_directory()
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if base_is_fresh(base):
            return base
        main, security = mirrors()
        tree = base + ".new"
        shutil.rmtree(tree, ignore_errors=True)
        started = time.monotonic()
        with open(base + ".log", "w") as log:
            log_step(log, ["debootstrap", "--arch=" + architecture(), SUITE, tree, main])
            with open(os.path.join(tree, "etc/apt/sources.list"), "w") as f:
                f.write("deb %s %s main\n" % (main, SUITE))
                f.write("deb %s %s-updates main\n" % (main, SUITE))
                f.write("deb %s %s-security main\n" % (security, SUITE))
            script = ("export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && "
                      "apt-get upgrade -y -qq && apt-get install -y -qq --download-only " +
                      " ".join(DOWNLOADS))
            log_step(log, NSPAWN + ["--pipe", "-D", tree, "sh", "-c", script])
            log.write("\nmade in %.0f s\n" % (time.monotonic() - started))
        with open(os.path.join(tree, ".glyphor-base"), "w") as f:
            f.write(" ".join(DOWNLOADS) + "\n")
        shutil.rmtree(base, ignore_errors=True)
        os.rename(tree, base)
        return base


class Failed(AssertionError):
    pass


class System:
    """One booted copy of the base system: `run` a shell command inside it,
    `path` of a file inside it, seen from here."""

    def __init__(self, name, boot_timeout=180, network_namespace=None):
        self.name = name
        # A network namespace of /run/netns to boot the system in, instead of
        # sharing this machine's network.
        self.network_namespace = network_namespace
        self.boot_timeout = boot_timeout
        self.scratch = None
        self.nspawn = None
        self.leader = None
        self.mounted = False

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def __enter__(self):
        base = ensure_base()
        runs = os.path.join(CACHE, "run")
        os.makedirs(runs, exist_ok=True)
        sweep_stale(runs)
        self.scratch = tempfile.mkdtemp(prefix=self.name + "-", dir=runs)
        # Held while the system lives: a copy whose lock is free was left
        # by a run that was killed.
        self.lock = open(os.path.join(self.scratch, "lock"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.root = os.path.join(self.scratch, "root")
        try:
            self._make_root(base)
            self._boot()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _make_root(self, base):
        upper, work = os.path.join(self.scratch, "upper"), os.path.join(self.scratch, "work")
        for d in (self.root, upper, work):
            os.mkdir(d)
        options = "lowerdir=%s,upperdir=%s,workdir=%s" % (base, upper, work)
        if subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, self.root],
                          capture_output=True).returncode == 0:
            self.mounted = True
        else:  # no overlayfs here: a whole copy
            subprocess.run(["cp", "-a", "--reflink=auto", base + "/.", self.root], check=True)
        with open(self.path("/etc/hostname"), "w") as f:
            f.write(self.name + "\n")
        # apt's question before it installs, answered as the docs' reader would.
        with open(self.path("/etc/apt/apt.conf.d/90yes"), "w") as f:
            f.write('APT::Get::Assume-Yes "true";\n')

    def _boot(self):
        self.console = os.path.join(self.scratch, "console.log")
        with open(self.console, "wb") as console:
            self.nspawn = subprocess.Popen(
                NSPAWN + ["-b", "-D", self.root, "-M", self.name, "--console=pipe"] + (
                    ["--network-namespace-path=/run/netns/" + self.network_namespace]
                    if self.network_namespace else []),
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                start_new_session=True)
        with open(os.path.join(self.scratch, "nspawn.pid"), "w") as f:
            f.write("%d\n" % self.nspawn.pid)
        deadline = time.monotonic() + self.boot_timeout
        while self.leader is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise Failed("the system did not boot:\n" + self.console_text())
            children = subprocess.run(["pgrep", "-P", str(self.nspawn.pid)],
                                      capture_output=True, text=True).stdout.split()
            for pid in children:
                if is_init(pid):
                    self.leader = int(pid)
                    with open(os.path.join(self.scratch, "leader.pid"), "w") as f:
                        f.write("%d\n" % self.leader)
            time.sleep(0.1)
        state = ""
        while not state and time.monotonic() < deadline:
            # Empty until systemd answers on its socket.
            state = self.run("systemctl is-system-running --wait", check=False,
                             timeout=max(1, deadline - time.monotonic())).stdout.strip()
            time.sleep(0.1)
        if state not in ("running", "degraded"):
            raise Failed("the system is %r:\n%s" % (state, self.console_text()))
        self.boot_state = state

    def console_text(self):
        with open(self.console, errors="replace") as f:
            return f.read()[-4000:]

    def run(self, command, check=True, timeout=600, input=None, env=None):
        """Runs `command` (lines of shell, the first failure ending it) as root
        inside, from /root, in a login-like environment, and returns the
        completed process (stdout and stderr as text)."""
        variables = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb",
                     "DEBIAN_FRONTEND": "noninteractive"}
        variables.update(env or {})
        words = ["nsenter", "-t", str(self.leader), "-a", "env", "-i"]
        words += ["%s=%s" % item for item in variables.items()]
        words += ["sh", "-ec", "cd /root\n" + command]
        done = subprocess.run(words, input=input, capture_output=True, text=True,
                              timeout=timeout, errors="replace",
                              stdin=None if input is not None else subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise Failed("inside %s, %r exited with %d:\n%s%s" % (
                self.name, command, done.returncode, done.stdout[-3000:], done.stderr[-3000:]))
        return done

    def __exit__(self, *exc):
        if self.nspawn is not None:
            if self.nspawn.poll() is None:
                # nspawn asks the system to power off on SIGTERM.
                self.nspawn.send_signal(signal.SIGTERM)
                try:
                    self.nspawn.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(self.nspawn.pid, signal.SIGKILL)
                    self.nspawn.wait()
                    kill_system(self.leader)
        if self.mounted:
            if subprocess.run(["umount", self.root]).returncode != 0:
                subprocess.run(["umount", "-l", self.root])
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.lock.close()
        return False


def is_init(pid):
    """Whether `pid` is process 1 of a PID namespace of its own."""
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return line.split()[-1] == "1" and len(line.split()) > 2
    except OSError:
        pass
    return False


def kill_system(leader):
    """Ends every process of a system at once: its process 1 killed takes
    the rest of its PID namespace with it."""
    if leader and is_init(leader):
        os.kill(leader, signal.SIGKILL)


def sweep_stale(runs):
    """Stops and removes the systems of runs that were killed before they
    could clean up (their lock is free): a system left running would hold
    port 80 and its copy."""
    for name in os.listdir(runs):
        scratch = os.path.join(runs, name)
        try:
            lock = open(os.path.join(scratch, "lock"))
        except OSError:
            continue  # being made, or not a system's
        with lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # alive
            stop_stale(scratch)


def stop_stale(scratch):
    try:
        with open(os.path.join(scratch, "nspawn.pid")) as f:
            pid = int(f.read())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            alive = f.read().startswith(b"systemd-nspawn")
    except (OSError, ValueError):
        alive = False
    if alive:  # nothing of the system is wanted: no orderly power-off
        os.killpg(pid, signal.SIGKILL)
    try:
        with open(os.path.join(scratch, "leader.pid")) as f:
            kill_system(int(f.read()))
    except (OSError, ValueError):
        pass
    root = os.path.join(scratch, "root")
    with open("/proc/mounts") as f:
        if any(line.split()[1] == root for line in f):
            subprocess.run(["umount", "-l", root])
    shutil.rmtree(scratch, ignore_errors=True)
