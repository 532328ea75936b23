"""scripts/release (as root): every file of the version in build/release/,
each holding what it should, SHA256SUMS naming them all; and a second run
from the same tree gives the same files, byte for byte.
Usage: release_test.py SOURCE_DIR"""
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import cgi_harness as cgi
from support import test_main

SOURCE = None
VERSION = cgi.VERSION.decode()
ARCHES = ["amd64", "arm64", "i386"]


def release():
    """Runs scripts/release; returns {name: bytes} of build/release/."""
    done = subprocess.run([os.path.join(SOURCE, "scripts", "release")], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=3000)
    if done.returncode != 0:
        raise AssertionError("scripts/release failed:\n" + done.stdout[-3000:] + done.stderr[-3000:])
    out = os.path.join(SOURCE, "build", "release")
    files = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            files[name] = f.read()
    return files


def expected_names():
    names = ["SHA256SUMS", "glyphor-%s-windows-x64.zip" % VERSION, "glyphor-%s-x64.msi" % VERSION,
             "glyphor-%s.oci.tar" % VERSION]
    for arch in ARCHES:
        names += ["glyphor_%s_%s.deb" % (VERSION, arch),
                  "glyphor-%s-linux-%s.tar.gz" % (VERSION, arch)]
    return sorted(names)


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first = release()
        cls.second = release()

    def test_every_file(self):
        self.assertEqual(sorted(self.first), expected_names())
        sums = {}
        for line in self.first["SHA256SUMS"].decode().splitlines():
            digest, name = line.split(None, 1)
            sums[name.lstrip("*")] = digest
        self.assertEqual(sorted(sums), sorted(n for n in self.first if n != "SHA256SUMS"))
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256(self.first[name]).hexdigest(), digest, name)

    def test_archives_hold_the_program_and_its_papers(self):
        with tempfile.TemporaryDirectory() as scratch:
            for arch in ARCHES:
                name = "glyphor-%s-linux-%s" % (VERSION, arch)
                path = os.path.join(scratch, name + ".tar.gz")
                with open(path, "wb") as f:
                    f.write(self.first[name + ".tar.gz"])
                with tarfile.open(path) as tar:
                    members = {m.name: m for m in tar.getmembers()}
                self.assertEqual(sorted(members), sorted(
                    [name] + ["%s/%s" % (name, f)
                              for f in ("glyphor2.exe", "glyphor2.8", "README.md", "LICENSE")]))
                self.assertTrue(members[name + "/glyphor2.exe"].mode & 0o111)
                self.assertEqual({(m.uid, m.gid) for m in members.values()}, {(0, 0)})
            name = "glyphor-%s-windows-x64" % VERSION
            path = os.path.join(scratch, name + ".zip")
            with open(path, "wb") as f:
                f.write(self.first[name + ".zip"])
            with zipfile.ZipFile(path) as z:
                self.assertEqual(sorted(z.namelist()), sorted(
                    [name + "/"] + ["%s/%s" % (name, f) for f in (
                        "glyphor2.exe", "iis-common.cmd", "iis-register.cmd", "iis-unregister.cmd",
                        "README.md", "LICENSE")]))
                self.assertEqual(z.read(name + "/glyphor2.exe")[:2], b"MZ")
        # The manual page names the version.
        with tempfile.TemporaryDirectory() as scratch:
            name = "glyphor-%s-linux-amd64" % VERSION
            path = os.path.join(scratch, "a.tar.gz")
            with open(path, "wb") as f:
                f.write(self.first[name + ".tar.gz"])
            with tarfile.open(path) as tar:
                page = tar.extractfile(name + "/glyphor2.8").read()
            self.assertIn(b'"Glyphor %s"' % VERSION.encode(), page.splitlines()[0])

    def test_second_run_gives_the_same_files(self):
        self.assertEqual(sorted(self.second), sorted(self.first))
        for name in self.first:
            with self.subTest(name):
                self.assertEqual(hashlib.sha256(self.second[name]).hexdigest(),
                                 hashlib.sha256(self.first[name]).hexdigest())


def ready():
    if os.geteuid() != 0:
        print("skipped: the release builds packages of other architectures, as root",
              file=sys.stderr)
        sys.exit(77)


if __name__ == "__main__":
    test_main("SOURCE", ready=ready)
