"""Replacing with -y: the entry is made beside the old object under a hidden
temporary name and renamed over it once complete. Whatever is at the name
(a file, one name of a hard link, a link, a fifo, a running program) is
replaced without being followed or opened; a replacement that fails (a file
size limit, a full file system) or a run that is killed leaves the old
object as it was, and a failure leaves no other name behind."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from e2e_support import command
import e2e_support
from make7z import Entry
from test_extract import ExtractCase, changed, expected_run, mode_of, snapshot, ticks, ufile

NEW = b"new bytes\n" * 10
NEW_MTIME = 1700000000
OLD_MTIME_NS = 1234567890 * 10**9
WRITE_FAILS = b"can not write output file"

# The old objects, each laid out at out/t by OldObjects.lay_out.
KINDS = ("file", "read-only file", "hard link", "link", "dangling link", "fifo", "running program")


class OldObjects(ExtractCase):
    def setUp(self):
        super().setUp()
        self.running = None
        self.addCleanup(self.stop_program)

    def stop_program(self):
        if self.running is not None:
            self.running.kill()
            self.running.wait()
            self.running = None

    def lay_out(self, kind):
        """Puts an old object of the kind at out/t (a hard link's other name
        is out/t.other)."""
        self.stop_program()
        self.reset_out()
        t = self.o("t")
        if kind in ("file", "read-only file", "hard link"):
            with open(t, "wb") as f:
                f.write(b"old")
            os.chmod(t, 0o444 if kind == "read-only file" else 0o640)
            os.utime(t, ns=(OLD_MTIME_NS, OLD_MTIME_NS))
            if kind == "hard link":
                os.link(t, self.o("t.other"))
        elif kind == "link":
            os.symlink(self.secret, t)
        elif kind == "dangling link":
            os.symlink(os.path.join(self.outside, "made"), t)
        elif kind == "fifo":
            os.mkfifo(t, 0o644)
        elif kind == "running program":
            shutil.copyfile("/bin/sleep", t)
            os.chmod(t, 0o755)
            self.running = subprocess.Popen([t, "600"])
        elif kind == "directory":
            os.mkdir(t)
            with open(self.o("t", "keep"), "wb") as f:
                f.write(b"kept")
        else:
            raise AssertionError(kind)


class Replacing(OldObjects):
    def test_each_kind_of_object_is_replaced_without_being_followed_or_opened(self):
        entries = (("file", ufile("t", NEW, 0o4755, mtime=ticks(NEW_MTIME))), ("link", Entry.symlink("t", "new-target")))
        outside_before = snapshot(self.outside)
        for kind in KINDS:
            for what, entry in entries:
                with self.subTest(kind=kind, entry=what):
                    self.lay_out(kind)
                    archive = self.archive([entry])
                    # A fifo opened for writing would block the run.
                    rc, out = self.run_on(archive, ["-y"], timeout=60)
                    self.assertEqual((out, rc), (expected_run(archive, [entry]), 0))
                    st = os.lstat(self.o("t"))
                    if what == "file":
                        with open(self.o("t"), "rb") as f:
                            self.assertEqual(f.read(), NEW)
                        self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_mtime_ns),
                                         (oct(0o4755), NEW_MTIME * 10**9))
                    else:
                        self.assertEqual(os.readlink(self.o("t")), "new-target")
                    other = ["t.other"] if kind == "hard link" else []
                    self.assertEqual(sorted(os.listdir(self.out)), ["t"] + other)
                    if other:
                        # The other name keeps the old file.
                        with open(self.o("t.other"), "rb") as f:
                            self.assertEqual(f.read(), b"old")
                        self.assertEqual(os.lstat(self.o("t.other")).st_nlink, 1)
                    if self.running is not None:
                        self.assertIsNone(self.running.poll(), "the running program was disturbed")
                    self.assertEqual(snapshot(self.outside), outside_before)

    def test_a_failed_replacement_leaves_the_old_object_and_no_other_name(self):
        big = ufile("t", b"n" * 5000, 0o644, mtime=ticks(NEW_MTIME))
        cases = [(kind, big, 1, WRITE_FAILS) for kind in KINDS]
        # A directory in the way stays an error, found when the rename fails.
        cases += [("directory", ufile("t", NEW), None, b"can not open output file"),
                  ("directory", Entry.symlink("t", "x"), None, b"can not create symlink")]
        for kind, entry, file_blocks, message in cases:
            with self.subTest(kind=kind, entry=entry.name, blocks=file_blocks):
                self.lay_out(kind)
                before = snapshot(self.tmp)
                archive = self.archive([entry])
                rc, out = self.run_on(archive, ["-y"], file_blocks=file_blocks, timeout=60)
                self.assertEqual(out, expected_run(archive, [entry], message))
                self.assertEqual(rc, 1)
                # Only the time of the directory the temporary name was made in moves.
                self.assertEqual(changed(before, snapshot(self.tmp), ("a.7z", "out")), set())
                self.assertEqual(mode_of(self.out), before["out"][1])

    def test_a_full_small_file_system_keeps_the_old_file(self):
        # The old file and its replacement need room at once: 16 KiB old,
        # more new bytes than the file system holds even without the old.
        small = tempfile.mkdtemp(prefix="quelmar-small-")
        self.addCleanup(shutil.rmtree, small, True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here: %r" % mounted.stderr)
        self.addCleanup(subprocess.run, ["umount", small], check=True)
        with open(os.path.join(small, "t"), "wb") as f:
            f.write(b"o" * 16384)
        os.utime(os.path.join(small, "t"), ns=(OLD_MTIME_NS, OLD_MTIME_NS))
        entries = [Entry.file("t", os.urandom(400 * 1024))]
        archive = self.archive(entries)
        before = snapshot(small)
        rc, out, err = e2e_support.run(["x", "-y", archive], cwd=small)
        self.assertEqual((out, rc, err), (expected_run(archive, entries, WRITE_FAILS), 1, b""))
        self.assertEqual(changed(before, snapshot(small), (".",)), set())


class KilledRuns(OldObjects):
    SIZE = 24 << 20

    def test_a_run_killed_while_replacing_leaves_the_old_or_the_complete_new_file(self):
        new = os.urandom(self.SIZE)
        old = b"o" * (1 << 20)
        archive = self.archive([Entry.file("t", new)])
        argv = command(e2e_support.BINARY, ["x", "-y", archive])

        def prepare():
            self.reset_out()
            with open(self.o("t"), "wb") as f:
                f.write(old)
            return os.lstat(self.o("t")).st_ino

        # How long a whole run takes, to spread timed kills over it.
        prepare()
        start = time.monotonic()
        subprocess.run(argv, cwd=self.out, stdout=subprocess.DEVNULL, check=True, timeout=600)
        whole = time.monotonic() - start

        def state(old_ino):
            """(names other than the old file's, bytes of new files so far)."""
            others, most = [], 0
            with os.scandir(self.out) as it:
                for e in it:
                    try:
                        st = e.stat(follow_symlinks=False)
                    except FileNotFoundError:  # renamed meanwhile
                        continue
                    if st.st_ino != old_ino:
                        others.append(e.name)
                        most = max(most, st.st_size)
            return others, most

        # A moment is reached when the output tree first changes, when a new
        # file holds half or all of the bytes, or after a share of a run.
        moments = [("changed", lambda o, m: bool(o)), ("half written", lambda o, m: m >= self.SIZE // 2),
                   ("all written", lambda o, m: m >= self.SIZE)]
        moments += [("%d%% of a run" % (100 * f), f * whole) for f in (0.1, 0.3, 0.5, 0.7, 0.9)]
        for label, moment in moments:
            with self.subTest(moment=label):
                old_ino = prepare()
                proc = subprocess.Popen(argv, cwd=self.out, stdout=subprocess.DEVNULL)
                if callable(moment):
                    while proc.poll() is None and not moment(*state(old_ino)):
                        pass
                else:
                    time.sleep(moment)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                with open(self.o("t"), "rb") as f:
                    got = f.read()
                self.assertTrue(got == old or got == new, "%d bytes, neither the old nor the new" % len(got))
                # A killed run may leave its hidden temporary name behind, nothing else.
                self.assertEqual([n for n in os.listdir(self.out) if not n.startswith(".")], ["t"])


if __name__ == "__main__":
    unittest.main()
