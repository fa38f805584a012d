# SPDX-License-Identifier: MIT
"""Permission-denied paths, run as an unprivileged user (the tests run as
root, which passes every permission check): a parent without the
owner-write bit, read-only files and links replaced in a read-only
directory (which gets its mode back), directories their owner may search
but not read, and a directory that refuses the replacement outright."""

import os
import stat
import subprocess
import unittest

from e2e_support import BINARY, KIND, NOBODY_GID, NOBODY_UID, command, unprivileged_copy
from make7z import ATTRIB_READ_ONLY, Entry
from test_extract import ExtractCase, changed, expected_run, mode_of, snapshot, ticks, ufile, udir

EXISTS = b"already exists, specify -y to overwrite"


class Unprivileged(ExtractCase):
    def check_as_nobody(self, entries, args=(), failure=None, notes=None, umask=None):
        archive = self.archive(entries)
        os.lchown(archive, NOBODY_UID, NOBODY_GID)
        rc, out = self.run_on(archive, args, user="nobody", umask=umask)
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
        # With -y also behind a replacement that waits for its batch (w/t):
        # the new name is refused the same way, and w/t is in place.
        for entry, message in cases:
            for args, behind in (([], False), (["-y"], False), (["-y"], True)):
                with self.subTest(name=entry.name, args=args, behind=behind):
                    self.reset_out()
                    entries = [udir("d", 0o555), entry]
                    if behind:
                        os.mkdir(self.o("w"))
                        with open(self.o("w", "t"), "wb") as f:
                            f.write(b"old")
                        entries.insert(1, ufile("w/t", b"new", 0o644))
                    self.give_to_nobody()
                    self.check_as_nobody(entries, args, message)
                    self.assertEqual(oct(mode_of(self.o("d"))), oct(0o555))
                    self.assertEqual(os.listdir(self.o("d")), [])
                    if behind:
                        self.assertEqual((self.read("w", "t"), os.listdir(self.o("w"))), (b"new", ["t"]))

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
        # Without attributes the file gets 0644 less the umask.
        self.assertEqual(oct(mode_of(self.o("none"))), oct(0o644))
        self.assertEqual(oct(mode_of(self.o("sealed/f"))), oct(0o644))
        # The new file is made beside the old one, so the parent got the
        # owner-write bit for the entry, and then its own mode back.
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
        # The parent had the owner-write bit while each link was replaced.
        self.assertEqual(oct(mode_of(self.o("d"))), oct(0o555))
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

    def test_a_parent_without_owner_write_gets_its_mode_back_after_each_replacement(self):
        # The working directory or a directory below it; readable, or one its
        # owner may only search, which is opened for search alone. A
        # replacement that fails (a file size limit) gives the mode back too
        # and leaves the old file.
        big = b"n" * 5000
        for parent in ("", "d"):
            for mode in (0o555, 0o111):
                for fails in (False, True):
                    with self.subTest(parent=parent or ".", mode=oct(mode), fails=fails):
                        self.reset_out()
                        top = self.o(parent)
                        os.makedirs(top, exist_ok=True)
                        for name in ("f", "g"):
                            with open(os.path.join(top, name), "wb") as f:
                                f.write(b"old")
                        os.symlink(self.secret, os.path.join(top, "l"))
                        self.give_to_nobody()
                        os.chmod(top, mode)
                        names = [os.path.join(parent, n) for n in ("f", "l", "g")]
                        entries = [ufile(names[0], b"new", 0o600), Entry.symlink(names[1], "new-l"),
                                   Entry.file(names[2], big)]
                        archive = self.archive(entries)
                        os.lchown(archive, NOBODY_UID, NOBODY_GID)
                        rc, out = self.run_on(archive, ["-y"], user="nobody", file_blocks=1 if fails else None)
                        failure = b"can not write output file" if fails else None
                        self.assertEqual(out, expected_run(archive, entries, failure))
                        self.assertEqual(rc, 1 if fails else 0)
                        self.assertEqual(oct(mode_of(top)), oct(mode))
                        os.chmod(top, 0o700)
                        self.assertEqual(sorted(os.listdir(top)), ["f", "g", "l"])
                        self.assertEqual((self.read(names[0]), os.readlink(self.o(names[1]))), (b"new", "new-l"))
                        self.assertEqual(self.read(names[2]), b"old" if fails else big)

    def test_directories_their_owner_may_not_read_get_their_mode(self):
        # Existing ones, and new ones under a umask that takes the owner's
        # read bit: such a directory can only be opened for search, and its
        # mode is set through /proc's name for that descriptor.
        for name, mode in (("w300", 0o300), ("w000", 0o000)):
            os.mkdir(self.o(name))
            os.chmod(self.o(name), mode)
        self.give_to_nobody()
        entries = [udir("w300", 0o750), udir("w000", 0o705), udir("new", 0o755), udir("new/sub", 0o711),
                   Entry.directory("plain"), ufile("p/q/f", b"x", 0o640)]
        self.check_as_nobody(entries, umask=0o400)
        for name, mode in (("w300", 0o750), ("w000", 0o705), ("new", 0o755), ("new/sub", 0o711), ("plain", 0o377),
                           ("p/q/f", 0o640)):
            self.assertEqual(oct(mode_of(self.o(name))), oct(mode), name)

    @unittest.skipIf(KIND == "host", "the sanitizers of the host build cannot run without /proc")
    def test_without_proc_a_mode_that_needs_it_cannot_be_set(self):
        # In a mount namespace whose /proc is an empty file system: what a
        # descriptor opened for search alone needs fails as it always did,
        # and the rest goes on as before.
        os.mkdir(self.o("w300"))
        os.mkdir(self.o("search"))
        os.mkdir(self.o("sealed"))
        for d in ("search", "sealed"):
            with open(self.o(d, "f"), "wb") as f:
                f.write(b"old")
        self.give_to_nobody()
        os.chmod(self.o("w300"), 0o300)
        os.chmod(self.o("search"), 0o111)
        os.chmod(self.o("sealed"), 0o555)
        cases = [([udir("w300", 0o755)], b"can not chmod output dir"),
                 ([Entry.file("search/f", b"new")], b"can not open output file"),
                 ([Entry.file("sealed/f", b"new"), udir("new", 0o750)], None)]
        for entries, failure in cases:
            with self.subTest(name=entries[0].name):
                archive = self.archive(entries)
                os.lchown(archive, NOBODY_UID, NOBODY_GID)
                hide_proc = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"]
                argv = hide_proc + ["setpriv", "--reuid=%d" % NOBODY_UID, "--regid=%d" % NOBODY_GID,
                                    "--clear-groups"] + command(unprivileged_copy(BINARY), ["x", "-y", archive])
                proc = subprocess.run(argv, cwd=self.out, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
                if proc.returncode not in (0, 1) or proc.stderr:
                    self.skipTest("no mount namespace here: %r" % proc.stderr[-200:])
                self.assertEqual(proc.stdout, expected_run(archive, entries, failure))
                self.assertEqual(proc.returncode, 1 if failure else 0)
        self.assertEqual([oct(mode_of(self.o(d))) for d in ("w300", "search", "sealed", "new")],
                         [oct(0o300), oct(0o111), oct(0o555), oct(0o750)])
        os.chmod(self.o("search"), 0o700)
        self.assertEqual([self.read(d, "f") for d in ("search", "sealed")], [b"old", b"new"])

    def test_a_set_group_id_parent_keeps_its_bit(self):
        # chmod by a user outside the directory's group clears its
        # set-group-ID bit, and it could not be put back: such a parent is
        # left alone and the replacement fails as in any read-only
        # directory. In the directory's group the parent gets the
        # owner-write bit for the step and its whole mode back.
        for group, mode, failure in ((0, 0o2555, b"can not open output file"), (NOBODY_GID, 0o2555, None),
                                     (0, 0o3555, b"can not open output file")):
            with self.subTest(group=group, mode=oct(mode)):
                self.reset_out()
                os.mkdir(self.o("d"))
                with open(self.o("d/f"), "wb") as f:
                    f.write(b"old")
                self.give_to_nobody()
                os.lchown(self.o("d"), NOBODY_UID, group)
                os.chmod(self.o("d"), mode)
                self.check_as_nobody([Entry.file("d/f", b"new")], ["-y"], failure)
                self.assertEqual(oct(mode_of(self.o("d"))), oct(mode))
                self.assertEqual(self.read("d/f"), b"old" if failure else b"new")
                os.chmod(self.o("d"), 0o755)
                self.assertEqual(os.listdir(self.o("d")), ["f"])

    @unittest.skipIf(KIND == "host", "the sanitizers of the host build cannot run without /proc")
    def test_a_proc_that_is_not_the_kernels_is_not_used(self):
        # In a mount namespace whose /proc is a tree of links, every
        # /proc/self/fd/N leading to a victim file: the mode a descriptor
        # opened for search alone needs is not set through it.
        os.mkdir(self.o("w300"))
        victim = os.path.join(self.outside, "victim")
        with open(victim, "wb") as f:
            f.write(b"victim")
        os.chmod(victim, 0o644)
        self.give_to_nobody()
        os.chmod(self.o("w300"), 0o300)
        entries = [udir("w300", 0o750)]
        archive = self.archive(entries)
        os.lchown(archive, NOBODY_UID, NOBODY_GID)
        fake = 'mount -t tmpfs none /proc && mkdir -p /proc/self/fd && for n in $(seq 0 63); do ' \
               'ln -s "$0" /proc/self/fd/$n; done && exec "$@"'
        argv = ["unshare", "-m", "sh", "-c", fake, victim, "setpriv", "--reuid=%d" % NOBODY_UID,
                "--regid=%d" % NOBODY_GID, "--clear-groups"] + command(unprivileged_copy(BINARY), ["x", archive])
        proc = subprocess.run(argv, cwd=self.out, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        if proc.returncode not in (0, 1) or proc.stderr:
            self.skipTest("no mount namespace here: %r" % proc.stderr[-200:])
        self.assertEqual(proc.stdout, expected_run(archive, entries, b"can not chmod output dir"))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(oct(mode_of(victim)), oct(0o644))
        self.assertEqual(oct(mode_of(self.o("w300"))), oct(0o300))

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
