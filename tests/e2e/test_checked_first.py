"""What x checks before it makes or changes anything: every packed stream
of an installer from tools/quelmar-pack against the CRC the archive
records for it, so that a damaged installer leaves an installed tree (and
an empty directory) exactly as it was; and the next header against the
archive's length before a buffer is asked for it, so that a header the
file cannot hold gives one message on every machine."""

import os
import random
import struct
import sys
import unittest
import zlib

from e2e_support import BINARY, ROOT, TempDirCase, run, tree_state
import quelmar_pack  # after e2e_support, which puts tools/ on the path

sys.path.insert(0, os.path.join(ROOT, "fuzz"))
import samples  # noqa: E402

MIB = 1 << 20
OK_END = b"\nquelmar OK.\n"
CRC_ERROR_END = b"\nERROR: CRC error\n"
EM_ARM = 40
EM_X86_64 = 62


def elf(machine, body):
    """A little-endian ELF header of that machine in front of body: enough
    for the packer to put the file into that machine's folder."""
    header = b"\x7fELF\x01\x01\x01" + bytes(11) + struct.pack("<H", machine)
    return header + bytes(32 - len(header)) + body


def text(seed, size):
    r = random.Random(seed)
    words = [bytes(r.choice(b"abcdefghij") for _ in range(r.randrange(2, 9))) for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        out += r.choice(words) + b" "
    return bytes(out[:size])


def make_release(root, version):
    """A tree whose files differ from one version to the next: ARM code, x86
    code, and three texts that make two folders at 64 KiB a folder."""
    for d in ("bin", "share"):
        os.makedirs(os.path.join(root, d))
    files = {"bin/tool-arm": (elf(EM_ARM, samples.arm_code(20000, seed=version)), 0o755),
             "bin/tool-x86": (elf(EM_X86_64, samples.x86_code(20000, seed=version)), 0o750),
             "share/a.txt": (text(10 * version + 1, 30000), 0o644),
             "share/b.txt": (text(10 * version + 2, 30000), 0o600),
             "share/c.txt": (text(10 * version + 3, 30000), 0o644)}
    for name, (data, mode) in files.items():
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        t = (1_600_000_000 + version * 1000) * 10**9 + 123_456_000
        os.utime(path, ns=(t, t))
    os.symlink("a.txt" if version == 1 else "b.txt", os.path.join(root, "share", "current"))
    return root


class DamagedInstaller(TempDirCase):
    def setUp(self):
        super().setUp()
        with open(BINARY, "rb") as f:
            self.stub = f.read()

    def installer(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
        return path

    def install(self, installer, target, args=()):
        os.makedirs(target, exist_ok=True)
        return run(list(args), cwd=target, program=installer, argv0="installer")

    def test_a_damaged_packed_stream_changes_nothing(self):
        packs = {}
        for version in (1, 2):
            packs[version] = quelmar_pack.pack(make_release(self.path("v%d" % version), version),
                                               stub=self.stub, level=6, filter_mode="bcj2",
                                               max_folder=64 * 1024)
        v2 = packs[2]
        graphs = [len(f.coding.pack_streams) for f in v2.folders]
        self.assertEqual(sorted(graphs), [1, 1, 1, 4])  # ARM, two texts, BCJ2

        target = self.path("installed")
        rc, out, err = self.install(self.installer("installer-v1", packs[1].data), target)
        self.assertEqual((rc, err), (0, b""), out)
        installed = tree_state(target)

        # Each packed stream of the new installer, one damaged byte in its middle.
        pos = v2.built.pack_pos
        self.assertGreaterEqual(pos, len(self.stub) + 32)
        streams = [p for f in v2.folders for p in f.coding.pack_streams]
        for j, stream in enumerate(streams):
            damaged = bytearray(v2.data)
            damaged[pos + len(stream) // 2] ^= 0x55
            pos += len(stream)
            installer = self.installer("damaged-%d" % j, bytes(damaged))
            with self.subTest(stream=j, over="the installed tree"):
                rc, out, err = self.install(installer, target, ["-y"])
                self.assertEqual((rc, err), (1, b""), out)
                self.assertTrue(out.endswith(CRC_ERROR_END), out)
                self.assertNotIn(b"Extracting", out)
                self.assertEqual(tree_state(target), installed)
            with self.subTest(stream=j, into="an empty directory"):
                empty = self.path("empty-%d" % j)
                rc, out, err = self.install(installer, empty)
                self.assertEqual((rc, err), (1, b""), out)
                self.assertTrue(out.endswith(CRC_ERROR_END), out)
                self.assertEqual(os.listdir(empty), [])

        # The same installer undamaged updates the tree.
        rc, out, err = self.install(self.installer("installer-v2", v2.data), target, ["-y"])
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(out.endswith(OK_END), out)
        with open(os.path.join(target, "share", "c.txt"), "rb") as f:
            self.assertEqual(f.read(), text(23, 30000))
        self.assertEqual(os.readlink(os.path.join(target, "share", "current")), "b.txt")


def signature_header(next_offset, next_size):
    tail = struct.pack("<QQI", next_offset, next_size, 0)
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(tail)) + tail


class NextHeaderBeyondTheFile(TempDirCase):
    """A 32-byte archive whose next header lies (partly) beyond its end: the
    file ends before the header does, whatever memory the machine has."""

    CASES = [
        ("2 GiB", 0, 2 << 30, (None, 6)),
        ("4 GiB less one byte", 0, (4 << 30) - 1, (None, 6)),
        ("one byte", 0, 1, (None, 6)),
        ("far beyond", 1 << 40, 16, (None, 6)),
        # Sizes of 2^32 and more are refused as such, as before.
        ("4 GiB", 0, 4 << 30, ("can not allocate memory", None)),
    ]

    def test_every_command_and_build_says_the_file_ended(self):
        for label, offset, size, (message, number) in self.CASES:
            archive = self.write_bytes(label.replace(" ", "-") + ".7z", signature_header(offset, size))
            self.assertEqual(os.path.getsize(archive), 32)
            for command in ("l", "t", "x"):
                with self.subTest(case=label, command=command):
                    out_dir = self.path("out-%s-%s" % (label.replace(" ", "-"), command))
                    os.mkdir(out_dir)
                    rc, out, err = run([command, archive], cwd=out_dir)
                    self.assertEqual((rc, err), (1, b""), out)
                    end = b"\nERROR: %s\n" % message.encode() if message else b"\nERROR #%d\n" % number
                    self.assertTrue(out.endswith(end), out)
                    self.assertEqual(os.listdir(out_dir), [])


if __name__ == "__main__":
    unittest.main()
