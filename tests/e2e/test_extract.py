# SPDX-License-Identifier: MIT
"""Extraction onto a real filesystem: modes under different umasks, parents
made on the way, the overwrite rules, refused names, times (with the
device's 32-bit time_t), and a stored archive of a real tree that must come
back identical. The helpers at the top serve the other test_extract_*
modules too."""

import os
import shutil
import stat
import tempfile
import time
import unittest

from e2e_support import BANNER, KIND, NOBODY_GID, NOBODY_UID, TempDirCase, build_tree, run
import make7z  # after e2e_support, which puts tools/ on the path
from make7z import Entry, unix_attrib

# The device's time_t has 32 signed bits; the build machine's has 64.
WIDE_TIME = KIND != "armhf"
INT32_MIN = -(1 << 31)
INT32_MAX = (1 << 31) - 1

# tmpfs keeps any time; ext4 clamps times before 1901.
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None

OK_END = b"\nquelmar OK.\n"


def error(message):
    return b"\nERROR: " + message + b"\n"


def ticks(seconds, microseconds=0, extra_ticks=0):
    """7z time of a Unix time given to the microsecond (plus sub-microsecond ticks)."""
    return make7z.UNIX_EPOCH_TICKS + seconds * make7z.TICKS_PER_SECOND + microseconds * 10 + extra_ticks


def ufile(name, data=b"", mode=0o644, mtime=None):
    return Entry.file(name, data, mtime=mtime, attrib=unix_attrib(stat.S_IFREG | mode))


def udir(name, mode=0o755):
    return Entry.directory(name, attrib=unix_attrib(stat.S_IFDIR | mode, make7z.ATTRIB_DIRECTORY))


def shown(entry):
    """The name as the progress line shows it."""
    name = entry.name if isinstance(entry.name, str) else "".join(map(chr, entry.name))
    return name.encode("utf-8", "surrogatepass") + (b"/" if entry.is_dir else b"")


def expected_run(archive, entries, failure=None, notes=None, command=b"Extracting ", failed_at=-1, refused=False):
    """Output of a run over entries; failure is the message ending the run at
    entry failed_at (the last by default); notes maps an index to a message
    that does not end it. A refused run ends before the first entry is
    made: it shows the line of the entry refused alone."""
    out = BANNER + b"\nProcessing archive: " + os.fsencode(archive) + b"\n\n"
    notes = notes or {}
    failed_at %= len(entries) or 1
    for i, e in enumerate(entries):
        if refused and i != failed_at:
            continue
        out += command + shown(e)
        if failure is not None and i == failed_at:
            return out + error(failure)
        if i in notes:
            out += error(notes[i])
        out += b"\n"
    return out + OK_END


def snapshot(root):
    """Every object below root (root included, as "."): type and mode,
    content or link target, modification time; nothing is followed."""
    result = {}

    def record(path, rel):
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                what = f.read()
        elif stat.S_ISLNK(st.st_mode):
            what = os.readlink(path)
        else:
            what = None
        result[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, what, st.st_mtime_ns)

    record(root, ".")
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            record(full, os.path.relpath(full, root))
    return result


def changed(before, after, ignore=("a.7z",)):
    """Names that were added, removed or changed between two snapshots,
    less the archive, which the tests rewrite."""
    return {k for k in before.keys() | after.keys() if before.get(k) != after.get(k)} - set(ignore)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class ExtractCase(TempDirCase):
    """A fresh temporary tree per test: the archive a.7z at its top, the
    extraction directory out/ and a directory outside/ that links point at."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quelmar-e2e-", dir=SCRATCH)
        self.addCleanup(self._remove_tmp)
        self.out = self.path("out")
        self.outside = self.path("outside")
        os.mkdir(self.out)
        os.mkdir(self.outside, 0o700)
        self.secret = os.path.join(self.outside, "secret")
        with open(self.secret, "wb") as f:
            f.write(b"secret")
        os.chmod(self.secret, 0o600)
        # The archive is rewritten in place, so the top directory never changes.
        open(self.path("a.7z"), "wb").close()

    def archive(self, entries, name="a.7z", **options):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(make7z.make_archive(entries, **options))
        os.chmod(p, 0o644)
        return p

    def run_on(self, archive, args=(), command="x", user=None, umask=None, **options):
        """Runs the command on the archive inside out/ and returns (status,
        stdout); standard error must stay empty. options go to run()."""
        rc, out, err = run([command] + list(args) + [archive], cwd=self.out, user=user, umask=umask, **options)
        self.assertEqual(err, b"")
        return rc, out

    def extract(self, entries, args=(), command="x", user=None, umask=None, **options):
        return self.run_on(self.archive(entries, **options), args, command, user, umask)

    def check_run(self, entries, args=(), failure=None, notes=None, failed_at=-1, refused=False, **kw):
        rc, out = self.extract(entries, args, **kw)
        self.assertEqual(out, expected_run(self.path("a.7z"), entries, failure, notes, failed_at=failed_at,
                                           refused=refused))
        self.assertEqual(rc, 1 if failure is not None else 0)

    def give_to_nobody(self):
        """Hands the whole temporary tree to the unprivileged user."""
        for dirpath, dirnames, filenames in os.walk(self.tmp):
            os.lchown(dirpath, NOBODY_UID, NOBODY_GID)
            for name in dirnames + filenames:
                os.lchown(os.path.join(dirpath, name), NOBODY_UID, NOBODY_GID)

    def o(self, *parts):
        return os.path.join(self.out, *parts)

    def reset_out(self):
        for dirpath, dirnames, _ in os.walk(self.out):
            for d in dirnames:
                if not os.path.islink(os.path.join(dirpath, d)):
                    os.chmod(os.path.join(dirpath, d), 0o700)
        shutil.rmtree(self.out)
        os.mkdir(self.out)


class Modes(ExtractCase):
    def test_unix_modes_are_exact_whatever_the_umask(self):
        entries = [ufile("f0755", b"x", 0o755), ufile("f04755", b"x", 0o4755), ufile("f0666", b"x", 0o666),
                   ufile("f0400", b"x", 0o400), ufile("empty0750", b"", 0o750),
                   udir("d0750", 0o750), udir("d01777", 0o1777), udir("d02775", 0o2775)]
        for umask in (0o022, 0o077, 0o000):
            with self.subTest(umask=oct(umask)):
                self.reset_out()
                self.check_run(entries, umask=umask)
                for e in entries:
                    expected = (e.attrib >> 16) & 0o7777
                    self.assertEqual(mode_of(self.o(e.name)), expected, e.name)

    def test_windows_attributes_and_no_attributes_follow_the_umask(self):
        ro, arch, dirflag = make7z.ATTRIB_READ_ONLY, make7z.ATTRIB_ARCHIVE, make7z.ATTRIB_DIRECTORY
        cases = [  # entry, mode under 022, mode under 077
            (Entry.file("plain", b"x", attrib=arch), 0o644, 0o600),
            (Entry.file("readonly", b"x", attrib=arch | ro), 0o444, 0o400),
            (Entry.file("none", b"x"), 0o644, 0o600),
            (Entry.empty_file("none-empty"), 0o644, 0o600),
            (Entry.directory("dir", attrib=dirflag), 0o755, 0o700),
            (Entry.directory("readonly-dir", attrib=dirflag | ro), 0o555, 0o500),
            (Entry.directory("none-dir"), 0o755, 0o700),
        ]
        entries = [c[0] for c in cases]
        for umask, column in ((0o022, 1), (0o077, 2)):
            with self.subTest(umask=oct(umask)):
                self.reset_out()
                self.check_run(entries, umask=umask)
                for c in cases:
                    self.assertEqual(oct(mode_of(self.o(c[0].name))), oct(c[column]), c[0].name)

    def test_parents_get_owner_only_mode_and_later_directory_entries_set_their_own(self):
        self.check_run([ufile("d/e/f", b"x", 0o640), Entry.symlink("p/q/l", "../../d")], umask=0o022)
        for d in ("d", "d/e", "p", "p/q"):
            self.assertEqual(oct(mode_of(self.o(d))), oct(0o700), d)
        self.reset_out()
        self.check_run([Entry.file("d/e/f", b"x")], umask=0o027)
        self.assertEqual(oct(mode_of(self.o("d"))), oct(0o700))
        self.assertEqual(oct(mode_of(self.o("d/e/f"))), oct(0o640))
        self.reset_out()
        # An umask that takes owner bits takes them from the parents too.
        self.check_run([Entry.file("d/e/f", b"x")], umask=0o277)
        self.assertEqual(oct(mode_of(self.o("d"))), oct(0o500))
        self.assertEqual(oct(mode_of(self.o("d/e"))), oct(0o500))
        self.reset_out()
        self.check_run([ufile("d/e/f", b"x", 0o640), udir("d/e", 0o751), Entry.directory("d")], umask=0o022)
        self.assertEqual(oct(mode_of(self.o("d/e"))), oct(0o751))
        self.assertEqual(oct(mode_of(self.o("d"))), oct(0o755))


class Overwriting(ExtractCase):
    def test_second_run_without_y_stops_at_the_first_existing_output(self):
        entries = [Entry.directory("d"), Entry.file("d/f", b"new"), Entry.file("g", b"new")]
        self.check_run(entries)
        with open(self.o("d/f"), "wb") as f:
            f.write(b"changed")
        before = snapshot(self.tmp)
        # The first file refuses the run before anything is made, the
        # directory entry ahead of it included.
        self.check_run(entries, failure=b"already exists, specify -y to overwrite", failed_at=1, refused=True)
        self.assertEqual(changed(before, snapshot(self.tmp)), set())

    def test_existing_link_or_file_in_the_way_without_y(self):
        os.symlink(self.secret, self.o("l"))
        os.symlink(os.path.join(self.outside, "made"), self.o("dangling"))
        with open(self.o("f"), "wb") as f:
            f.write(b"old")
        before = snapshot(self.tmp)
        for entry in (Entry.file("l", b"new"), Entry.file("dangling", b"new"), Entry.symlink("f", "x"),
                      Entry.symlink("l", "x")):
            with self.subTest(entry=entry.name):
                self.check_run([entry], failure=b"already exists, specify -y to overwrite")
        self.assertEqual(changed(before, snapshot(self.tmp)), set())

    def test_with_y_read_only_files_and_links_are_replaced_and_targets_untouched(self):
        with open(self.o("ro"), "wb") as f:
            f.write(b"old contents")
        os.chmod(self.o("ro"), 0o444)
        os.symlink(self.secret, self.o("l"))
        os.symlink(self.secret, self.o("l2"))
        with open(self.o("f"), "wb") as f:
            f.write(b"old")
        entries = [ufile("ro", b"new", 0o640), Entry.file("l", b"replaced"), Entry.symlink("l2", "elsewhere"),
                   Entry.symlink("f", "f-target")]
        outside_before = snapshot(self.outside)
        self.check_run(entries, args=["-y"])
        with open(self.o("ro"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        self.assertEqual(oct(mode_of(self.o("ro"))), oct(0o640))
        self.assertTrue(stat.S_ISREG(os.lstat(self.o("l")).st_mode))
        with open(self.o("l"), "rb") as f:
            self.assertEqual(f.read(), b"replaced")
        self.assertEqual(os.readlink(self.o("l2")), "elsewhere")
        self.assertEqual(os.readlink(self.o("f")), "f-target")
        self.assertEqual(snapshot(self.outside), outside_before)


class WriteFailure(ExtractCase):
    def test_a_short_write_stops_the_run_and_the_partial_file_stays_owner_only(self):
        # A file size limit of one 512-byte block cuts the write short, and
        # the next write fails (SIGXFSZ ignored, as a program that loops over
        # its writes must see the failure rather than be killed by it). The
        # file has no mode but owner-only while it is written, whatever the
        # mode it was to get.
        for big in (Entry.file("big", b"b" * 5000, mtime=ticks(1700000000)), ufile("big", b"b" * 5000, 0o644),
                    ufile("big", b"b" * 5000, 0o4755)):
            with self.subTest(attrib=big.attrib):
                self.reset_out()
                entries = [Entry.file("small", b"s" * 100), big]
                archive = self.archive(entries)
                rc, out = self.run_on(archive, umask=0o022, file_blocks=1)
                self.assertEqual(out, expected_run(archive, entries, b"can not write output file"))
                self.assertEqual(rc, 1)
                self.assertEqual(os.path.getsize(self.o("small")), 100)
                st = os.lstat(self.o("big"))
                self.assertEqual((st.st_size, oct(stat.S_IMODE(st.st_mode))), (512, oct(0o600)))
                self.assertNotEqual(st.st_mtime_ns, 1700000000 * 10**9)


class Names(ExtractCase):
    UNSAFE = ["..", "../up", "a/../b", "a/..", ".", "./a", "a/./b", "a//b", "a/", "", "/"]

    def test_unsafe_names_are_refused_under_x_and_nothing_is_created(self):
        absolute = os.path.join(self.outside, "abs")
        for name in self.UNSAFE + [absolute, absolute + "/f"]:
            for entry in (Entry.file(name, b"data"), Entry.directory(name), Entry.symlink(name, "t")):
                with self.subTest(name=name, dir=entry.is_dir):
                    archive = self.archive([entry])
                    before = snapshot(self.tmp)
                    rc, out = self.run_on(archive)
                    self.assertEqual(out, expected_run(archive, [entry], b"unsafe filename"))
                    self.assertEqual(rc, 1)
                    self.assertEqual(changed(before, snapshot(self.tmp), ()), set())
        self.assertFalse(os.path.lexists(absolute))

    def test_unsafe_names_are_listed_and_tested(self):
        entries = [Entry.file(name, b"data") for name in self.UNSAFE + ["/abs/f"]]
        rc, out = self.extract(entries, command="t")
        self.assertEqual(out, expected_run(self.path("a.7z"), entries, command=b"Testing    "))
        self.assertEqual(rc, 0)
        rc, out = self.extract(entries, command="l")
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith(b"\n" + OK_END), out)
        lines = out.split(b"\n\n", 2)[2][:-len(OK_END) - 1].split(b"\n")
        self.assertEqual(len(lines), len(entries), out)
        for line, e in zip(lines, entries):
            self.assertTrue(line.endswith(b"  " + e.name.encode()), (line, e.name))
        self.assertEqual(os.listdir(self.out), [])

    def test_names_that_only_look_odd_are_extracted(self):
        entries = [Entry.file(n, b"x") for n in (".profile", "...", "a\\..\\b", "b/.c", "c:d")]
        self.check_run(entries)
        self.assertEqual(sorted(os.listdir(self.out)), sorted([".profile", "...", "a\\..\\b", "b", "c:d"]))


class Times(ExtractCase):
    def test_stored_time_to_the_microsecond_and_start_time_as_access_time(self):
        entries = [Entry.file("f", b"x", mtime=ticks(1700000000, 123456, 7)),
                   Entry.file("g", b"x"), Entry.empty_file("h"), Entry.file("i", b"x")]
        t0 = time.time_ns()
        self.check_run(entries)
        t1 = time.time_ns()
        f, g, h, i = (os.lstat(self.o(n)) for n in "fghi")
        self.assertEqual(f.st_mtime_ns, 1700000000 * 10**9 + 123456000)
        start = f.st_atime_ns
        self.assertEqual(start % 1000, 0, "start time is taken to the microsecond")
        self.assertTrue(t0 // 1000 * 1000 <= start <= t1, (t0, start, t1))
        # Without a stored time both times are the run's one start time.
        for st in (g, h, i):
            self.assertEqual((st.st_atime_ns, st.st_mtime_ns), (start, start))

    def test_times_outside_the_range_or_the_platforms_time_type(self):
        cases = [  # Unix seconds, settable with a 64-bit time_t, settable with a 32-bit one
            (-5364662400, False, False),         # 1800-01-01
            (-(1 << 32) - 1, False, False),      # just before 1833-11-24 17:31:44
            (-(1 << 32), True, False),           # 1833-11-24 17:31:44
            (INT32_MIN - 1, True, False),        # 1901-12-13 20:45:51
            (INT32_MIN, True, True),             # 1901-12-13 20:45:52
            (-1, True, True),
            (INT32_MAX, True, True),             # 2038-01-19 03:14:07
            (INT32_MAX + 1, True, False),        # 2038-01-19 03:14:08
            (2240524800, True, False),           # 2041-01-01
            ((1 << 32) - 1, True, False),        # 2106-02-07 06:28:15
            (1 << 32, False, False),             # 2106-02-07 06:28:16
        ]
        entries = [Entry.file("t%d" % n, b"kept", mtime=ticks(s, 250)) for n, (s, _, _) in enumerate(cases)]
        settable = [wide if WIDE_TIME else narrow for _, wide, narrow in cases]
        notes = {n: b"can not set mtime" for n, ok in enumerate(settable) if not ok}
        self.check_run(entries, notes=notes)
        for n, (seconds, _, _) in enumerate(cases):
            with self.subTest(seconds=seconds):
                with open(self.o("t%d" % n), "rb") as f:
                    self.assertEqual(f.read(), b"kept")
                if settable[n]:
                    self.assertEqual(os.lstat(self.o("t%d" % n)).st_mtime_ns, seconds * 10**9 + 250000)


class TreeRoundTrip(ExtractCase):
    def make_tree(self, root):
        layout = [  # (relative path, kind, mode, data or target)
            ("bin", "d", 0o750, None),
            ("bin/tool", "f", 0o755, b"#!/bin/sh\necho hi\n"),
            ("bin/suid", "f", 0o4755, b"\x7fELF" + bytes(range(256))),
            ("bin/tool-link", "l", None, "tool"),
            ("etc", "d", 0o755, None),
            ("etc/conf", "f", 0o644, b"key=value\n" * 100),
            ("etc/secret", "f", 0o600, b"pw"),
            ("etc/empty", "f", 0o640, b""),
            ("etc/up", "l", None, "../bin"),
            ("etc/dangling", "l", None, "no/such/file"),
            ("etc/deep", "d", 0o700, None),
            ("etc/deep/er", "d", 0o2775, None),
            ("etc/deep/er/x", "f", 0o444, b"read only"),
            ("pub", "d", 0o1777, None),
            ("pub/.hidden", "f", 0o664, b"dot"),
            ("sealed", "d", 0o555, None),
            ("sealed/inside", "f", 0o644, b"in a read-only directory"),
            ("top", "f", 0o644, b"top"),
        ]
        build_tree(root, layout, 1234567890 * 10**9 + 123456000, 86400 * 10**9 + 1000)

    def test_stored_archive_of_a_real_tree_extracts_to_an_identical_tree(self):
        src = self.path("src")
        self.make_tree(src)
        entries = make7z.from_tree(src)
        self.assertEqual(len(entries), 18)
        for umask in (0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                self.reset_out()
                self.check_run(entries, umask=umask)
                want, got = snapshot(src), snapshot(self.out)
                for tree in (want, got):
                    for rel, (kind, mode, uid, what, mtime) in tree.items():
                        # Directories and links keep no stored time.
                        if kind != stat.S_IFREG:
                            tree[rel] = (kind, mode if kind == stat.S_IFDIR else None, uid, what, None)
                del want["."], got["."]
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
