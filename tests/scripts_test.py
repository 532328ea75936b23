"""The scripts' shared steps as a new machine meets them (as root; skipped
otherwise).

Another apt at work: while a process holds one of the locks of apt and dpkg
(taken with fcntl, as apt takes them), the install step of
scripts/packages.sh waits, says which lock and which process it waits for,
and goes on once the lock is free; after its bound (APT_LOCK_WAIT) it gives
up, saying so. apt-get runs here on an apt tree of the test's own
(APT_CONFIG: its own lists, dpkg database and downloads, no sources), so the
machine's own locks are never held; the package asked for does not exist, so
that nothing is installed: the install step's "Unable to locate package"
shows that it ran.

A source archive (the files of a checkout without .git): scripts/release
and scripts/image stop with a line that asks for SOURCE_DATE_EPOCH; with it
set, they go on.

Usage: scripts_test.py SOURCE_DIR PROGRAM"""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

from support import test_main

SOURCE = None
PROGRAM = None
ABSENT = "glyphor-absent-package"
# Holds an fcntl write lock on the whole file argv[1] (apt's own kind of
# lock), says so, and lets it go after argv[2] seconds.
HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""


class AptLocks(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="glyphor-apt-")
        self.addCleanup(shutil.rmtree, self.root)
        for d in ("lists/partial", "dpkg", "cache/archives/partial", "sources.list.d"):
            os.makedirs(os.path.join(self.root, d))
        open(self.path("dpkg/status"), "w").close()
        self.config = self.path("apt.conf")
        with open(self.config, "w") as f:
            f.write('Dir::State::Lists "%s";\n' % self.path("lists"))
            f.write('Dir::State::status "%s";\n' % self.path("dpkg/status"))
            f.write('Dir::Cache "%s";\n' % self.path("cache"))
            f.write('Dir::Etc::sourcelist "/dev/null";\n')
            f.write('Dir::Etc::sourceparts "%s";\n' % self.path("sources.list.d"))

    def path(self, name):
        return os.path.join(self.root, name)

    def hold(self, lock, seconds):
        """A process that holds `lock` for `seconds` from now."""
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.path(lock), str(seconds)],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        return holder

    def run_with_apt_tree(self, command, wait):
        environment = dict(os.environ, APT_CONFIG=self.config, APT_LOCK_WAIT=str(wait))
        started = time.monotonic()
        done = subprocess.run(command, env=environment, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        return done, time.monotonic() - started

    def install(self, wait):
        """install_packages of scripts/packages.sh: (its run, seconds)."""
        return self.run_with_apt_tree(
            ["bash", "-euo", "pipefail", "-c", '. "$1/scripts/packages.sh"; install_packages "$2"',
             "-", SOURCE, ABSENT], wait)

    def test_waits_for_each_lock_and_goes_on(self):
        # apt-get itself fails at once on the lists lock and the downloads'
        # lock; dpkg's two it waits for with DPkg::Lock::Timeout, but says
        # nothing before its own timeout's first message.
        for lock in ("dpkg/lock-frontend", "dpkg/lock", "lists/lock", "cache/archives/lock"):
            with self.subTest(lock=lock):
                holder = self.hold(lock, 3)
                done, took = self.install(wait=60)
                holder.wait()
                output = done.stdout + done.stderr
                self.assertIn("Waiting for another apt to finish (at most 60 s): %s is held by "
                              "process %d (python3)" % (self.path(lock), holder.pid), output)
                self.assertGreater(took, 2)
                self.assertLess(took, 30)
                # It went on: apt-get install ran, and asked for the package.
                self.assertNotIn("Could not get lock", output)
                self.assertIn("Unable to locate package " + ABSENT, output)
                self.assertEqual(done.returncode, 100)

    def test_gives_up_after_its_bound(self):
        self.hold("lists/lock", 30)
        # What the scripts did before they waited: apt-get fails at once.
        done, took = self.run_with_apt_tree(["apt-get", "update", "-qq"], 60)
        self.assertEqual(done.returncode, 100)
        self.assertIn("Could not get lock " + self.path("lists/lock"), done.stderr)
        done, took = self.install(wait=2)
        self.assertIn("Gave up waiting for another apt after 2 s (APT_LOCK_WAIT): %s is held by"
                      % self.path("lists/lock"), done.stderr)
        self.assertNotEqual(done.returncode, 0)
        self.assertNotIn("Unable to locate package", done.stderr)
        self.assertLess(took, 10)


class SourceArchive(unittest.TestCase):
    """The tree's files as a source archive has them, in a scratch
    directory: scripts/release and scripts/image without SOURCE_DATE_EPOCH,
    with it, and with a value that is no time."""
    EPOCH = "1700000000"

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="glyphor-archive-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.tree = os.path.join(self.scratch, "glyphor")
        os.mkdir(self.tree)
        # The working tree's tracked files, changes included.
        commit = subprocess.run(["git", "-C", SOURCE, "stash", "create"], capture_output=True,
                                text=True, check=True).stdout.strip() or "HEAD"
        archive = subprocess.run(["git", "-C", SOURCE, "archive", commit], capture_output=True,
                                 check=True).stdout
        subprocess.run(["tar", "-x", "-C", self.tree], input=archive, check=True)
        # The release's first step after taking the date, made to stop there.
        with open(os.path.join(self.tree, "scripts", "package"), "w") as f:
            f.write("#!/bin/sh\necho 'the packages are next'\nexit 3\n")

    def run_script(self, words, epoch=None):
        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            environment["SOURCE_DATE_EPOCH"] = epoch
        return subprocess.run([os.path.join(self.tree, "scripts", words[0])] + words[1:],
                              env=environment, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=1800)

    def test_without_a_date(self):
        output = os.path.join(self.scratch, "image")
        for words in (["release"], ["image", "--archive-only", "--program", PROGRAM,
                                    "--output", output]):
            for epoch, says in (
                    (None, "scripts/%s: not a git checkout: set SOURCE_DATE_EPOCH" % words[0]),
                    ("yesterday", "scripts/%s: SOURCE_DATE_EPOCH is 'yesterday', not a number "
                                  "of seconds" % words[0])):
                with self.subTest(script=words[0], epoch=epoch):
                    done = self.run_script(words, epoch)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(says + "\n", done.stderr)
                    self.assertNotIn("touch:", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tree, "build")))
        self.assertFalse(os.path.exists(output))

    def test_with_a_date(self):
        done = self.run_script(["release"], self.EPOCH)
        self.assertEqual((done.returncode, done.stdout.splitlines()[-1:]),
                         (3, ["the packages are next"]), done.stderr)
        output = os.path.join(self.scratch, "dated")
        done = self.run_script(["image", "--archive-only", "--program", PROGRAM,
                                "--output", output], self.EPOCH)
        self.assertEqual(done.returncode, 0, done.stderr)
        archives = os.listdir(output)
        self.assertEqual(len(archives), 1, archives)
        with tarfile.open(os.path.join(output, archives[0])) as tar:
            self.assertEqual({m.mtime for m in tar.getmembers()}, {int(self.EPOCH)})


def ready():
    if os.geteuid() != 0:
        print("skipped: apt-get and the release's installs run as root", file=sys.stderr)
        sys.exit(77)


if __name__ == "__main__":
    test_main("SOURCE", "PROGRAM", ready=ready)
