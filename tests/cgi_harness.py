"""Runs the built program as a CGI process, the way a web server does."""
import os
import subprocess

import emulator

PROGRAM = None  # set by the test's main from its first argument
EMULATOR = os.environ.get("GLYPHOR_EMULATOR", "").split()

CRLF = b"\r\n"

# What the build put into the program (CTest passes the build's settings).
LEGAL_NOTICE = os.environ["GLYPHOR_LEGAL_NOTICE"].encode()
ADMIN_ADDRESS = os.environ["GLYPHOR_ADMIN_ADDRESS"].encode()
VERSION = os.environ["GLYPHOR_VERSION"].encode()
CATALOGUE_TITLE = b"Glyphor 2 \xa9 " + LEGAL_NOTICE + b" V." + VERSION


def run(query=None, method="GET", body=b"", env=None, stdout=None, timeout=20):
    """Returns (stdout bytes, exit status). `env` adds or overrides variables;
    a value of None removes one."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": method,
                   "SCRIPT_NAME": "/glyphor2.exe", "SERVER_PROTOCOL": "HTTP/1.1"}
    if query is not None:
        environment["QUERY_STRING"] = query
    if method == "POST" and body:
        environment["CONTENT_LENGTH"] = str(len(body))
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    for name in ("WINEDEBUG", "WINEPREFIX", "HOME"):
        if name in os.environ:
            environment.setdefault(name, os.environ[name])
    if stdout is None:
        done = subprocess.run(EMULATOR + [PROGRAM], input=body, env=environment,
                              stdout=subprocess.PIPE, timeout=timeout)
        return done.stdout, done.returncode
    done = subprocess.run(emulator.command(EMULATOR, PROGRAM, stdout=stdout), input=body,
                          env=environment, stdout=stdout, timeout=timeout)
    return None, done.returncode


def html_page(title, body_lines):
    lines = [b"Status: 200 OK", b"Content-type: text/html", b"",
             b"<HTML><HEAD><TITLE>" + title + b"</TITLE></HEAD>", b"<BODY>"]
    lines += body_lines
    lines += [b"</BODY></HTML>", b""]
    return CRLF.join(lines) + CRLF


def error_page(error_text, script_name=b"/glyphor2.exe", admin=ADMIN_ADDRESS):
    return html_page(b"Internal Error", [
        b"<H1>Error in " + script_name + b"</H1>",
        b"The following internal error has occurred:",
        b"<PRE>" + error_text + b"</PRE>",
        b"<I>Please</I> note what you were doing when this problem occurred, ",
        b"so we can identify and correct it. Write down the Web page you were ",
        b"using, any data you may have entered into a form or search box, ",
        b"and anything else that may help us duplicate the problem.",
        b"Then contact the administrator of this service: ",
        b"<A HREF=\"mailto:" + admin + b"\">",
        b"<ADDRESS>&lt;" + admin + b"&gt;</ADDRESS></A>",
    ])


OVERFLOW = b"Overflow Error Number =  6"
BAD_ESCAPE = b"Invalid data passed to UrlDecode() function. Error Number =  65001"
INVALID_ARGUMENT = b"Invalid procedure call or argument Error Number =  5"
