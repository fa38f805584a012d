# SPDX-License-Identifier: MIT
"""CRC-32 as the binary computes it, held to zlib.crc32 (make7z stores
zlib's values): every one-byte input, every length 0 to 300 at every
alignment 0 to 15 (the head and tail bytes around whole words and 16-byte
blocks), random slices, buffers of MiBs; file CRCs, folder CRCs combined
over many files and one-file folders. On the host this is the portable
step or the carry-less fold. Under QUELMAR_KIND=armhf every case runs under
qemu-arm as a Cortex-A7 and a Cortex-A8 (NEON: ranges of 64 bytes or more
are folded 16 bytes at a time) and as a Cortex-R5F (no NEON: the word step
alone). The NEON fold's lane constants are held to what
extract/crc32_fold.py solves, and its model of the fold to zlib."""

import importlib.util
import os
import re
import random
import unittest

from e2e_support import BANNER, KIND, ROOT, TempDirCase, run
import make7z  # after e2e_support, which puts tools/ on the path

OK = b"\nquelmar OK.\n"
CRC_ERROR = b"\nERROR: CRC error\n"
ALIGNMENTS = 16
MAX_SHORT = 300
# qemu-arm processors for the device binary: with NEON, with NEON, without.
CPUS = ("cortex-a7", "cortex-a8", "cortex-r5f") if KIND == "armhf" else (None,)


def testing(names):
    return b"".join(b"Testing    " + n.encode() + b"\n" for n in names)


def crc_entries():
    """Files whose bytes cover each case, in one folder's output: the 256
    byte values alone, each length 0..300 starting at each offset modulo 16
    (a pad file in front where needed), random lengths at random offsets,
    and long random buffers."""
    rng = random.Random(32)
    entries = [make7z.Entry.file("byte%03d" % v, bytes([v])) for v in range(256)]
    at = 256
    for align in range(ALIGNMENTS):
        for length in range(MAX_SHORT + 1):
            pad = (align - at) % ALIGNMENTS
            if pad:
                entries.append(make7z.Entry.file("pad%d_%d" % (align, length), rng.randbytes(pad)))
                at += pad
            # A zero-length file keeps its (empty) stream inside the folder.
            entries.append(make7z.Entry.file("len%03d_at%d" % (length, align), rng.randbytes(length),
                                             stream=True))
            at += length
    for n in range(64):
        entries.append(make7z.Entry.file("slice%02d" % n, rng.randbytes(rng.randrange(1, 5000))))
    for size in (65537, 100003, 1 << 20, (3 << 20) + 5):
        entries.append(make7z.Entry.file("long%d" % size, rng.randbytes(size)))
    return entries


class Crc32AgainstZlib(TempDirCase):
    ENTRIES = crc_entries()
    NAMES = [e.name for e in ENTRIES]

    def t(self, data, cpu):
        """(exit status, output after the heading) of t on data as cpu."""
        self.write_bytes("a.7z", data)
        env = None if cpu is None else dict(os.environ, QEMU_CPU=cpu)
        rc, out, err = run(["t", "a.7z"], cwd=self.tmp, env=env)
        self.assertEqual(err, b"")
        return rc, out[len(BANNER + b"\nProcessing archive: a.7z\n\n"):]

    def each_cpu(self, data, expected, what=""):
        for cpu in CPUS:
            self.assertEqual(self.t(data, cpu), expected, "%s %s" % (what, cpu))

    def test_every_file_and_the_folder_match(self):
        for folder_crcs in (True, False):
            data = make7z.make_archive(self.ENTRIES, folder_crcs=folder_crcs)
            self.each_cpu(data, (0, testing(self.NAMES) + OK), "folder CRC %s" % folder_crcs)

    def test_one_file_folders_match(self):
        chosen = self.ENTRIES[::37]
        data = make7z.make_archive(chosen, folders="per_file", folder_crcs=True)
        self.each_cpu(data, (0, testing([e.name for e in chosen]) + OK))

    def test_a_wrong_file_crc_fails_that_file(self):
        # Stream indices: the first and last byte, a short file at the last
        # alignment, the last long buffer.
        wrong = {0: "byte000", 255: "byte255", self.NAMES.index("len064_at7"): "len064_at7",
                 self.NAMES.index("len300_at15"): "len300_at15", len(self.NAMES) - 1: self.NAMES[-1]}
        for index, name in wrong.items():
            stream = index  # every entry has a stream
            crc = make7z.crc32(self.ENTRIES[index].data) ^ 0x00000100
            data = make7z.make_archive(self.ENTRIES, folder_crcs=True,
                                       overrides={"substream[%d].crc" % stream: crc})
            upto = self.NAMES[:index + 1]
            self.each_cpu(data, (1, testing(upto)[:-1] + CRC_ERROR), name)

    def test_a_wrong_folder_crc_fails_its_first_file(self):
        whole = make7z.crc32(b"".join(e.data for e in self.ENTRIES))
        for changed in (whole ^ 1, whole ^ 0x80000000):
            data = make7z.make_archive(self.ENTRIES, folder_crcs=True, overrides={"folder[0].crc": changed})
            self.each_cpu(data, (1, testing(self.NAMES[:1])[:-1] + CRC_ERROR), "%08x" % changed)



class NeonFoldConstants(TempDirCase):
    """The lane constants in the device's CRC-32 against those the solver
    finds, and the solver's model of the fold against zlib."""

    def test_the_constants_are_the_solved_ones(self):
        found = importlib.util.spec_from_file_location("crc32_fold", os.path.join(ROOT, "extract", "crc32_fold.py"))
        fold = importlib.util.module_from_spec(found)
        found.loader.exec_module(fold)
        solved = fold.constants()
        fold.check(solved)  # raises where the folded CRC differs from zlib's
        with open(os.path.join(ROOT, "extract", "crc32.cpp")) as f:
            source = f.read()
        found = {int(w): bytes(int(b, 16) for b in values.split(", "))
                 for values, w in re.findall(r'\.byte   ((?:0x[0-9a-f]{2}, ){7}0x[0-9a-f]{2})\\n"  // window (-?\d+)',
                                             source)}
        self.assertEqual(found, {w: bytes(k) for w, k in solved.items()})


if __name__ == "__main__":
    unittest.main()
