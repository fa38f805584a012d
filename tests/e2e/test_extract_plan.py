# SPDX-License-Identifier: MIT
"""What x refuses before it makes or changes anything: every name, every
folder's coders, the header's sizes, whatever an entry would meet in its
way, and a damaged file of a folder; an installed tree is then left exactly
as it was (names, modes, inodes, times, contents) and an empty directory
stays empty."""

import os
import shutil
import subprocess
import unittest

import e2e_support
from e2e_support import tree_state
from make7z import Entry
from test_extract import ExtractCase, error, expected_run, ufile

UNSAFE = b"unsafe filename"
EXISTS = b"already exists, specify -y to overwrite"
OPEN = b"can not open output file"
MKDIR = b"can not create output dir"
SYMLINK = b"can not create symlink"
UNSUPPORTED = b"decoder doesn't support this archive"
CRC = b"CRC error"


def install(root):
    """The installed tree: a file, a directory with a file, a link to the
    file, an empty directory; times set so that any touch shows."""
    os.makedirs(os.path.join(root, "d"))
    os.mkdir(os.path.join(root, "e"), 0o750)
    for name, data in (("a", b"installed a"), ("d/f", b"installed f")):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(root, name), ns=(10**18, 10**18))
    os.symlink("a", os.path.join(root, "l"))
    os.chmod(os.path.join(root, "d"), 0o751)


def new(name, data=b"new"):
    return ufile(name, data, 0o640)


class Refusals(ExtractCase):
    # (what, entries, args, message, index of the entry refused, archive
    # options, whether the message follows the entry's line); the entries
    # ahead of the one refused are sound and would be made.
    CASES = [
        ("unsafe name", [new("n1"), new("d/../../evil")], [], UNSAFE, 1, {}),
        ("absolute name", [new("n1"), new("/tmp/abs")], ["-y"], UNSAFE, 1, {}),
        ("file over an existing directory", [new("n1"), new("d")], ["-y"], OPEN, 1, {}),
        ("link over an existing directory", [new("n1"), Entry.symlink("e", "a")], ["-y"], SYMLINK, 1, {}),
        ("file below an existing file", [new("n1"), new("a/x")], ["-y"], OPEN, 1, {}),
        ("link below an existing file", [new("n1"), Entry.symlink("d/f/x", "a")], ["-y"], SYMLINK, 1, {}),
        ("directory below an existing file", [new("n1"), Entry.directory("a/x")], ["-y"], MKDIR, 1, {}),
        ("directory entry over a file", [new("n1"), Entry.directory("d/f")], ["-y"], MKDIR, 1, {}),
        ("directory entry over a link", [new("n1"), Entry.directory("l")], ["-y"], UNSAFE, 1, {}),
        ("file below an existing link", [new("n1"), new("l/x")], ["-y"], UNSAFE, 1, {}),
        ("existing name without -y", [Entry.directory("d"), new("n1"), new("a")], [], EXISTS, 2, {}),
        ("a later folder's coder",
         [new("n1"), new("n2", b"second folder")], ["-y"], UNSUPPORTED, 1,
         {"folders": "per_file", "overrides": {"folder[1].coder[0].id": 0x0401FF}}),
    ]

    def check_refused(self, entries, args, message, at, options):
        archive = self.archive(entries, **options)
        rc, out = self.run_on(archive, args)
        self.assertEqual((out, rc), (expected_run(archive, entries, message, failed_at=at, refused=True), 1))

    def test_each_refusal_leaves_an_installed_tree_as_it_was_and_an_empty_directory_empty(self):
        for what, entries, args, message, at, options in self.CASES:
            with self.subTest(what):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                install(self.out)
                before = tree_state(self.out)
                self.check_refused(entries, args, message, at, options)
                self.assertEqual(tree_state(self.out), before)
        # Into an empty directory, what the archive alone shows.
        for what, entries, args, message, at, options in self.CASES[:2] + self.CASES[-1:]:
            with self.subTest(what, into="an empty directory"):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                self.check_refused(entries, args, message, at, options)
                self.assertEqual(os.listdir(self.out), [])

    def test_a_name_that_is_not_utf16_is_refused_before_any_line(self):
        install(self.out)
        before = tree_state(self.out)
        entries = [new("n1"), new([0x61, 0xDC00])]
        archive = self.archive(entries)
        rc, out = self.run_on(archive, ["-y"])
        self.assertEqual((out, rc), (expected_run(archive, [])[:-len(b"\nquelmar OK.\n")] +
                                     error(b"bad filename (UTF-16 encoding)"), 1))
        self.assertEqual(tree_state(self.out), before)

    def test_sizes_that_do_not_add_up_give_the_archives_error_under_t_and_x(self):
        # Two files of one folder whose listed sizes exceed its output: the
        # last one's size wraps to near 2^64.
        entries = [new("n1", b"first"), new("n2", b"second")]
        archive = self.archive(entries, file_crcs=False, overrides={"substream[0].size": 100})
        install(self.out)
        before = tree_state(self.out)
        for command in ("t", "x"):
            with self.subTest(command=command):
                rc, out = self.run_on(archive, ["-y"] if command == "x" else [], command=command)
                self.assertEqual(rc, 1)
                self.assertTrue(out.endswith(b"\nERROR #11\n"), out)
                self.assertNotIn(b"write output", out)
        self.assertEqual(tree_state(self.out), before)


class WholeFolders(ExtractCase):
    """A folder's files are all compared with their CRCs before its first
    entry is made, and the entries without data ahead of a folder wait for
    it."""

    def damaged(self, entries, victim):
        archive = self.archive(entries, folders="solid", pack_crcs=False, folder_crcs=False)
        with open(archive, "r+b") as f:
            data = bytearray(f.read())
            at = data.index(victim)
            data[at] ^= 0x20
            f.seek(0)
            f.write(data)
        return archive

    def test_a_damaged_file_of_one_folder_makes_nothing(self):
        entries = [Entry.directory("dir"), Entry.file("dir/empty"), new("dir/a", b"alpha " * 50),
                   new("dir/b", b"bravo " * 50), new("dir/c", b"charlie " * 50)]
        archive = self.damaged(entries, b"charlie")
        for into in ("empty", "installed"):
            with self.subTest(into=into):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                if into == "installed":
                    install(self.out)
                before = tree_state(self.out)
                rc, out = self.run_on(archive, ["-y"])
                self.assertEqual((out, rc), (expected_run(archive, entries, CRC, failed_at=0, refused=True), 1))
                self.assertEqual(tree_state(self.out), before)
                # t still names the damaged file.
                rc, out = self.run_on(archive, command="t")
                self.assertTrue(out.endswith(b"Testing    dir/c" + error(CRC)), out)

    @unittest.skipUnless(shutil.which("bsdtar"), "bsdtar is not installed")
    def test_a_damaged_file_in_a_one_folder_bsdtar_archive_makes_nothing(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "pkg"))
        names = ["pkg/%02d.txt" % i for i in range(12)]
        for i, name in enumerate(names):
            with open(os.path.join(src, name), "wb") as f:
                f.write((b"file %02d of the package\n" % i) * (200 + i))
        archive = self.path("b.7z")
        # bsdtar runs as a black box that writes an archive; nothing reads it
        # but the program under test. Stored, so that a byte of the last
        # file can be found and damaged.
        subprocess.run(["bsdtar", "--format", "7zip", "--options", "7zip:compression=store", "-cf", archive,
                        "pkg"], cwd=src, check=True, capture_output=True)
        with open(archive, "r+b") as f:
            data = bytearray(f.read())
            at = data.rindex(b"file 11 of the package")
            data[at + 5] ^= 0x01
            f.seek(0)
            f.write(data)
        rc, out = self.run_on(archive, command="t")
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.endswith(error(CRC)), out)
        install(self.out)
        for name in names[:3]:
            os.makedirs(os.path.dirname(os.path.join(self.out, name)), exist_ok=True)
            with open(os.path.join(self.out, name), "wb") as f:
                f.write(b"installed")
        before = tree_state(self.out)
        rc, out = self.run_on(archive, ["-y"])
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.endswith(error(CRC)), out)
        self.assertEqual(out.count(b"Extracting"), 1, out)
        self.assertEqual(tree_state(self.out), before)


if __name__ == "__main__":
    unittest.main()
