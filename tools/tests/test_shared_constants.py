# SPDX-License-Identifier: MIT
"""The values quelmar_pack.py and make7z.py share with the extractor, read
from the C sources: a change on one side that the other does not follow
fails here rather than in an installer on a device."""

import os
import re
import unittest

import make7z
import quelmar_pack as qp

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_DIRS = ("archive", "extract", "extractor", "lzma")
CONSTANT = re.compile(r"constexpr\s+[\w:]+\s+(\w+)\s*=\s*([^;]+);")
ARRAY = re.compile(r"static const uint8_t (\w+)\[\d*\]\s*=\s*\{([^}]*)\};")
NUMBER = re.compile(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]*\b")


def c_value(text):
    """A constant's value: numbers (hex or decimal, with suffixes), shifts,
    sums and products, nothing else."""
    expr = NUMBER.sub(lambda m: str(int(m.group(1), 0)), text)
    if not re.fullmatch(r"[\d\s()+*<-]+", expr):
        raise ValueError("not a plain number: %r" % text)
    return eval(expr, {"__builtins__": {}})  # digits and operators alone, checked above


def c_sources():
    """{name: value} of every constexpr integer and byte table in the
    extractor's sources (files may move; the names are what counts)."""
    values, texts = {}, []
    for folder in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    with open(os.path.join(dirpath, name)) as f:
                        texts.append(f.read())
    for text in texts:
        for name, value in CONSTANT.findall(text):
            try:
                values[name] = c_value(value)
            except ValueError:
                pass
        for name, body in ARRAY.findall(text):
            items = body.replace(",", " ").split()
            if all(NUMBER.fullmatch(item) for item in items):
                values[name] = bytes(int(NUMBER.fullmatch(item).group(1), 0) for item in items)
    return values, "\n".join(texts)


class SharedConstants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c, cls.text = c_sources()

    def value(self, name):
        self.assertIn(name, self.c, "%s is in none of %s" % (name, ", ".join(SOURCE_DIRS)))
        return self.c[name]

    def test_packer_constants(self):
        # the stub ends where the last signature the extractor finds may start
        self.assertEqual(qp.STUB_SIZE_LIMIT, self.value("SIGNATURE_SCAN_LIMIT") - self.value("SIG_HEADER_SIZE"))
        self.assertEqual(qp.BATCH_BYTES, self.value("QUEUE_MAX_BYTES"))
        self.assertEqual(qp.PLAN_NAME_SIZE, self.value("PLAN_NAME_SIZE"))
        self.assertEqual(qp.LZMA_PROB_BASE, self.value("LZMA_PROB_LITERAL"))
        self.assertEqual(qp.LZMA_PROB_LITERAL, self.value("LZMA_LITERAL_CODER_SIZE"))
        self.assertEqual(qp.LZMA2_LC_LP_MAX, self.value("L2_LC_LP_MAX"))
        self.assertLessEqual(qp.MAX_FOLDER_MIB_LIMIT * qp.MIB, self.value("MEM_MAX_SIZE"))
        self.assertIn('console_print("%s\\n")' % qp.STUB_BANNER.decode().rstrip("\n"), self.text)

    def test_archive_format_constants(self):
        self.assertEqual(make7z.SIGNATURE, bytes([self.value("SIGNATURE_FIRST")]) + self.value("SIGNATURE_TAIL"))
        self.assertEqual(len(make7z.signature_header(0, 0, 0)), self.value("SIG_HEADER_SIZE"))
        props = {name: value for name, value in vars(make7z).items() if name.startswith("PROP_")}
        self.assertGreater(len(props), 20)
        for name, value in props.items():
            with self.subTest(name):
                self.assertEqual(value, self.value(name))
        for name in ("METHOD_COPY", "METHOD_LZMA", "METHOD_LZMA2", "METHOD_BCJ_X86", "METHOD_BCJ_ARM",
                     "METHOD_BCJ2"):
            with self.subTest(name):
                # a method id's bytes read as a big-endian number
                self.assertEqual(int.from_bytes(getattr(make7z, name), "big"), self.value(name))


if __name__ == "__main__":
    unittest.main()
