# SPDX-License-Identifier: MIT
"""Making an installer as the README describes: bsdtar (run as a black box
that writes archives; nothing here reads them but the program) archives a
tree by naming its files, the archive is appended to the program, and the
installer, started through PATH with no arguments in an empty directory,
recreates the tree."""

import os
import stat
import subprocess
import unittest

from e2e_support import BINARY, TempDirCase, run

# The compressions whose bsdtar archives are installed end to end.
COMPRESSIONS = ["store", "lzma1", "lzma2"]


def bsdtar_7z(archive, names, cwd, compression="store"):
    subprocess.run(["bsdtar", "--format", "7zip", "--options", "7zip:compression=" + compression,
                    "-cf", archive] + names, cwd=cwd, check=True, stdin=subprocess.DEVNULL)


def tree(root):
    """Every path below root with what the installer must recreate: type,
    permission bits, and contents, link target or (for a file) mtime."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                what = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    what = ("file", stat.S_IMODE(st.st_mode), f.read(), int(st.st_mtime))
            found[os.path.relpath(path, root)] = what
    return found


class Installer(TempDirCase):
    def setUp(self):
        super().setUp()
        src = self.path("src")
        os.makedirs(os.path.join(src, "bin"))
        os.makedirs(os.path.join(src, "etc"))
        os.makedirs(os.path.join(src, "share", "doc", "empty"))
        files = {"bin/run.sh": (b"#!/bin/sh\necho installed\n", 0o755), "etc/quelmar.conf": (b"level=3\n", 0o600),
                 "share/doc/README": (b"read me\n" * 5000, 0o644), "etc/empty": (b"", 0o644)}
        for name, (data, mode) in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(src, name), mode)
        os.symlink("run.sh", os.path.join(src, "bin", "start"))
        os.chmod(os.path.join(src, "share", "doc", "empty"), 0o750)
        self.src = src

    def installer(self, archive):
        os.makedirs(self.path("bin"), exist_ok=True)
        installer = self.path("bin", "installer")
        with open(BINARY, "rb") as f, open(archive, "rb") as a, open(installer, "wb") as out:
            out.write(f.read() + a.read())
        os.chmod(installer, 0o755)
        return installer

    def install(self, installer, target):
        os.mkdir(target)
        return run([], cwd=target, program=installer, argv0="installer")

    def test_named_files_install_the_tree(self):
        for compression in COMPRESSIONS:
            archive = self.path("payload-%s.7z" % compression)
            bsdtar_7z(archive, ["bin", "etc", "share"], self.src, compression)
            target = self.path("out-" + compression)
            rc, out, err = self.install(self.installer(archive), target)
            self.assertEqual((rc, err), (0, b""), (compression, out))
            self.assertTrue(out.endswith(b"\nquelmar OK.\n"), out)
            self.assertEqual(tree(target), tree(self.src), compression)

    def test_dot_entries_are_refused(self):
        # "-C dir ." stores "./" in front of every name and a "." entry.
        archive = self.path("dot.7z")
        bsdtar_7z(archive, ["-C", self.src, "."], self.tmp)
        rc, out, err = self.install(self.installer(archive), self.path("out"))
        self.assertEqual((rc, err), (1, b""), out)
        self.assertTrue(out.endswith(b"\nERROR: unsafe filename\n"), out)
        self.assertIn(b"Extracting ./", out)
        self.assertEqual(os.listdir(self.path("out")), [])

    def test_methods_the_extractor_does_not_decode_are_refused(self):
        archive = self.path("deflate.7z")
        bsdtar_7z(archive, ["bin"], self.src, "deflate")
        rc, out, err = self.install(self.installer(archive), self.path("out"))
        self.assertEqual((rc, err), (1, b""), out)
        self.assertTrue(out.endswith(b"\nERROR: decoder doesn't support this archive\n"), out)


if __name__ == "__main__":
    unittest.main()
