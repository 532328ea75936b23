"""The program's answers as an HTTP client sees them, to compare with what a
web server in front of the program gives: the CGI program's answer to a
request for a target under a SCRIPT_NAME, and a server's answer in the same
form; and a table of such requests."""
import urllib.error
import urllib.request

import cgi_harness as cgi

FORM = "application/x-www-form-urlencoded"

# (target below the served directory, POST body or None): the page (also
# through the directory itself), pictures in and out of the catalogue, error
# pages from the query string and from a body, form pairs in a body, and a
# body of 150 KB that reaches the program in several records.
TARGETS = [
    ("", None),
    ("glyphor2.exe", None),
    ("?gif=30", None),
    ("glyphor2.exe?gif=0", None),
    ("glyphor2.exe?gif=30", None),
    ("glyphor2.exe?gif=89", None),
    ("glyphor2.exe?gif=999", None),
    ("glyphor2.exe?x=1", None),
    ("glyphor2.exe?gif=%G1", None),
    ("glyphor2.exe", b"gif=57"),
    ("glyphor2.exe", b"x=1&gif=%38%39&y=a+b&z"),
    ("glyphor2.exe", b"x=" + b"a" * 150_000 + b"&gif=7"),
    ("glyphor2.exe", b"gif=%G1"),
    ("", b"gif=%G1"),
]
REFERENCE = {}  # (SCRIPT_NAME, target, body) -> cgi_answer's answer


def cgi_answer(script_name, target, body=None):
    """What the CGI program answers a request for `target` (its query string)
    with `body` (then a POST) under SCRIPT_NAME `script_name`, as an HTTP
    answer: (status, Content-Type, Content-Length or None, None, body). (The
    None stands for a Status header, which must not reach the client.)"""
    key = script_name, target, body
    if key not in REFERENCE:
        env = {"SCRIPT_NAME": script_name}
        if body is not None:
            env["CONTENT_TYPE"] = FORM
        out, _ = cgi.run(query=target.partition("?")[2], method="GET" if body is None else "POST",
                         body=body or b"", env=env)
        head, content = cgi.split_icon_answer(out)
        fields = {}
        for line in head.split(cgi.CRLF):
            name, colon, value = line.partition(b":")
            if colon:
                fields[name.strip().lower()] = value.strip().decode()
        REFERENCE[key] = (int(fields.get(b"status", "200").split()[0]), fields[b"content-type"],
                          fields.get(b"content-length"), None, content)
    return REFERENCE[key]


def as_seen(status, headers, content, expected):
    """An HTTP answer in the form of cgi_answer's, to compare with `expected`:
    a Content-Length only where the program sent one (elsewhere the server
    chooses its framing)."""
    length = headers["Content-Length"] if expected[2] is not None else None
    return status, headers["Content-Type"], length, headers["Status"], content


# Targets below the program's own HTTP address: the page from both of its
# paths, pictures (one animated), and error pages from the query.
PROGRAM_TARGETS = ["", "glyphor2.exe", "glyphor2.exe?gif=30", "?gif=89", "glyphor2.exe?gif=1e10",
                   "glyphor2.exe?gif=%G1"]


def http_get(port, target):
    """A GET of http://127.0.0.1:`port`/`target` with urllib, from the network
    namespace of the calling thread: (status, Content-Type, body)."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (port, target), timeout=20) as r:
            return r.status, r.headers["Content-Type"], r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"], e.read()


def program_answer(target):
    """What the program's HTTP address must answer `target` with, in
    http_get's form: the CGI program's status, type and body."""
    status, content_type, _, _, content = cgi_answer("/glyphor2.exe", target)
    return status, content_type, content
