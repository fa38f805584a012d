# SPDX-License-Identifier: MIT
"""CRC-32 as the binary computes it, held to zlib.crc32 (make7z stores
zlib's values): every one-byte input, every length 0 to 64 at every
alignment (the head and tail bytes around whole words), long random
buffers; file CRCs, folder CRCs combined over many
files and one-file folders. Under QUELMAR_KIND=armhf this is the device's
ARM-state CRC step (a word at a time) under qemu-arm, on the host the
portable one."""

import random
import unittest

from e2e_support import BANNER, TempDirCase, run
import make7z  # after e2e_support, which puts tools/ on the path

OK = b"\nquelmar OK.\n"
CRC_ERROR = b"\nERROR: CRC error\n"
ALIGNMENTS = 8
MAX_SHORT = 64


def testing(names):
    return b"".join(b"Testing    " + n.encode() + b"\n" for n in names)


def crc_entries():
    """Files whose bytes cover each case, in one folder's output: the 256
    byte values alone, each length 0..64 starting at each offset modulo 8
    (a pad file in front where needed), and long random buffers."""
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
            entries.append(make7z.Entry.file("len%02d_at%d" % (length, align), rng.randbytes(length),
                                             stream=True))
            at += length
    for size in (65537, 100003, 1 << 20):
        entries.append(make7z.Entry.file("long%d" % size, rng.randbytes(size)))
    return entries


class Crc32AgainstZlib(TempDirCase):
    ENTRIES = crc_entries()
    NAMES = [e.name for e in ENTRIES]

    def t(self, data):
        self.write_bytes("a.7z", data)
        rc, out, err = run(["t", "a.7z"], cwd=self.tmp)
        self.assertEqual(err, b"")
        return rc, out[len(BANNER + b"\nProcessing archive: a.7z\n\n"):]

    def test_every_file_and_the_folder_match(self):
        for folder_crcs in (True, False):
            data = make7z.make_archive(self.ENTRIES, folder_crcs=folder_crcs)
            self.assertEqual(self.t(data), (0, testing(self.NAMES) + OK), "folder CRC %s" % folder_crcs)

    def test_one_file_folders_match(self):
        chosen = self.ENTRIES[::37]
        data = make7z.make_archive(chosen, folders="per_file", folder_crcs=True)
        self.assertEqual(self.t(data), (0, testing([e.name for e in chosen]) + OK))

    def test_a_wrong_file_crc_fails_that_file(self):
        # Stream indices: the first and last byte, a short file at the last
        # alignment, the last long buffer.
        wrong = {0: "byte000", 255: "byte255", self.NAMES.index("len64_at7"): "len64_at7",
                 len(self.NAMES) - 1: self.NAMES[-1]}
        for index, name in wrong.items():
            stream = index  # every entry has a stream
            crc = make7z.crc32(self.ENTRIES[index].data) ^ 0x00000100
            data = make7z.make_archive(self.ENTRIES, folder_crcs=True,
                                       overrides={"substream[%d].crc" % stream: crc})
            upto = self.NAMES[:index + 1]
            self.assertEqual(self.t(data), (1, testing(upto)[:-1] + CRC_ERROR), name)

    def test_a_wrong_folder_crc_fails_its_first_file(self):
        whole = make7z.crc32(b"".join(e.data for e in self.ENTRIES))
        for changed in (whole ^ 1, whole ^ 0x80000000):
            data = make7z.make_archive(self.ENTRIES, folder_crcs=True, overrides={"folder[0].crc": changed})
            self.assertEqual(self.t(data), (1, testing(self.NAMES[:1])[:-1] + CRC_ERROR))


if __name__ == "__main__":
    unittest.main()
