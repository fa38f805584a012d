# SPDX-License-Identifier: MIT
"""Damaged and hostile archives: every single-byte change of a header
(with its CRC made to match, so the parse sees it) and every truncation
ends in exit status 0 or 1 with the banner, the processing line and either
the OK line or one error line, and nothing on the error stream. The host
binary runs under the sanitizers, so an out-of-bounds access or a leak
shows up as a different exit status and text on the error stream."""

import os
import re
import subprocess
import unittest

from e2e_support import BANNER, BINARY, TempDirCase, command, run
import make7z  # after e2e_support, which puts tools/ on the path

ENDING = re.compile(rb"(\nquelmar OK\.\n|\nERROR: [^\n]+\n|\nERROR #\d+\n)\Z")


def entries():
    return [make7z.Entry.directory("d", mtime=make7z.UNIX_EPOCH_TICKS),
            make7z.Entry.file("d/a", b"alpha", attrib=make7z.unix_attrib(0o100644)),
            make7z.Entry.empty_file("d/e"),
            make7z.Entry.file("b", b"beta beta", mtime=make7z.UNIX_EPOCH_TICKS + 10)]


class Hostile(TempDirCase):
    def check_ends_cleanly(self, data, label):
        self.write_bytes("h.7z", data)
        rc, out, err = run(["t", "h.7z"], cwd=self.tmp)
        self.assertEqual(err, b"", label)
        self.assertIn(rc, (0, 1), label)
        head = BANNER + b"\nProcessing archive: h.7z\n\n"
        self.assertTrue(out.startswith(head), (label, out))
        self.assertRegex(out, ENDING, label)
        self.assertEqual(rc == 0, out.endswith(b"\nquelmar OK.\n"), label)

    def mutate_each_byte(self, header_option, **options):
        plain = make7z.build(entries(), **options)
        header = getattr(plain, header_option)
        for i in range(len(header)):
            for value in (0x00, 0xFF, header[i] ^ 0x01):
                def hook(h, i=i, value=value):
                    return h[:i] + bytes([value]) + h[i + 1:]
                data = make7z.make_archive(entries(), next_header_hook=hook, **options) \
                    if header_option == "next_header" else \
                    make7z.make_archive(entries(), header_hook=hook, **options)
                self.check_ends_cleanly(data, (header_option, options, i, value))

    def test_every_byte_of_a_plain_header(self):
        self.mutate_each_byte("next_header", folders="per_file", folder_crcs=True)

    def test_every_byte_of_a_packed_header_and_of_its_content(self):
        self.mutate_each_byte("next_header", packed_header=1)
        # Without the folder CRC the changed content reaches the parse.
        self.mutate_each_byte("header", packed_header=1, header_folder_crcs=False)

    def test_every_truncation(self):
        data = make7z.make_archive(entries(), packed_header=1)
        for n in range(len(data)):
            self.check_ends_cleanly(data[:n], ("truncated", n))


def run_measured(args, cwd):
    """(exit status, stdout, stderr, peak resident set in KiB) of one run of
    the program; under qemu-arm the resident set is qemu's, the program's
    memory included."""
    with subprocess.Popen(command(BINARY, args), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        out = proc.stdout.read()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, err, usage.ru_maxrss


class SmallArchivesTakeLittleMemory(TempDirCase):
    """Counts in the header claim the largest tables they may; none of
    these archives of a few hundred bytes may make the run take more than a
    few MiB beyond a run over the same archive undamaged."""

    MAX_COUNT32 = 0x3FFFFFF
    LIMIT_KIB = 4 * 1024

    def test_large_counts_in_small_archives(self):
        plain = {"folders": "per_file"}
        packed = {"packed_header": 1}
        streams = {"always_num_unpack_streams": True}
        cases = [
            (plain, "files.count"),
            (plain, "pack_info.count"),
            (plain, "folders.count"),
            (streams, "folder[0].num_unpack_streams"),
            (packed, "encoded[0].folders.count"),
            (packed, "encoded[0].pack_info.count"),
        ]
        for options, field in cases:
            with self.subTest(field=field):
                self.check_memory(options, field)

    def check_memory(self, options, field):
        self.write_bytes("base.7z", make7z.make_archive(entries(), **options))
        rc, _, _, baseline = run_measured(["t", "base.7z"], self.tmp)
        self.assertEqual(rc, 0, field)
        data = make7z.make_archive(entries(), overrides={field: self.MAX_COUNT32}, **options)
        self.assertLess(len(data), 400, field)
        self.write_bytes("h.7z", data)
        rc, out, err, peak = run_measured(["t", "h.7z"], self.tmp)
        self.assertEqual((rc, err), (1, b""), field)
        self.assertRegex(out, ENDING, field)
        self.assertLess(peak - baseline, self.LIMIT_KIB, (field, peak, baseline))


if __name__ == "__main__":
    unittest.main()
