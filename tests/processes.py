"""Processes seen from outside, through /proc: their children, their state,
what they hold (descriptors, connections, memory) and the processor time they
used; the workers of a program started with several processes; and reloads
and stops under a stream of clients."""
import contextlib
import os
import signal
import threading
import time
import types

from support import wait_until


def open_descriptors(pid):
    """How many descriptors the process holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_bytes(pid):
    """The process's resident memory, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def status_fields(pid):
    """{name: value} of /proc/PID/status (its accounts, capabilities,
    NoNewPrivs...)."""
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (the state
    first, then the parent)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def process_ticks(pid):
    """Processor time the process has used, user and system, in clock ticks."""
    fields = proc_stat(pid)
    return int(fields[11]) + int(fields[12])


def children(pid):
    """The processes whose parent is `pid`, that have not ended."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = proc_stat(int(entry))
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return sorted(found)


def alive(pid):
    """Whether the process runs (it has not ended, nor become a zombie)."""
    try:
        return proc_stat(pid)[0] not in ("Z", "X")
    except OSError:
        return False


def pause(pid):
    """Stops the process, and returns once it has stopped (a signal takes
    effect when the process next runs)."""
    os.kill(pid, signal.SIGSTOP)

    def stopped():
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"

    assert wait_until(stopped)


def client_ports(pid):
    """The peers' ports of the TCP connections that process `pid` holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes and fields[2] != "00000000:0000":
                ports.add(int(fields[2].split(":")[1], 16))
    return ports


def waiting(pid):
    """Whether the process sleeps in its wait for connections."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return "epoll" in f.read()
    except OSError:
        return False


def workers_of(responder, count):
    """The workers, once `count` of them run and each waits for connections
    (a worker that is still starting takes none, which a slow build shows)."""
    pid = responder.process.pid
    assert wait_until(lambda: len(children(pid)) == count), children(pid)
    assert wait_until(lambda: all(waiting(w) for w in children(pid))), children(pid)
    return children(pid)


def open_connections(pid):
    """How many connections the process holds open (sockets other than its
    standard input, the listening one)."""
    fd_dir = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(fd_dir):
        with contextlib.suppress(FileNotFoundError):
            if fd != "0" and os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                count += 1
    return count


def program_file(pid):
    """The program file that process `pid` runs. A program for another
    processor runs inside qemu-user, which binfmt_misc starts with the
    program's path after its own."""
    exe = os.readlink("/proc/%s/exe" % pid)
    if os.path.basename(exe).startswith("qemu-"):
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[1].decode()
    return exe


def programs_running(path):
    """The ids of the processes that run the program file at `path`."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if program_file(pid) == path:
                    found.append(int(pid))
            except (OSError, IndexError):
                pass
    return found


def stop_under_clients(test, process, client, clients, started, signalled=None):
    """Runs `clients` threads of `client` until `started()` holds, then stops
    the process with SIGTERM (the time it was sent goes into `signalled[0]`)
    and checks that it exits with status 0, and waits for the clients."""
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    try:
        test.assertTrue(wait_until(started, timeout=60))
        process.send_signal(signal.SIGTERM)
        if signalled:
            signalled[0] = time.monotonic()
        test.assertEqual(process.wait(20), 0)
    finally:
        for thread in threads:
            thread.join()


def reload_and_stop_under_clients(test, process, client, clients, reloads):
    """Runs `clients` threads of `client(number, kept)` while the process is
    reloaded (SIGHUP) `reloads` times and then stopped (SIGTERM), checks that
    it exits with status 0, and waits for the clients. Each client keeps
    `kept` up to date: kept.connections[number] counts the connections it
    opened, kept.answers[number] the answers on its present one; it ends once
    kept.stopped is set and its connection has closed. Before each reload and
    the stop, every client has answers on a connection of the program started
    last."""
    kept = types.SimpleNamespace(answers=[0] * clients, connections=[0] * clients, stopped=False)

    def settled(since):
        # Every client has opened a connection since `since` and has answers on it.
        return all(c > s and a >= 20 for c, s, a in zip(kept.connections, since, kept.answers))

    threads = [threading.Thread(target=client, args=(k, kept)) for k in range(clients)]
    for thread in threads:
        thread.start()
    try:
        test.assertTrue(wait_until(lambda: settled([0] * clients), timeout=30))
        for _ in range(reloads):
            since = list(kept.connections)
            process.send_signal(signal.SIGHUP)
            test.assertTrue(wait_until(lambda: settled(since), timeout=60))
        kept.stopped = True
        process.send_signal(signal.SIGTERM)
        test.assertEqual(process.wait(30), 0)
    finally:
        kept.stopped = True
        for thread in threads:
            thread.join(60)
