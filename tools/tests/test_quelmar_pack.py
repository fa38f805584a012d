# SPDX-License-Identifier: MIT
"""quelmar-pack on its own: what code goes into which folder, the folder
size bound, reproducible output, the bad-input rows (one message, status 1,
nothing left under the output name), skipped special files, and bsdtar (a
black box) listing and extracting what it writes."""

import errno
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)

import make7z  # noqa: E402
import quelmar_pack as qp  # noqa: E402

PACKER = os.path.join(TOOLS, "quelmar-pack")
NOBODY = 65534
MIB = 1 << 20


def elf(machine, body=b"", little=True, bits=32):
    """An ELF header with e_machine = machine, then body."""
    order = "little" if little else "big"
    ident = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1 if little else 2, 1]) + bytes(9)
    return ident + (2).to_bytes(2, order) + machine.to_bytes(2, order) + bytes(12) + body


def ar(*members):
    """An ar archive with a symbol table member, then (name, data) members."""
    out = b"!<arch>\n"
    for name, data in [("/", b"\x00\x00\x00\x00")] + list(members):
        out += ("%-16s%-12s%-6s%-6s%-8s%-10d" % (name, 0, 0, 0, 644, len(data))).encode() + b"`\n"
        out += data + (b"\n" if len(data) & 1 else b"")
    return out


def item(name, data, kind="file"):
    return qp.Item(name, kind, 0o100644, 0, data)


class CodeKind(unittest.TestCase):
    def test_kinds(self):
        cases = [
            (elf(qp.EM_ARM), "arm"),
            (elf(qp.EM_386), "x86"),
            (elf(qp.EM_X86_64, bits=64), "x86"),
            (elf(183, bits=64), "other"),                     # AArch64 has no filter here
            (elf(qp.EM_ARM, little=False), "other"),          # big-endian ARM: other branch encoding
            (elf(qp.EM_ARM)[:19], "other"),                   # cut before e_machine
            (ar(("a.o/", elf(qp.EM_ARM, b"x" * 33))), "arm"),
            (ar(("README/", b"text"), ("b.o/", elf(qp.EM_X86_64, bits=64))), "x86"),
            (ar(("README/", b"only text")), "other"),
            (b"!<arch>\n" + b"garbage" * 20, "other"),
            (b"#!/bin/sh\n", "other"),
            (b"", "other"),
        ]
        for data, kind in cases:
            with self.subTest(data=data[:24]):
                self.assertEqual(qp.code_kind(data), kind)


class Folders(unittest.TestCase):
    def test_grouped_by_kind_and_cut_at_max_folder(self):
        arm = elf(qp.EM_ARM, bytes(400 * 1024))
        items = [item("a-text", b"text"), item("b-arm", arm), item("c-x86", elf(qp.EM_386)),
                 item("d-arm", arm), item("e-lib.a", ar(("x.o/", arm))), item("f-arm", arm),
                 item("g-link", b"a-text", "link"), item("h-empty", b""),
                 qp.Item("i-dir", "dir", 0o40755, 0)]
        folders = qp.plan_folders(items, MIB)
        got = [(f.kind, [i.name for i in f.members]) for f in folders]
        self.assertEqual(got, [("arm", ["b-arm", "d-arm"]), ("arm", ["f-arm", "e-lib.a"]),
                               ("x86", ["c-x86"]), ("other", ["a-text", "g-link"])])
        for f in folders:
            self.assertLessEqual(f.size, MIB)
            self.assertEqual(f.size, sum(len(i.data) for i in f.members))

    def test_a_file_larger_than_a_folder_is_refused(self):
        # The refusal names the smallest --max-folder that takes the file.
        for size, suggested in ((MIB + 1, 2), (3 * MIB, 3)):
            with self.assertRaisesRegex(qp.PackError, r"big.*larger than a folder may hold.*"
                                        r"--max-folder %d would take it.*about [0-9.]+ MiB of RAM"
                                        % suggested):
                qp.plan_folders([item("fits", bytes(MIB)), item("big", bytes(size))], MIB)
            qp.plan_folders([item("big", bytes(size))], suggested * MIB)
        self.assertRegex(str(qp.too_large("huge", (qp.MAX_FOLDER_MIB_LIMIT + 1) * MIB, MIB)),
                         "no --max-folder takes it")

    def test_directories_follow_their_contents_deepest_first(self):
        items = [qp.Item("d", "dir", 0o40555, 0), qp.Item("d/e", "dir", 0o40755, 0),
                 item("d/e/f", b"x"), item("d/g", b""), qp.Item("z", "dir", 0o40755, 0)]
        order = [i.name for i in qp.archive_order(items, qp.plan_folders(items, MIB))]
        self.assertEqual(order, ["d/e/f", "d/g", "z", "d/e", "d"])

    def test_the_filter_asked_for_goes_on_the_code_it_is_made_for(self):
        cases = [("arm", "arm", {"arm"}), ("arm", "x86", {"none"}), ("x86", "x86", {"x86"}),
                 ("none", "arm", {"none"}), ("auto", "other", {"none"}),
                 ("auto", "arm", {"none", "arm"})]
        for mode, kind, filters in cases:
            with self.subTest(mode=mode, kind=kind):
                self.assertEqual({f for f, _ in qp.folder_candidates(kind, mode)}, filters)

    def test_the_smaller_coding_wins_and_bcj2_memory_counts(self):
        # ARM-mode BL instructions: the ARM filter turns relative targets of
        # calls to one function into one repeated word.
        code = b"".join((((0x10000 - i) & 0xFFFFFF) | 0xEB000000).to_bytes(4, "little")
                        for i in range(20000))
        folder = qp.FolderPlan("arm", [item("a", elf(qp.EM_ARM, code))],
                               len(elf(qp.EM_ARM, code)))
        qp.encode_folders([folder], 6, "auto", MIB, jobs=2)
        self.assertEqual(folder.choice[0], "arm")
        plain = qp.lzma2_coding(b"".join(i.data for i in folder.members), 6, folder.choice[1])
        self.assertLess(qp.packed_size(folder.coding), qp.packed_size(plain))


    def test_bcj2_side_streams_count_against_max_folder(self):
        # Calls to targets inside the data: BCJ2 moves them to the call
        # stream, which the device holds beside the folder's output.
        code = b"".join(b"\xe8" + (0x100 - 5 * i).to_bytes(4, "little", signed=True)
                        for i in range(1000))
        data = elf(qp.EM_X86_64, code, bits=64)
        roomy = qp.FolderPlan("x86", [item("p", data)], len(data))
        qp.encode_folders([roomy], 1, "bcj2", 2 * len(data))
        self.assertEqual(roomy.choice[0], "bcj2")
        self.assertGreater(qp.device_memory(roomy.coding), len(data))
        warnings = []
        tight = qp.FolderPlan("x86", [item("p", data)], len(data))
        qp.encode_folders([tight], 1, "bcj2", len(data), warn=warnings.append)
        self.assertEqual(tight.choice[0], "x86")
        self.assertEqual(qp.device_memory(tight.coding), len(data))
        self.assertEqual(len(warnings), 1)


def elf_program(segments):
    """A 32-bit little-endian ELF with only program headers: (type, vaddr, memsz)."""
    header = bytearray(52)
    header[:7] = b"\x7fELF\x01\x01\x01"
    header[28:32] = (52).to_bytes(4, "little")
    header[42:44] = (32).to_bytes(2, "little")
    header[44:46] = len(segments).to_bytes(2, "little")
    for kind, vaddr, memsz in segments:
        header += (kind.to_bytes(4, "little") + bytes(4) + vaddr.to_bytes(4, "little") + bytes(8)
                   + memsz.to_bytes(4, "little") + bytes(8))
    return bytes(header)


class DeviceNeeds(unittest.TestCase):
    def test_ram_and_free_space(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "d"))
            sizes = {"d/small": 5000, "big": 300000, "prog": 100000}
            for name, size in sizes.items():
                with open(os.path.join(root, name), "wb") as f:
                    f.write(elf(qp.EM_ARM, bytes(size - 20)) if name == "prog" else os.urandom(size))
            os.symlink("d/small", os.path.join(root, "short-link"))
            os.symlink("x" * 100, os.path.join(root, "long-link"))
            packed = qp.pack(root, level=0)
            # The second folder, of other code, is the larger.
            other = packed.folders[1]
            self.assertEqual(other.kind, "other")
            stub = elf_program([(1, 0x10000, 0x5684), (1, 0x16684, 0xD900), (0x6474E551, 0, 0)])
            needs = qp.device_needs(packed, stub)
            # What a run holds of the folder, its tables and the header is
            # measured in tools/tests/ram_figure.py; here the parts add up.
            self.assertEqual(needs.folder, 2)
            # Segments of 6 pages and 14 pages, and the runtime allowance.
            self.assertEqual(needs.program_ram, (6 + 14) * 4096 + qp.RUNTIME_ALLOWANCE)
            self.assertEqual(needs.ram, needs.folder_ram + needs.decoder_ram + needs.header_ram
                             + needs.program_ram)
            self.assertGreater(needs.header_ram, len(packed.built.header))
            # Files in whole blocks (5000 -> 8192, 300000 -> 303104, 100000 -> 102400), a
            # block for the directory and one for the link too long for its inode.
            blocks = 8192 + 303104 + 102400 + 4096 + 4096
            self.assertEqual(needs.install_space, blocks)
            self.assertEqual(needs.update_extra, blocks)
            self.assertEqual(qp.program_ram(b"not a program"), qp.PROGRAM_RAM_ESTIMATE)

    def test_figures_are_rounded_up(self):
        for size, shown in ((1, "1 KiB"), (1025, "2 KiB"), (1023 * 1024, "1023 KiB"),
                            (1023 * 1024 + 1, "1.0 MiB"), (MIB, "1.0 MiB"), (MIB + 1, "1.1 MiB"),
                            (4097 * 1024, "4.1 MiB"), (4 * MIB, "4.0 MiB")):
            self.assertEqual(qp.human_size(size), shown, size)

    def test_an_update_waits_in_batches_of_8_mib(self):
        entries = [make7z.Entry.file("f%d" % i, bytes(MIB)) for i in range(12)]
        folders = [qp.FolderPlan("other", [], 12 * MIB, (qp.FILTER_NONE, (3, 0, 2)),
                                 make7z.FolderCoding([], unpack_sizes=[12 * MIB]))]
        packed = qp.Packed(b"", entries, folders, make7z.Built(b"", b"", b"", {}, 0, 0))
        needs = qp.device_needs(packed, None)
        self.assertEqual(needs.install_space, 12 * MIB)
        self.assertEqual(needs.update_extra, 9 * MIB)


class TreeCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quelmar-pack-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(self.tree, "sub"))
        self.write("sub/a.txt", b"alpha\n" * 100)
        self.write("prog", elf(qp.EM_ARM, bytes(range(256)) * 20), 0o755)
        os.symlink("sub/a.txt", os.path.join(self.tree, "link"))
        self.out_dir = os.path.join(self.tmp, "out")
        os.mkdir(self.out_dir)
        os.chmod(self.out_dir, 0o777)
        self.output = os.path.join(self.out_dir, "a.7z")

    def write(self, name, data, mode=0o644):
        path = os.path.join(self.tree, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def unprivileged_packer(self):
        """A copy of the packer that the unprivileged user can read, and an
        interpreter it can run: the checkout and the interpreter may lie
        below /root."""
        copy = os.path.join(self.tmp, "tools")
        if not os.path.isdir(copy):
            os.mkdir(copy)
            for name in ("quelmar-pack", "quelmar_pack.py", "make7z.py"):
                shutil.copy(os.path.join(TOOLS, name), copy)
                os.chmod(os.path.join(copy, name), 0o755)
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        return [python, os.path.join(copy, "quelmar-pack")]

    def pack_cli(self, *args, user=None, root=None):
        packer = self.unprivileged_packer() if user else [sys.executable, PACKER]
        argv = packer + list(args) + [root or self.tree]
        if user:
            argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
        proc = subprocess.run(argv, capture_output=True)
        return proc.returncode, proc.stdout, proc.stderr


class Reproducible(TreeCase):
    def test_same_tree_and_options_give_the_same_bytes(self):
        first = qp.pack(self.tree, level=1).data
        self.assertEqual(qp.pack(self.tree, level=1, jobs=1).data, first)
        copy = os.path.join(self.tmp, "elsewhere")
        shutil.copytree(self.tree, copy, symlinks=True)
        for dirpath, dirs, files in os.walk(self.tree):
            for name in dirs + files:
                src = os.path.join(dirpath, name)
                st = os.lstat(src)
                dst = os.path.join(copy, os.path.relpath(src, self.tree))
                os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)
        self.assertEqual(qp.pack(copy, level=1).data, first)
        # ... and the times come from the tree.
        os.utime(os.path.join(copy, "sub", "a.txt"), ns=(0, 10**18 + 100))
        self.assertNotEqual(qp.pack(copy, level=1).data, first)


    def test_an_output_inside_the_tree_is_not_packed_again(self):
        # At the top: the tree's own directory is no entry, so its time,
        # which the rename changes, is not packed.
        inside = os.path.join(self.tree, "installer.7z")
        for _ in range(2):
            rc, out, err = self.pack_cli("-q", "--archive", "--level", "1", "-o", inside)
            self.assertEqual((rc, out), (0, b""))
        self.assertEqual(err, b"quelmar-pack: warning: skipping the output file: %s\n"
                         % os.fsencode(inside))
        with open(inside, "rb") as f:
            self.assertEqual(f.read(), qp.pack(self.tree, level=1, skip=qp._existing(inside)).data)
        self.assertNotIn("installer.7z",
                         [e.name for e in qp.pack(self.tree, level=1,
                                                  skip=qp._existing(inside)).entries])


class BadInput(TreeCase):
    def check_refused(self, message, *args, user=None, root=None, existing=None):
        if existing is not None:
            with open(self.output, "wb") as f:
                f.write(existing)
        rc, out, err = self.pack_cli("-q", "--archive", "-o", self.output, *args,
                                     user=user, root=root)
        self.assertEqual(rc, 1, err)
        self.assertEqual(out, b"")
        self.assertRegex(err.decode("utf-8", "replace"), r"\Aquelmar-pack: [^\n]*%s[^\n]*\n\Z"
                         % message)
        left = os.listdir(self.out_dir)
        if existing is None:
            self.assertEqual(left, [])
        else:
            self.assertEqual(left, ["a.7z"])
            with open(self.output, "rb") as f:
                self.assertEqual(f.read(), existing)

    def test_bad_input_rows(self):
        secret = self.write("secret", b"x", 0o600)
        self.check_refused("can not read .*secret: Permission denied", user=NOBODY)
        self.check_refused("can not read .*secret: Permission denied", user=NOBODY,
                           existing=b"an older archive")
        os.unlink(self.output)
        os.unlink(secret)

        private = os.path.join(self.tree, "private")
        os.mkdir(private, 0o700)
        self.check_refused("can not read directory .*private: Permission denied", user=NOBODY)
        os.rmdir(private)

        bad = os.path.join(os.fsencode(self.tree), b"sub", b"caf\xe9")
        with open(bad, "wb") as f:
            f.write(b"latin-1 name")
        self.check_refused(r"name is not valid UTF-8: .*sub/caf\\xe9")
        os.unlink(bad)

        self.write("big", bytes(MIB + 1))
        self.check_refused(r"big is larger than a folder may hold", "--max-folder", "1")

    def test_a_failed_write_leaves_nothing_under_the_output_name(self):
        def disk_full(fd, data):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        for existing in (None, b"an older archive"):
            if existing is not None:
                with open(self.output, "wb") as f:
                    f.write(existing)
            with mock.patch.object(qp.os, "write", disk_full):
                with self.assertRaisesRegex(qp.PackError, "can not write .*a.7z: No space left"):
                    qp.write_output(self.output, b"archive bytes", 0o644)
            self.assertEqual(os.listdir(self.out_dir), [] if existing is None else ["a.7z"])
            if existing is not None:
                with open(self.output, "rb") as f:
                    self.assertEqual(f.read(), existing)

    def test_bad_roots_stubs_and_options(self):
        def stub(name, data):
            path = os.path.join(self.tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        stub_with_signature = stub("stub", DEVICE_STUB + make7z.SIGNATURE + bytes(10))
        banner = qp.STUB_BANNER
        cases = [
            ("stub .*passwd is not a program", ["--stub", stub("passwd", b"root:x:0:0::/root:/bin/sh\n")],
             None),
            ("stub .*other is not quelmar", ["--stub", stub("other", elf(qp.EM_ARM, bytes(40)))], None),
            ("quelmar for x86-64, not for the device", ["--stub", stub("x64", elf(qp.EM_X86_64, banner, bits=64))],
             None),
            ("quelmar for 64-bit ARM", ["--stub", stub("arm64", elf(183, banner, bits=64))], None),
            ("quelmar for 32-bit ARM big-endian, not", ["--stub", stub("armbe", elf(qp.EM_ARM, banner, little=False))],
             None),
            ("is not a directory", ["--archive"], os.path.join(self.tree, "prog")),
            ("can not read .*missing", ["--archive"], os.path.join(self.tmp, "missing")),
            ("can not read stub .*nothing-here", ["--stub", os.path.join(self.tmp, "nothing-here")],
             None),
            ("holds a 7z signature", ["--stub", stub_with_signature], None),
            ("exclude each other", ["--archive", "--stub", stub_with_signature], None),
            ("max-folder must be", ["--archive", "--max-folder", "0"], None),
        ]
        for message, args, root in cases:
            with self.subTest(message=message):
                rc, out, err = self.pack_cli("-q", "-o", self.output, *args, root=root)
                self.assertEqual(rc, 1)
                self.assertRegex(err.decode(), message)
                self.assertEqual(os.listdir(self.out_dir), [])

    def test_special_files_are_skipped_with_a_warning(self):
        os.mkfifo(os.path.join(self.tree, "fifo"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.tree, "sub", "sock"))
        warnings = []
        names = [e.name for e in qp.pack(self.tree, level=1, warn=warnings.append).entries]
        self.assertEqual(sorted(names), ["link", "prog", "sub", "sub/a.txt"])
        self.assertEqual(warnings, ["skipping fifo: %s/fifo" % self.tree,
                                    "skipping socket: %s/sub/sock" % self.tree])
        rc, out, err = self.pack_cli("-q", "--archive", "-o", self.output)
        self.assertEqual((rc, out), (0, b""))
        self.assertEqual(err.count(b"quelmar-pack: warning: skipping "), 2)


class WhatIsNotKept(TreeCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files other owners and make a device")
    def test_the_summary_names_hard_links_owners_and_what_is_left_out(self):
        big = self.write("sub/big", os.urandom(5000))
        os.link(big, os.path.join(self.tree, "big-again"))
        os.link(big, os.path.join(self.tree, "sub", "big-too"))
        os.chown(os.path.join(self.tree, "sub", "a.txt"), 1000, 1000)
        os.chown(os.path.join(self.tree, "link"), 1000, 1000, follow_symlinks=False)
        os.chown(os.path.join(self.tree, "prog"), 0, 4)
        os.mkfifo(os.path.join(self.tree, "fifo"))
        os.mknod(os.path.join(self.tree, "null"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        rc, out, err = self.pack_cli("--archive", "-o", self.output, "--level", "1")
        self.assertEqual(rc, 0, err)
        lines = out.decode().splitlines()
        self.assertIn("hard links: 2 names stored as copies, 10 KiB more on the device", lines)
        self.assertIn("owners and groups: not kept, every entry belongs to whoever installs "
                      "(this tree: 0:0 (4 entries), 1000:1000 (2 entries), 0:4 (1 entry))", lines)
        self.assertIn("left out: 1 character device, 1 fifo", lines)
        # the copies are whole files on the device
        names = [e.name for e in qp.pack(self.tree, level=1).entries if e.data]
        self.assertEqual(sorted(n for n in names if "big" in n), ["big-again", "sub/big", "sub/big-too"])

    def test_a_tree_that_loses_nothing_says_nothing_of_it(self):
        packed = qp.pack(self.tree, level=1)
        owners = {(0, 0)} if os.geteuid() == 0 else set()
        if not owners:
            self.skipTest("the tree belongs to a user other than root")
        self.assertEqual(qp.unkept_lines(packed.unkept), [])


@unittest.skipUnless(shutil.which("bsdtar"), "bsdtar (libarchive-tools) is not installed")
class Bsdtar(TreeCase):
    """bsdtar as a black box: it lists and extracts the packer's archives."""

    def test_bsdtar_lists_and_extracts_every_filter_choice(self):
        self.write("x86-prog", elf(qp.EM_X86_64, b"\xe8\x10\x00\x00\x00" * 3000, bits=64), 0o4755)
        self.write("sub/empty", b"")
        os.mkdir(os.path.join(self.tree, "sticky"))
        os.chmod(os.path.join(self.tree, "sticky"), 0o1777)
        # The format holds 100 ns; bsdtar sets what it reads to the nanosecond.
        when = 1_600_000_000_123_456_789
        os.utime(os.path.join(self.tree, "sub", "a.txt"), ns=(when, when))
        for mode in qp.FILTER_MODES:
            with self.subTest(filter=mode):
                with open(self.output, "wb") as f:
                    f.write(qp.pack(self.tree, level=1, filter_mode=mode).data)
                listing = subprocess.run(["bsdtar", "-tf", self.output], capture_output=True)
                self.assertEqual((listing.returncode, listing.stderr), (0, b""))
                self.assertEqual(sorted(listing.stdout.decode().split()),
                                 ["link", "prog", "sticky/", "sub/", "sub/a.txt", "sub/empty",
                                  "x86-prog"])
                out = tempfile.mkdtemp(dir=self.tmp)
                proc = subprocess.run(["bsdtar", "-xpf", self.output, "-C", out],
                                      capture_output=True)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                for name in ["prog", "x86-prog", "sub/a.txt", "sub/empty"]:
                    with open(os.path.join(self.tree, name), "rb") as a, \
                            open(os.path.join(out, name), "rb") as b:
                        self.assertEqual(a.read(), b.read(), name)
                    self.assertEqual(os.stat(os.path.join(out, name)).st_mode,
                                     os.stat(os.path.join(self.tree, name)).st_mode)
                self.assertEqual(os.stat(os.path.join(out, "sub", "a.txt")).st_mtime_ns,
                                 when - when % 100)
                self.assertEqual(os.readlink(os.path.join(out, "link")), "sub/a.txt")
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "sticky")).st_mode),
                                 0o1777)


# The smallest stub the packer takes: a 32-bit ARM ELF header and the banner.
DEVICE_STUB = elf(qp.EM_ARM, b"stub bytes " + qp.STUB_BANNER)


class CommandLine(TreeCase):
    def test_help(self):
        proc = subprocess.run([sys.executable, PACKER, "--help"], capture_output=True)
        self.assertEqual(proc.returncode, 0)
        for option in [b"-o", b"--archive", b"--stub", b"--level", b"--filter", b"--max-folder",
                       b"-q"]:
            self.assertIn(option, proc.stdout)

    def test_the_installer_is_the_stub_then_the_archive(self):
        stub = os.path.join(self.tmp, "stub")
        with open(stub, "wb") as f:
            f.write(DEVICE_STUB)
        rc, out, err = self.pack_cli("-o", self.output, "--stub", stub, "--level", "1")
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.endswith(b"a.7z: 4 entries, 2 folders, %d bytes\n"
                                     % os.path.getsize(self.output)), out)
        self.assertRegex(out, rb"\ndevice RAM: about [0-9]+ KiB \(folder [12]: [0-9]+ bytes, "
                              rb"LZMA state [0-9]+, header [0-9]+, program %d\)\n"
                              rb"device address space: [0-9]+ KiB with the C library's mappings.*"
                              rb"\(ulimit -v [0-9]+; ./installer t\)\n"
                              rb"device free space: 16 KiB to install; an update with -y: the tree's "
                              rb"growth and up to 16 KiB more\n" % qp.PROGRAM_RAM_ESTIMATE)
        with open(self.output, "rb") as f:
            data = f.read()
        self.assertEqual(data, DEVICE_STUB + qp.pack(self.tree, level=1).data)
        self.assertEqual(stat.S_IMODE(os.stat(self.output).st_mode), 0o777 & ~qp.current_umask())

    def test_a_progress_line_on_a_terminal_only(self):
        import pty
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.run([sys.executable, PACKER, "--archive", "-o", self.output, "--level",
                               "1", self.tree], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        self.assertEqual(proc.returncode, 0)
        shown = os.read(master, 4096)
        self.assertIn(b"\rquelmar-pack: compressing 100%", shown)
        rc, out, err = self.pack_cli("--archive", "-o", self.output, "--level", "1")
        self.assertEqual((rc, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
