"""Idle kept connections: opens many connections to a server on 127.0.0.1,
sends one request on each and reads its answer, and keeps them open, idle,
while the caller measures the server."""
import contextlib
import resource
import selectors
import socket
import time


def raise_descriptor_limit():
    """Raises this process's limit of open descriptors (and so its
    children's) to the hard limit; returns it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def answered(data):
    """Whether `data` holds a whole answer with its Content-Length body."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(data) - end - 4 >= int(value)
    return False


def close_pending(selector):
    """Closes the connections still waiting in `selector`, and it."""
    waiting = selector.get_map()
    if waiting is not None:
        for key in list(waiting.values()):
            key.fileobj.close()
        selector.close()


@contextlib.contextmanager
def idle_connections(port, path, count, timeout=60, stall=5):
    """Opens `count` connections to 127.0.0.1:port (at most 200 waiting for
    their answer at a time), sends `GET path` on each and reads the answer,
    all within `timeout` seconds and giving up when no answer has come for
    `stall` seconds; yields how many got a whole 200 answer and stay open.
    The others (refused, reset, or unanswered) are closed before it yields."""
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    selector = selectors.DefaultSelector()
    kept, pending, opened = [], 0, 0
    deadline = time.monotonic() + timeout
    progress = time.monotonic()
    try:
        while ((opened < count or pending) and time.monotonic() < deadline and
               time.monotonic() - progress < stall):
            while opened < count and pending < 200:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                selector.register(s, selectors.EVENT_WRITE, [b"", False])
                opened, pending = opened + 1, pending + 1
            for key, _ in selector.select(timeout=1):
                s, state = key.fileobj, key.data
                try:
                    if not state[1]:
                        s.sendall(request)
                        state[1] = True
                        selector.modify(s, selectors.EVENT_READ, state)
                        continue
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                state[0] += chunk
                if chunk and not answered(state[0]):
                    continue
                selector.unregister(s)
                pending -= 1
                progress = time.monotonic()
                if chunk and state[0].startswith(b"HTTP/1.1 200"):
                    kept.append(s)
                else:
                    s.close()
        close_pending(selector)
        yield len(kept)
    finally:
        close_pending(selector)
        for s in kept:
            s.close()
