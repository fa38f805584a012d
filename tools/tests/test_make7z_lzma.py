# SPDX-License-Identifier: MIT
"""make7z's LZMA and LZMA2 coders: property bytes, the lone-chunk stream
without end marker, and the coder records they put in a folder."""

import lzma
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import make7z as m  # noqa: E402

TEXT = b"".join(b"line %d of some text that repeats itself\n" % (i % 97) for i in range(3000))


class LzmaCoders(unittest.TestCase):
    def test_property_bytes(self):
        self.assertEqual(m.lzma_props(3, 0, 2, 1 << 16), bytes([93, 0, 0, 1, 0]))
        self.assertEqual(m.lzma_props(8, 4, 4, 0xFFFFFFFF), bytes([224, 255, 255, 255, 255]))
        for prop, size in [(0, 4096), (1, 6144), (19, 3 << 20), (22, 8 << 20), (39, 3 << 30), (40, 0xFFFFFFFF)]:
            self.assertEqual(m.lzma2_dict_size(prop), size)
            self.assertEqual(m.lzma2_prop(size), prop)
        self.assertEqual(m.lzma2_prop(4097), 1)

    def test_streams_decode_with_pythons_lzma(self):
        # With end marker, and the lone chunk's payload without one.
        for end_marker in (True, False):
            stream = m.lzma1_raw(TEXT, dict_size=1 << 16, lc=1, lp=2, pb=1, end_marker=end_marker)
            d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
                {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 1, "lp": 2, "pb": 1}])
            self.assertEqual(d.decompress(stream), TEXT)
            self.assertEqual(d.eof, end_marker)
        with self.assertRaises(ValueError):
            m.lzma1_raw(random.Random(1).randbytes(5000), end_marker=False)  # stored, not compressed

    def test_lzma2_chunks_of_mixed_data(self):
        data = TEXT + random.Random(2).randbytes(70000)
        chunks = m.lzma2_chunks(m.lzma2_raw(data, preset=1))
        self.assertGreaterEqual(chunks[0][0], 0xE0)
        self.assertIn(2, [c[0] for c in chunks])  # the noise is stored
        self.assertEqual(sum(c[1] for c in chunks), len(data))

    def test_coder_records(self):
        coding = m.Lzma2(dict_size=1 << 20).encode(TEXT)
        self.assertEqual((coding.coders[0].method_id, coding.coders[0].props), (m.METHOD_LZMA2, bytes([16])))
        self.assertEqual(coding.unpack_sizes, [len(TEXT)])
        coding = m.Lzma(preset=6).encode(TEXT)
        self.assertEqual((coding.coders[0].method_id, coding.coders[0].props), (m.METHOD_LZMA, m.lzma_props(3, 0, 2, 8 << 20)))
        self.assertEqual(m.Lzma(props=b"\xe1\x00\x00\x01\x00").encode(TEXT).coders[0].props, b"\xe1\x00\x00\x01\x00")


if __name__ == "__main__":
    unittest.main()
