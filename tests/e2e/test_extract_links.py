# SPDX-License-Identifier: MIT
"""Nothing is written through a symbolic link that already exists: a parent
that is a link, a directory entry whose name is a link, and a link in the
archive followed by entries below it are refused, and the whole temporary
tree is compared before and after to show that nothing else changed."""

import os
import unittest

from make7z import Entry, unix_attrib
from test_extract import ExtractCase, changed, expected_run, snapshot, ufile, udir

UNSAFE = b"unsafe filename"


class ParentLinks(ExtractCase):
    def setUp(self):
        super().setUp()
        os.mkdir(self.o("real"))
        os.symlink(self.outside, self.o("out"))
        os.symlink("../../outside", self.o("real/out"))
        os.symlink(os.path.join(self.outside, "missing"), self.o("dangling"))
        os.symlink("secret", os.path.join(self.outside, "inner"))

    def check_refused_changing_nothing(self, entry, args):
        """The entry stops the run with "unsafe filename" and the whole
        temporary tree is as it was."""
        archive = self.archive([entry])
        before = snapshot(self.tmp)
        rc, out = self.run_on(archive, args)
        self.assertEqual(out, expected_run(archive, [entry], UNSAFE))
        self.assertEqual(rc, 1)
        self.assertEqual(changed(before, snapshot(self.tmp), ()), set())

    def test_an_entry_below_a_link_is_refused_and_nothing_changes(self):
        entries = [
            Entry.file("out/f", b"payload"),
            Entry.file("out/secret", b"payload"),
            Entry.file("out/new/deeper/f", b"payload"),
            Entry.file("out/inner", b"payload"),
            Entry.directory("out/d"),
            Entry.symlink("out/l", "/etc/passwd"),
            Entry.file("real/out/f", b"payload"),
            udir("real/out/x/y", 0o777),
            Entry.file("dangling/f", b"payload"),
            Entry.directory("dangling"),
        ]
        for entry in entries:
            for args in ([], ["-y"]):
                with self.subTest(name=entry.name, args=args):
                    self.check_refused_changing_nothing(entry, args)
        self.assertFalse(os.path.lexists(os.path.join(self.outside, "missing")))

    def test_a_directory_entry_whose_name_is_a_link_leaves_the_target_alone(self):
        for entry in (udir("out", 0o777), Entry.directory("out"), udir("real/out", 0o755)):
            for args in ([], ["-y"]):
                with self.subTest(name=entry.name, args=args):
                    self.check_refused_changing_nothing(entry, args)
        self.assertEqual(oct(os.stat(self.outside).st_mode & 0o7777), oct(0o700))


class LinksFromTheArchive(ExtractCase):
    def test_a_link_followed_by_entries_below_it(self):
        below = [ufile("d/f", b"payload", 0o777), ufile("d/secret", b"payload"), Entry.directory("d/sub"),
                 Entry.symlink("d/l", "x"), Entry.file("d/new/f", b"payload")]
        for target in (self.outside, "../outside", "."):
            for entry in below:
                for args in ([], ["-y"]):
                    with self.subTest(target=target, name=entry.name, args=args):
                        self.reset_out()
                        entries = [Entry.symlink("d", target), entry]
                        archive = self.archive(entries)
                        before = snapshot(self.tmp)
                        rc, out = self.run_on(archive, args)
                        self.assertEqual(out, expected_run(archive, entries, UNSAFE))
                        self.assertEqual(rc, 1)
                        # Only the link itself was made.
                        self.assertEqual(changed(before, snapshot(self.tmp), ()), {"out", "out/d"})
                        self.assertEqual(os.readlink(self.o("d")), target)
                        self.assertEqual(os.listdir(self.out), ["d"])

    def test_a_link_whose_target_is_named_by_a_later_file(self):
        # The link's target is an ordinary name in the extraction directory:
        # writing that name is fine, because it is not reached through the link.
        entries = [Entry.symlink("l", "t"), Entry.file("t", b"data")]
        self.check_run(entries)
        self.assertEqual(os.readlink(self.o("l")), "t")
        with open(self.o("t"), "rb") as f:
            self.assertEqual(f.read(), b"data")


class ReplacingLinks(ExtractCase):
    def test_a_file_entry_on_an_existing_link(self):
        os.symlink(self.secret, self.o("f"))
        os.symlink(os.path.join(self.outside, "made"), self.o("g"))
        entries = [Entry.file("f", b"new", attrib=unix_attrib(0o100777)), Entry.file("g", b"new")]
        outside_before = snapshot(self.outside)
        for failure, args in ((b"already exists, specify -y to overwrite", []), (None, ["-y"])):
            with self.subTest(args=args):
                before = snapshot(self.out)
                self.check_run(entries[: 1 if failure else 2], args, failure)
                if failure:
                    self.assertEqual(changed(before, snapshot(self.out)), set())
                else:
                    for name in ("f", "g"):
                        self.assertFalse(os.path.islink(self.o(name)))
                        with open(self.o(name), "rb") as f:
                            self.assertEqual(f.read(), b"new")
                self.assertEqual(snapshot(self.outside), outside_before)

    def test_a_link_entry_on_an_existing_link_or_file(self):
        os.symlink(self.secret, self.o("l"))
        with open(self.o("f"), "wb") as f:
            f.write(b"old")
        entries = [Entry.symlink("l", "new-l"), Entry.symlink("f", "new-f")]
        outside_before = snapshot(self.outside)
        self.check_run(entries, ["-y"])
        self.assertEqual(os.readlink(self.o("l")), "new-l")
        self.assertEqual(os.readlink(self.o("f")), "new-f")
        self.assertEqual(snapshot(self.outside), outside_before)


if __name__ == "__main__":
    unittest.main()
