"""What every test file needs first: test_main, which runs the file (CTest
runs it so, and so does a developer running it alone), and the small waits
and checks that do not belong to one kind of test.

The other helpers, each in a module of its own (tests/README.md lists them):
cgi_harness (the program run as CGI and the answers it gives), catalogue
(the catalogue's numbers and sections), request_tables (tables of requests
several tests send), fastcgi_client (a FastCGI client and the program as a
responder), processes (processes seen through /proc), responder_case (the
base of tests of one responder process), web_server (the web servers),
http_answers (the program's answers as an HTTP client sees them), emulator
(a Windows program under wine), debian_system (a booted Debian system),
podman (podman with a store of the test's own, the container image)."""
import os
import sys
import time
import unittest


def test_main(*names, ready=None):
    """Runs the tests of the file being run as the program (its __main__).

    The command line starts with one path for each of `names`, in order;
    each is made absolute (a bare name that is not a file here, a command
    found on PATH, stays as it is) and becomes the variable of that name in
    the test file. PROGRAM is also cgi_harness.PROGRAM (when the file uses
    cgi_harness), the program that the helpers run. `ready`, when given, is
    called next, before any test: it may end the run itself (a suite
    skipped, a step run alone). The rest of the command line goes to
    unittest: the test classes or methods to run, and its options."""
    main = sys.modules["__main__"]
    if len(sys.argv) <= len(names):
        sys.exit("usage: %s %s [unittest arguments]"
                 % (os.path.basename(sys.argv[0]), " ".join(names)))
    for name, value in zip(names, sys.argv[1:len(names) + 1]):
        if os.sep in value or os.path.exists(value):
            value = os.path.abspath(value)
        setattr(main, name, value)
        if name == "PROGRAM" and "cgi_harness" in sys.modules:
            sys.modules["cgi_harness"].PROGRAM = value
    del sys.argv[1:len(names) + 1]
    if ready:
        ready()
    unittest.main(module=main, verbosity=2)


def wait_until(condition, timeout=10):
    """Whether `condition()` holds within `timeout` seconds (asked every
    20 ms)."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


# The ELF machines (e_machine) each host processor runs itself: an x86-64
# kernel runs i386 programs too.
NATIVE_MACHINES = {"x86_64": {62, 3}, "aarch64": {183}, "i686": {3}}


def is_emulated(program):
    """Whether the program is a Linux program for another processor, which
    the kernel hands to an emulator (qemu-user, through binfmt_misc)."""
    with open(program, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        return False
    machine = int.from_bytes(header[18:20], "little")
    return machine not in NATIVE_MACHINES.get(os.uname().machine, {machine})


# Why the tests of a stop under a stream of new connections do not run under
# qemu-user: the stop takes the waiting connections until none has come for
# 20 ms, 200 ms at most, and emulation makes every accept and answer many
# times slower than any machine the program runs on, so the bound ends the
# drain while clients still connect. The native and sanitizer runs test the
# same code.
STOP_UNDER_EMULATION = ("a stop's drain is bounded in time, which emulation stretches past "
                        "any real machine's")


def read_to_end(sock):
    """Everything a connected socket receives until the other end closes it."""
    received = b""
    while chunk := sock.recv(65536):
        received += chunk
    return received


def built_with_gzip():
    """Whether the program under test compresses the catalogue page over HTTP
    (the build says so; one that found no zlib does not)."""
    return os.environ.get("GLYPHOR_BUILT_WITH_GZIP", "on") == "on"


def program_lines(text):
    """The lines of `text`, a program's standard error, that the program
    wrote: qemu-user adds one of its own for each signal that ends the
    program it runs."""
    return [line for line in text.splitlines() if not line.startswith(b"qemu: ")]


def is_sanitized(program):
    """Whether the program is a sanitizer build."""
    with open(program, "rb") as f:
        return b"AddressSanitizer" in f.read()
