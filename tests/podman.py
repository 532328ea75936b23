"""podman for the tests, with a configuration, an image store and a run
directory of the test's own in a scratch directory, never the machine's; and
the program's image built into that store by scripts/image.

The configuration names runc as the runtime and sets ulimits within this
process's hard limits (where the tests run here, root lacks
CAP_SYS_RESOURCE and may not raise them, and cgroups are hybrid); it never
pulls an image and knows no registry. Containers are reached only through
127.0.0.1 (a port published there, or the host's network with the program
bound to 127.0.0.1) or through a socket passed in, never through podman's
own bridge: a network of a container's own is slirp4netns's, inside the
container's namespace, on NETWORK."""
import ctypes
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import fastcgi_client as fcgi

PODMAN = shutil.which("podman") or "/usr/bin/podman"
# slirp4netns's network inside a container's namespace (the host's own
# namespace has nothing on it; a port published on 127.0.0.1 reaches it).
NETWORK = "slirp4netns:cidr=192.0.2.0/24"
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSION = os.environ.get("GLYPHOR_VERSION", "")
IMAGE = "localhost/glyphor:" + VERSION
LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def unavailable():
    """Why podman cannot run containers here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("podman", "skopeo", "runc", "slirp4netns"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            return tool + " is not installed"
    return None


def skip_unless_available():
    """Ends the test file with status 77 (skipped) where podman cannot run."""
    why = unavailable()
    if why:
        print("skipped: " + why, file=sys.stderr)
        sys.exit(77)


def ulimits():
    """nofile and nproc for every container, within this process's hard
    limits: its open files, and at most 4096 processes (podman starts the
    runtime with a process limit of its own, the kernel's largest process
    number here, which a higher value would exceed)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    processes = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    if processes == resource.RLIM_INFINITY or processes > 4096:
        processes = 4096
    return '["nofile=%d:%d", "nproc=%d:%d"]' % (soft, hard, processes, processes)


class Podman:
    """podman and skopeo with the scratch directory's configuration and
    store. Use as a context manager: at the end every container and pod is
    removed, the store's mounts undone and the directory removed."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="glyphor-podman-")
        os.chmod(self.scratch, 0o755)  # the containers' account reaches the store
        root, run = os.path.join(self.scratch, "root"), os.path.join(self.scratch, "run")
        files = {
            "containers.conf": f"""\
[containers]
default_ulimits = {ulimits()}
log_driver = "k8s-file"
[network]
network_config_dir = "{self.scratch}/networks"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{self.scratch}/events.log"
tmp_dir = "{run}/libpod"
volume_path = "{root}/volumes"
""",
            "storage.conf": f"""\
[storage]
driver = "overlay"
graphroot = "{root}"
runroot = "{run}"
""",
            "registries.conf": "unqualified-search-registries = []\n",
        }
        for name, text in files.items():
            with open(os.path.join(self.scratch, name), "w") as f:
                f.write(text)
        self.env = dict(os.environ,
                        CONTAINERS_CONF=os.path.join(self.scratch, "containers.conf"),
                        CONTAINERS_STORAGE_CONF=os.path.join(self.scratch, "storage.conf"),
                        CONTAINERS_REGISTRIES_CONF=os.path.join(self.scratch, "registries.conf"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for command in (["pod", "rm", "--all", "--force"], ["rm", "--all", "--force"],
                        ["rmi", "--all", "--force"]):
            self.run(*command, check=False)
        remove_scratch(self.scratch)

    def command(self, *args):
        return [PODMAN] + list(args)

    def run(self, *args, check=True, timeout=120, **options):
        """Runs `podman ARGS` to its end; returns the CompletedProcess (its
        output as text)."""
        options.setdefault("capture_output", True)
        done = subprocess.run(self.command(*args), env=self.env, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, **options)
        if check and done.returncode != 0:
            raise RuntimeError("podman %s: %d\n%s" % (" ".join(args), done.returncode,
                                                      done.stderr))
        return done

    def inspect(self, name, what="container"):
        return json.loads(self.run(what, "inspect", name).stdout)[0]

    def build_image(self, program, output=None, build=None):
        """scripts/image with this store: the image of `program` (or of a
        program it builds in `build`), its archive in `output` (by default
        the scratch directory). Returns the digests it printed: (the
        manifest's, the image ID)."""
        command = [os.path.join(SOURCE, "scripts", "image"),
                   "--output", output or self.scratch]
        command += ["--program", program] if program else ["--build", build]
        done = subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=600, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError("scripts/image: %d\n%s%s" % (done.returncode, done.stdout,
                                                            done.stderr))
        return printed_digests(done.stdout)

    def state(self, name):
        """(status, exit code) of a container."""
        state = self.inspect(name)["State"]
        return state["Status"], state["ExitCode"]

    def logs(self, name):
        """What the container wrote on its standard output and error."""
        done = self.run("logs", name)
        return done.stdout + done.stderr

    def listening(self, name, port=9000):
        """Whether the container's process 1 runs and a socket listens on TCP
        `port` in the container's network namespace."""
        state = self.inspect(name)["State"]
        if state["Status"] != "running" or not state["Pid"]:
            return False
        try:
            with open("/proc/%d/net/tcp" % state["Pid"]) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            return False
        # local address (hex address:hex port) and state (0A: listening)
        return any(line.split()[1].endswith(":%04X" % port) and line.split()[3] == "0A"
                   for line in lines)


class Stopped:
    """A container as processes.stop_under_clients sees a process: SIGTERM
    is `podman stop` (which sends it to process 1 and returns once the
    container has ended), and the exit status is the container's."""

    def __init__(self, store, name):
        self.store, self.name = store, name

    def send_signal(self, signal_number):
        assert signal_number == signal.SIGTERM, signal_number
        self.store.run("stop", self.name)

    def wait(self, timeout=None):
        status, code = self.store.state(self.name)
        assert status == "exited", status
        return code


def remove_scratch(scratch):
    """Removes a scratch directory of a runtime's own, what the runtime
    mounted in it first (an overlay, the containers' shared memory, a
    network namespace), the deepest first."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f]
    for mount in sorted((m for m in mounts if m.startswith(scratch + "/")), key=len,
                        reverse=True):
        subprocess.run(["umount", "-l", mount], check=False)
    shutil.rmtree(scratch, ignore_errors=True)


def printed_digests(output):
    """(manifest digest, image ID) of scripts/image's output."""
    digests = {}
    for line in output.splitlines():
        for name in ("manifest digest", "image ID"):
            if line.startswith(name + " "):
                digests[name] = line.split()[len(name.split())]
    return digests["manifest digest"], digests["image ID"]


def fcgi_request(address, sock=None, **request):
    """One FastCGI request to `address` ((host, port) or a Unix socket's
    path), on a connection of its own (or on `sock`, kept open); returns its
    fastcgi_client.Reply."""
    own = sock is None
    if own:
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect(address)
    try:
        sock.sendall(fcgi.request_bytes(1, keep=not own, **request))
        records, _ = fcgi.read_records(sock, fcgi.ended(1))
        return fcgi.reply_of(records, 1)
    finally:
        if own:
            sock.close()


def served(port):
    """Whether the program on 127.0.0.1:`port` answers a picture, rather
    than closing the connection at once (as it does to a peer that
    FCGI_WEB_SERVER_ADDRS leaves out)."""
    try:
        return bool(fcgi_request(("127.0.0.1", port), query="gif=30").stdout)
    except ConnectionResetError:
        return False


def ping(port):
    """Whether the program on 127.0.0.1:`port` answers its ping path
    (/ping, the image's) with pong."""
    try:
        return fcgi_request(("127.0.0.1", port), env={"SCRIPT_NAME": "/ping"}).stdout.endswith(
            b"\r\n\r\npong\n")
    except OSError:
        return False


def inside(pid, action):
    """Runs `action()` in a thread that has entered the network namespace of
    process `pid` and returns what it returned: a socket made there stays
    there, and reaches the container's own 127.0.0.1."""
    fd = network_namespace(pid)
    try:
        return in_namespace(fd, action)
    finally:
        os.close(fd)


def network_namespace(pid):
    """A descriptor of the network namespace of process `pid`. It keeps the
    namespace, and what the kernel counts there, after the process and its
    container have ended; the caller closes it."""
    return os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)


def tcp_counters(namespace):
    """The kernel's TCP counters in the network namespace of descriptor
    `namespace`, by name (those of /proc/net/snmp and /proc/net/netstat):
    among them EstabResets, connections reset once established (both ends
    count where both are in the namespace), and AttemptFails, connections
    refused or reset before they were established."""
    def read():
        counters = {}
        for name in ("snmp", "netstat"):
            with open("/proc/thread-self/net/" + name) as f:
                lines = f.read().splitlines()
            for names, values in zip(lines[::2], lines[1::2]):
                if names.startswith("Tcp"):
                    counters.update(zip(names.split()[1:], map(int, values.split()[1:])))
        return counters

    return in_namespace(namespace, read)


def in_namespace(namespace, action):
    """Runs `action()` in a thread that has entered the network namespace of
    descriptor `namespace`; returns what it returned."""
    result = {}

    def enter():
        try:
            if LIBC.setns(namespace, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            result["value"] = action()
        except BaseException as e:  # raised again in the caller's thread
            result["error"] = e

    thread = threading.Thread(target=enter)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def connect_inside(pid, port):
    """A TCP connection to 127.0.0.1:`port` in the network namespace of
    process `pid`."""
    return inside(pid, lambda: socket.create_connection(("127.0.0.1", port), timeout=20))
