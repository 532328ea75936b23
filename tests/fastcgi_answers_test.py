"""End-to-end: the program as a FastCGI responder answers every request of a
table exactly as it answers the same request as a CGI process, byte for byte,
except that a picture answer leaves out the line "Connection: close". Exports
write the same files beside the program in both modes.

Each request goes to the program started on a listening socket, four ways:
the tests' own client on one kept TCP connection (the whole table in order,
whole records), the tests' own client over a Unix socket (a connection per
request, small padded records sent in small pieces), and cgi-fcgi from
libfcgi-bin (an independent client) over TCP and over the Unix socket. One
process serves each socket, so every request follows one of another kind (an
error page, an export, a body) in the same process: what one request left
behind would show in the next one's answer. The responders run with the CGI
variables of another request in their own environment, which must never show
in an answer.
"""
import os
import resource
import shutil
import subprocess
import unittest

import cgi_harness as cgi
import fastcgi_client as fcgi
from cgi_harness import over_fastcgi
from request_tables import BLOCKED_EXPORTS, FIELD_VALUES, REQUESTS, URLENCODED
from support import is_emulated, is_sanitized, test_main

PROGRAM = None
CGI_FCGI = shutil.which("cgi-fcgi") or "/usr/bin/cgi-fcgi"

# What the responders find in their own environment: a whole other request.
FOREIGN_ENVIRONMENT = {
    "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST", "QUERY_STRING": "gif=89",
    "CONTENT_LENGTH": "5", "CONTENT_TYPE": "application/x-www-form-urlencoded",
    "SCRIPT_NAME": "/from-the-environment.exe", "SERVER_PROTOCOL": "HTTP/1.0",
}

# (name, keyword arguments of cgi_harness.run), beyond the requests of the
# native and Windows comparison and the gif values of the request test.
MORE_REQUESTS = [
    ("body shorter than CONTENT_LENGTH",
     dict(method="POST", body=b"gif=3", env=dict(URLENCODED, CONTENT_LENGTH="100"))),
    ("body far shorter than CONTENT_LENGTH, bad escape",
     dict(method="POST", body=b"gif=%G1", env=dict(URLENCODED, CONTENT_LENGTH="2000000000"))),
    ("bytes beyond CONTENT_LENGTH",
     dict(method="POST", body=b"gif=12345", env=dict(URLENCODED, CONTENT_LENGTH="5"))),
    ("bad escape beyond CONTENT_LENGTH",
     dict(method="POST", body=b"gif=5&x=%G1", env=dict(URLENCODED, CONTENT_LENGTH="5"))),
    ("100 KB url-encoded body",
     dict(method="POST", body=b"x=" + b"A" * (100 * 1024 - 9) + b"&gif=30", env=URLENCODED)),
    ("100 KB body of escapes",
     dict(method="POST", body=b"x=" + b"%41" * 34000 + b"&gif=89", query="gif=7",
          env=URLENCODED)),
    ("binary body, not split",
     dict(method="POST", body=bytes(range(256)) * 400, query="gif=30",
          env={"CONTENT_TYPE": "application/octet-stream"})),
    ("GET with a body",
     dict(method="GET", body=b"gif=5", env=dict(URLENCODED, CONTENT_LENGTH="5"))),
    ("lower-case post", dict(method="post", body=b"gif=%G1",
                             env=dict(URLENCODED, CONTENT_LENGTH="7"))),
    ("no REQUEST_METHOD", dict(query="gif=30", body=b"gif=5",
                               env=dict(URLENCODED, REQUEST_METHOD=None, CONTENT_LENGTH="5"))),
    ("negative CONTENT_LENGTH on POST with a body",
     dict(method="POST", body=b"gif=5", env=dict(URLENCODED, CONTENT_LENGTH="-1"))),
    ("negative CONTENT_LENGTH on GET", dict(method="GET", env={"CONTENT_LENGTH": "-5"})),
    ("CONTENT_LENGTH beyond 32 bits on POST",
     dict(method="POST", body=b"gif=5", env=dict(URLENCODED, CONTENT_LENGTH="1e10"))),
    ("CONTENT_LENGTH not a number",
     dict(method="POST", body=b"gif=5", env=dict(URLENCODED, CONTENT_LENGTH="abc"))),
    ("CONTENT_LENGTH with a fraction",
     dict(method="POST", body=b"gif=55", env=dict(URLENCODED, CONTENT_LENGTH="4.5"))),
    ("bad escape in another field", dict(query="x=100%&gif=5")),
    ("bad escape in a field name", dict(query="%zz=1")),
    ("url-encoded in any letter case",
     dict(method="POST", body=b"gif=%",
          env={"CONTENT_TYPE": "Application/X-WWW-Form-UrlEncoded; charset=x"})),
    ("32,766 equals signs", dict(query="gif=30&" + "=" * 32765)),
    ("32,767 equals signs", dict(query="gif=30&" + "=" * 32766)),
    ("equals signs in body and query",
     dict(method="POST", query="x" + "=" * 12767, body=b"gif=30&" + b"=" * 19999,
          env=URLENCODED)),
    ("every byte value escaped",
     dict(query="x=" + "".join("%%%02X" % b for b in range(256)) + "&gif=30")),
    ("long SCRIPT_NAME on the error page",
     dict(query="gif=%", env={"SCRIPT_NAME": "/" + "s" * 5000})),
    ("store export beside another field", dict(query="x=1&gif=STORE")),
    ("php export in a body", dict(method="POST", body=b"gif=php", env=URLENCODED)),
]

# (name, request, name of a directory made beside the program first).
TABLE = ([(name, request, None) for name, request in REQUESTS] +
         [("gif value %r" % (query,), dict(query=query), None) for query, _ in FIELD_VALUES] +
         [(name, request, None) for name, request in MORE_REQUESTS] +
         [("failing " + name, dict(query=query), blocked)
          for name, query, blocked in BLOCKED_EXPORTS])


def prepare_beside(directory, blocked):
    """Only the program beside itself, and the directory `blocked` if named."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if name == "glyphor2.exe":
            continue
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    if blocked:
        os.mkdir(os.path.join(directory, blocked))


def cgi_fcgi(address, query=None, method="GET", body=b"", env=None):
    """One request through cgi-fcgi: the CGI variables in its environment, the
    body on its standard input. It sends its whole environment as PARAMS and,
    when CONTENT_LENGTH is a positive number, its standard input to the end as
    STDIN (nothing otherwise), without FCGI_KEEP_CONN. It writes the content
    of the STDOUT records on its standard output, that of the STDERR records
    on its standard error, and exits with END_REQUEST's application status.
    Returns (standard output, standard error, exit status)."""
    target = address if isinstance(address, str) else "%s:%d" % address
    done = subprocess.run([CGI_FCGI, "-bind", "-connect", target],
                          env=cgi.environment(query, method, body, env), input=body,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return done.stdout, done.stderr, done.returncode


def send_in_pieces(sock, data):
    """Sends `data` in pieces of irregular small sizes."""
    sizes = (1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987)
    at, k = 0, 0
    while at < len(data):
        sock.sendall(data[at:at + sizes[k % len(sizes)]])
        at += sizes[k % len(sizes)]
        k += 1


class Scratch(unittest.TestCase):
    """A directory with a copy of the program for each mode."""

    def setUp(self):
        self.cgi_program = cgi.program_copy(self)
        self.fastcgi_program = cgi.program_copy(self)
        self.dirs = {"cgi": os.path.dirname(self.cgi_program),
                     "fastcgi": os.path.dirname(self.fastcgi_program)}

    def cgi_run(self, request):
        """The CGI answer to `request` and what the process wrote to standard
        error (the error page's log line)."""
        done = subprocess.run([self.cgi_program], env=cgi.environment(**request),
                              input=request.get("body", b""), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(done.returncode, 0)
        return done.stdout, done.stderr

    def cgi_answer(self, request):
        return self.cgi_run(request)[0]

    def assert_reply(self, reply, answer, log=None):
        """The reply is `answer`, closed by END_REQUEST; its STDERR is `log`,
        or, where no CGI run gave the log, one error-log line for an error page
        and nothing for any other answer."""
        self.assertEqual(reply.stdout, answer)
        self.assertTrue(reply.stdout_ended)
        if log is None:
            if b"<TITLE>Internal Error</TITLE>" in answer:
                self.assertRegex(reply.stderr, rb"\Aglyphor2\.exe: error [0-9]+ [ -~]*\n\Z")
            else:
                self.assertEqual(reply.stderr, b"")
        else:
            self.assertEqual(reply.stderr, log)
        self.assertEqual((reply.app_status, reply.protocol_status), (0, fcgi.REQUEST_COMPLETE))


class SameAnswers(Scratch):
    def setUp(self):
        super().setUp()
        self.tcp = fcgi.Responder(self.fastcgi_program, env=FOREIGN_ENVIRONMENT)
        self.addCleanup(self.tcp.__exit__)
        self.unix = fcgi.Responder(self.fastcgi_program, unix=True, env=FOREIGN_ENVIRONMENT)
        self.addCleanup(self.unix.__exit__)

    def own_client_kept(self, sock, reader, request_id, request):
        """On the kept connection: the request in whole records, in one send;
        nothing but its own records comes back."""
        sock.sendall(fcgi.request_bytes(request_id, keep=True, **request))
        records = reader.records(fcgi.ended(request_id))
        self.assertEqual({rid for _, rid, _ in records}, {request_id})
        self.assertEqual(records[-1][0], fcgi.END_REQUEST)
        return fcgi.reply_of(records, request_id)

    def own_client_pieces(self, request):
        """A connection of its own: records of 7 content bytes and 3 padding
        bytes, sent in small pieces; the program closes the connection after
        END_REQUEST."""
        with self.unix.connect() as sock:
            send_in_pieces(sock, fcgi.request_bytes(1, chunk=7, padding=3, **request))
            reader = fcgi.RecordReader(sock)
            records = reader.records(fcgi.ended(1))
            self.assertEqual(records[-1][0], fcgi.END_REQUEST)
            self.assertIsNone(reader.next(timeout=5), "a record after END_REQUEST")
            self.assertEqual(reader.data, b"")
            return fcgi.reply_of(records, 1)

    def test_answers_equal_the_cgi_answers(self):
        kept = self.tcp.connect()
        reader = fcgi.RecordReader(kept)
        exports = 0
        try:
            for number, (name, request, blocked) in enumerate(TABLE, start=1):
                with self.subTest(name):
                    prepare_beside(self.dirs["cgi"], blocked)
                    answer, log = self.cgi_run(request)
                    answer = over_fastcgi(answer)
                    files = cgi.files_beside(self.dirs["cgi"])
                    exports += any(isinstance(content, bytes) for content in files.values())
                    ways = [
                        ("own client, TCP, kept connection",
                         lambda: self.own_client_kept(kept, reader, number, request)),
                        ("own client, Unix socket, small records",
                         lambda: self.own_client_pieces(request)),
                        ("cgi-fcgi, TCP", lambda: cgi_fcgi(self.tcp.address, **request)),
                        ("cgi-fcgi, Unix socket", lambda: cgi_fcgi(self.unix.address, **request)),
                    ]
                    for way, send in ways:
                        with self.subTest(way):
                            prepare_beside(self.dirs["fastcgi"], blocked)
                            reply = send()
                            if isinstance(reply, tuple):
                                self.assertEqual(reply, (answer, log, 0))
                            else:
                                self.assert_reply(reply, answer, log)
                            self.assertEqual(cgi.files_beside(self.dirs["fastcgi"]), files)
        finally:
            kept.close()
        # The exports of the table wrote their files (the comparisons of
        # files were not all between empty directories).
        self.assertGreaterEqual(exports, 5)
        for responder in (self.tcp, self.unix):
            self.assertEqual(responder.stop(), 0)

    def test_parameters_beyond_an_environment_string(self):
        # 240 KB of QUERY_STRING, more than the platform lets a CGI program
        # have: answered as its pairs say.
        icon30 = over_fastcgi(self.cgi_answer(dict(query="gif=30")))
        icon89 = over_fastcgi(self.cgi_answer(dict(query="gif=89")))
        overflow = cgi.error_page(cgi.OVERFLOW)
        cases = [
            ("long value before the field", "x=" + "%41" * 80000 + "&gif=89", icon89),
            ("blanks before the number", "gif=" + "+" * 240000 + "30", icon30),
            ("240,000 equals signs", "gif=30&" + "=" * 239999, overflow),
            ("pairs of a long value each", "&".join(["x%d=%s" % (i, "B" * 2000)
                                                      for i in range(120)]) + "&gif=89", icon89),
        ]
        for name, query, answer in cases:
            with self.subTest(name):
                self.assertGreaterEqual(len(query), 240000)
                kept = self.tcp.connect()
                with kept:
                    self.assert_reply(self.tcp.request(query=query, sock=kept), answer)
                    self.assert_reply(self.tcp.request(query="gif=30", sock=kept), icon30)
                self.assert_reply(self.own_client_pieces(dict(query=query)), answer)


# Why the address-space limits are not tried on a program for another
# processor.
EMULATED_ADDRESS_SPACE = ("qemu-user maps the program's address space and its own inside the "
                          "limit, and fails before the program runs")


class OutOfMemory(Scratch):
    """A request that runs out of memory gets the error page, in both modes,
    and the next request a clean start."""

    LIMIT = 128 * 1024 * 1024  # address space: far more than a request needs

    def limit(self):
        resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))

    def test_out_of_memory_answers_the_error_page(self):
        if is_sanitized(PROGRAM):
            self.skipTest("the sanitizer's operator new ends the process on a failed "
                          "allocation instead of throwing, and it needs far more address space")
        if is_emulated(PROGRAM):
            self.skipTest(EMULATED_ADDRESS_SPACE)
        MiB = 1024 * 1024
        # (name, request, whether it runs out of memory): a body beyond the
        # limit cannot be held; one of 40 MiB can; 3 million "=" signs cost
        # no more than their bytes and a count, and answer the overflow.
        cases = [
            ("3 million equals signs in a body",
             dict(method="POST", body=b"=" * 3000000, env=URLENCODED), False),
            ("a body beyond the limit",
             dict(method="POST", body=b"x=" + b"A" * (130 * MiB) + b"&gif=30", env=URLENCODED),
             True),
            ("a body of 40 MiB",
             dict(method="POST", body=b"x=" + b"A" * (40 * MiB) + b"&gif=89", env=URLENCODED),
             False),
        ]
        icon30 = over_fastcgi(self.cgi_answer(dict(query="gif=30")))
        page = self.cgi_answer(dict())
        with fcgi.Responder(self.fastcgi_program, preexec_fn=self.limit) as responder:
            for name, request, fails in cases:
                with self.subTest(name), responder.connect() as kept:
                    done = subprocess.run([self.cgi_program], env=cgi.environment(**request),
                                          input=request["body"], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, preexec_fn=self.limit,
                                          timeout=60)
                    answer, log = over_fastcgi(done.stdout), done.stderr
                    self.assertEqual(b"<PRE>Out of memory Error Number =  7</PRE>" in answer,
                                     fails)
                    for _ in range(2):
                        self.assert_reply(responder.request(sock=kept, **request), answer, log)
                        # The next request has a clean start.
                        self.assert_reply(responder.request(query="gif=30", sock=kept), icon30)
                    if name.startswith("3 million"):
                        # The same in the parameters, where the platform leaves
                        # no room in CGI mode.
                        query = request["body"].decode()
                        self.assert_reply(responder.request(query=query, sock=kept), answer)
                        self.assert_reply(responder.request(sock=kept), page)
            self.assertEqual(responder.stop(), 0)


class BoundedMemory(Scratch):
    """Whatever the shape of a body, a request needs at most about twice its
    size: under an address-space limit of twice the body and 64 MiB, large
    bodies get their real answers, in both modes."""

    def test_large_bodies_under_an_address_space_limit(self):
        if is_sanitized(PROGRAM):
            self.skipTest("the sanitizer reserves far more address space than the limit")
        if is_emulated(PROGRAM):
            self.skipTest(EMULATED_ADDRESS_SPACE)
        MiB = 1024 * 1024
        size = 64 * MiB
        limit = 2 * size + 64 * MiB

        def set_limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        icon30 = self.cgi_answer(dict(query="gif=30"))
        overflow = cgi.error_page(cgi.OVERFLOW)
        cases = [
            ("16 million short pairs", b"a=1&" * (size // 4), overflow),
            ("one long value", b"gif=30&x=" + b"A" * (size - 9), icon30),
            ("one long escaped value", b"gif=30&x=" + b"%41" * ((size - 9) // 3), icon30),
            ("33,000 pairs then a long value",
             b"a=1&" * 33000 + b"x=" + b"A" * (size - 132002), overflow),
        ]
        with fcgi.Responder(self.fastcgi_program, preexec_fn=set_limit) as responder:
            for name, body, answer in cases:
                with self.subTest(name):
                    request = dict(method="POST", body=body, env=URLENCODED)
                    done = subprocess.run([self.cgi_program], env=cgi.environment(**request),
                                          input=body, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, preexec_fn=set_limit,
                                          timeout=60)
                    self.assertEqual(done.stdout, answer)
                    self.assert_reply(responder.request(**request), over_fastcgi(answer))
            self.assertEqual(responder.stop(), 0)


if __name__ == "__main__":
    test_main("PROGRAM")
