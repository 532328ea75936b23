"""Runs the built program as a CGI process, the way a web server does."""
import os
import subprocess
import tempfile

import emulator
import fastcgi_client

PROGRAM = None  # set by the test's main from its first argument
EMULATOR = emulator.EMULATOR

CRLF = b"\r\n"

# What the build put into the program (CTest passes the build's settings).
LEGAL_NOTICE = os.environ["GLYPHOR_LEGAL_NOTICE"].encode()
ADMIN_ADDRESS = os.environ["GLYPHOR_ADMIN_ADDRESS"].encode()
VERSION = os.environ["GLYPHOR_VERSION"].encode()
CATALOGUE_TITLE = b"Glyphor 2 \xa9 " + LEGAL_NOTICE + b" V." + VERSION


def environment(query=None, method="GET", body=b"", env=None):
    """The CGI environment of a request. `env` adds or overrides variables; a
    value of None removes one."""
    variables = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    variables.update(fastcgi_client.cgi_params(query, method, body, env))
    for name, value in emulator.passed_environment().items():
        variables.setdefault(name, value)
    return variables


def run(query=None, method="GET", body=b"", env=None, stdout=None, earlier_output=None,
        program=None, emulator_command=None, timeout=20):
    """Runs one request; returns (standard output bytes, exit status).

    `stdout`, an open file, receives the answer instead (the bytes returned
    are then None). `earlier_output` runs the request with standard output a
    file that already holds these bytes, and returns what the file holds
    afterwards. `program` and `emulator_command` default to PROGRAM and
    EMULATOR."""
    program = program or PROGRAM
    runner = EMULATOR if emulator_command is None else emulator_command
    if earlier_output is not None:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "answer")
            with open(path, "wb") as f:
                f.write(earlier_output)
            with open(path, "r+b") as f:
                f.seek(0, os.SEEK_END)  # where a web server's file would stand
                _, status = run(query, method, body, env, stdout=f, program=program,
                                emulator_command=runner, timeout=timeout)
            with open(path, "rb") as f:
                return f.read(), status
    done = emulator.run(runner, program, stdout=stdout or subprocess.PIPE, input=body,
                        env=environment(query, method, body, env), timeout=timeout)
    return done.stdout, done.returncode


def files_beside(directory):
    """{name: bytes, or the listing of a directory} of what lies beside the
    program in `directory`."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name == "glyphor2.exe":
            continue
        if os.path.isdir(path):
            files[name] = sorted(os.listdir(path))
        else:
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def split_icon_answer(out):
    """(header block with its empty line, body) of an answer."""
    head, sep, body = out.partition(CRLF + CRLF)
    return head + sep, body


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
