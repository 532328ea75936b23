"""The program as a FastCGI responder on listeners of every kind, and which
peers it serves.

A listening TCP socket, IPv4 or IPv6, serves as a Unix socket does.
FCGI_WEB_SERVER_ADDRS, in the process's environment, lists the addresses of
the TCP peers that may connect: any other connection, or one over a Unix
socket, is closed without a byte of answer. A list with an entry that is not
an address serves nobody and says so on standard error. A TCP listener on an
address other than loopback, with no list, says once on standard error that
anyone who reaches the port may send requests.

Every listener is on this machine only: a loopback address, or a wildcard
address kept to the loopback interface.
"""
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from cgi_harness import over_fastcgi
from processes import open_descriptors
from responder_case import NOTHING_OPEN
from support import test_main, wait_until

PROGRAM = None
VARIABLE = "FCGI_WEB_SERVER_ADDRS"

# The answers every served listener must give, taken from the program run as
# CGI: (name, keyword arguments of cgi_harness.run).
KINDS = [("picture", dict(query="gif=30")), ("page", dict())]
EXPECTED = {}

IPV4 = dict(host="127.0.0.1")
IPV6 = dict(host="::1")
UNIX = dict(unix=True)
# An IPv6 socket on the IPv4-mapped loopback address: its peers are IPv4
# peers, which it sees as ::ffff:127.0.0.1.
MAPPED = dict(host="::ffff:127.0.0.1")
LISTENERS = [("IPv4", IPV4), ("IPv6", IPV6), ("Unix socket", UNIX),
             ("IPv4 peers on an IPv6 socket", MAPPED)]

# (name, listener, the client's own address (None: the system's choice),
# FCGI_WEB_SERVER_ADDRS (None: unset), whether the client is served).
ADMISSIONS = [
    ("unset", IPV4, None, None, True),
    ("empty", IPV4, None, "", True),
    ("127.0.0.1 listed", IPV4, None, "127.0.0.1", True),
    ("listed among others, blanks around the entries", IPV4, None,
     " 10.1.2.3 ,\t127.0.0.1 , ::1\t", True),
    ("only another IPv4 address listed", IPV4, None, "127.0.0.2", False),
    ("only an address of another network listed", IPV4, None, "10.1.2.3", False),
    ("a peer from 127.0.0.2, listed", IPV4, "127.0.0.2", "127.0.0.2", True),
    ("a peer from 127.0.0.2, 127.0.0.1 listed", IPV4, "127.0.0.2", "127.0.0.1,10.1.2.3", False),
    ("an IPv4 peer, listed in IPv4-mapped form", IPV4, None, "::ffff:127.0.0.1", True),
    ("::1 listed", IPV6, None, "::1", True),
    ("::1 listed in full", IPV6, None, "0:0:0:0:0:0:0:1", True),
    ("an IPv6 peer, only 127.0.0.1 listed", IPV6, None, "127.0.0.1", False),
    ("an IPv6 peer, only ::2 listed", IPV6, None, "::2", False),
    ("an IPv4 peer on an IPv6 socket, its IPv4 address listed", MAPPED, None, "127.0.0.1", True),
    ("an IPv4 peer on an IPv6 socket, ::1 listed", MAPPED, None, "::1", False),
    ("a Unix socket, 127.0.0.1 listed", UNIX, None, "127.0.0.1", False),
]

# Lists with an entry that is not an address, and how the line on standard
# error shows that entry. Most also list 127.0.0.1, whose peer the tests are:
# a list that skipped the bad entry would serve it.
MALFORMED = [
    ("bogus", b'"bogus"'),
    ("127.0.0.1,bogus", b'"bogus"'),
    ("127.0.0.1,", b'""'),
    ("127.0.0.1,,::1", b'""'),
    (" ", b'""'),
    ("127.0.0.1 10.1.2.3", b'"127.0.0.1 10.1.2.3"'),
    ("127.0.0.1;::1", b'"127.0.0.1;::1"'),
    ("256.0.0.1,127.0.0.1", b'"256.0.0.1"'),
    ("127.1", b'"127.1"'),
    ("127.0.0.01", b'"127.0.0.01"'),
    ("[::1],127.0.0.1", b'"[::1]"'),
    ("::1%lo,127.0.0.1", b'"::1%25lo"'),
    ("127.0.0.1,localhost", b'"localhost"'),
    ("127.0.0.1,a\nb\x1b\"c", b'"a%0Ab%1B%22c"'),
    ("127.0.0.1," + "x" * 100, b'"' + b"x" * 64 + b'..."'),
]

# (name, listener, FCGI_WEB_SERVER_ADDRS (None: unset), whether the process
# warns that every peer may send it requests). Wildcard listeners are kept to
# the loopback interface.
ANYWHERE_V4 = dict(host="0.0.0.0", device="lo")
ANYWHERE_V6 = dict(host="::", device="lo")
WARNINGS = [
    ("0.0.0.0, unset", ANYWHERE_V4, None, True),
    ("0.0.0.0, empty", ANYWHERE_V4, "", True),
    ("::, unset", ANYWHERE_V6, None, True),
    ("0.0.0.0, 127.0.0.1 listed", ANYWHERE_V4, "127.0.0.1", False),
    ("::, ::1 listed", ANYWHERE_V6, "::1", False),
    ("127.0.0.1", IPV4, None, False),
    ("127.0.0.2", dict(host="127.0.0.2"), None, False),
    ("::1", IPV6, None, False),
    ("::ffff:127.0.0.1", MAPPED, None, False),
    ("Unix socket", UNIX, None, False),
]


def setUpModule():
    for name, request in KINDS:
        out, _ = cgi.run(**request)
        EXPECTED[name] = over_fastcgi(out)


def environment(addresses):
    return {} if addresses is None else {VARIABLE: addresses}


def lines_said(errors):
    return errors.splitlines(keepends=True) if errors else []


class PeersTest(unittest.TestCase):
    def start(self, listener, addresses=None):
        try:
            responder = fcgi.Responder(PROGRAM, env=environment(addresses), **listener)
        except PermissionError as e:  # binding to an interface may need a privilege
            self.skipTest("cannot keep a listener to the loopback interface: %s" % e)
        self.addCleanup(responder.__exit__)
        return responder

    def assert_served(self, responder, source=None):
        """Both answers, on connections of their own and pipelined on a kept
        connection that the program then closes after a last request."""
        for name, request in KINDS:
            with responder.connect(source) as sock:
                sock.sendall(fcgi.request_bytes(1, **request))
                reader = fcgi.RecordReader(sock)
                reply = fcgi.reply_of(reader.records(), 1)
                self.assertTrue(reader.closed)
            self.assertEqual(reply.stdout, EXPECTED[name], name)
            self.assertEqual((reply.app_status, reply.protocol_status), (0, fcgi.REQUEST_COMPLETE))
        with responder.connect(source) as sock:
            names = [name for name, _ in KINDS] * 2
            sock.sendall(b"".join(fcgi.request_bytes(k, keep=k < len(names), **dict(KINDS)[name])
                                  for k, name in enumerate(names, start=1)))
            reader = fcgi.RecordReader(sock)
            records = reader.records()
            self.assertTrue(reader.closed)
        ends = [rid for type_, rid, _ in records if type_ == fcgi.END_REQUEST]
        self.assertEqual(ends, list(range(1, len(names) + 1)))
        for k, name in enumerate(names, start=1):
            self.assertEqual(fcgi.reply_of(records, k).stdout, EXPECTED[name], name)

    def assert_refused(self, responder, source=None):
        """A connection that sends nothing, and one that sends a request: the
        program closes both without a byte."""
        for request in (b"", fcgi.request_bytes(1, query="gif=30")):
            with responder.connect(source) as sock:
                try:
                    sock.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # closed already
                reader = fcgi.RecordReader(sock)
                self.assertEqual(reader.records(), [])
                self.assertTrue(reader.closed)
                self.assertEqual(reader.data, b"")

    def assert_nothing_held(self, responder):
        """The process lives and holds no descriptor of a connection."""
        self.assertIsNone(responder.process.poll(), "the process ended")
        pid = responder.process.pid
        self.assertTrue(wait_until(lambda: open_descriptors(pid) == NOTHING_OPEN),
                        "descriptors: %d" % open_descriptors(pid))

    def stop(self, responder):
        """Stops the process; returns what it wrote on standard error."""
        self.assertEqual(responder.stop(), 0)
        return responder.errors


class Listeners(PeersTest):
    def test_every_listener_serves(self):
        for name, listener in LISTENERS:
            with self.subTest(name):
                responder = self.start(listener)
                self.assert_served(responder)
                self.assert_nothing_held(responder)
                self.assertEqual(self.stop(responder), b"")


class Admissions(PeersTest):
    def test_listed_peers_only(self):
        for name, listener, source, addresses, served in ADMISSIONS:
            with self.subTest(name):
                responder = self.start(listener, addresses)
                for _ in range(2):  # a refusal changes nothing for the next peer
                    if served:
                        self.assert_served(responder, source)
                    else:
                        self.assert_refused(responder, source)
                self.assert_nothing_held(responder)
                said = lines_said(self.stop(responder))
                if listener is UNIX and addresses:
                    # Nothing can be served: the process says why, once.
                    self.assertEqual(len(said), 1, said)
                    self.assertTrue(said[0].startswith(b"glyphor2.exe: " + VARIABLE.encode()))
                    self.assertIn(b"not a TCP socket", said[0])
                else:
                    self.assertEqual(said, [])

    def test_a_list_that_is_not_addresses_serves_nobody(self):
        for addresses, shown in MALFORMED:
            with self.subTest(addresses):
                responder = self.start(IPV4, addresses)
                self.assert_refused(responder)
                self.assert_refused(responder, "127.0.0.2")
                self.assert_nothing_held(responder)
                said = lines_said(self.stop(responder))
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].startswith(b"glyphor2.exe: " + VARIABLE.encode() + b" "),
                                said)
                self.assertIn(b" " + shown + b", ", said[0])
                self.assertTrue(said[0].endswith(b"\n"))


class Warning(PeersTest):
    def test_a_listener_beyond_loopback_without_a_list_warns_once(self):
        for name, listener, addresses, warns in WARNINGS:
            with self.subTest(name):
                responder = self.start(listener, addresses)
                for _ in range(3):
                    self.assert_served(responder)
                said = lines_said(self.stop(responder))
                if not warns:
                    self.assertEqual(said, [])
                    continue
                self.assertEqual(len(said), 1, said)
                line = said[0]
                self.assertTrue(line.startswith(b"glyphor2.exe: "), line)
                self.assertIn(b" %s port %d," % (listener["host"].encode(), responder.address[1]),
                              line)
                self.assertIn(b"any peer that reaches the port may send requests", line)
                self.assertIn(VARIABLE.encode(), line)


if __name__ == "__main__":
    test_main("PROGRAM")
