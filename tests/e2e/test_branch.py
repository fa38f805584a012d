# SPDX-License-Identifier: MIT
"""Archives of machine code: the x86 and ARM branch filters and BCJ2, over
stored, LZMA and LZMA2 main coders. The filtered bytes come from Python's lzma module (the
standard filters) and BCJ2's streams from make7z's encoder; the file CRCs
prove that the extractor gives back exactly the original code. Damaged BCJ2
streams end in one message; the host binary runs under the sanitizers, so a
stray access would show on the error stream."""

import os
import random
import re
import unittest

from e2e_support import BANNER, ROOT, TempDirCase, run
import make7z  # after e2e_support, which puts tools/ on the path
from make7z import Entry

X86_PROGRAMS = ["/usr/bin/ls", "/usr/bin/dpkg", "/usr/bin/bash"]
ARM_CODE = [os.path.join(ROOT, "build", "armhf", "quelmar"), "/usr/arm-linux-gnueabihf/lib/libc.so.6"]

OK_END = b"\nquelmar OK.\n"
ENDING = re.compile(rb"(\nquelmar OK\.\n|\nERROR: [^\n]+\n|\nERROR #\d+\n)\Z")
UNSUPPORTED = b"\nERROR: decoder doesn't support this archive\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cut_points(code, opcodes, count=3):
    """Sizes that end a folder inside an instruction: one to four bytes
    after some opcode bytes of the code (spread over it)."""
    positions = [m.start() for m in re.finditer(opcodes, code[4096:])]
    picked = positions[len(positions) // 3::max(1, len(positions) // count)][:count]
    return [4096 + p + k for p in picked for k in range(1, 5)]


class BranchCase(TempDirCase):
    def run_archive(self, name, data, command="t"):
        self.write_bytes(name, data)
        return run([command, name], cwd=self.tmp)

    def assert_ok(self, name, data):
        rc, out, err = self.run_archive(name, data)
        self.assertEqual((rc, err), (0, b""), (name, out[-300:]))
        self.assertTrue(out.endswith(OK_END), name)

    def assert_extracts(self, name, entries, method):
        """x of an archive of entries packed with method gives back every file."""
        os.mkdir(self.path("out"))
        self.write_bytes(name, make7z.make_archive(entries, method=method, folder_crcs=True))
        rc, out, err = run(["x", "../" + name], cwd=self.path("out"))
        self.assertEqual((rc, err), (0, b""), out[-300:])
        for e in entries:
            self.assertEqual(read(self.path("out", e.name)), e.data, e.name)


class BranchFilters(BranchCase):
    def test_x86_filter_over_copy_on_programs(self):
        entries = [Entry.file(os.path.basename(p), read(p)) for p in X86_PROGRAMS]
        self.assert_extracts("x86.7z", entries, make7z.BranchFilter(make7z.METHOD_BCJ_X86))

    def test_arm_filter_over_copy_on_arm_code(self):
        entries = [Entry.file(os.path.basename(p), read(p)) for p in ARM_CODE]
        self.assert_extracts("arm.7z", entries, make7z.BranchFilter(make7z.METHOD_BCJ_ARM))

    def test_dense_synthetic_code(self):
        # Opcodes, BL words and address high bytes close together reach
        # every state of the x86 opcode mask, which real code seldom does.
        rng = random.Random(3)
        alphabet = b"\xe8\xe9\x00\xff\xeb\x0f\x85"
        data = bytes(rng.choice(alphabet) if rng.random() < 0.6 else rng.randrange(256)
                     for _ in range(200000))
        for filter_id in (make7z.METHOD_BCJ_X86, make7z.METHOD_BCJ_ARM):
            with self.subTest(filter=filter_id.hex()):
                self.assert_ok("dense.7z", make7z.make_archive(
                    [Entry.file("d", data)], method=make7z.BranchFilter(filter_id)))

    def test_folders_ending_inside_an_instruction(self):
        # One folder per file, so the filter sees each cut as the end of
        # its stream.
        cases = [(make7z.METHOD_BCJ_X86, read(X86_PROGRAMS[0]), rb"[\xe8\xe9]"),
                 (make7z.METHOD_BCJ_ARM, read(ARM_CODE[1]), rb"\xeb")]
        for filter_id, code, opcodes in cases:
            sizes = cut_points(code, opcodes) + [1, 4, 5, 6]
            entries = [Entry.file("f%d" % n, code[:n]) for n in sizes]
            method = make7z.BranchFilter(filter_id)
            with self.subTest(filter=filter_id.hex()):
                # The filter must have changed what is stored.
                self.assertNotEqual(make7z.branch_filtered(code[:sizes[0]], filter_id), code[:sizes[0]])
                self.assert_ok("cut.7z", make7z.make_archive(entries, folders="per_file", method=method))


class OverLzma(BranchCase):
    """The filters chained before Python's LZMA and LZMA2 compressors, and
    BCJ2 with every main coder kind, on real code."""

    def test_filters_over_lzma_and_lzma2(self):
        x86 = [Entry.file(os.path.basename(p), read(p)) for p in X86_PROGRAMS[:2]]
        arm = [Entry.file(os.path.basename(p), read(p)) for p in ARM_CODE]
        cases = [("x86_lzma", x86, make7z.METHOD_BCJ_X86, make7z.Lzma(preset=1)),
                 ("x86_lzma2", x86, make7z.METHOD_BCJ_X86, make7z.Lzma2(preset=1)),
                 ("arm_lzma", arm, make7z.METHOD_BCJ_ARM, make7z.Lzma(preset=1)),
                 ("arm_lzma2", arm, make7z.METHOD_BCJ_ARM, make7z.Lzma2(preset=1))]
        for name, entries, filter_id, main in cases:
            with self.subTest(name):
                self.assert_ok(name + ".7z", make7z.make_archive(
                    entries, method=make7z.BranchFilter(filter_id, main), folder_crcs=True))

    def test_bcj2_with_lzma_and_lzma2_main_coders(self):
        entries = [Entry.file(os.path.basename(p), read(p)) for p in X86_PROGRAMS[:2]]
        lzma, lzma2, copy = make7z.Lzma(preset=1), make7z.Lzma2(preset=1), make7z.COPY
        for main, call, jump in [(lzma, lzma, lzma), (lzma2, lzma2, lzma2), (lzma2, copy, lzma),
                                 (copy, lzma, lzma2)]:
            with self.subTest(main=type(main).__name__, call=type(call).__name__, jump=type(jump).__name__):
                self.assert_ok("b.7z", make7z.make_archive(
                    entries, method=make7z.Bcj2(main, call, jump), folder_crcs=True))

    def test_extracts_from_a_filtered_packed_header_archive(self):
        entries = [Entry.file("ls", read(X86_PROGRAMS[0]))]
        os.mkdir(self.path("out"))
        self.write_bytes("h.7z", make7z.make_archive(
            entries, method=make7z.Bcj2(make7z.Lzma2(preset=1)), packed_header=1,
            header_method=make7z.Lzma(preset=1)))
        rc, out, err = run(["x", "../h.7z"], cwd=self.path("out"))
        self.assertEqual((rc, err), (0, b""), out[-300:])
        self.assertEqual(read(self.path("out", "ls")), entries[0].data)


class Bcj2(BranchCase):
    def test_round_trip_of_programs(self):
        entries = [Entry.file(os.path.basename(p), read(p)) for p in X86_PROGRAMS]
        self.assert_extracts("bcj2.7z", entries, make7z.Bcj2())

    def test_every_choice_of_conversion(self):
        # Converting every candidate with four operand bytes (targets far
        # outside the code, wrapping around 2^32) or none at all.
        code = read(X86_PROGRAMS[0])
        for convert in (lambda pos, target, size: True, lambda pos, target, size: False,
                        lambda pos, target, size: pos % 3 == 0):
            main, call, jump, rc = make7z.bcj2_encode(code, convert)
            with self.subTest(calls=len(call) // 4, jumps=len(jump) // 4):
                self.assert_ok("c.7z", make7z.make_archive([Entry.file("ls", code)],
                                                           method=make7z.Bcj2(convert=convert)))

    def test_folders_ending_inside_a_branch(self):
        code = read(X86_PROGRAMS[0])
        sizes = cut_points(code, rb"[\xe8\xe9]|\x0f[\x80-\x8f]") + [1, 2, 5]
        entries = [Entry.file("f%d" % n, code[:n]) for n in sizes]
        self.assert_ok("cut.7z", make7z.make_archive(entries, folders="per_file", method=make7z.Bcj2()))

    def damaged(self, stream, change):
        """A one-file BCJ2 archive of real code whose stream (0 main, 1 rc,
        2 call, 3 jump) is changed, with every size made to match it."""
        code = read(X86_PROGRAMS[0])

        def method(data):
            coding = make7z.Bcj2().encode(data)
            streams = list(coding.pack_streams)
            streams[stream] = change(streams[stream])
            coding.pack_streams = streams
            unpack = {0: 2, 2: 1, 3: 0}  # pack stream -> coder whose output it is
            if stream in unpack:
                coding.unpack_sizes[unpack[stream]] = len(streams[stream])
            return coding
        return make7z.make_archive([Entry.file("ls", code)], method=method)

    def test_damaged_streams_end_in_one_message(self):
        rng = random.Random(7)
        changes = {
            "cut": lambda b: b[:len(b) - 1 - len(b) // 3],
            "cut_by_one": lambda b: b[:-1],
            "too_long": lambda b: b + bytes(rng.randrange(256) for _ in range(9)),
            "garbage": lambda b: bytes(rng.randrange(256) for _ in b),
        }
        names = ["main", "rc", "call", "jump"]
        for stream, name in enumerate(names):
            for kind, change in changes.items():
                with self.subTest(stream=name, change=kind):
                    rc, out, err = self.run_archive("d.7z", self.damaged(stream, change))
                    self.assertEqual(err, b"")
                    self.assertTrue(out.startswith(BANNER), out)
                    self.assertRegex(out, ENDING)
                    # Bytes left over in a side stream are not an error; a
                    # main stream nine bytes longer starts earlier in the
                    # output, and operands cover main bytes read after them.
                    expect_ok = kind == "too_long" and name != "main"
                    self.assertEqual(rc, 0 if expect_ok else 1, out[-200:])

    def test_main_bytes_left_over_under_the_last_operand(self):
        # The code ends with a converted call. Main bytes beyond what the
        # code needs lie, in the output's tail, where that last operand goes:
        # up to four are never read and the folder decodes, also when an LZMA
        # or LZMA2 coder wrote them; with five, the operand before it covers
        # main bytes read after it, which only a data error can answer.
        code = read(X86_PROGRAMS[0])[:30000]
        end = len(code) + 5
        code += b"\xe8" + ((16 - end) & 0xFFFFFFFF).to_bytes(4, "little")  # a call to 16
        entries = [Entry.file("ls", code)]
        cases = [(1, make7z.COPY), (3, make7z.COPY), (4, make7z.COPY), (2, make7z.Lzma(preset=1)),
                 (4, make7z.Lzma2(preset=1)), (5, make7z.COPY)]
        for extra, main_method in cases:
            def method(data, extra=extra, main_method=main_method):
                coding = make7z.Bcj2().encode(data)
                self.assertEqual(coding.pack_streams[2][-4:], b"\x00\x00\x00\x10")  # the call is converted
                main = main_method.encode(coding.pack_streams[0] + b"\x5a" * extra)
                coding.coders[2] = main.coders[0]
                coding.pack_streams[0] = main.pack_streams[0]
                coding.unpack_sizes[2] = main.unpack_sizes[0]
                return coding
            with self.subTest(extra=extra, main=type(main_method).__name__):
                self.write_bytes("l.7z", make7z.make_archive(entries, method=method, folder_crcs=True))
                out_dir = self.path("out%d%s" % (extra, type(main_method).__name__))
                os.mkdir(out_dir)
                rc, out, err = run(["x", "../l.7z"], cwd=out_dir)
                if extra <= 4:
                    self.assertEqual((rc, err), (0, b""), out[-200:])
                    self.assertEqual(read(os.path.join(out_dir, "ls")), code)
                else:
                    self.assertEqual((rc, err), (1, b""), out[-200:])
                    self.assertTrue(out.endswith(b"Extracting ls\nERROR #1\n"), out[-200:])

    def test_every_byte_of_a_bcj2_header(self):
        # Coder ids, stream counts, bind pairs, packed streams and every size
        # changed one byte at a time (header CRC made to match): refused,
        # failed or decoded, always with one message and inside its buffers.
        # The files info is left to test_hostile; every candidate is
        # converted, so that the call and jump streams are not empty.
        code = read(X86_PROGRAMS[0])
        code = code[len(code) // 3:len(code) // 3 + 600]  # inside the program's text
        entries = [Entry.file("a", code[:300]), Entry.file("b", code[300:])]
        method = make7z.Bcj2(convert=lambda pos, target, size: True)
        built = make7z.build(entries, method=method, folder_crcs=True)
        self.assertTrue(all(built.fields["folder[0].unpack_size[%d]" % o].raw != b"\x00" for o in range(4)))
        header = built.next_header
        for i in range(built.fields["files.id"].offset):
            for value in (0x00, 0xFF, header[i] ^ 0x01):
                def hook(h, i=i, value=value):
                    return h[:i] + bytes([value]) + h[i + 1:]
                data = make7z.make_archive(entries, method=method, folder_crcs=True, next_header_hook=hook)
                rc, out, err = self.run_archive("m.7z", data)
                self.assertEqual(err, b"", (i, value))
                self.assertIn(rc, (0, 1), (i, value))
                self.assertRegex(out, ENDING, (i, value))

    def test_layouts_other_than_the_accepted_one_are_refused(self):
        def two_coder_bcj2(data):
            coders = [make7z.Coder(make7z.METHOD_COPY), make7z.Coder(make7z.METHOD_BCJ2, None, 4, 1)]
            return make7z.FolderCoding(coders, [(1, 0)], [0, 2, 3, 4], [len(data), len(data)],
                                       [data, b"\x00" * 5, b"", b""])

        def reordered(pairs=None, packed=None):
            def method(data):
                coding = make7z.Bcj2().encode(data)
                if pairs:
                    coding.bind_pairs = pairs
                if packed:
                    coding.packed_streams = packed
                return coding
            return method

        methods = {"two_coders": two_coder_bcj2,
                   "bind_pairs_reordered": reordered(pairs=[(3, 2), (4, 1), (5, 0)]),
                   "packed_streams_reordered": reordered(packed=[0, 1, 2, 6])}
        for name, method in methods.items():
            with self.subTest(layout=name):
                data = make7z.make_archive([Entry.file("f", b"\xe8" * 64)], method=method)
                rc, out, err = self.run_archive("r.7z", data)
                self.assertEqual((rc, err), (1, b""))
                self.assertTrue(out.endswith(b"Testing    f" + UNSUPPORTED), out)


if __name__ == "__main__":
    unittest.main()
