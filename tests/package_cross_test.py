"""The Debian packages of other architectures (as root): scripts/package
--arch ARCH cross-builds each with Debian's cross compilers; each must be
lintian-clean and hold the same files, with the same modes and owners, and the
same control fields (the architecture, the size and the least versions of the
libraries aside) as the native package,
built here the same way without its tests. The packaged programs are left in
OUT_DIR/ARCH/, where the tests same_answers_package_ARCH compare their
answers with the native program's.
Usage: package_cross_test.py SOURCE_DIR OUT_DIR"""
import io
import os
import re
import subprocess
import sys
import tarfile
import unittest

import cgi_harness as cgi
from support import test_main

SOURCE = None
OUT_DIR = None
ARCHES = ["arm64", "i386"]
# The ELF machine of each architecture's programs.
MACHINES = {"arm64": 183, "i386": 3}
# Control fields that differ between architectures by nature.
PER_ARCH_FIELDS = {"Architecture", "Installed-Size"}


def build(arch):
    """Builds the package of `arch` into OUT_DIR/ARCH/package; returns
    (the build's result, the .deb's path)."""
    out = os.path.join(OUT_DIR, arch, "package")
    environment = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
    done = subprocess.run([os.path.join(SOURCE, "scripts", "package"), "--arch", arch, out],
                          env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=1200)
    return done, os.path.join(out, "glyphor_%s_%s.deb" % (cgi.VERSION.decode(), arch))


def contents(deb):
    """{path: (mode, owner, group, link target)} of the files in a package."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: (m.mode, m.uname, m.gname, m.linkname) for m in tar.getmembers()}


def control(deb):
    """The package's control fields, less those of one architecture."""
    text = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True,
                          check=True).stdout
    fields = {}
    for line in text.splitlines():
        if line[:1] not in (" ", "\t") and ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
        else:
            fields[name] += "\n" + line
    # The libraries' least versions are those of each architecture's symbols.
    fields["Depends"] = re.sub(r" \([^)]*\)", "", fields.get("Depends", ""))
    return {k: v for k, v in fields.items() if k not in PER_ARCH_FIELDS}


class CrossPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                check=True).stdout.strip()
        cls.native, cls.native_deb = build(native)

    def test_each_architecture(self):
        self.assertEqual(self.native.returncode, 0, self.native.stderr[-3000:])
        for arch in ARCHES:
            with self.subTest(arch):
                done, deb = build(arch)
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-3000:])
                # A cross build runs no test.
                self.assertNotIn("ctest", done.stdout)
                lintian = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                                         capture_output=True, text=True, timeout=600)
                self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
                self.assertEqual(contents(deb), contents(self.native_deb))
                self.assertEqual(control(deb), control(self.native_deb))
                # The program is one for that architecture.
                program_dir = os.path.join(OUT_DIR, arch, "root")
                subprocess.run(["dpkg-deb", "-x", deb, program_dir], check=True)
                program = os.path.join(program_dir, "usr/lib/glyphor/glyphor2.exe")
                with open(program, "rb") as f:
                    header = f.read(20)
                self.assertEqual(int.from_bytes(header[18:20], "little"), MACHINES[arch])


def ready():
    if os.geteuid() != 0:
        print("skipped: the packages of other architectures are built as root "
              "(dpkg --add-architecture)", file=sys.stderr)
        sys.exit(77)


if __name__ == "__main__":
    test_main("SOURCE", "OUT_DIR", ready=ready)
