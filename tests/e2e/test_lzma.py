# SPDX-License-Identifier: MIT
"""LZMA and LZMA2 folders and packed headers: archives from the project's own
writer (streams from Python's lzma) and from bsdtar, run as a black box that
writes them, must list, test and extract exactly like stored ones; streams
whose end lies alone in the next 16 KiB input window decode; damaged streams
end with one error line."""

import lzma
import os
import random
import shutil
import stat
import subprocess
import unittest

from e2e_support import BANNER, TempDirCase, build_tree, run
from test_extract import ExtractCase, TreeRoundTrip, snapshot
import make7z  # after e2e_support, which puts tools/ on the path
from make7z import Entry

WINDOW = 16384  # the archive stream's look-ahead buffer


def text_like(size, seed):
    rng = random.Random(seed)
    words = [b"decoder ", b"static ", b"uint32_t ", b"return ", b"0x%x, " % seed, b"\n", b"{ ", b"} "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) if rng.random() < 0.9 else bytes([rng.randrange(256)])
    return bytes(out[:size])


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def stable(tree):
    """A snapshot less the root and the times that no archive entry sets:
    only regular files keep theirs (to the 100 ns tick); links have no mode."""
    out = {}
    for rel, (kind, mode, uid, what, mtime) in tree.items():
        if rel != ".":
            out[rel] = (kind, None if kind == stat.S_IFLNK else mode, uid, what,
                        mtime if kind == stat.S_IFREG else None)
    return out


class LzmaFolders(ExtractCase):
    METHODS = [
        ("lzma", make7z.Lzma()),
        ("lzma small dictionary, lc 0 lp 2 pb 0", make7z.Lzma(preset=1, dict_size=4096, lc=0, lp=2, pb=0)),
        ("lzma without end marker", make7z.Lzma(end_marker=False)),
        ("lzma2", make7z.Lzma2()),
        ("lzma2 lc 4 pb 4, 4 KiB dictionary", make7z.Lzma2(preset=9, dict_size=4096, lc=4, lp=0, pb=4)),
    ]

    def entries(self):
        src = self.path("src")
        TreeRoundTrip.make_tree(self, src)
        entries = make7z.from_tree(src)
        # Something worth compressing, with a stretch of noise that LZMA2
        # stores as it is.
        entries.append(Entry.file("big", text_like(150000, 1) + noise(70000, 2) + text_like(90000, 3),
                                  mtime=make7z.unix_to_ticks(1500000000), attrib=make7z.unix_attrib(0o100644)))
        return entries

    def runs(self, data):
        """Output of l, t and x and the tree x made, each in a fresh out/."""
        path = self.path("a.7z")
        with open(path, "wb") as f:
            f.write(data)
        results = []
        for command in ("l", "t", "x"):
            self.reset_out()
            results.append(self.run_on(path, command=command))
        return results, stable(snapshot(self.out))

    def test_folders_and_packed_headers_read_like_stored_ones(self):
        entries = self.entries()
        # A stream without end marker comes from a lone compressed LZMA2
        # chunk: small folders of compressible data only.
        small = [e for e in entries if e.is_dir or e.name == "etc/conf"]
        small.append(Entry.file("notes", text_like(30000, 5), mtime=make7z.unix_to_ticks(1400000000)))
        for folders in ("solid", "per_file"):
            for name, method in self.METHODS:
                chosen = small if name == "lzma without end marker" else entries
                stored = self.runs(make7z.make_archive(chosen, folders=folders))
                self.assertEqual([r[0] for r in stored[0]], [0, 0, 0])
                with self.subTest(folders=folders, method=name):
                    data = make7z.make_archive(chosen, folders=folders, method=method, folder_crcs=True)
                    self.assertEqual(self.runs(data), stored)
        # Packed headers, nested, whatever the folders use.
        plain = self.runs(make7z.make_archive(entries, method=make7z.LZMA2))
        for depth in (1, 2, 3):
            # Only the outermost header is large enough for a lone chunk.
            methods = (make7z.LZMA, make7z.LZMA2) + ((make7z.Lzma(end_marker=False),) if depth == 1 else ())
            for header_method in methods:
                with self.subTest(depth=depth, header=type(header_method).__name__):
                    data = make7z.make_archive(entries, method=make7z.LZMA2, packed_header=depth,
                                               header_method=header_method)
                    self.assertEqual(self.runs(data), plain)


class SmallDictionary(TempDirCase):
    """A 4096-byte dictionary and a longer output: decoding passes end where
    the dictionary fills, inside a long match of the repeated run, whose
    rest is copied after the pass; distances stay within the dictionary
    from there on (long ones through the direct bits)."""

    def test_matches_across_the_point_where_the_dictionary_fills(self):
        data = (b"0123456789abcdef" * 400)[:5000] + text_like(40000, 11) + noise(3000, 12) * 2
        for method in (make7z.Lzma(dict_size=4096), make7z.Lzma2(dict_size=4096)):
            with self.subTest(method=type(method).__name__):
                self.write_bytes("d.7z", make7z.make_archive([Entry.file("f", data)], method=method))
                rc, out, err = run(["t", "d.7z"], cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertTrue(out.endswith(b"Testing    f\n\nquelmar OK.\n"), out)


class LongDistances(TempDirCase):
    """Matches at distances of 2^k to 2^k + 5 bytes for k = 7 to 22 behind
    random bytes: every count of direct bits from 2 to 17, odd and even, in
    whatever state the range is (on the device they go two at a time while
    the range allows it, one at a time where not, and eight at a time
    after a normalisation to 2^31 or more)."""

    def test_every_count_of_direct_bits(self):
        rng = random.Random(22)
        data = bytearray(rng.randbytes((1 << 22) + 64))
        for k in range(7, 23):
            for j in range(6):
                at = len(data) - (1 << k) - j
                data += data[at:at + 24] + rng.randbytes(3)
        for method in (make7z.Lzma2(preset=6, dict_size=1 << 23), make7z.Lzma(preset=6, dict_size=1 << 23)):
            with self.subTest(method=type(method).__name__):
                self.write_bytes("d.7z", make7z.make_archive([Entry.file("f", bytes(data))], method=method))
                rc, out, err = run(["t", "d.7z"], cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertTrue(out.endswith(b"Testing    f\n\nquelmar OK.\n"), out)


class TreeSymbols(TempDirCase):
    """Copies at every distance from 1 to 300 (the slots with no extra bit,
    every count of reverse-tree bits from 1 to 5, and the first direct bits
    with the align tree) and of every length from 2 to 273 (the low, middle
    and high length trees) behind random bytes, matched literals after
    each: on the device the tree steps, the reverse trees and the matched
    literal's step are assembly, here held to Python's lzma by the
    folder's CRC."""

    def test_every_distance_slot_and_length(self):
        rng = random.Random(273)
        data = bytearray(rng.randbytes(4096))
        for d in range(1, 301):
            n = 2 + (d * 7) % 40
            data += data[len(data) - d:len(data) - d + n] if n <= d else (data[-d:] * n)[:n]
            data += rng.randbytes(2)
        for n in range(2, 274):
            at = rng.randrange(1024, 4096 - 274)
            data += data[at:at + n] + rng.randbytes(3)
        for method in (make7z.Lzma(preset=6, lc=0, lp=0, pb=0), make7z.Lzma2(preset=9)):
            with self.subTest(method=type(method).__name__):
                self.write_bytes("d.7z", make7z.make_archive([Entry.file("f", bytes(data))], method=method))
                rc, out, err = run(["t", "d.7z"], cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertTrue(out.endswith(b"Testing    f\n\nquelmar OK.\n"), out)


class WindowEdge(TempDirCase):
    """Streams whose last bytes (the LZMA2 end byte, or the LZMA end marker)
    begin the second 16 KiB window, after the output is complete."""

    def check(self, data, method):
        archive = make7z.build([Entry.file("f", data)], method=method)
        self.assertGreater(archive.next_header_pos - archive.pack_pos, WINDOW)
        self.write_bytes("w.7z", archive.data)
        rc, out, err = run(["t", "w.7z"], cwd=self.tmp)
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(out.endswith(b"Testing    f\n\nquelmar OK.\n"), out)

    def test_lzma2_end_byte_alone(self):
        # A stored chunk of 16381 bytes: 3 header bytes + data + end byte.
        data = noise(WINDOW - 3, 5)
        stream = make7z.lzma2_raw(data)
        self.assertEqual((len(stream), stream[0], stream[-1]), (WINDOW + 1, 1, 0))
        self.check(data, make7z.LZMA2)
        # A compressed chunk whose stream is one byte over the window.
        found = None
        for seed in range(40):
            low, high = 20000, 80000
            while low <= high and found is None:
                mid = (low + high) // 2
                candidate = text_like(mid, seed) + noise(mid // 8, seed)
                size = len(make7z.lzma2_raw(candidate, preset=1))
                if size == WINDOW + 1:
                    found = candidate
                elif size < WINDOW + 1:
                    low = mid + 1
                else:
                    high = mid - 1
            if found:
                break
        self.assertIsNotNone(found)
        self.assertTrue(any(c[0] >= 0x80 for c in make7z.lzma2_chunks(make7z.lzma2_raw(found, preset=1))))
        self.check(found, make7z.Lzma2(preset=1))

    def test_lzma_end_marker_alone(self):
        # The whole output comes from the first window; only the end marker
        # (and the range coder's flush) is left for the second.
        filters = [{"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": 1 << 16}]
        found = None
        for n in range(WINDOW - 500, WINDOW):
            data = noise(n, 7)
            stream = make7z.lzma1_raw(data, dict_size=1 << 16)
            if len(stream) <= WINDOW:
                continue
            head = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(stream[:WINDOW])
            if len(head) == n:
                found = data
                break
        self.assertIsNotNone(found)
        self.check(found, make7z.Lzma(dict_size=1 << 16))


class BsdtarArchives(ExtractCase):
    """bsdtar writes the archives; its copy, LZMA1 and LZMA2 archives of one
    tree must extract to that tree."""

    def make_tree(self, root):
        layout = [
            ("bin", "d", 0o755, None),
            ("bin/run", "f", 0o755, b"#!/bin/sh\necho run\n"),
            ("bin/lib.so", "f", 0o644, noise(30000, 9)),
            ("bin/run-link", "l", None, "run"),
            ("doc", "d", 0o750, None),
            ("doc/r\u00e9sum\u00e9.txt", "f", 0o644, "caf\u00e9 \u65e5\u672c\u8a9e\n".encode() * 500),
            ("doc/\u65e5\u672c", "d", 0o700, None),
            ("doc/\u65e5\u672c/text", "f", 0o600, text_like(200000, 4)),
            ("doc/up", "l", None, "../bin"),
            ("empty", "f", 0o644, b""),
            ("tool", "f", 0o700, text_like(5000, 8)),
        ]
        build_tree(root, layout, 1600000000 * 10**9, 86400 * 10**9)
        return sorted(name for name in os.listdir(root))

    @unittest.skipIf(shutil.which("bsdtar") is None, "bsdtar (libarchive-tools) is not installed")
    def test_copy_lzma1_and_lzma2_archives_of_a_real_tree(self):
        src = self.path("src")
        top = self.make_tree(src)
        want = stable(snapshot(src))
        for compression in ("copy", "lzma1", "lzma2"):
            with self.subTest(compression=compression):
                archive = self.path(compression + ".7z")
                subprocess.run(["bsdtar", "-cf", archive, "--format", "7zip", "--options",
                                "7zip:compression=" + compression, "-C", src] + top, check=True,
                               stdin=subprocess.DEVNULL)
                self.reset_out()
                rc, out = self.run_on(archive)
                self.assertEqual(rc, 0, out)
                self.assertTrue(out.endswith(b"\nquelmar OK.\n"), out)
                self.assertEqual(stable(snapshot(self.out)), want)


class DamagedStreams(TempDirCase):
    """Cut and changed pack streams end with one error line: a data error
    (code 1), a CRC error, or the memory message for a huge size."""

    ENDINGS = (b"\nERROR #1\n", b"\nERROR: CRC error\n")

    def ending(self, data):
        self.write_bytes("d.7z", data)
        rc, out, err = run(["t", "d.7z"], cwd=self.tmp)
        self.assertEqual(err, b"")
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.startswith(BANNER), out)
        return out

    def test_cut_and_changed_pack_streams(self):
        rng = random.Random(3)
        cases = [
            (make7z.Lzma(dict_size=1 << 16), [Entry.file("a", text_like(40000, 11)), Entry.file("b", noise(3000, 12))]),
            (make7z.Lzma2(dict_size=1 << 16), [Entry.file("a", text_like(40000, 11)), Entry.file("b", noise(3000, 12))]),
            (make7z.Lzma(end_marker=False), [Entry.file("a", text_like(20000, 13))]),
        ]
        for method, entries in cases:
            pack = method.encode(b"".join(e.data for e in entries)).pack_streams[0]
            variants = []
            for cut in sorted(rng.sample(range(0, len(pack)), 10)) + [len(pack) - 1]:
                # The pack stream is cut and its size says so.
                variants.append(("cut at %d" % cut, pack[:cut], cut))
            for _ in range(25):
                i = rng.randrange(len(pack))
                changed = bytearray(pack)
                changed[i] ^= 1 << rng.randrange(8)
                variants.append(("flip at %d" % i, bytes(changed), len(pack)))
            variants.append(("garbage", bytes([0]) + rng.randbytes(len(pack) - 1), len(pack)))
            for label, body, size in variants:
                data = make7z.make_archive(entries, method=method,
                                           overrides={"pack[0].data": body, "pack[0].size": size})
                with self.subTest(method=type(method).__name__, end_marker=getattr(method, "end_marker", None),
                                  variant=label):
                    self.assertTrue(self.ending(data).endswith(self.ENDINGS))

    def test_huge_declared_sizes(self):
        entries = [Entry.file("a", text_like(1000, 1))]
        for method in (make7z.LZMA, make7z.LZMA2):
            for size in (1 << 32, 0xFFFFFFFF, 0x7FFFFFF0):
                data = make7z.make_archive(entries, method=method,
                                           overrides={"folder[0].unpack_size[0]": size})
                with self.subTest(method=type(method).__name__, size=size):
                    out = self.ending(data)
                    self.assertTrue(out.endswith((b"\nERROR: can not allocate memory\n", b"\nERROR #1\n")), out)
                    if size >= 0xFFFFFFFF:
                        self.assertTrue(out.endswith(b"\nERROR: can not allocate memory\n"), out)


if __name__ == "__main__":
    unittest.main()
