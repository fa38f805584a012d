"""Permission-denied paths, run as an unprivileged user (the tests run as
root, which passes every permission check): a parent without the
owner-write bit, EACCES on opening a read-only file and on removing a link
in a read-only directory."""

import os
import unittest

from e2e_support import NOBODY_GID, NOBODY_UID
from make7z import ATTRIB_READ_ONLY, Entry
from test_extract import ExtractCase, changed, expected_run, mode_of, snapshot, ufile, udir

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
        self.assertEqual(oct(mode_of(self.o("sealed"))), oct(0o555))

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

    def test_a_file_entry_on_a_link_that_cannot_be_removed(self):
        os.mkdir(self.o("d"))
        os.symlink(self.secret, self.o("d/l"))
        os.chmod(self.o("d"), 0o555)
        self.give_to_nobody()
        before = snapshot(self.tmp)
        self.check_as_nobody([Entry.file("d/l", b"payload")], ["-y"], b"can not open output file")
        self.assertEqual(changed(before, snapshot(self.tmp)), set())
        self.assertTrue(os.path.islink(self.o("d/l")))

    def test_outputs_owned_by_someone_else_cannot_take_the_entry_mode(self):
        self.give_to_nobody()
        os.mkdir(self.o("rootdir"), 0o755)
        with open(self.o("rootfile"), "wb") as f:
            f.write(b"old")
        os.chmod(self.o("rootfile"), 0o666)
        self.check_as_nobody([udir("rootdir", 0o700)], [], b"can not chmod output dir")
        self.assertEqual(oct(mode_of(self.o("rootdir"))), oct(0o755))
        self.check_as_nobody([ufile("rootfile", b"new", 0o600)], ["-y"], b"can not chmod output file")
        self.assertEqual(oct(mode_of(self.o("rootfile"))), oct(0o666))
        # Without attributes no mode is set, so the file is replaced; only
        # the owner may set its times, which is reported and passed over.
        self.check_as_nobody([Entry.file("rootfile", b"new")], ["-y"], notes={0: b"can not set mtime"})
        self.assertEqual(self.read("rootfile"), b"new")
        self.assertEqual(os.lstat(self.o("rootfile")).st_uid, 0)


if __name__ == "__main__":
    unittest.main()
