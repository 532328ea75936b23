"""The container image that scripts/image builds.

Two builds from the same commit, each compiling the program afresh in a
build directory of its own, give the same archive byte for byte and the same
image in podman's store (manifest digest and image ID, as scripts/image
prints them); the image stays under 2 MB. Built from a given program, its
one layer holds that program stripped, /etc/passwd and /etc/group with an
unprivileged account, and nothing else, every entry root's with the last
commit's time; its configuration runs the program as that account (a
number, not root) with the defaults for a container, exposes ports 8080 and 9000, and
carries the health check and the labels. The archive is an OCI layout and
docker's manifest.json at once; `podman load -i` names the image
glyphor:VERSION and keeps its health check (docker's own load is
docker_test.py's).

The label org.opencontainers.image.source comes from GLYPHOR_IMAGE_SOURCE,
else from the checkout's remote origin when it is a web address (without its
user and password), else there is none. The image's architecture is the one
the program's ELF header names, whatever the machine that packs it.

Usage: image_test.py PROGRAM"""
import gzip
import hashlib
import io
import json
import os
import struct
import subprocess
import tarfile
import tempfile
import unittest

import podman as pm
from support import test_main

PROGRAM = None
SOURCE_ADDRESS = "https://git.example.org/glyphor.git"
# readelf's names of the machines the release builds for, and the image's
# architecture for each.
MACHINES = {"Advanced Micro Devices X86-64": "amd64", "AArch64": "arm64", "Intel 80386": "386"}


def archive_documents(path):
    """{name: bytes} of the OCI archive's files."""
    with tarfile.open(path) as archive:
        return {m.name: archive.extractfile(m).read() for m in archive.getmembers() if m.isfile()}


def blob_path(digest):
    return "blobs/sha256/" + digest.split(":")[1]


def blob(files, digest):
    return files[blob_path(digest)]


def image_archive(program, path, env=None):
    """scripts/image-archive of `program` into `path`; the CompletedProcess."""
    return subprocess.run([os.path.join(pm.SOURCE, "scripts", "image-archive"), program,
                           pm.VERSION, "1700000000", "0" * 40, path], capture_output=True,
                          text=True, env=env, timeout=60)


def configuration(path):
    """The configuration of the one image in the archive at `path`."""
    files = archive_documents(path)
    (descriptor,) = json.loads(files["index.json"])["manifests"]
    manifest = json.loads(blob(files, descriptor["digest"]))
    return json.loads(blob(files, manifest["config"]["digest"]))


class TwoBuilds(unittest.TestCase):
    def test_same_commit_same_image(self):
        digests, archives, ids = [], [], []
        for _ in range(2):
            with pm.Podman() as podman:
                manifest, image_id = podman.build_image(None,
                                                        build=os.path.join(podman.scratch, "b"))
                digests.append(manifest)
                path = os.path.join(podman.scratch, "glyphor-%s.oci.tar" % pm.VERSION)
                with open(path, "rb") as f:
                    archives.append(f.read())
                image = podman.inspect(pm.IMAGE, "image")
                ids.append(image["Id"])
                # What scripts/image printed is what podman shows.
                self.assertEqual(image["Digest"], manifest)
                self.assertEqual("sha256:" + image["Id"], image_id)
                self.assertEqual(podman.inspect("localhost/glyphor:latest", "image")["Id"],
                                 image["Id"])
                # Under 2 MB, stored and as an archive.
                self.assertLess(image["Size"], 2_000_000)
                self.assertLess(len(archives[-1]), 2_000_000)
        self.assertEqual(digests[0], digests[1])
        self.assertEqual(ids[0], ids[1])
        self.assertTrue(archives[0] == archives[1], "the archives differ")
        print("\nimage %s, id %s, archive %d bytes, stored %d bytes"
              % (digests[0], ids[0], len(archives[0]), image["Size"]))


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        subprocess.run([os.path.join(pm.SOURCE, "scripts", "image"), "--archive-only",
                        "--program", PROGRAM, "--output", cls.scratch], check=True,
                       stdout=subprocess.DEVNULL,
                       env=dict(os.environ, GLYPHOR_IMAGE_SOURCE=SOURCE_ADDRESS))
        cls.archive = os.path.join(cls.scratch, "glyphor-%s.oci.tar" % pm.VERSION)
        cls.files = archive_documents(cls.archive)
        index = json.loads(cls.files["index.json"])
        (cls.descriptor,) = index["manifests"]
        cls.manifest = json.loads(blob(cls.files, cls.descriptor["digest"]))
        cls.config = json.loads(blob(cls.files, cls.manifest["config"]["digest"]))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.scratch], check=True)

    def test_layout(self):
        self.assertEqual(json.loads(self.files["oci-layout"]), {"imageLayoutVersion": "1.0.0"})
        self.assertEqual(self.descriptor["annotations"],
                         {"org.opencontainers.image.ref.name": "glyphor:" + pm.VERSION})
        # The manifest is Docker's schema 2, in the index and in itself.
        docker = "application/vnd.docker."
        self.assertEqual(self.descriptor["mediaType"],
                         docker + "distribution.manifest.v2+json")
        self.assertEqual((self.manifest["schemaVersion"], self.manifest["mediaType"]),
                         (2, docker + "distribution.manifest.v2+json"))
        self.assertEqual(self.manifest["config"]["mediaType"],
                         docker + "container.image.v1+json")
        self.assertEqual([layer["mediaType"] for layer in self.manifest["layers"]],
                         [docker + "image.rootfs.diff.tar.gzip"])
        # docker's list names the same configuration and layer.
        self.assertEqual(json.loads(self.files["manifest.json"]), [{
            "Config": blob_path(self.manifest["config"]["digest"]),
            "RepoTags": ["glyphor:" + pm.VERSION],
            "Layers": [blob_path(layer["digest"]) for layer in self.manifest["layers"]]}])
        # Every blob is named by its digest, and is the size its descriptor
        # says.
        for name, data in self.files.items():
            if name.startswith("blobs/"):
                self.assertEqual(hashlib.sha256(data).hexdigest(), name.split("/")[-1])
        for descriptor in [self.manifest["config"]] + self.manifest["layers"]:
            self.assertEqual(len(blob(self.files, descriptor["digest"])), descriptor["size"])

    def test_one_layer(self):
        (layer,) = self.manifest["layers"]
        plain = gzip.decompress(blob(self.files, layer["digest"]))
        self.assertEqual(self.config["rootfs"]["diff_ids"],
                         ["sha256:" + hashlib.sha256(plain).hexdigest()])
        epoch = int(subprocess.run(["git", "-C", pm.SOURCE, "log", "-1", "--format=%ct"],
                                   capture_output=True, text=True, check=True).stdout)
        with tarfile.open(fileobj=io.BytesIO(plain)) as archive:
            members = archive.getmembers()
            entries = [(m.name, m.type, oct(m.mode), m.uid, m.gid, m.mtime) for m in members]
            contents = {m.name: archive.extractfile(m).read() for m in members if m.isfile()}
        self.assertEqual(entries, [
            ("etc", tarfile.DIRTYPE, "0o755", 0, 0, epoch),
            ("etc/group", tarfile.REGTYPE, "0o644", 0, 0, epoch),
            ("etc/passwd", tarfile.REGTYPE, "0o644", 0, 0, epoch),
            ("glyphor2.exe", tarfile.REGTYPE, "0o755", 0, 0, epoch)])
        self.assertEqual(contents["etc/group"], b"glyphor:x:65532:\n")
        self.assertEqual(contents["etc/passwd"],
                         b"glyphor:x:65532:65532:Glyphor:/nonexistent:/usr/sbin/nologin\n")
        stripped = os.path.join(self.scratch, "stripped")
        subprocess.run(["strip", "--strip-all", "-o", stripped, PROGRAM], check=True)
        with open(stripped, "rb") as f:
            self.assertTrue(contents["glyphor2.exe"] == f.read(), "not the program, stripped")

    def test_configuration(self):
        config = self.config["config"]
        self.assertEqual(config["User"], "65532:65532")
        self.assertEqual(config["Entrypoint"], ["/glyphor2.exe"])
        self.assertNotIn("Cmd", config)
        self.assertEqual(config["Env"], ["GLYPHOR_HTTP=0.0.0.0:8080", "GLYPHOR_LISTEN=0.0.0.0:9000",
                                         "GLYPHOR_PING_PATH=/ping", "GLYPHOR_EXPORTS=off"])
        self.assertEqual(config["ExposedPorts"], {"8080/tcp": {}, "9000/tcp": {}})
        self.assertEqual(config["Healthcheck"]["Test"], ["CMD", "/glyphor2.exe", "--check"])
        revision = subprocess.run(["git", "-C", pm.SOURCE, "rev-parse", "HEAD"],
                                  capture_output=True, text=True, check=True).stdout.strip()
        labels = config["Labels"]
        self.assertEqual(labels["org.opencontainers.image.version"], pm.VERSION)
        self.assertEqual(labels["org.opencontainers.image.revision"], revision)
        self.assertEqual(labels["org.opencontainers.image.licenses"], "MIT")
        self.assertEqual(labels["org.opencontainers.image.source"], SOURCE_ADDRESS)
        self.assertEqual(labels["org.opencontainers.image.created"], self.config["created"])
        self.assertEqual((self.config["os"], len(self.config["history"])), ("linux", 1))
        header = subprocess.run(["readelf", "-h", PROGRAM], capture_output=True, text=True,
                                check=True, env=dict(os.environ, LC_ALL="C")).stdout
        machine = [line.split(":", 1)[1].strip() for line in header.splitlines()
                   if line.strip().startswith("Machine:")][0]
        self.assertEqual(self.config["architecture"], MACHINES[machine])

    def test_podman_load(self):
        # The archive as podman load reads it: named glyphor:VERSION, with
        # the health check, the manifest and configuration of the archive.
        with pm.Podman() as podman:
            done = podman.run("load", "-i", self.archive)
            self.assertEqual(done.stdout, "Loaded image: %s\n" % pm.IMAGE)
            image = podman.inspect(pm.IMAGE, "image")
        self.assertEqual(image["RepoTags"], [pm.IMAGE])
        self.assertEqual(image["Healthcheck"], self.config["config"]["Healthcheck"])
        self.assertEqual(image["Digest"], self.descriptor["digest"])
        self.assertEqual("sha256:" + image["Id"], self.manifest["config"]["digest"])


class Source(unittest.TestCase):
    """The label org.opencontainers.image.source, from scripts/image run
    in a repository of the test's own (GIT_DIR) with a remote origin or
    none."""

    CASES = [
        # (GLYPHOR_IMAGE_SOURCE, the remote origin, the label)
        ("https://publisher.example.org/glyphor", "https://git.example.org/glyphor.git",
         "https://publisher.example.org/glyphor"),
        ("", "https://git.example.org/glyphor.git", "https://git.example.org/glyphor.git"),
        ("", "https://someone:secret@git.example.org/glyphor.git",
         "https://git.example.org/glyphor.git"),
        ("", "http://token@git.example.org/glyphor", "http://git.example.org/glyphor"),
        ("", "git@git.example.org:glyphor.git", None),
        ("", "/srv/git/glyphor.git", None),
        ("", None, None),
    ]

    def test_label(self):
        for setting, origin, label in self.CASES:
            with self.subTest(setting=setting, origin=origin), \
                    tempfile.TemporaryDirectory() as scratch:
                repository = os.path.join(scratch, "repository")
                subprocess.run(["git", "init", "-q", repository], check=True)
                if origin:
                    subprocess.run(["git", "-C", repository, "remote", "add", "origin", origin],
                                   check=True)
                env = dict(os.environ, GLYPHOR_IMAGE_SOURCE=setting,
                           GIT_DIR=os.path.join(repository, ".git"),
                           SOURCE_DATE_EPOCH="1700000000")
                done = subprocess.run([os.path.join(pm.SOURCE, "scripts", "image"),
                                       "--archive-only", "--program", PROGRAM,
                                       "--output", scratch], capture_output=True, text=True,
                                      env=env, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                labels = configuration(os.path.join(
                    scratch, "glyphor-%s.oci.tar" % pm.VERSION))["config"]["Labels"]
                self.assertEqual(labels.get("org.opencontainers.image.source"), label)
                # Without one, scripts/image says so.
                self.assertEqual("no label org.opencontainers.image.source" in done.stderr,
                                 label is None)


def elf_header(word_size, byte_order, machine):
    """The 64 bytes of an ELF executable's header for `machine`: what
    scripts/image-archive reads of a program."""
    order = "<" if byte_order == 1 else ">"
    return (b"\x7fELF" + bytes([word_size, byte_order, 1]) + bytes(9) +
            struct.pack(order + "HH", 2, machine) + bytes(44))


class Architecture(unittest.TestCase):
    CASES = [
        # (ELF class, byte order, machine, the image's architecture or None:
        # refused)
        (2, 1, 62, "amd64"),
        (2, 1, 183, "arm64"),
        (1, 1, 3, "386"),
        (1, 1, 40, "arm"),
        (2, 1, 21, "ppc64le"),
        (2, 2, 22, "s390x"),
        (2, 1, 243, "riscv64"),
        (2, 2, 21, None),   # big-endian ppc64: no image made for it here
        (2, 2, 43, None),   # SPARC V9
    ]

    def test_from_the_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            program, archive = os.path.join(scratch, "program"), os.path.join(scratch, "a.tar")
            for word_size, byte_order, machine, expected in self.CASES:
                with self.subTest(machine=machine, word_size=word_size, byte_order=byte_order):
                    with open(program, "wb") as f:
                        f.write(elf_header(word_size, byte_order, machine))
                    done = image_archive(program, archive)
                    if expected:
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.assertEqual(configuration(archive)["architecture"], expected)
                        os.unlink(archive)
                    else:
                        self.assertNotEqual(done.returncode, 0)
                        self.assertIn("machine %d" % machine, done.stderr)
                        self.assertFalse(os.path.exists(archive))

    def test_not_a_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            archive = os.path.join(scratch, "a.tar")
            for content in (b"#!/bin/sh\nexit 0\n", b"\x7fELF\x02\x01", b""):
                with self.subTest(content=content):
                    program = os.path.join(scratch, "program")
                    with open(program, "wb") as f:
                        f.write(content)
                    done = image_archive(program, archive)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("is not an ELF program", done.stderr)
                    self.assertFalse(os.path.exists(archive))


if __name__ == "__main__":
    pm.skip_unless_available()
    test_main("PROGRAM")
