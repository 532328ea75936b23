"""The container image that scripts/image builds.

Two builds from the same commit, each compiling the program afresh in a
build directory of its own, give the same archive byte for byte and the same
image in podman's store (manifest digest and image id); the image stays
under 2 MB. Built from a given program, its one layer holds that program
stripped, /etc/passwd and /etc/group with an unprivileged account, and
nothing else, every entry root's with the last commit's time; its
configuration runs the program as that account (a number, not root) with
the defaults for a container, exposes port 9000, and carries the health
check and the labels.

Usage: image_test.py PROGRAM"""
import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile
import unittest

import podman as pm
from support import test_main

PROGRAM = None


def archive_documents(path):
    """{name: bytes} of the OCI archive's files."""
    with tarfile.open(path) as archive:
        return {m.name: archive.extractfile(m).read() for m in archive.getmembers() if m.isfile()}


def blob(files, digest):
    return files["blobs/sha256/" + digest.split(":")[1]]


class TwoBuilds(unittest.TestCase):
    def test_same_commit_same_image(self):
        digests, archives, ids = [], [], []
        for _ in range(2):
            with pm.Podman() as podman:
                digests.append(podman.build_image(None, build=os.path.join(podman.scratch, "b")))
                path = os.path.join(podman.scratch, "glyphor-%s.oci.tar" % pm.VERSION)
                with open(path, "rb") as f:
                    archives.append(f.read())
                image = podman.inspect(pm.IMAGE, "image")
                ids.append(image["Id"])
                self.assertEqual(image["Digest"], digests[-1])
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
                       stdout=subprocess.DEVNULL)
        cls.files = archive_documents(
            os.path.join(cls.scratch, "glyphor-%s.oci.tar" % pm.VERSION))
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
                         {"org.opencontainers.image.ref.name": pm.VERSION})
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
        self.assertEqual(config["Env"], ["GLYPHOR_LISTEN=0.0.0.0:9000", "GLYPHOR_PING_PATH=/ping",
                                         "GLYPHOR_EXPORTS=off"])
        self.assertEqual(config["ExposedPorts"], {"9000/tcp": {}})
        self.assertEqual(config["Healthcheck"]["Test"], ["CMD", "/glyphor2.exe", "--check"])
        revision = subprocess.run(["git", "-C", pm.SOURCE, "rev-parse", "HEAD"],
                                  capture_output=True, text=True, check=True).stdout.strip()
        labels = config["Labels"]
        self.assertEqual(labels["org.opencontainers.image.version"], pm.VERSION)
        self.assertEqual(labels["org.opencontainers.image.revision"], revision)
        self.assertEqual(labels["org.opencontainers.image.licenses"], "MIT")
        self.assertTrue(labels["org.opencontainers.image.source"].startswith("https://"))
        self.assertEqual(labels["org.opencontainers.image.created"], self.config["created"])
        self.assertEqual((self.config["os"], len(self.config["history"])), ("linux", 1))


if __name__ == "__main__":
    pm.skip_unless_available()
    test_main("PROGRAM")
