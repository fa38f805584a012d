# SPDX-License-Identifier: MIT
"""Objects that another user could plant or change in the extraction
directory: fifos, device nodes, hard links to files outside, a private
file where a directory entry goes, a second process that swaps a directory
for a link while the extractor runs; and outputs that are in use (a running
program, a mapped file) or too large for one write call. Whatever is
planted, nothing outside the directory changes and nothing blocks: every
run has a short timeout."""

import mmap
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import BINARY, KIND, RUNNER, command
import make7z  # after e2e_support, which puts tools/ on the path
from make7z import Entry
from test_extract import ExtractCase, changed, expected_run, mode_of, snapshot, ufile, udir

EXISTS = b"already exists, specify -y to overwrite"
RUN_TIMEOUT = 60  # seconds; a run that blocks on a fifo never ends by itself
IS_ROOT = os.geteuid() == 0


class PlantedCase(ExtractCase):
    def setUp(self):
        super().setUp()
        self.read_only = os.path.join(self.outside, "read-only")
        with open(self.read_only, "wb") as f:
            f.write(b"read-only")
        os.chmod(self.read_only, 0o444)

    def run_timed(self, archive, args=()):
        proc = subprocess.run(command(BINARY, ["x"] + list(args) + [archive]), cwd=self.out,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(proc.stderr, b"")
        return proc.returncode, proc.stdout

    def check_timed(self, entries, args=(), failure=None):
        archive = self.archive(entries)
        rc, out = self.run_timed(archive, args)
        self.assertEqual(out, expected_run(archive, entries, failure))
        self.assertEqual(rc, 1 if failure else 0)

    def plant(self, kind, name):
        """Makes an object of the kind under name in out/."""
        p = self.o(name)
        if kind == "fifo":
            os.mkfifo(p, 0o600)
        elif kind == "device":
            os.mknod(p, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # like /dev/null
        elif kind == "hard link":
            os.link(self.secret, p)
        elif kind == "read-only hard link":
            os.link(self.read_only, p)
        elif kind == "private file":
            with open(p, "wb") as f:
                f.write(b"private")
            os.chmod(p, 0o600)
        elif kind == "link":
            os.symlink(self.secret, p)
        elif kind == "dangling link":
            os.symlink(os.path.join(self.outside, "made"), p)
        else:
            raise ValueError(kind)

    def kinds(self):
        kinds = ["fifo", "hard link", "read-only hard link", "private file", "link", "dangling link"]
        return kinds + (["device"] if IS_ROOT else [])


class PlantedObjects(PlantedCase):
    def test_a_file_or_link_entry_never_opens_what_is_in_its_place(self):
        for kind in self.kinds():
            for what, entry in (("file 06777", ufile("x", b"payload", 0o6777)),
                                ("file without attributes", Entry.file("x", b"payload")),
                                ("link", Entry.symlink("x", "new"))):
                with self.subTest(kind=kind, entry=what):
                    self.reset_out()
                    self.plant(kind, "x")
                    before = snapshot(self.tmp)
                    # Without -y the run stops and nothing changes.
                    self.check_timed([entry], [], EXISTS)
                    self.assertEqual(changed(before, snapshot(self.tmp)), set())
                    # With -y the object is replaced; what it shared is not.
                    outside_before = snapshot(self.outside)
                    self.check_timed([entry], ["-y"])
                    st = os.lstat(self.o("x"))
                    if entry.data == b"payload":
                        self.assertTrue(stat.S_ISREG(st.st_mode))
                        self.assertEqual(st.st_nlink, 1)
                        with open(self.o("x"), "rb") as f:
                            self.assertEqual(f.read(), b"payload")
                    else:
                        self.assertEqual(os.readlink(self.o("x")), "new")
                    self.assertEqual(snapshot(self.outside), outside_before)

    def test_a_directory_entry_leaves_anything_but_a_directory_alone(self):
        for kind in self.kinds():
            for args in ([], ["-y"]):
                with self.subTest(kind=kind, args=args):
                    self.reset_out()
                    self.plant(kind, "d")
                    before = snapshot(self.tmp)
                    failure = b"unsafe filename" if "link" in kind and "hard" not in kind \
                        else b"can not create output dir"
                    self.check_timed([udir("d", 0o6777)], args, failure)
                    self.assertEqual(changed(before, snapshot(self.tmp)), set())

    def test_a_parent_that_is_no_directory_stops_the_entry_without_blocking(self):
        cases = [(Entry.file("p/f", b"x"), b"can not open output file"),
                 (Entry.file("p/q/f", b"x"), b"can not open output file"),
                 (Entry.directory("p/d"), b"can not create output dir"),
                 (Entry.symlink("p/l", "t"), b"can not create symlink")]
        for kind in self.kinds():
            for entry, message in cases:
                with self.subTest(kind=kind, name=entry.name):
                    self.reset_out()
                    self.plant(kind, "p")
                    before = snapshot(self.tmp)
                    if "link" in kind and "hard" not in kind:
                        message = b"unsafe filename"
                    self.check_timed([entry], ["-y"], message)
                    self.assertEqual(changed(before, snapshot(self.tmp)), set())


class OutputsInUse(PlantedCase):
    def test_replacing_a_running_program_and_a_mapped_file(self):
        program = self.o("prog")
        shutil.copyfile("/bin/sleep", program)
        os.chmod(program, 0o755)
        old = bytes(range(256)) * 64
        with open(self.o("lib"), "wb") as f:
            f.write(old)
        running = subprocess.Popen([program, "60"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        with open(self.o("lib"), "rb") as f:
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self.addCleanup(mapped.close)
        new = b"#!/bin/sh\necho new\n"
        self.check_timed([ufile("prog", new, 0o755), ufile("lib", b"new library", 0o644)], ["-y"])
        with open(program, "rb") as f:
            self.assertEqual(f.read(), new)
        with open(self.o("lib"), "rb") as f:
            self.assertEqual(f.read(), b"new library")
        self.assertEqual(mapped[:], old)
        self.assertIsNone(running.poll())


class Races(PlantedCase):
    RUNS = 200

    def test_a_second_process_swapping_a_directory_and_a_link(self):
        """A helper swaps out/a for a link to outside/ and back as fast as it
        can while the extractor runs again and again over the same tree."""
        for name, data in (("f", b"sentinel"), ("d/g", b"sentinel")):
            os.makedirs(os.path.dirname(os.path.join(self.outside, name)), exist_ok=True)
            with open(os.path.join(self.outside, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(self.outside, name), 0o600)
        os.chmod(os.path.join(self.outside, "d"), 0o700)
        os.symlink("f", os.path.join(self.outside, "l"))
        entries = [udir("a", 0o777), ufile("a/f", b"payload", 0o6777), udir("a/d", 0o6777),
                   ufile("a/d/g", b"payload", 0o777), Entry.symlink("a/l", "/etc/passwd"),
                   ufile("a/new", b"payload", 0o777)]
        archive = self.archive(entries)
        outside_before = snapshot(self.outside)
        stop = self.path("stop")
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, self.o("a"), self.outside, stop])
        results = set()
        try:
            for _ in range(self.RUNS):
                rc, out = self.run_timed(archive, ["-y"])
                results.add(rc)
        finally:
            open(stop, "wb").close()
            swapper.wait(timeout=RUN_TIMEOUT)
        self.assertEqual(swapper.returncode, 0)
        self.assertEqual(snapshot(self.outside), outside_before)
        # The helper did get in the way.
        self.assertIn(1, results)


# Swaps the directory argv[1] for a link to argv[2] and back until the file
# argv[3] exists, moving each directory aside under a new name so that
# every swap succeeds whatever the extractor made in between. Bounded by
# time as well.
SWAPPER = r"""
import os, sys, time
path, target, stop = sys.argv[1:]
deadline = time.monotonic() + 300
n = 0
while not os.path.exists(stop) and time.monotonic() < deadline:
    n += 1
    try:
        os.rename(path, "%s.%d" % (path, n))
    except OSError:
        pass
    try:
        os.symlink(target, path)
    except OSError:
        pass
    try:
        if os.path.islink(path):
            os.unlink(path)
    except OSError:
        pass
"""


@unittest.skipIf(KIND != "host", "the device build can not allocate a 2 GiB folder buffer (32-bit address space)")
class LargeFile(ExtractCase):
    SIZE = (1 << 31) + 4097  # past what one write call moves

    def test_a_file_over_2_gib_extracts_whole(self):
        work = tempfile.mkdtemp(prefix="quelmar-e2e-large-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, work, True)
        room = os.statvfs(work)
        if room.f_bavail * room.f_frsize < self.SIZE * 2 + (256 << 20):
            self.skipTest("no room for a 2 GiB output")
        # A stored archive whose one file is a hole: the header of a one-byte
        # archive with the sizes of the large one, the data left unwritten.
        n = self.SIZE
        small = make7z.make_archive([Entry.file("big", b"\0", mtime=None)], file_crcs=False,
                                    overrides={"pack[0].size": n, "folder[0].unpack_size[0]": n,
                                               "signature.next_offset": n})
        archive = os.path.join(work, "big.7z")
        with open(archive, "wb") as f:
            f.write(small[:32])
            f.seek(32 + n)
            f.write(small[33:])
        out = os.path.join(work, "out")
        os.mkdir(out)
        proc = subprocess.run(command(BINARY, ["x", archive]), cwd=out, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=600)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout)
        st = os.stat(os.path.join(out, "big"))
        self.assertEqual(st.st_size, n)
        # Written out in full, not left with a hole of its own at the end.
        self.assertGreaterEqual(st.st_blocks * 512, n)
        with open(os.path.join(out, "big"), "rb") as f:
            f.seek(n - 4096)
            self.assertEqual(f.read(), bytes(4096))


if __name__ == "__main__":
    unittest.main()
