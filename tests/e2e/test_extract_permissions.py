"""Permission-denied paths, run as an unprivileged user (the tests run as
root, which passes every permission check): a parent without the
owner-write bit, read-only files and links replaced in a read-only
directory, and a directory that refuses the removal outright."""

import os
import stat
import unittest

from e2e_support import NOBODY_GID, NOBODY_UID
from make7z import ATTRIB_READ_ONLY, Entry
from test_extract import ExtractCase, changed, expected_run, mode_of, snapshot, ticks, ufile, udir

EXISTS = b"already exists, specify -y to overwrite"


class Unprivileged(ExtractCase):
    def check_as_nobody(self, entries, args=(), failure=None, notes=None):
        archive = self.archive(entries)
        os.lchown(archive, NOBODY_UID, NOBODY_GID)
        rc, out = self.run_on(archive, args, user="nobody")
        self.assertEqual(out, expected_run(archive, entries, failure, notes))
        self.assertEqual(rc, 1 if failure else 0)

    def read(self, *parts):
        with open(self.o(*parts), "rb") as f:
            return f.read()

    def test_a_directory_created_without_owner_write_takes_no_new_entries(self):
        cases = [
            (Entry.file("d/f", b"x"), b"can not open output file"),
            (Entry.file("d/e/f", b"x"), b"can not create output dir"),
            (Entry.directory("d/sub"), b"can not create output dir"),
            (Entry.symlink("d/l", "x"), b"can not create symlink"),
        ]
        for entry, message in cases:
            for args in ([], ["-y"]):
                with self.subTest(name=entry.name, args=args):
                    self.reset_out()
                    self.give_to_nobody()
                    self.check_as_nobody([udir("d", 0o555), entry], args, message)
                    self.assertEqual(oct(mode_of(self.o("d"))), oct(0o555))
                    self.assertEqual(os.listdir(self.o("d")), [])

    def test_a_parent_that_may_be_searched_but_not_read(self):
        # Such a parent can only be opened for search; entries below it
        # are made all the same, new ones and replacements.
        os.mkdir(self.o("d"))
        with open(self.o("d/old"), "wb") as f:
            f.write(b"old")
        os.chmod(self.o("d"), 0o311)
        self.give_to_nobody()
        entries = [Entry.file("d/f", b"new"), Entry.file("d/old", b"new"), Entry.symlink("d/l", "f"),
                   udir("d/sub", 0o750), Entry.file("d/sub/g", b"new")]
        self.check_as_nobody(entries, ["-y"])
        os.chmod(self.o("d"), 0o700)
        self.assertEqual(sorted(os.listdir(self.o("d"))), ["f", "l", "old", "sub"])
        self.assertEqual((self.read("d/f"), self.read("d/old"), self.read("d/sub/g")), (b"new",) * 3)
        self.assertEqual(oct(mode_of(self.o("d/sub"))), oct(0o750))

    def test_set_id_bits_survive_the_write(self):
        # The kernel clears set-user-ID and set-group-ID when an unprivileged
        # user writes the file; the archive's mode must still be what remains.
        modes = [0o4755, 0o2755, 0o6750, 0o4700]
        entries = [ufile("f%o" % m, b"#!/bin/sh\n", m) for m in modes]
        self.give_to_nobody()
        self.check_as_nobody(entries)
        for m in modes:
            self.assertEqual(oct(mode_of(self.o("f%o" % m))), oct(m))

    def test_read_only_files_are_made_writable_and_replaced_with_y(self):
        os.mkdir(self.o("sealed"), 0o555)
        for name in ("unix", "windows", "none", "sealed/f"):
            with open(self.o(name), "wb") as f:
                f.write(b"old")
            os.chmod(self.o(name), 0o444)
        os.chmod(self.o("sealed"), 0o555)
        entries = [ufile("unix", b"new", 0o440), Entry.file("windows", b"new", attrib=ATTRIB_READ_ONLY),
                   Entry.file("none", b"new"), Entry.file("sealed/f", b"new")]

        self.give_to_nobody()
        before = snapshot(self.tmp)
        self.check_as_nobody(entries[:1], [], EXISTS)
        self.assertEqual(changed(before, snapshot(self.tmp)), set())

        self.check_as_nobody(entries, ["-y"])
        for name in ("unix", "windows", "none", "sealed/f"):
            self.assertEqual(self.read(name), b"new", name)
        self.assertEqual(oct(mode_of(self.o("unix"))), oct(0o440))
        self.assertEqual(oct(mode_of(self.o("windows"))), oct(0o444))
        # Without attributes the file keeps the owner-write bit it was given.
        self.assertEqual(oct(mode_of(self.o("none"))), oct(0o644))
        self.assertEqual(oct(mode_of(self.o("sealed/f"))), oct(0o644))
        # The old file is removed and a new one made, so the parent that
        # refused the removal got the owner-write bit, as for links.
        self.assertEqual(oct(mode_of(self.o("sealed"))), oct(0o755))

    def test_a_link_in_a_read_only_directory_is_replaced_with_y(self):
        os.mkdir(self.o("d"))
        os.symlink(self.secret, self.o("d/l"))
        with open(self.o("d/f"), "wb") as f:
            f.write(b"old")
        os.chmod(self.o("d"), 0o555)
        self.give_to_nobody()
        outside_before = snapshot(self.outside)
        self.check_as_nobody([Entry.symlink("d/l", "new-l"), Entry.symlink("d/f", "new-f")], ["-y"])
        self.assertEqual(os.readlink(self.o("d/l")), "new-l")
        self.assertEqual(os.readlink(self.o("d/f")), "new-f")
        # The parent got the owner-write bit so that the old entry could go.
        self.assertEqual(oct(mode_of(self.o("d"))), oct(0o755))
        self.assertEqual(snapshot(self.outside), outside_before)

    def test_a_link_or_file_that_cannot_be_removed_stops_the_run(self):
        # A directory of another user: no write bit and none to be had.
        os.mkdir(self.o("d"))
        os.symlink(self.secret, self.o("d/l"))
        with open(self.o("d/f"), "wb") as f:
            f.write(b"old")
        self.give_to_nobody()
        os.lchown(self.o("d"), 0, 0)
        os.lchown(self.o("d/l"), 0, 0)
        os.lchown(self.o("d/f"), 0, 0)
        before = snapshot(self.tmp)
        for kind, entry, message in (("file", Entry.file("d/l", b"payload"), b"can not open output file"),
                                     ("file", Entry.file("d/f", b"payload"), b"can not open output file"),
                                     ("link", Entry.symlink("d/f", "x"), b"can not create symlink")):
            with self.subTest(kind=kind, name=entry.name):
                self.check_as_nobody([entry], ["-y"], message)
                self.assertEqual(changed(before, snapshot(self.tmp)), set())
        self.assertTrue(os.path.islink(self.o("d/l")))

    def test_outputs_owned_by_someone_else(self):
        self.give_to_nobody()
        os.mkdir(self.o("rootdir"), 0o755)
        with open(self.o("rootfile"), "wb") as f:
            f.write(b"old")
        os.chmod(self.o("rootfile"), 0o666)
        # A directory is used in place: only its owner may set its mode.
        self.check_as_nobody([udir("rootdir", 0o700)], [], b"can not chmod output dir")
        self.assertEqual(oct(mode_of(self.o("rootdir"))), oct(0o755))
        # A file is replaced by a new one of the extracting user, in a
        # directory that user may write, with the entry's mode and time.
        self.check_as_nobody([ufile("rootfile", b"new", 0o600, mtime=ticks(1700000000))], ["-y"])
        st = os.lstat(self.o("rootfile"))
        self.assertEqual((st.st_uid, oct(stat.S_IMODE(st.st_mode)), st.st_mtime_ns),
                         (NOBODY_UID, oct(0o600), 1700000000 * 10**9))
        self.assertEqual(self.read("rootfile"), b"new")


if __name__ == "__main__":
    unittest.main()
