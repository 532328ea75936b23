"""A FastCGI client for the tests, and the program started as a FastCGI
responder on a listening socket of the tests' own."""
import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR, DATA, \
    GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = range(1, 12)
RESPONDER, AUTHORIZER, FILTER = 1, 2, 3
KEEP_CONN = 1
REQUEST_COMPLETE, CANT_MPX_CONN, OVERLOADED, UNKNOWN_ROLE = range(4)
PR_SET_PDEATHSIG = 1


def record(type_, request_id, content=b"", padding=0, version=1):
    return struct.pack(">BBHHBB", version, type_, request_id, len(content), padding, 0) + \
        content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    out = b""
    for name, value in items:
        name = name.encode() if isinstance(name, str) else name
        value = value.encode() if isinstance(value, str) else value
        out += length(len(name)) + length(len(value)) + name + value
    return out


def read_pairs(data):
    items, at = [], 0
    while at < len(data):
        lengths = []
        for _ in range(2):
            if data[at] < 128:
                lengths.append(data[at])
                at += 1
            else:
                lengths.append(struct.unpack(">I", data[at:at + 4])[0] & 0x7FFFFFFF)
                at += 4
        items.append((data[at:at + lengths[0]], data[at + lengths[0]:at + sum(lengths)]))
        at += sum(lengths)
    return items


def stream(type_, request_id, data, chunk=65535, padding=0):
    """A stream's records, `chunk` bytes of content each (and `padding` bytes
    of padding), and its empty end."""
    return b"".join([record(type_, request_id, data[at:at + chunk], padding)
                     for at in range(0, len(data), chunk)] + [record(type_, request_id)])


def begin(request_id=1, role=RESPONDER, flags=0):
    return record(BEGIN_REQUEST, request_id, struct.pack(">HB5x", role, flags))


def cgi_params(query=None, method="GET", body=b"", env=None):
    """The CGI variables of a request, as the tests set them. `env` adds or
    overrides variables; a value of None removes one."""
    variables = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": method,
                 "SCRIPT_NAME": "/glyphor2.exe", "SERVER_PROTOCOL": "HTTP/1.1"}
    if query is not None:
        variables["QUERY_STRING"] = query
    if method == "POST" and body:
        variables["CONTENT_LENGTH"] = str(len(body))
    for name, value in (env or {}).items():
        if value is None:
            variables.pop(name, None)
        else:
            variables[name] = value
    return variables


def request_bytes(request_id=1, query=None, method="GET", body=b"", env=None, keep=False,
                  chunk=65535, padding=0):
    """The records of one whole request."""
    items = cgi_params(query, method, body, env).items()
    return (begin(request_id, flags=KEEP_CONN if keep else 0) +
            stream(PARAMS, request_id, pairs(items), chunk, padding) +
            stream(STDIN, request_id, body, chunk, padding))


def records_of(stream):
    """The records of a byte stream, each whole."""
    records, at = [], 0
    while at < len(stream):
        content, padding = struct.unpack(">HB", stream[at + 4:at + 7])
        records.append(stream[at:at + 8 + content + padding])
        at += 8 + content + padding
    return records


def interleaved(*streams):
    """Several requests on one connection, their records taken in turn."""
    queues = [records_of(s) for s in streams]
    out = b""
    while any(queues):
        for q in queues:
            if q:
                out += q.pop(0)
    return out


class Reply:
    """What came back for one request: its streams and its END_REQUEST."""

    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.app_status = None
        self.protocol_status = None
        self.stdout_ended = False


class RecordReader:
    """The records arriving on a socket, read as far as asked and no further
    (what arrived beyond stays for the next call)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.closed = False  # the peer closed (or reset) the connection

    def next(self, timeout=10):
        """The next whole record as (type, id, content), or None when the peer
        closed first. A record cut short by the close is left in `data`."""
        while True:
            if len(self.data) >= 8:
                version, type_, rid, clen, plen, _ = struct.unpack_from(">BBHHBB", self.data)
                assert version == 1, "record version %d" % version
                if len(self.data) >= 8 + clen + plen:
                    content = bytes(self.data[8:8 + clen])
                    del self.data[:8 + clen + plen]
                    return type_, rid, content
            if self.closed:
                return None
            self.sock.settimeout(timeout)
            try:
                chunk = self.sock.recv(262144)
            except ConnectionResetError:
                chunk = b""
            if chunk:
                self.data += chunk
            else:
                self.closed = True

    def records(self, until=None, timeout=10):
        """Records until `until(records)` says enough or the peer closes."""
        records = []
        while not (until and until(records)):
            found = self.next(timeout)
            if found is None:
                break
            records.append(found)
        return records


def read_records(sock, until=None, timeout=10):
    """Reads records until `until(records)` says enough or the peer closes;
    returns [(type, id, content)] and whether the peer closed."""
    reader = RecordReader(sock)
    records = reader.records(until, timeout)
    return records, reader.closed


def ended(request_id):
    return lambda records: any(t == END_REQUEST and r == request_id for t, r, _ in records)


def answered_in_full(sock, request, answer):
    """Sends `request` (one request, id 1) on `sock`: whether `answer` came
    back whole, the request complete. False when the connection was reset or
    closed first."""
    try:
        sock.sendall(request)
        records, _ = read_records(sock, ended(1))
    except OSError:
        return False
    reply = reply_of(records, 1)
    return (reply.stdout, reply.protocol_status) == (answer, REQUEST_COMPLETE)


def reply_of(records, request_id):
    reply = Reply()
    for type_, rid, content in records:
        if rid != request_id:
            continue
        if type_ == STDOUT:
            if content:
                assert not reply.stdout_ended, "STDOUT after its end"
            else:
                reply.stdout_ended = True
            reply.stdout += content
        elif type_ == STDERR:
            reply.stderr += content
        elif type_ == END_REQUEST:
            reply.app_status, reply.protocol_status = struct.unpack(">IB3x", content)
    return reply


class Responder:
    """The program started on a listening socket, as a FastCGI server starts
    it: TCP on `host` (127.0.0.1 unless told, or an IPv6 address; a free port)
    or a Unix socket in a scratch folder. `device` keeps a TCP listener to one
    network interface (a wildcard address bound to "lo" takes connections from
    this machine only). The program is killed when the thread that started it
    ends."""

    def __init__(self, program, unix=False, env=None, cwd=None, preexec_fn=None,
                 host="127.0.0.1", device=None):
        self.unix = unix
        self.scratch = tempfile.TemporaryDirectory()
        self.errors = None  # what the program wrote on standard error, once it has ended
        if unix:
            self.family = socket.AF_UNIX
            self.address = os.path.join(self.scratch.name, "glyphor.sock")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(self.address)
        else:
            self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
            listener = socket.socket(self.family, socket.SOCK_STREAM)
            if self.family == socket.AF_INET6:
                # An IPv4-mapped address (::ffff:127.0.0.1) takes IPv4 peers.
                listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            if device:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
            listener.bind((host, 0))
            # A wildcard address is reached through the loopback address.
            reach = {"0.0.0.0": "127.0.0.1", "::": "::1"}.get(host, host)
            self.address = (reach, listener.getsockname()[1])
        listener.listen(128)
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        environment.update(env or {})

        def prepare():
            # The program ends with the thread that started it, even when the
            # test is killed before it could stop the program.
            ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if preexec_fn:
                preexec_fn()

        self.process = subprocess.Popen([program], stdin=listener, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=environment, cwd=cwd,
                                        preexec_fn=prepare)
        listener.close()

    def connect(self, source=None):
        """A new connection; from the address `source` when given (any port)."""
        sock = socket.socket(self.family, socket.SOCK_STREAM)
        if source:
            sock.bind((source, 0))
        sock.connect(self.address)
        return sock

    def request(self, query=None, method="GET", body=b"", env=None, chunk=65535, sock=None):
        """One request on a connection of its own (or on `sock`, kept open);
        returns its Reply."""
        own = sock is None
        sock = sock or self.connect()
        try:
            sock.sendall(request_bytes(1, query, method, body, env, keep=not own, chunk=chunk))
            records, _ = read_records(sock, ended(1))
            return reply_of(records, 1)
        finally:
            if own:
                sock.close()

    def stop(self, signal_number=15, timeout=10):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        try:
            return self.process.wait(timeout)
        finally:
            self.report_errors()
            self.scratch.cleanup()

    def report_errors(self):
        """Once the process has ended: what it wrote on its standard error
        (a sanitizer's report) goes to the test's."""
        if self.process.returncode is not None and not self.process.stderr.closed:
            errors = self.errors = self.process.stderr.read()
            self.process.stderr.close()
            if errors:
                sys.stderr.write("glyphor2.exe wrote on its standard error:\n" +
                                 errors.decode(errors="replace"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.report_errors()
        self.scratch.cleanup()

