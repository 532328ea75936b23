"""Tables of requests that several tests send: each test compares the
answers to them, one way or another (the Windows program's with the native
program's, FastCGI's with CGI's, the CGI program's with what it must be).
A request is (name, keyword arguments of cgi_harness.run)."""
import errno
import os

import cgi_harness as cgi

URLENCODED = {"CONTENT_TYPE": "application/x-www-form-urlencoded"}

# Every kind of answer. Add new kinds of answers here.
REQUESTS = [
    # The catalogue page, with and without exports before it.
    ("no query", dict()),
    ("empty gif value", dict(query="gif=")),
    ("other field only", dict(query="x=1")),
    ("store export", dict(query="gif=STORE")),
    ("php export", dict(query="gif=php")),
    ("store export in a body", dict(method="POST", body=b"gif=Store", env=URLENCODED)),
    # Pictures, and numbers outside the catalogue.
    ("first picture", dict(query="gif=0")),
    ("a picture", dict(query="gif=30")),
    ("last picture", dict(query="gif=326")),
    ("animated picture", dict(query="gif=89")),
    ("gap in the catalogue", dict(query="gif=9")),
    ("negative number", dict(query="gif=-1")),
    ("largest number", dict(query="gif=2147483647")),
    ("hexadecimal number", dict(query="gif=%26H1E")),
    ("blanks in the number", dict(query="gif=+3+0")),
    ("number with a tail", dict(query="gif=30abc")),
    ("half rounds to even", dict(query="gif=30.5")),
    ("bytes beyond ASCII", dict(query="gif=%FF%00%A9")),
    ("body before query", dict(method="POST", body=b"gif=5", query="gif=7", env=URLENCODED)),
    ("multipart body is not split", dict(method="POST", body=b"gif=5",
                                         env={"CONTENT_TYPE": "multipart/form-data"})),
    # Error pages.
    ("bad escape", dict(query="gif=%G1")),
    ("number beyond 32 bits", dict(query="gif=2147483648")),
    ("number beyond a double", dict(query="gif=1e999")),
    ("CONTENT_LENGTH beyond 32 bits", dict(env={"CONTENT_LENGTH": "2147483648"})),
    ("negative CONTENT_LENGTH", dict(method="POST", env={"CONTENT_LENGTH": "-1"})),
    ("bad escape in a body", dict(method="POST", body=b"gif=%4G", env=URLENCODED)),
    ("no SCRIPT_NAME", dict(query="gif=%", env={"SCRIPT_NAME": None})),
    ("odd SCRIPT_NAME", dict(query="gif=%", env={"SCRIPT_NAME": "/cgi-bin/a<b>&c d.exe"})),
]

# Exports that fail because a directory stands where a file should go:
# (name, query string, the directory made beside the program first).
BLOCKED_EXPORTS = [
    ("store export", "gif=STORE", "glyphor30.gif"),
    ("php export", "gif=PHP", "glyphor.php"),
]

# The values of the gif field: (query string, answer), the answer a number
# for that picture, "page", or an error page's text.
FIELD_VALUES = [
    (None, "page"), ("", "page"), ("gif=", "page"), ("gif=&H1E", "page"),
    ("x=1", "page"), ("gif=+", 0), ("gif=8.5", 8), ("gif=29.5", 30),
    ("gif=59.5", 0), ("gif=2.5", 2), ("gif=abc", 0), ("gif=3abc", 3),
    ("gif=1,5", 1), ("gif=-5", 0), ("gif=0", 0), ("gif=999", 0), ("gif=1e2", 100),
    ("gif=3+0", 30), ("gif=%26H1E", 30), ("gif=2147483647", 0),
    ("gif=2147483648", cgi.OVERFLOW), ("gif=1e10", cgi.OVERFLOW),
    ("gif=1e999", cgi.OVERFLOW), ("gif=STORE+", 0), ("gif=5&gif=7", 5),
    ("gif=&gif=7", 7), ("gif=store&gif=x", 0), ("GIF=3", 3), ("Gif=3", 3),
    ("gif=326", 326), ("gif=85", 85), ("gif=89", 89), ("gif=%20%2030", 30),
    ("gif=9", 0), ("gif=327", 0), ("gif=-2147483648", 0), ("gif=PHP%20", 0),
]

# Every failure a request's input can cause, and the failure that answers it:
# (name, request, the program's settings, a directory made beside the program
# first or None, the failure's number, its description). An export blocked
# by a directory fails with the system's own number and text.
EXPORTS_OFF = {"GLYPHOR_EXPORTS": "off"}
FAILURES = [
    ("gif beyond 32 bits", dict(query="gif=1e10"), {}, None, 6, b"Overflow"),
    ("gif beyond a double", dict(query="gif=1e999"), {}, None, 6, b"Overflow"),
    ("bad escape", dict(query="gif=%zz"), {}, None, 65001,
     b"Invalid data passed to UrlDecode() function."),
    ("bad escape in a body", dict(method="POST", body=b"gif=%4G", env=URLENCODED), {}, None,
     65001, b"Invalid data passed to UrlDecode() function."),
    ("negative CONTENT_LENGTH on a POST", dict(method="POST", env={"CONTENT_LENGTH": "-1"}),
     {}, None, 5, b"Invalid procedure call or argument"),
    ("CONTENT_LENGTH beyond 32 bits",
     dict(query="gif=30", env={"CONTENT_LENGTH": "99999999999"}), {}, None, 6, b"Overflow"),
    ("CONTENT_LENGTH beyond 32 bits on a POST",
     dict(method="POST", body=b"gif=30", env=dict(URLENCODED, CONTENT_LENGTH="99999999999")),
     {}, None, 6, b"Overflow"),
    ("32,767 equals signs in a body",
     dict(method="POST", body=b"=" * 32767, query="gif=30", env=URLENCODED), {}, None, 6,
     b"Overflow"),
    ("store export with the exports off", dict(query="gif=STORE"), EXPORTS_OFF, None, 70,
     b"Exports are turned off on this server."),
    ("php export with the exports off", dict(query="gif=php"), EXPORTS_OFF, None, 70,
     b"Exports are turned off on this server."),
] + [("%s blocked by a directory" % name, dict(query=query), {}, blocked, errno.EISDIR,
      os.strerror(errno.EISDIR).encode()) for name, query, blocked in BLOCKED_EXPORTS]
