# SPDX-License-Identifier: MIT
"""quelmar-pack's archives and installers, extracted by quelmar: a tree with
every kind of entry comes back the same (types, bytes, modes, file times,
link targets) under each filter choice, and the self-extracting installer
recreates it below its current directory."""

import os
import stat
import subprocess
import sys
import unittest

from e2e_support import BINARY, ROOT, TempDirCase, run
import make7z  # after e2e_support, which puts tools/ on the path
import quelmar_pack

PACKER = os.path.join(ROOT, "tools", "quelmar-pack")
ARMHF_BINARY = os.path.join(ROOT, "build", "armhf", "quelmar")
RELEASE_BINARY = os.path.join(ROOT, "build", "release", "quelmar")
# Thumb-2 code from Debian's armhf toolchain, which the build installs.
ARM_LIBRARY = "/usr/arm-linux-gnueabihf/lib/libgcc_s.so.1"

OK_END = b"\nquelmar OK.\n"
# Inside the device's 32-bit time_t, with sub-microsecond parts the
# extractor drops and microseconds it keeps.
TIMES = [1_000_000_000_123_456_789, 1_700_000_000_000_001_000, 2_000_000_000_999_999_900,
         86_400_000_000_000, 1_234_567_890_000_000_000]


def copy_file(source, target, mode):
    with open(source, "rb") as f:
        data = f.read()
    write_file(target, data, mode)


def write_file(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_tree(root):
    """Every kind of entry the packer writes; returns root."""
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "lib"))
    os.makedirs(os.path.join(root, "text", "deep", "deeper"))
    copy_file(ARMHF_BINARY, os.path.join(root, "bin", "arm-program"), 0o755)
    copy_file(RELEASE_BINARY, os.path.join(root, "bin", "x86-program"), 0o4755)
    copy_file(ARM_LIBRARY, os.path.join(root, "lib", "libgcc_s.so.1"), 0o644)
    write_file(os.path.join(root, "bin", "setgid"), b"#!/bin/sh\necho hi\n", 0o2755)
    write_file(os.path.join(root, "text", "hello.txt"), b"hello\n" * 300, 0o604)
    write_file(os.path.join(root, "text", "read-only"), b"do not touch\n", 0o444)
    write_file(os.path.join(root, "text", "\u00fcn\u00ef \u20ac.txt"), b"utf-8 name\n")
    write_file(os.path.join(root, "text", "\U0001F600"), b"a surrogate pair in UTF-16\n")
    write_file(os.path.join(root, "text", ".profile"), b"PATH=/bin\n", 0o600)
    write_file(os.path.join(root, "text", "back\\slash"), b"one component\n")
    write_file(os.path.join(root, "text", "deep", "deeper", "leaf"), bytes(range(256)) * 40)
    write_file(os.path.join(root, "empty"), b"", 0o640)
    write_file(os.path.join(root, "text", "empty-too"), b"", 0o600)
    os.mkdir(os.path.join(root, "empty-dir"), 0o700)
    os.mkdir(os.path.join(root, "sticky"))
    os.chmod(os.path.join(root, "sticky"), 0o1777)
    os.mkdir(os.path.join(root, "read-only-dir"))
    write_file(os.path.join(root, "read-only-dir", "inside"), b"inside\n")
    os.mkdir(os.path.join(root, "read-only-dir", "sub"))
    os.chmod(os.path.join(root, "read-only-dir"), 0o555)
    os.symlink("text/hello.txt", os.path.join(root, "link"))
    os.symlink("no/such/target", os.path.join(root, "text", "dangling"))
    os.symlink("/etc/hostname", os.path.join(root, "absolute"))
    os.symlink("text", os.path.join(root, "dir-link"))
    paths = sorted(os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files)
    for i, path in enumerate(paths):
        t = TIMES[i % len(TIMES)]
        os.utime(path, ns=(t, t), follow_symlinks=False)
    return root


def restored_state(root):
    """name -> (type, mode, bytes or link target, mtime in microseconds);
    modes of links and times of directories and links are not restored by
    the extractor, so they are left out."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, root)
            if stat.S_ISLNK(st.st_mode):
                state[rel] = ("link", None, os.readlink(full), None)
            elif stat.S_ISDIR(st.st_mode):
                state[rel] = ("dir", stat.S_IMODE(st.st_mode), None, None)
            else:
                with open(full, "rb") as f:
                    data = f.read()
                state[rel] = ("file", stat.S_IMODE(st.st_mode), data, st.st_mtime_ns // 1000)
    return state


class PackCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.tree = make_tree(self.path("tree"))
        self.expected = restored_state(self.tree)

    def extract_into(self, name, args, program=None):
        out = self.path(name)
        os.mkdir(out)
        rc, stdout, stderr = run(args, cwd=out, program=program)
        self.assertEqual((rc, stderr), (0, b""), stdout)
        self.assertTrue(stdout.endswith(OK_END), stdout)
        return out


class RoundTrip(PackCase):
    # filter mode -> last coder of the ARM and of the x86 folder
    FILTER_GRAPHS = [
        ("none", make7z.METHOD_LZMA2, make7z.METHOD_LZMA2),
        ("arm", make7z.METHOD_BCJ_ARM, make7z.METHOD_LZMA2),
        ("x86", make7z.METHOD_LZMA2, make7z.METHOD_BCJ_X86),
        ("bcj2", make7z.METHOD_LZMA2, make7z.METHOD_BCJ2),
        ("auto", None, None),
    ]

    def test_each_filter_choice_extracts_to_the_same_tree(self):
        for mode, arm_last, x86_last in self.FILTER_GRAPHS:
            with self.subTest(filter=mode):
                packed = quelmar_pack.pack(self.tree, filter_mode=mode, level=6)
                last = {f.kind: f.coding.coders[-1].method_id for f in packed.folders}
                self.assertEqual(sorted(last), ["arm", "other", "x86"])
                if arm_last:
                    self.assertEqual((last["arm"], last["x86"]), (arm_last, x86_last))
                self.assertEqual(last["other"], make7z.METHOD_LZMA2)
                archive = self.write_bytes(mode + ".7z", packed.data)
                out = self.extract_into("out-" + mode, ["x", archive])
                self.assertEqual(restored_state(out), self.expected)

    def test_folders_split_by_max_folder_extract_to_the_same_tree(self):
        rc = subprocess.run([sys.executable, PACKER, "-q", "--archive", "--max-folder", "1",
                             "--level", "1", "-o", self.path("small.7z"), self.tree]).returncode
        self.assertEqual(rc, 0)
        out = self.extract_into("out", ["x", self.path("small.7z")])
        self.assertEqual(restored_state(out), self.expected)


class Installer(PackCase):
    def test_the_installer_recreates_the_tree_below_its_directory(self):
        installer = self.path("installer")
        proc = subprocess.run([sys.executable, PACKER, "-q", "--level", "6", "--stub", BINARY,
                               "-o", installer, self.tree], capture_output=True)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
        self.assertTrue(os.stat(installer).st_mode & 0o100)
        out = self.extract_into("out", [], program=installer)
        self.assertEqual(restored_state(out), self.expected)


if __name__ == "__main__":
    unittest.main()
