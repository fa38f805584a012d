# SPDX-License-Identifier: MIT
"""Checks of make7z's own encodings: what the extractor's tests cannot see."""

import io
import os
import stat
import sys
import tempfile
import unittest
import zlib
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import make7z as m  # noqa: E402

E = m.Entry


def read_number(data, pos=0):
    """The reader's decoding of a 7z number, written from the format table."""
    first = data[pos]
    pos += 1
    value = 0
    for i in range(8):
        if not first & (0x80 >> i):
            return value + ((first & ((0x80 >> i) - 1)) << (8 * i)), pos
        value |= data[pos] << (8 * i)
        pos += 1
    return value, pos


class NumberEncoding(unittest.TestCase):
    def test_shortest_form_at_each_length_boundary(self):
        # (largest value of a length, that length); the next value needs one byte more.
        for last, length in [(0x7F, 1), (0x3FFF, 2), (0x1FFFFF, 3), (0x0FFFFFFF, 4),
                             (2**35 - 1, 5), (2**42 - 1, 6), (2**49 - 1, 7),
                             (2**56 - 1, 8), (2**64 - 1, 9)]:
            for value, size in [(last, length), (last + 1, length + 1)]:
                if value >= 2**64:
                    continue
                with self.subTest(value=hex(value)):
                    enc = m.number(value)
                    self.assertEqual(len(enc), size)
                    self.assertEqual(read_number(enc), (value, size))

    def test_known_byte_strings(self):
        cases = [
            (m.number(0), b"\x00"),
            (m.number(0x7F), b"\x7f"),
            (m.number(0x80), b"\x80\x80"),
            (m.number(0x1234), b"\x92\x34"),
            (m.number(1, 2), b"\x80\x01"),
            (m.number(0x1234, 3), b"\xc0\x34\x12"),
            (m.number(2**56 - 1), b"\xfe" + b"\xff" * 7),
            (m.number(2**64 - 1), b"\xff" * 9),
            (m.number(5, 9), b"\xff\x05" + b"\x00" * 7),
        ]
        for got, want in cases:
            self.assertEqual(got, want)

    def test_every_forced_length_reads_back(self):
        for value in [0, 1, 0x7F, 0x3FFF]:
            for length in range(len(m.number(value)), 10):
                enc = m.number(value, length)
                self.assertEqual(read_number(enc), (value, length))

    def test_impossible_requests_fail(self):
        for value, length in [(0x80, 1), (0x4000, 2), (2**56, 8), (2**64, None), (-1, None),
                              (0, 10), (0, 0)]:
            with self.subTest(value=value, length=length):
                self.assertRaises(ValueError, m.number, value, length)


class VectorsAndWords(unittest.TestCase):
    def test_vectors(self):
        self.assertEqual(m.bit_vector([1, 0, 0, 0, 0, 0, 0, 1, 1]), b"\x81\x80")
        self.assertEqual(m.bit_vector([]), b"")
        self.assertEqual(m.defined_vector([1, 1, 1]), b"\x01")
        self.assertEqual(m.defined_vector([1, 1, 1], force=True), b"\x00\xe0")
        self.assertEqual(m.defined_vector([1, 0, 1]), b"\x00\xa0")
        self.assertEqual(m.digests([0x11223344, None, 5]),
                         b"\x00\xa0" + b"\x44\x33\x22\x11" + b"\x05\x00\x00\x00")
        self.assertEqual(m.u32(0x01020304), b"\x04\x03\x02\x01")
        self.assertEqual(m.u64(0x0102), b"\x02\x01" + b"\x00" * 6)

    def test_crc_is_the_standard_crc32(self):
        self.assertEqual(m.crc32(b"123456789"), 0xCBF43926)
        self.assertEqual(m.crc32(b""), 0)
        self.assertEqual(m.crc32(b"\xff" * 100), zlib.crc32(b"\xff" * 100))

    def test_times_and_attributes(self):
        self.assertEqual(m.unix_to_ticks(0), 116444736000000000)
        self.assertEqual(m.unix_to_ticks(1, 123456700), 116444736000000000 + 11234567)
        self.assertEqual(m.unix_attrib(0o104755), 0x8000 | (0o104755 << 16))
        self.assertEqual(m.unix_attrib(0o40755, m.ATTRIB_DIRECTORY), 0x41ED8010)


class SignatureHeader(unittest.TestCase):
    def test_layout(self):
        sig = m.signature_header(0x1122, 0x33, 0xDEADBEEF)
        self.assertEqual(len(sig), 32)
        self.assertEqual(sig[:6], bytes([0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C]))
        self.assertEqual(sig[6:8], b"\x00\x04")
        self.assertEqual(sig[12:20], (0x1122).to_bytes(8, "little"))
        self.assertEqual(sig[20:28], (0x33).to_bytes(8, "little"))
        self.assertEqual(sig[28:32], b"\xef\xbe\xad\xde")
        self.assertEqual(int.from_bytes(sig[8:12], "little"), zlib.crc32(sig[12:32]))
        bad = m.signature_header(0, 0, 0, major=1, minor=9, start_crc=7)
        self.assertEqual(bad[6:12], b"\x01\x09\x07\x00\x00\x00")

    def test_assemble_places_header_after_packed_data(self):
        header = b"\x01\x00"
        data = m.assemble(header, b"PACK", b"STUB")
        self.assertEqual(data[:4], b"STUB")
        self.assertEqual(data[4:36], m.signature_header(4, 2, zlib.crc32(header)))
        self.assertEqual(data[36:], b"PACK" + header)


# One file "a" holding b"hi", written out by hand from the format.
HI_CRC = zlib.crc32(b"hi").to_bytes(4, "little")
ONE_FILE_HEADER = (
    b"\x01"                                   # header
    b"\x04"                                   # main streams
    b"\x06\x00\x01\x09\x02\x00"               # pack info: pos 0, 1 stream, size 2
    b"\x07\x0b\x01\x00\x01\x01\x00\x0c\x02\x00"  # 1 folder, 1 copy coder, unpack size 2
    b"\x08\x0a\x01" + HI_CRC + b"\x00"        # substreams: CRC of the one stream
    b"\x00"                                   # end of main streams
    b"\x05\x01\x11\x05\x00a\x00\x00\x00\x00"  # files info: 1 file, name "a"
    b"\x00")                                  # end of header


class Builder(unittest.TestCase):
    def test_one_file_archive_byte_for_byte(self):
        data = m.make_archive([E.file("a", b"hi")])
        self.assertEqual(data, m.assemble(ONE_FILE_HEADER, b"hi"))

    def test_overrides_change_only_their_field(self):
        entries = [E.directory("d", mtime=1), E.file("d/x", b"xx", attrib=0x20),
                   E.file("d/y", b"yyy")]
        base = m.build(entries, pack_crcs=True)
        for name, value in [("files.count", 7), ("folder[0].coder[0].id", 0x21),
                            ("pack[0].size", 0x55), ("pack[0].crc", 0xDEADBEEF),
                            ("substream[1].crc", 1), ("folders.external", 1),
                            ("file[0].mtime", 2), ("file[1].attrib", 0x10),
                            ("files.names.id", 0x19), ("files.names.size", 0x7F),
                            ("substream[0].size", 0x7E), ("folder[0].num_unpack_streams", 9),
                            ("header.id", 0x17)]:
            with self.subTest(name=name):
                got = m.build(entries, pack_crcs=True, overrides={name: value})
                fld = base.fields[name]
                start, end = fld.offset, fld.offset + len(fld.raw)
                self.assertEqual(len(got.next_header), len(base.next_header))
                self.assertNotEqual(got.next_header[start:end], fld.raw)
                self.assertEqual(got.next_header[:start], base.next_header[:start])
                self.assertEqual(got.next_header[end:], base.next_header[end:])
                # The signature still describes the changed header correctly.
                self.assertEqual(got.data[28:32], m.u32(zlib.crc32(got.next_header)))

    def test_signature_overrides(self):
        base = m.build([E.file("a", b"hi")])
        for name, offset, width in [("signature.major", 6, 1), ("signature.minor", 7, 1),
                                    ("signature.start_crc", 8, 4),
                                    ("signature.next_offset", 12, 8),
                                    ("signature.next_size", 20, 8),
                                    ("signature.next_crc", 28, 4)]:
            with self.subTest(name=name):
                got = m.build([E.file("a", b"hi")], overrides={name: 3}).data
                self.assertEqual(int.from_bytes(got[offset:offset + width], "little"), 3)
                self.assertEqual(got[32:], base.data[32:])
                if name != "signature.start_crc":
                    self.assertEqual(got[8:12], m.u32(zlib.crc32(got[12:32])))

    def test_longer_field_is_followed_by_property_size(self):
        got = m.build([E.file("a", b"hi")],
                      overrides={"file[0].name": b"b\x00c\x00\x00\x00",
                                 "pack[0].size": m.number(2, 4)})
        self.assertEqual(got.fields["files.names.size"].raw, b"\x07")
        self.assertEqual(got.fields["pack[0].size"].raw, b"\xe0\x02\x00\x00")
        self.assertIn(b"\x11\x07\x00b\x00c\x00\x00\x00", got.next_header)

    def test_flags_override_decides_what_follows_the_id(self):
        got = m.build([E.file("a", b"hi")],
                      overrides={"folder[0].coder[0].flags": 0x31})
        c = "folder[0].coder[0]."
        self.assertEqual([got.fields[c + n].raw for n in
                          ["flags", "id", "num_in", "num_out", "props_size", "props"]],
                         [b"\x31", b"\x00", b"\x01", b"\x01", b"\x00", b""])
        # An id override sets the id size of the flags byte it did not override.
        got = m.build([E.file("a", b"hi")], overrides={c + "id": 0x030101})
        self.assertEqual(got.fields[c + "flags"].raw, b"\x03")

    def test_removed_fields_and_sections(self):
        got = m.build([E.file("a", b"hi")], overrides={"substreams": None,
                                                       "files.names.external": None})
        self.assertNotIn("substreams.id", got.fields)
        self.assertEqual(got.fields["files.names.size"].raw, b"\x04")
        plain = ONE_FILE_HEADER.replace(b"\x08\x0a\x01" + HI_CRC + b"\x00", b"")
        plain = plain.replace(b"\x11\x05\x00a", b"\x11\x04a")
        self.assertEqual(got.next_header, plain)

    def test_unknown_override_is_refused(self):
        with self.assertRaises(KeyError):
            m.build([E.file("a", b"hi")], overrides={"files.cuont": 1})

    def test_next_header_hook_and_truncation(self):
        flip = m.build([E.file("a", b"hi")], next_header_hook=lambda h: h[:-1] + b"\x01")
        self.assertEqual(flip.next_header[-1:], b"\x01")
        self.assertEqual(flip.data[28:32], m.u32(zlib.crc32(flip.next_header)))
        whole = m.make_archive([E.file("a", b"hi")])
        for n in [0, 1, 31, 32, len(whole) - 1]:
            self.assertEqual(m.make_archive([E.file("a", b"hi")], truncate=n), whole[:n])

    def test_names_as_code_units(self):
        got = m.build([E.file([0xD800, 0x41], b"x"), E.file("\U0001F600\udc00", b"y")])
        self.assertEqual(got.fields["file[0].name"].raw, b"\x00\xd8\x41\x00\x00\x00")
        self.assertEqual(got.fields["file[1].name"].raw,
                         b"\x3d\xd8\x00\xde\x00\xdc\x00\x00")

    def test_nested_packed_header_points_at_each_level(self):
        entries = [E.file("a", b"hi")]
        got = m.build(entries, packed_header=2)
        data, content = got.data, got.next_header
        for k in range(2):
            p = "encoded[%d]." % k
            self.assertEqual(content[:1], b"\x17")
            pos = got.pack_pos + read_number(got.fields[p + "pack_info.pos"].raw)[0]
            size = read_number(got.fields[p + "folder[0].unpack_size[0]"].raw)[0]
            inner = data[pos:pos + size]
            self.assertEqual(got.fields[p + "folder[0].crc"].raw, m.u32(zlib.crc32(inner)))
            content = inner
        self.assertEqual(content, ONE_FILE_HEADER)
        self.assertEqual(got.offset("files.count"), data.index(b"\x05\x01\x11") + 1)


class Tree(unittest.TestCase):
    def test_from_tree_and_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "root")
            os.makedirs(os.path.join(root, "b/c"))
            with open(os.path.join(root, "b/c/f"), "wb") as f:
                f.write(b"data")
            with open(os.path.join(root, "a"), "wb") as f:
                pass
            os.symlink("b/c/f", os.path.join(root, "z"))
            os.chmod(os.path.join(root, "b/c/f"), 0o4751)
            os.chmod(os.path.join(root, "b"), 0o1775)
            os.utime(os.path.join(root, "b/c/f"), ns=(0, 1_600_000_000_123_456_789))

            entries = m.from_tree(root)
            self.assertEqual([e.name for e in entries], ["a", "b", "b/c", "b/c/f", "z"])
            by = {e.name: e for e in entries}
            self.assertEqual(by["b/c/f"].attrib, 0x8000 | ((stat.S_IFREG | 0o4751) << 16))
            self.assertEqual(by["b"].attrib, 0x8010 | ((stat.S_IFDIR | 0o1775) << 16))
            self.assertEqual(by["z"].attrib >> 16 & 0xF000, 0xA000)
            self.assertEqual(by["z"].data, b"b/c/f")
            self.assertEqual(by["b/c/f"].mtime,
                             m.unix_to_ticks(1_600_000_000, 123_456_700))
            self.assertEqual((by["a"].has_stream, by["a"].is_dir, by["b"].is_dir),
                             (False, False, True))

            stub = os.path.join(tmp, "stub")
            with open(stub, "wb") as f:
                f.write(b"#!stub\n")
            os.chmod(stub, 0o755)
            out = os.path.join(tmp, "out.7z")
            with redirect_stdout(io.StringIO()):
                m.main(["-o", out, "--prefix", stub, "--per-file-folders",
                        "--packed-header", root])
            with open(out, "rb") as f:
                written = f.read()
            self.assertEqual(written, m.make_archive(
                entries, folders="per_file", packed_header=1, prefix=b"#!stub\n"))
            self.assertEqual(os.stat(out).st_mode & 0o777, 0o755)


class Bcj2Encoder(unittest.TestCase):
    """The split into streams; that the range-coded bits decode right is
    shown by the extractor's round trips (tests/e2e/test_branch.py)."""

    def test_streams_of_fixed_inputs(self):
        always = lambda pos, target, size: True  # noqa: E731
        cases = [
            # (input, convert, main, call, jump)
            (b"\x90\xe8\xfa\x0f\x00\x00", always, b"\x90\xe8", b"\x00\x00\x10\x00", b""),
            # Default rule: the target 0x1000 lies outside 6 bytes of data.
            (b"\x90\xe8\xfa\x0f\x00\x00", None, b"\x90\xe8\xfa\x0f\x00\x00", b"", b""),
            # Inside the data: 0x0F 0x85 with operand -4 targets 2.
            (b"\x0f\x85\xfc\xff\xff\xff\x90", None, b"\x0f\x85\x90", b"", b"\x00\x00\x00\x02"),
            # A candidate with fewer than four bytes after it stays.
            (b"\x90\xe9\x01\x02\x03", always, b"\x90\xe9\x01\x02\x03", b"", b""),
            # 0x0F then 0x90 is no candidate; E8 as the first byte is.
            (b"\xe8\x00\x00\x00\x00\x0f\x90", always, b"\xe8\x0f\x90", b"\x00\x00\x00\x05", b""),
        ]
        for data, convert, main, call, jump in cases:
            with self.subTest(data=data.hex()):
                got_main, got_call, got_jump, rc = m.bcj2_encode(data, convert)
                self.assertEqual((got_main, got_call, got_jump), (main, call, jump))
                # The decoder's first range-coder byte drops out: always 0.
                self.assertGreaterEqual(len(rc), 5)
                self.assertEqual(rc[0], 0)

    def test_range_coder_carry(self):
        # Long runs of one bit value push low past 2^32 and through 0xFF
        # bytes; the carry must reach the cached byte, which shows as the
        # same streams whichever bits come first.
        enc = m._RangeEncoder()
        probs = [1024]
        for bit in [1] * 200 + [0] * 200:
            enc.bit(probs, 0, bit)
        out = enc.finish()
        # Decode with the textbook decoder of the same model.
        code = int.from_bytes(out[1:5], "big")
        rng, pos, probs, bits = 0xFFFFFFFF, 5, [1024], []
        for _ in range(400):
            bound = (rng >> 11) * probs[0]
            if code < bound:
                rng, probs[0] = bound, probs[0] + ((2048 - probs[0]) >> 5)
                bits.append(0)
            else:
                rng, code, probs[0] = rng - bound, code - bound, probs[0] - (probs[0] >> 5)
                bits.append(1)
            if rng < 1 << 24:
                rng, code = rng << 8, ((code << 8) | out[pos]) & 0xFFFFFFFF
                pos += 1
        self.assertEqual(bits, [1] * 200 + [0] * 200)
        self.assertEqual(pos, len(out))


if __name__ == "__main__":
    unittest.main()
