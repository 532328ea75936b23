"""Runs the built program as a CGI process, the way a web server does; and
the answers it must give: the catalogue page, a picture's header lines, the
error page and its error-log line, and a CGI answer as FastCGI gives it."""
import os
import shutil
import subprocess
import tempfile

import catalogue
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


def run_logged(program, query=None, method="GET", body=b"", env=None):
    """Runs one CGI request; returns (answer, standard error)."""
    done = emulator.run(EMULATOR, program, input=body, stderr=subprocess.PIPE,
                        env=environment(query, method, body, env), timeout=20)
    assert done.returncode == 0, done.returncode
    return done.stdout, done.stderr


def program_copy(test):
    """A copy of the program, as glyphor2.exe, alone in a fresh directory
    that anyone may enter (the exports write beside it); the directory is
    removed, made writable first, once `test` (a TestCase) is done. Returns
    the copy's path."""
    directory = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, directory)
    test.addCleanup(os.chmod, directory, 0o755)
    os.chmod(directory, 0o755)
    program = os.path.join(directory, "glyphor2.exe")
    shutil.copy(PROGRAM, program)
    return program


def php_export():
    """The PHP script the program writes in CGI mode, run directly."""
    scratch = tempfile.mkdtemp()
    try:
        program = os.path.join(scratch, "glyphor2.exe")
        shutil.copy(PROGRAM, program)
        run(query="gif=PHP", program=program)
        with open(os.path.join(scratch, "glyphor.php"), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(scratch)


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


def icon_header(n, length):
    """The header block of the answer for picture n of `length` bytes."""
    return (b"Status: 200 OK\r\nContent-Length: %d\r\nContent-type: image/gif\r\n"
            b"Content-Disposition: filename=glyphor%d.gif\r\nConnection: close\r\n\r\n"
            % (length, n))


def over_fastcgi(cgi_answer):
    """The FastCGI answer to a request whose CGI answer is `cgi_answer`: a
    picture answer without its line "Connection: close", anything else the
    same."""
    head, body = split_icon_answer(cgi_answer)
    if head.startswith(b"Status: 200 OK\r\n") and b"\r\nContent-type: image/gif\r\n" in head:
        assert head.endswith(b"\r\nConnection: close\r\n\r\n"), head
        return head[:-len(b"Connection: close\r\n\r\n")] + b"\r\n" + body
    assert b"\r\nConnection:" not in head, head
    return cgi_answer


def html_page(title, body_lines):
    lines = [b"Status: 200 OK", b"Content-type: text/html", b"",
             b"<HTML><HEAD><TITLE>" + title + b"</TITLE></HEAD>", b"<BODY>"]
    lines += body_lines
    lines += [b"</BODY></HTML>", b""]
    return CRLF.join(lines) + CRLF


def catalogue_page():
    """The answer without a gif value: the catalogue page."""
    lines = [b"<table border=0>", b"<tr><td valign=top>"]
    for i, (heading, first, last) in enumerate(catalogue.SECTIONS):
        if i >= 2:
            lines.append(b"</td><td valign=top>")
        lines += [b"<h2>" + heading + b"</h2>", b"<table border=1>", b"<tr>",
                  b"<th width=75>Nr</th>", b"<th width=75>Icon</th>", b"</tr>"]
        for n in range(first, last + 1):
            lines += [b"<tr>", b"<td><center>%d</center></td>" % n,
                      b"<td><center><img src='glyphor2.exe?gif=%d' border=0></center></td>" % n,
                      b"</tr>"]
        lines.append(b"</table>")
    lines += [b"</td></tr>", b"</table>"]
    return html_page(CATALOGUE_TITLE, lines)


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
EXPORTS_OFF = b"Exports are turned off on this server. Error Number =  70"


def escaped(data):
    """Bytes as the error-log line shows them: printable ASCII as it is, any
    other byte as %XX."""
    return b"".join(bytes([b]) if 0x20 <= b < 0x7F else b"%%%02X" % b for b in data)


def expected_line(error, method, query):
    """The error-log line of an error page: `error` ("error N (words)") for
    the request's method and query string (at most 200 bytes of it)."""
    line = b"glyphor2.exe: " + error + b" for " + escaped(method.encode()) + b" ?"
    line += escaped(query[:200]) + (b"..." if len(query) > 200 else b"")
    return line + b"\n"


# A request that fails, and the line its error page leaves in a server's log.
ERROR_QUERY = "gif=1e10"
ERROR_LINE = "glyphor2.exe: error 6 (Overflow) for GET ?gif=1e10"

# Why a test of FastCGI mode is skipped under the emulator.
NO_FASTCGI = "FastCGI mode runs on the native program only"
