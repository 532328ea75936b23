"""Command lines for running a program of either build.

A Windows program runs under the command named by GLYPHOR_EMULATOR (wine).
Under wine, drive Z: is the root of the Unix file system.
"""
import os

EMULATOR = os.environ.get("GLYPHOR_EMULATOR", "").split()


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
