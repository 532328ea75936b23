"""The Windows installer under wine (GLYPHOR_EMULATOR, in the prefix of
WINEPREFIX): installed silently, it puts the program and the IIS scripts into
C:\\inetpub\\glyphor (or INSTALLDIR), whose program answers as the native one
does; its uninstall removes them and what the exports wrote there, and
nothing else; a later version replaces it and leaves one entry, an earlier
one is refused. The IIS scripts stop, saying why, where IIS is missing.
Usage: msi_test.py MAKE_MSI WINDOWS_PROGRAM NATIVE_PROGRAM"""
import os
import shutil
import subprocess
import tempfile
import unittest

import catalogue
import cgi_harness as cgi
import emulator
from request_tables import REQUESTS
from support import test_main

MAKE_MSI = None
WINDOWS_PROGRAM = None
NATIVE_PROGRAM = None
VERSION = cgi.VERSION.decode()
# A later version of the same program, for the upgrade.
LATER = "%s.%d" % (VERSION.rsplit(".", 1)[0], int(VERSION.rsplit(".", 1)[1]) + 1)
INSTALLED = ["glyphor2.exe", "iis-common.cmd", "iis-register.cmd", "iis-unregister.cmd"]
EXPORTED = ["glyphor.php"] + ["glyphor%d.gif" % n for n in catalogue.NUMBERS]
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def wine(*args, **kwargs):
    environment = dict(os.environ, **emulator.passed_environment())
    return subprocess.run(emulator.EMULATOR + list(args), env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120, **kwargs)


def drive_c(*parts):
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *parts)


def msiexec(*args):
    """msiexec's exit status (wine gives its low byte)."""
    return wine("msiexec", *args, "/qn").returncode


def installed_versions():
    """The DisplayVersion of each uninstall entry named Glyphor."""
    listing = wine("reg", "query", UNINSTALL_KEY, "/s").stdout.decode(errors="replace")
    versions, name = [], None
    for line in listing.splitlines():
        words = line.split()
        if line.startswith("HKEY"):
            name = None
        elif words[:2] == ["DisplayName", "REG_SZ"]:
            name = " ".join(words[2:])
        elif words[:2] == ["DisplayVersion", "REG_SZ"] and name == "Glyphor":
            versions.append(words[2])
    return versions


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        cls.msi = {}
        for version in (VERSION, LATER):
            path = os.path.join(cls.scratch, "glyphor-%s-x64.msi" % version)
            subprocess.run([MAKE_MSI, WINDOWS_PROGRAM, path, version], check=True,
                           capture_output=True)
            cls.msi[version] = emulator.windows_path(path)

    def tearDown(self):
        # Whatever failed, no version stays installed.
        for version in (LATER, VERSION):
            if installed_versions():
                msiexec("/x", self.msi[version])

    def test_install_answers_exports_and_uninstall(self):
        folder = drive_c("inetpub", "glyphor")
        self.assertEqual(msiexec("/i", self.msi[VERSION]), 0)
        self.assertEqual(installed_versions(), [VERSION])
        self.assertEqual(sorted(os.listdir(folder)), INSTALLED)
        with open(os.path.join(folder, "glyphor2.exe"), "rb") as f, \
                open(WINDOWS_PROGRAM, "rb") as built:
            self.assertEqual(f.read(), built.read())
        program = os.path.join(folder, "glyphor2.exe")
        with tempfile.TemporaryDirectory() as native_home:
            native = os.path.join(native_home, "glyphor2.exe")
            shutil.copy(NATIVE_PROGRAM, native)
            for name, request in REQUESTS:
                with self.subTest(name):
                    self.assertEqual(cgi.run(program=program, **request),
                                     cgi.run(program=native, emulator_command=[], **request))
        # Both exports, beside the installed program, and a file of the
        # administrator's own, which the uninstall must leave.
        for query in ("gif=STORE", "gif=PHP"):
            cgi.run(program=program, query=query)
        self.assertEqual(sorted(os.listdir(folder)), sorted(INSTALLED + EXPORTED))
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("kept\n")
        self.assertEqual(msiexec("/x", self.msi[VERSION]), 0)
        self.assertEqual(os.listdir(folder), ["notes.txt"])
        self.assertEqual(installed_versions(), [])
        shutil.rmtree(folder)

    def test_install_elsewhere(self):
        with tempfile.TemporaryDirectory() as target:
            folder = os.path.join(target, "web", "glyphor")
            self.assertEqual(msiexec("/i", self.msi[VERSION],
                                     "INSTALLDIR=" + emulator.windows_path(folder)), 0)
            self.assertEqual(sorted(os.listdir(folder)), INSTALLED)
            out, status = cgi.run(program=os.path.join(folder, "glyphor2.exe"), query="gif=30")
            self.assertEqual(status, 0)
            self.assertTrue(out.startswith(b"Status: 200 OK\r\nContent-Length: "), out[:80])
            self.assertEqual(msiexec("/x", self.msi[VERSION]), 0)
            # wine leaves a folder given on the command line, empty.
            self.assertEqual(os.listdir(folder) if os.path.exists(folder) else [], [])

    def test_upgrade_leaves_one_entry_and_downgrade_is_refused(self):
        self.assertEqual(msiexec("/i", self.msi[VERSION]), 0)
        self.assertEqual(msiexec("/i", self.msi[LATER]), 0)
        self.assertEqual(installed_versions(), [LATER])
        self.assertEqual(sorted(os.listdir(drive_c("inetpub", "glyphor"))), INSTALLED)
        self.assertNotEqual(msiexec("/i", self.msi[VERSION]), 0)
        self.assertEqual(installed_versions(), [LATER])
        self.assertEqual(msiexec("/x", self.msi[LATER]), 0)
        self.assertEqual(installed_versions(), [])
        self.assertFalse(os.path.exists(drive_c("inetpub", "glyphor")))

    def test_iis_scripts_stop_where_iis_is_missing(self):
        self.assertEqual(msiexec("/i", self.msi[VERSION]), 0)
        scripts = "C:\\inetpub\\glyphor\\"
        for script, args, status, says in (
                ("iis-register.cmd", ["cgi"], 1, b"IIS is not installed here"),
                ("iis-register.cmd", ["fastcgi"], 1, b"IIS is not installed here"),
                ("iis-register.cmd", ["other"], 2, b"usage: iis-register.cmd cgi | fastcgi"),
                ("iis-unregister.cmd", [], 1, b"IIS is not installed here")):
            with self.subTest(script=script, args=args):
                done = wine("cmd", "/c", scripts + script, *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(says, done.stderr)


if __name__ == "__main__":
    test_main("MAKE_MSI", "WINDOWS_PROGRAM", "NATIVE_PROGRAM")
