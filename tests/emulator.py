"""Command lines for running a program of either build.

A Windows program runs under the command named by GLYPHOR_EMULATOR (wine).
Under wine, drive Z: is the root of the Unix file system.
"""
import os
import subprocess
import sys

EMULATOR = os.environ.get("GLYPHOR_EMULATOR", "").split()

# Runs of a program under the emulator, in all, for one request.
ATTEMPTS = 3


def run(emulator, program, args=(), stdout=subprocess.PIPE, **kwargs):
    """subprocess.run of command(emulator, program, args, stdout), with
    `stdout` PIPE or an open file.

    Under the emulator, a run that ends with a failure status without having
    written a byte is run again, up to ATTEMPTS runs in all, with a note on
    standard error. Rarely, under load, wine fails to start a program at all
    (its server drops the connection); the programs tested here never end
    that way themselves: both write an answer or a failure text first, and
    the CGI program always ends with status 0."""
    command_line = command(emulator, program, args, stdout)
    for attempt in range(1, ATTEMPTS + 1):
        size = None if stdout is subprocess.PIPE else os.fstat(stdout.fileno()).st_size
        done = subprocess.run(command_line, stdout=stdout, **kwargs)
        wrote = (done.stdout != b"" if size is None
                 else os.fstat(stdout.fileno()).st_size != size)
        if not emulator or done.returncode == 0 or wrote or attempt == ATTEMPTS:
            return done
        print("emulator: %s ended with status %d and no output; running it again"
              % (os.path.basename(program), done.returncode), file=sys.stderr)


def passed_environment():
    """The variables a program run under the emulator needs from this
    process's environment (its prefix, its debug setting, the home holding
    the default prefix)."""
    return {name: os.environ[name] for name in ("WINEDEBUG", "WINEPREFIX", "HOME")
            if name in os.environ}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def command(emulator, program, args=(), stdout=None):
    """The command that runs `program` with `args` under `emulator` (none for
    a native program). `stdout` is the file object the program will get as its
    standard output, if any.

    wine gives a file that a Unix parent hands down no name, and without one
    it cannot cut the file (SetEndOfFile fails with ERROR_INVALID_HANDLE). So
    a Windows program gets a file as standard output the way a Windows parent
    passes it: opened by name, here by cmd's ">>", which appends. The file
    object must therefore stand at its end, and its path hold no blank."""
    if not emulator or stdout is None or not isinstance(getattr(stdout, "name", None), str):
        return emulator + [program] + list(args)
    stdout.flush()
    if stdout.tell() != os.fstat(stdout.fileno()).st_size:
        raise ValueError("under an emulator, standard output must stand at the end of its file")
    line = [windows_path(program)] + list(args) + [">>", windows_path(stdout.name)]
    if any(" " in part or '"' in part for part in line):
        raise ValueError("under an emulator, a redirected command line cannot hold blanks")
    return emulator + ["cmd", "/c"] + line
