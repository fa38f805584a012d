#!/usr/bin/env python3
"""Checks what the device binary must be to run on the device's old C
library: an ARM hard-float executable needing libc.so.6 alone, importing
only baseline-versioned (GLIBC_2.4) symbols, with no constructors, no C++
library, and, like the host binary, without the six archive signature bytes
(a self-extracting file would otherwise find the program's own copy).

usage: link_properties.py ARMHF_BINARY [OTHER_BINARY...]
"""

import re
import subprocess
import sys
import unittest

SIGNATURE = bytes([0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C])
BASELINE = "GLIBC_2.4"

ARMHF = None
OTHERS = []


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args) + [ARMHF], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def imports():
    """The undefined dynamic symbols, as "name@VERSION"."""
    result = []
    for line in readelf("--dyn-syms").splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND" and fields[7:]:
            result.append(fields[7])
    return result


class ArmhfLinkProperties(unittest.TestCase):
    def test_is_arm_hard_float_executable(self):
        header = readelf("-h")
        self.assertRegex(header, r"Machine:\s+ARM")
        self.assertRegex(header, r"Class:\s+ELF32")
        self.assertIn("hard-float ABI", header)
        self.assertRegex(header, r"Type:\s+EXEC")

    def test_needs_libc_alone(self):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d"))
        self.assertEqual(needed, ["libc.so.6"])

    def test_every_import_has_the_baseline_version(self):
        imports = []
        for line in readelf("--dyn-syms").splitlines():
            fields = line.split()
            if len(fields) >= 8 and fields[6] == "UND" and fields[7:]:
                imports.append(fields[7])
        self.assertTrue(imports, "no imported symbols found")
        # readelf prints "name@VERSION (n)"; the version is the part after @.
        wrong = [s for s in imports if s.split("@")[-1].split()[0] != BASELINE]
        self.assertEqual(wrong, [], "symbols imported at a version newer than the baseline")
        self.assertIn("__libc_start_main@" + BASELINE, imports)

    def test_output_tree_goes_through_descriptors(self):
        # The writer names nothing by a whole path: each object relative to
        # its parent's descriptor, mode and times through its own (a mode
        # the descriptor cannot take goes through /proc's name for it), a
        # replacement renamed within its parent.
        imported = {s.split("@")[0] for s in imports()}
        for name in ("openat", "openat64", "mkdirat", "symlinkat", "unlinkat", "renameat", "fchmod", "futimes",
                     "fsync", "__fxstatat64"):
            self.assertIn(name, imported)
        for name in ("mkdir", "chmod", "symlink", "unlink", "rename", "utimes", "__lxstat64"):
            self.assertNotIn(name, imported)

    def test_no_cxx_runtime_or_unwinder(self):
        syms = readelf("--dyn-syms")
        for marker in ("_Znw", "_Zdl", "__cxa_", "__gxx_personality", "_Unwind_", "__aeabi_unwind"):
            self.assertNotIn(marker, syms)

    def test_no_global_constructors(self):
        sections = readelf("-S")
        for name in (".init_array", ".ctors", ".preinit_array"):
            match = re.search(r"\s" + re.escape(name) + r"\s+\S+\s+\S+\s+\S+\s+(\S+)", sections)
            if match:
                self.assertEqual(int(match.group(1), 16), 0, name + " is not empty")

    def test_binaries_do_not_contain_the_signature(self):
        for path in [ARMHF] + OTHERS:
            with open(path, "rb") as f:
                self.assertNotIn(SIGNATURE, f.read(), path)


if __name__ == "__main__":
    ARMHF = sys.argv[1]
    OTHERS = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
