# SPDX-License-Identifier: MIT
"""Replacing with -y: the entry is made beside the old object under a hidden
temporary name and renamed over it once complete. Whatever is at the name
(a file, one name of a hard link, a link, a fifo, a running program) is
replaced without being followed or opened; a replacement that fails (a file
size limit, a full file system) or a run that is killed leaves the old
object as it was, and a failure leaves no other name behind."""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import command
import e2e_support
from make7z import Entry
from test_extract import OK_END, ExtractCase, changed, error, expected_run, mode_of, snapshot, ticks, udir, ufile

NEW = b"new bytes\n" * 10
NEW_MTIME = 1700000000
OLD_MTIME_NS = 1234567890 * 10**9
WRITE_FAILS = b"can not write output file"

# The old objects, each laid out at out/t by OldObjects.lay_out.
KINDS = ("file", "read-only file", "hard link", "link", "dangling link", "fifo", "running program")


def refused_run(archive, message):
    """Output of a run refused before its first entry."""
    return expected_run(archive, [])[:-len(OK_END)] + error(message)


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

# Mounts a tmpfs with the given options at a directory (in the private
# mount namespace it runs in), lays out old files of "o" bytes there, runs
# the program in it and prints, as JSON, its status, output and the tree
# before and after: every name with its content's digest and its time.
ROOM_RUN = r"""
import hashlib, json, os, subprocess, sys
plan = json.loads(sys.argv[1])
top = plan["dir"]
subprocess.run(["mount", "-t", "tmpfs", "-o", plan["options"], "tmpfs", top], check=True)
# Other file systems below it: (name, options) each.
for name, options in plan.get("mounts", []):
    os.mkdir(os.path.join(top, name))
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", os.path.join(top, name)], check=True)
where = top
# An overlay: the old files in its lower layer, the run in the merged tree
# whose upper layer is top.
if "lower" in plan:
    lower, merged = os.path.join(top + ".lower"), os.path.join(top + ".merged")
    os.mkdir(lower)
    os.mkdir(merged)
    subprocess.run(["mount", "-t", "tmpfs", "-o", plan["lower"], "tmpfs", lower], check=True)
    os.mkdir(os.path.join(top, "up"))
    os.mkdir(os.path.join(top, "work"))
    where = lower
def tree(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            digest = "dir"
            if not os.path.isdir(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha1(f.read()).hexdigest()
            found[os.path.relpath(path, root)] = [digest, st.st_mtime_ns]
    return found
for name, size in plan["old"]:
    with open(os.path.join(where, name), "wb") as f:
        f.write(b"o" * size)
if "lower" in plan:
    p = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/up,workdir=%s/work"
                        % (lower, top, top), merged], capture_output=True)
    if p.returncode != 0:
        print(json.dumps({"skip": p.stderr.decode("latin1")}))
        sys.exit(0)
    where = merged
before = tree(where)
p = subprocess.run(plan["argv"], cwd=where, stdin=subprocess.DEVNULL, capture_output=True)
print(json.dumps({"rc": p.returncode, "out": p.stdout.decode("latin1"), "err": p.stderr.decode("latin1"),
                  "before": before, "after": tree(where)}))
"""


class Room(ExtractCase):
    def on_small_file_system(self, options, old, entries, **layout):
        top = tempfile.mkdtemp(prefix="quelmar-room-")
        self.addCleanup(os.rmdir, top)
        if "lower" in layout:
            for suffix in (".lower", ".merged"):
                self.addCleanup(shutil.rmtree, top + suffix, True)
        archive = self.archive(entries)
        plan = {"dir": top, "options": options, "old": old, "argv": command(e2e_support.BINARY, ["x", "-y", archive])}
        plan.update(layout)
        proc = subprocess.run(["unshare", "-m", sys.executable, "-c", ROOM_RUN, json.dumps(plan)],
                              capture_output=True, timeout=300)
        if proc.returncode != 0:
            self.skipTest("no tmpfs in a private mount namespace here: %r" % proc.stderr[-300:])
        result = json.loads(proc.stdout)
        if "skip" in result:
            self.skipTest("no overlay here: %s" % result["skip"])
        self.assertEqual(result["err"], "")
        return archive, result["rc"], result["out"].encode("latin1"), result["before"], result["after"]

    def test_an_update_that_cannot_fit_is_refused_before_anything_is_touched(self):
        kib = 1024
        cases = [
            ("into an empty one", "size=256k", [], [Entry.file("t", os.urandom(400 * kib))]),
            ("over an installed tree", "size=1m", [("t%d" % i, 16 * kib) for i in range(5)],
             [Entry.file("t%d" % i, os.urandom(220 * kib)) for i in range(5)]),
            ("too few inodes", "size=4m,nr_inodes=8", [], [Entry.file("f%02d" % i, b"x") for i in range(12)]),
            # Small files over new ones and a large one replaced by one of
            # its size: the total does not grow, but the large one needs its
            # new blocks beside the old until its rename.
            ("at the peak", "size=2m", [("big", 1 << 20)] + [("s%d" % i, 16 * kib) for i in range(4)],
             [Entry.file("s%d" % i, os.urandom(16 * kib)) for i in range(4)] +
             [Entry.file("big", os.urandom(1 << 20))]),
            # A name that comes again gives back what its earlier entry made,
            # not its old file once more.
            ("a name repeated", "size=2m", [("t", 1 << 20)],
             [Entry.file("t", os.urandom(4 * kib)) for _ in range(4)] + [Entry.file("n", os.urandom(2 << 20))]),
            # Every non-empty file takes a block, however small.
            ("small files", "size=1m", [], [Entry.file("f%03d" % i, os.urandom(100)) for i in range(300)]),
        ]
        for what, options, old, entries in cases:
            with self.subTest(what):
                archive, rc, out, before, after = self.on_small_file_system(options, old, entries)
                self.assertEqual((out, rc), (refused_run(archive, WRITE_FAILS), 1))
                self.assertEqual(after, before)

    def test_old_files_on_an_overlays_lower_layer_give_nothing_back(self):
        # Ten 200 KiB files of the lower layer replaced on a 1 MiB upper
        # one: the upper layer takes them all, the lower frees nothing.
        kib = 1024
        old = [("t%d" % i, 200 * kib) for i in range(10)]
        entries = [Entry.file("t%d" % i, os.urandom(200 * kib)) for i in range(10)]
        archive, rc, out, before, after = self.on_small_file_system("size=1m", old, entries, lower="size=8m")
        self.assertEqual((out, rc), (refused_run(archive, WRITE_FAILS), 1))
        self.assertEqual(after, before)

    def test_names_on_another_file_system_take_nothing_from_this_one(self):
        # 4 MiB into a file system of 8 MiB mounted in a 1 MiB one.
        entries = [Entry.file("big/f%d" % i, os.urandom(1 << 20)) for i in range(4)]
        archive, rc, out, before, after = self.on_small_file_system("size=1m", [], entries,
                                                                    mounts=[["big", "size=8m"]])
        self.assertEqual((out, rc), (expected_run(archive, entries), 0))

    def test_an_update_that_fits_made_an_entry_at_a_time_is_made(self):
        # Ten 100 KiB files over ten old ones on 1392 KiB: a batch needs room
        # for old and new at once and meets a full file system at its fourth
        # file; put in place, they give their room back and the rest goes on.
        kib = 1024
        cases = [
            ("replacing", "size=1392k", [("t%d" % i, 100 * kib) for i in range(10)],
             [Entry.file("t%d" % i, os.urandom(100 * kib)) for i in range(10)]),
            ("filling an empty one", "size=1m", [], [Entry.file("t%d" % i, os.urandom(100 * kib)) for i in range(10)]),
        ]
        for what, options, old, entries in cases:
            with self.subTest(what):
                archive, rc, out, before, after = self.on_small_file_system(options, old, entries)
                self.assertEqual((out, rc), (expected_run(archive, entries), 0))
                self.assertEqual({n: d for n, (d, _) in after.items()},
                                 {e.name: hashlib.sha1(e.data).hexdigest() for e in entries})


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


def is_link(entry):
    return entry.attrib is not None and (entry.attrib >> 16) & 0o170000 == 0o120000


class Batches(OldObjects):
    """Replacements wait under their temporary names and are renamed in
    archive order after one flush; what a run shows and leaves is what it
    was when each was renamed at once."""

    def test_a_failure_in_a_batch_ends_the_run_there_and_leaves_the_rest_as_it_was(self):
        # Old files r0..r7, r4's new data beyond the run's file size limit
        # (nothing the plan can see); then a new name and a directory entry
        # that a run ending at r4 never reaches.
        names = ["r%d" % i for i in range(8)]
        for name in names:
            with open(self.o(name), "wb") as f:
                f.write(b"old " + name.encode())
        entries = [ufile(n, b"new " + n.encode() * (20000 if i == 4 else 1), 0o640) if i % 3
                   else Entry.symlink(n, "new-" + n) for i, n in enumerate(names)]
        entries += [ufile("fresh", b"x"), Entry.directory("newdir")]
        before = snapshot(self.out)
        archive = self.archive(entries)
        rc, out = self.run_on(archive, ["-y"], file_blocks=16)
        message = b"can not write output file"
        self.assertEqual((out, rc), (expected_run(archive, entries, message, failed_at=4), 1))
        after = snapshot(self.out)
        for i, name in enumerate(names):
            if i < 4:
                if not is_link(entries[i]):
                    self.assertEqual(after[name][3], b"new " + name.encode(), name)
                else:
                    self.assertEqual(after[name][3], "new-" + name, name)
            else:
                self.assertEqual(after[name], before[name], name)
        self.assertEqual(sorted(os.listdir(self.out)), sorted(names))

    def test_a_run_of_many_replacements_is_the_run_of_one_at_a_time(self):
        # More replacements than one batch holds, in several directories,
        # with new names, directory entries and a time that cannot be set
        # among them: the same lines, the same tree.
        entries, expected = [], {}
        for i in range(300):
            d = "d%d" % (i % 3)
            name = "%s/f%03d" % (d, i)
            mtime = ticks(-5364662400) if i == 150 else ticks(1700000000 + i)
            entries.append(ufile(name, b"new %d" % i, 0o600 + (i % 8), mtime=mtime))
            if i % 50 == 0:
                entries.append(udir(d, 0o750))
        for i in range(300):
            os.makedirs(self.o("d%d" % (i % 3)), exist_ok=True)
            if i % 7:
                with open(self.o("d%d" % (i % 3), "f%03d" % i), "wb") as f:
                    f.write(b"old")
        archive = self.archive(entries)
        rc, out = self.run_on(archive, ["-y"])
        note = {i: b"can not set mtime" for i, e in enumerate(entries) if e.name == "d0/f150"}
        self.assertEqual((out, rc), (expected_run(archive, entries, notes=note), 0))
        for e in entries:
            if e.is_dir:
                continue
            with open(self.o(e.name), "rb") as f:
                self.assertEqual(f.read(), e.data, e.name)
            self.assertEqual(mode_of(self.o(e.name)), (e.attrib >> 16) & 0o7777, e.name)
        for d in ("d0", "d1", "d2"):
            self.assertEqual(mode_of(self.o(d)), 0o750)
            self.assertEqual([n for n in os.listdir(self.o(d)) if n.startswith(".")], [])


    def test_a_low_descriptor_limit_or_descriptors_left_open_settle_the_batch(self):
        # Each waiting replacement holds its directory and its file open:
        # when an open meets the limit, the batch is put in place and the
        # open made again. The descriptors a parent leaves open count too.
        entries = [Entry.file("d%d/f%02d" % (i % 5, i), b"new %d" % i) for i in range(60)]
        archive = self.archive(entries)
        for limit, held in ((32, 0), (64, 52)):
            with self.subTest(limit=limit, held=held):
                self.reset_out()
                for e in entries:
                    os.makedirs(os.path.dirname(self.o(e.name)), exist_ok=True)
                    with open(self.o(e.name), "wb") as f:
                        f.write(b"old")
                # Descriptors 12 and up are left open to the program.
                shell = 'ulimit -n %d && for fd in $(seq 12 %d); do eval "exec $fd</dev/null"; done && exec "$@"'
                argv = ["bash", "-c", shell % (limit, 11 + held), "sh"] + command(e2e_support.BINARY,
                                                                                 ["x", "-y", archive])
                proc = subprocess.run(argv, cwd=self.out, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual((proc.stdout, proc.returncode, proc.stderr), (expected_run(archive, entries), 0, b""))
                for e in entries:
                    with open(self.o(e.name), "rb") as f:
                        self.assertEqual(f.read(), e.data)


# Watches a directory and, as a user who may write it, puts an object of
# its own under every hidden temporary name that appears there.
RACER = r"""
import ctypes, os, struct, sys
directory, own = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_CREATE, IN_MOVED_TO = 0x100, 0x80
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_CREATE | IN_MOVED_TO) < 0:
    sys.exit("no inotify")
print("ready", flush=True)
count = 0
while True:
    buf = os.read(fd, 65536)
    pos = 0
    while pos < len(buf):
        _, mask, _, length = struct.unpack_from("iIII", buf, pos)
        name = buf[pos + 16:pos + 16 + length].rstrip(b"\0").decode()
        pos += 16 + length
        if name.startswith(".quelmar.") and mask & IN_CREATE:
            count += 1
            mine = os.path.join(own, "planted%d" % count)
            with open(mine, "wb") as f:
                f.write(b"planted")
            try:
                os.rename(mine, os.path.join(directory, name))
                print("swapped", name, flush=True)
            except OSError:
                pass
"""


class Swapped(OldObjects):
    def test_an_object_put_under_the_temporary_name_is_noticed(self):
        # A directory that another user may write (0777, not sticky): that
        # user swaps every temporary name for a file of its own. The run may
        # never say OK with such a file at a name, and stops at the first
        # name that does not hold the object it wrote.
        names = ["t%02d" % i for i in range(30)]
        entries = [ufile(n, b"new " + n.encode()) if i % 4 else Entry.symlink(n, "new-" + n)
                   for i, n in enumerate(names)]
        archive = self.archive(entries)
        own = tempfile.mkdtemp(prefix="quelmar-racer-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, own, True)
        os.chown(own, e2e_support.NOBODY_UID, e2e_support.NOBODY_GID)
        os.chmod(self.tmp, 0o755)
        swaps = 0
        for attempt in range(5):
            self.reset_out()
            os.chmod(self.out, 0o777)
            for n in names:
                with open(self.o(n), "wb") as f:
                    f.write(b"old")
            racer = subprocess.Popen(["setpriv", "--reuid=%d" % e2e_support.NOBODY_UID,
                                      "--regid=%d" % e2e_support.NOBODY_GID, "--clear-groups",
                                      sys.executable, "-c", RACER, self.out, own],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(racer.stdout.readline(), "ready\n", racer.stderr.read() if racer.poll() else "")
            rc, out = self.run_on(archive, ["-y"])
            racer.kill()
            swapped = racer.communicate()[0].count("swapped")
            racer.wait()
            swaps += swapped
            planted = [n for n in names if not os.path.islink(self.o(n)) and open(self.o(n), "rb").read() == b"planted"]
            if rc == 0:
                self.assertEqual(planted, [])
                continue
            # Ended at the first entry whose object was not its own: with the
            # old object still there, or the stranger's after the rename.
            shown = [line for line in out.split(b"\n") if line.startswith(b"Extracting ")]
            first = names.index(shown[-1][len(b"Extracting "):].decode())
            e = entries[first]
            message = b"can not create symlink" if is_link(e) else b"can not open output file"
            self.assertEqual((out, rc), (expected_run(archive, entries, message, failed_at=first), 1))
            self.assertIn(planted, ([], [names[first]]))
            for i, n in enumerate(names[:first]):
                if is_link(entries[i]):
                    self.assertEqual(os.readlink(self.o(n)), "new-" + n)
                else:
                    self.assertEqual(open(self.o(n), "rb").read(), b"new " + n.encode(), n)
            for n in names[first + 1:]:
                self.assertEqual(open(self.o(n), "rb").read(), b"old", n)
        self.assertGreater(swaps, 0, "the racer never got a temporary name")


class TwoRuns(OldObjects):
    maxDiff = None

    def test_two_unprivileged_runs_under_a_read_only_parent(self):
        # Each makes the parent writable for its replacements and gives it
        # its mode back; the other's creations, renames and clean-ups
        # meanwhile find it read-only again and must make it writable for
        # the step. (Two runs writing the same names at once may also find
        # each other's file at a name, which one of them then reports.)
        runs = {}
        for who in "ab":
            names = ["%s%02d" % (who, i) for i in range(40)]
            entries = [Entry.file("d/" + n, b"new " + n.encode()) for n in names]
            archive = self.archive(entries, name=who + ".7z")
            os.lchown(archive, e2e_support.NOBODY_UID, e2e_support.NOBODY_GID)
            runs[who] = (names, entries, archive)
        program = e2e_support.unprivileged_copy(e2e_support.BINARY)
        for attempt in range(6):
            self.reset_out()
            os.mkdir(self.o("d"))
            for names, _, _ in runs.values():
                for n in names:
                    with open(self.o("d", n), "wb") as f:
                        f.write(b"old")
            self.give_to_nobody()
            os.chmod(self.o("d"), 0o555)
            procs = {who: subprocess.Popen(["setpriv", "--reuid=%d" % e2e_support.NOBODY_UID,
                                            "--regid=%d" % e2e_support.NOBODY_GID, "--clear-groups"]
                                           + command(program, ["x", "-y", archive]),
                                           cwd=self.out, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for who, (_, _, archive) in runs.items()}
            for who, p in procs.items():
                out, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, out, err), (0, expected_run(runs[who][2], runs[who][1]), b""))
            self.assertEqual(mode_of(self.o("d")), 0o555)
            os.chmod(self.o("d"), 0o755)
            self.assertEqual(sorted(os.listdir(self.o("d"))), sorted(runs["a"][0] + runs["b"][0]))
            for who, (names, _, _) in runs.items():
                for n in names:
                    with open(self.o("d", n), "rb") as f:
                        self.assertEqual(f.read(), b"new " + n.encode())


class Interrupted(OldObjects):
    FOUR = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)

    def stop_at_random_moments(self, argv, prepare, check, seed, runs, earliest, signals=FOUR):
        """Times one whole run, then stops `runs` runs, each on a tree made
        anew by prepare, by each of signals in turn at a random moment of
        that time; check(rc, signal) looks at each."""
        prepare()
        start = time.monotonic()
        subprocess.run(argv, cwd=self.out, stdout=subprocess.DEVNULL, check=True, timeout=120)
        whole = time.monotonic() - start
        rng = random.Random(seed)
        stopped = 0
        for k in range(runs):
            sig = signals[k % len(signals)]
            with self.subTest(run=k, signal=getattr(sig, "name", int(sig))):
                prepare()
                proc = subprocess.Popen(argv, cwd=self.out, stdout=subprocess.DEVNULL)
                time.sleep(rng.uniform(earliest, 1.0) * whole)
                proc.send_signal(sig)
                rc = proc.wait(timeout=120)
                stopped += rc == -sig
                check(rc, sig)
        self.assertGreater(stopped, 0, "no run was stopped by its signal")

    def test_signals_at_random_moments_leave_the_parent_its_mode(self):
        # An unprivileged run replacing files in a read-only parent, stopped
        # by SIGINT, SIGTERM, SIGHUP or SIGQUIT at random moments: the
        # parent always has its mode back, and each name holds its old file
        # or the complete new one.
        big = [os.urandom(1 << 20) for _ in range(3)]
        entries = [Entry.file("d/f%d" % i, data) for i, data in enumerate(big)]
        archive = self.archive(entries)
        os.lchown(archive, e2e_support.NOBODY_UID, e2e_support.NOBODY_GID)
        argv = ["setpriv", "--reuid=%d" % e2e_support.NOBODY_UID, "--regid=%d" % e2e_support.NOBODY_GID,
                "--clear-groups"] + command(e2e_support.unprivileged_copy(e2e_support.BINARY), ["x", "-y", archive])

        def prepare():
            self.reset_out()
            os.mkdir(self.o("d"))
            for i in range(3):
                with open(self.o("d", "f%d" % i), "wb") as f:
                    f.write(b"old")
            self.give_to_nobody()
            os.chmod(self.o("d"), 0o555)

        def check(rc, sig):
            self.assertEqual(oct(mode_of(self.o("d"))), oct(0o555))
            os.chmod(self.o("d"), 0o755)
            for i in range(3):
                with open(self.o("d", "f%d" % i), "rb") as f:
                    got = f.read()
                self.assertIn(got, (b"old", big[i]))

        self.stop_at_random_moments(argv, prepare, check, seed=26, runs=16, earliest=0.05)

    # Every signal whose default action ends a run, but SIGKILL, SIGSTOP,
    # the fault signals and SIGPIPE and SIGXFSZ (ignored): a supervisor's
    # watchdog, a CPU limit, a real-time signal. qemu-arm keeps some of the
    # host's real-time signals for itself, so the device build gets one
    # from the middle of their range.
    ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM, signal.SIGUSR1,
              signal.SIGUSR2, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGIO, signal.SIGPWR,
              signal.SIGSTKFLT)

    def test_signals_at_random_moments_of_a_batch_leave_no_temporary_name(self):
        # x -y over 300 installed files, stopped by each signal that would
        # end it at random moments: the signal acts once the batch is in
        # place, so no .quelmar.* name is ever left, and each name holds its
        # old file or the complete new one.
        entries = [Entry.file("d%d/f%03d" % (i % 3, i), os.urandom(3000)) for i in range(300)]
        archive = self.archive(entries)
        argv = command(e2e_support.BINARY, ["x", "-y", archive])

        def prepare():
            self.reset_out()
            for e in entries:
                os.makedirs(os.path.dirname(self.o(e.name)), exist_ok=True)
                with open(self.o(e.name), "wb") as f:
                    f.write(b"old")

        def check(rc, sig):
            self.assertIn(rc, (0, -sig))
            left = [os.path.join(d, n) for d, _, names in os.walk(self.out) for n in names
                    if n.startswith(".quelmar.")]
            self.assertEqual(left, [])
            for e in entries:
                with open(self.o(e.name), "rb") as f:
                    got = f.read()
                self.assertIn(got, (b"old", e.data) if rc != 0 else (e.data,), e.name)

        realtime = ((signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX) if e2e_support.KIND == "host"
                    else (signal.SIGRTMIN + 12,))
        signals = self.ENDING + realtime
        self.stop_at_random_moments(argv, prepare, check, seed=29, runs=2 * len(signals), earliest=0.0,
                                    signals=signals)


class Flushed(OldObjects):
    def trace(self, archive, args):
        """The system calls of a run of the program in out/, in order."""
        argv = command(e2e_support.BINARY, list(args) + [archive])
        env = dict(os.environ)
        if e2e_support.KIND == "armhf":
            env["QEMU_STRACE"] = "1"
            proc = subprocess.run(argv, cwd=self.out, env=env, capture_output=True, timeout=120)
            lines = proc.stderr.decode("latin1").splitlines()
        else:
            if shutil.which("strace") is None:
                self.skipTest("no strace")
            # The leak checker does not work under ptrace.
            env["ASAN_OPTIONS"] = "detect_leaks=0"
            log = self.path("trace")
            proc = subprocess.run(["strace", "-f", "-qq", "-o", log] + argv, cwd=self.out, env=env,
                                  capture_output=True, timeout=120)
            with open(log, encoding="latin1") as f:
                lines = f.read().splitlines()
        self.assertEqual((proc.returncode, proc.stdout[-len(OK_END):]), (0, OK_END))
        return lines

    def test_a_run_flushes_what_it_wrote_before_it_says_ok(self):
        entries = [Entry.directory("d"), Entry.file("d/f", b"data" * 100), Entry.symlink("d/l", "f"), Entry.file("g", b"g")]
        archive = self.archive(entries)
        for what, args in (("into an empty tree", ["x"]), ("over an installed tree", ["x", "-y"])):
            with self.subTest(what):
                if args == ["x"]:
                    self.reset_out()
                lines = self.trace(archive, args)

                def where(pattern):
                    return [i for i, line in enumerate(lines) if re.search(pattern, line)]

                made = where(r"\b(renameat2?|symlinkat|mkdirat|fchmod|utimensat)\(|openat\(.*O_CREAT")
                flushes = where(r"\b(syncfs|sync)\(")
                shown = where(r"\bwrite\(1,")
                self.assertTrue(made and shown)
                self.assertTrue(flushes, "no flush")
                # The last flush follows the last change and comes before
                # the closing line.
                self.assertGreater(flushes[-1], made[-1])
                self.assertLess(flushes[-1], shown[-1])
                self.assertFalse(any(i > flushes[-1] for i in made))


if __name__ == "__main__":
    unittest.main()
