#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what the device binary must be to run on the device's old C
library: an ARM hard-float executable needing libc.so.6 alone, importing
only baseline-versioned (GLIBC_2.4) symbols, with no constructors, no C++
library, and, like the host binary, without the six archive signature bytes
(a self-extracting file would otherwise find the program's own copy).

The device binary holds its loaded part alone (cmake/trim_elf.py), so
everything here comes from the program headers and the dynamic segment, as
the kernel and the dynamic loader read them; with the link's unstripped copy
beside it, the two must load the same bytes.

usage: link_properties.py ARMHF_BINARY [OTHER_BINARY...]
"""

import os
import struct
import sys
import unittest

SIGNATURE = bytes([0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C])
BASELINE = "GLIBC_2.4"

ET_EXEC = 2
EM_ARM = 40
EF_ARM_ABI_FLOAT_HARD = 0x400
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_PLTRELSZ, DT_HASH, DT_STRTAB, DT_SYMTAB = 0, 1, 2, 4, 5, 6
DT_REL, DT_RELSZ, DT_JMPREL = 17, 18, 23
DT_INIT, DT_FINI, DT_INIT_ARRAYSZ, DT_FINI_ARRAYSZ, DT_PREINIT_ARRAYSZ = 12, 13, 27, 28, 33
DT_GNU_HASH, DT_VERSYM, DT_VERNEED, DT_VERNEEDNUM = 0x6FFFFEF5, 0x6FFFFFF0, 0x6FFFFFFE, 0x6FFFFFFF
SHN_UNDEF = 0
VERSYM_HIDDEN = 0x8000

ARMHF = None
OTHERS = []


class Elf32:
    """The parts of a 32-bit little-endian executable that the kernel and the
    dynamic loader use."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.image = f.read()
        if self.image[:4] != b"\x7fELF" or self.image[4] != 1 or self.image[5] != 1:
            raise ValueError(path + " is not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, _, phoff, _, self.flags, _, phentsize, phnum) = \
            struct.unpack_from("<HHIIIIIHHH", self.image, 16)
        self.segments = [struct.unpack_from("<IIIIIIII", self.image, phoff + i * phentsize)
                         for i in range(phnum)]
        self.dynamic = []
        for p_type, offset, _, _, filesz, _, _, _ in self.segments:
            if p_type == PT_DYNAMIC:
                for pos in range(offset, offset + filesz, 8):
                    tag, value = struct.unpack_from("<iI", self.image, pos)
                    if tag == DT_NULL:
                        break
                    self.dynamic.append((tag, value))

    def loaded_end(self):
        return max(offset + filesz for _, offset, _, _, filesz, _, _, _ in self.segments)

    def loaded_image(self):
        """The file bytes of each loaded segment, with its address; the ELF
        header's section table fields (e_shoff, e_shnum, e_shstrndx) read as
        zero, since they say nothing about what is loaded."""
        image = bytearray(self.image)
        image[32:36] = bytes(4)
        image[48:52] = bytes(4)
        return [(vaddr, bytes(image[offset:offset + filesz]))
                for p_type, offset, vaddr, _, filesz, _, _, _ in self.segments if p_type == PT_LOAD]

    def offset(self, address):
        for p_type, offset, vaddr, _, filesz, _, _, _ in self.segments:
            if p_type == PT_LOAD and vaddr <= address < vaddr + filesz:
                return offset + address - vaddr
        raise ValueError("address 0x%x is not in the file" % address)

    def tag(self, tag):
        values = self.tags(tag)
        return values[0] if values else None

    def tags(self, tag):
        return [value for t, value in self.dynamic if t == tag]

    def string(self, index):
        start = self.offset(self.tag(DT_STRTAB)) + index
        return self.image[start:self.image.index(b"\0", start)].decode()

    def symbol_count(self):
        """One past the highest symbol that a hash table or a relocation
        names: what the loader looks up or binds."""
        count = 1
        if self.tag(DT_HASH) is not None:
            count = struct.unpack_from("<I", self.image, self.offset(self.tag(DT_HASH)) + 4)[0]
        elif self.tag(DT_GNU_HASH) is not None:
            # The last symbol of the chain that the highest bucket starts.
            pos = self.offset(self.tag(DT_GNU_HASH))
            nbuckets, symoffset, bloom_size, _ = struct.unpack_from("<IIII", self.image, pos)
            buckets = pos + 16 + 4 * bloom_size
            chains = buckets + 4 * nbuckets
            last = max(struct.unpack_from("<%dI" % nbuckets, self.image, buckets))
            if last >= symoffset:
                while not struct.unpack_from("<I", self.image, chains + 4 * (last - symoffset))[0] & 1:
                    last += 1
                count = last + 1
        for table, size in ((DT_REL, DT_RELSZ), (DT_JMPREL, DT_PLTRELSZ)):
            if self.tag(table) is not None:
                start = self.offset(self.tag(table))
                for pos in range(start, start + self.tag(size), 8):
                    count = max(count, (struct.unpack_from("<I", self.image, pos + 4)[0] >> 8) + 1)
        return count

    def needed(self):
        return [self.string(index) for index in self.tags(DT_NEEDED)]

    def version_names(self):
        """Version index -> name, for the versions the program needs."""
        names = {}
        pos = self.offset(self.tag(DT_VERNEED))
        for _ in range(self.tag(DT_VERNEEDNUM)):
            _, count, _, aux, next_need = struct.unpack_from("<HHIII", self.image, pos)
            apos = pos + aux
            for _ in range(count):
                _, _, other, name, next_aux = struct.unpack_from("<IHHII", self.image, apos)
                names[other] = self.string(name)
                apos += next_aux
            pos += next_need
        return names

    def imports(self):
        """The undefined dynamic symbols, as "name@VERSION"."""
        symtab = self.offset(self.tag(DT_SYMTAB))
        versym = self.offset(self.tag(DT_VERSYM))
        versions = self.version_names()
        result = []
        for i in range(1, self.symbol_count()):
            name, _, _, _, _, shndx = struct.unpack_from("<IIIBBH", self.image, symtab + 16 * i)
            if shndx == SHN_UNDEF:
                version = struct.unpack_from("<H", self.image, versym + 2 * i)[0] & ~VERSYM_HIDDEN
                result.append("%s@%s" % (self.string(name), versions.get(version, "")))
        return result

    def interpreter(self):
        for p_type, offset, _, _, filesz, _, _, _ in self.segments:
            if p_type == PT_INTERP:
                return self.image[offset:offset + filesz].rstrip(b"\0").decode()
        return None


class ArmhfLinkProperties(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = Elf32(ARMHF)

    def test_is_arm_hard_float_executable(self):
        self.assertEqual(self.elf.machine, EM_ARM)
        self.assertEqual(self.elf.type, ET_EXEC)
        self.assertTrue(self.elf.flags & EF_ARM_ABI_FLOAT_HARD, "not the hard-float ABI")
        self.assertEqual(self.elf.interpreter(), "/lib/ld-linux-armhf.so.3")

    def test_needs_libc_alone(self):
        self.assertEqual(self.elf.needed(), ["libc.so.6"])

    def test_every_import_has_the_baseline_version(self):
        imports = self.elf.imports()
        self.assertTrue(imports, "no imported symbols found")
        wrong = [s for s in imports if s.split("@")[-1] != BASELINE]
        self.assertEqual(wrong, [], "symbols imported at a version newer than the baseline")
        self.assertIn("__libc_start_main@" + BASELINE, imports)
        # The loader refuses a program that needs a version the C library
        # lacks, whether or not a symbol of it is bound.
        self.assertEqual(set(self.elf.version_names().values()), {BASELINE})

    def test_system_calls_are_the_programs_own(self):
        # The program makes its system calls itself (extractor/platform_armhf.cpp),
        # the output tree's relative to descriptors; nothing of the C library's
        # that names a file by a whole path, or that a single system call
        # does, is imported.
        imported = {s.split("@")[0] for s in self.elf.imports()}
        for name in ("mkdir", "chmod", "symlink", "unlink", "rename", "utimes", "__lxstat64", "open", "open64",
                     "openat", "openat64", "mkdirat", "symlinkat", "unlinkat", "renameat", "fchmod", "fchmodat",
                     "futimes", "fsync", "syncfs", "__fxstatat64", "read", "write", "close", "lseek64", "syscall",
                     "sigprocmask", "signal", "__errno_location"):
            self.assertNotIn(name, imported)

    def test_no_cxx_runtime_or_unwinder(self):
        for symbol in self.elf.imports():
            for marker in ("_Znw", "_Zdl", "__cxa_", "__gxx_personality", "_Unwind_", "__aeabi_unwind"):
                self.assertNotIn(marker, symbol)

    def test_no_global_constructors(self):
        for tag in (DT_INIT, DT_FINI):
            self.assertIsNone(self.elf.tag(tag))
        for tag in (DT_PREINIT_ARRAYSZ, DT_INIT_ARRAYSZ, DT_FINI_ARRAYSZ):
            self.assertIn(self.elf.tag(tag), (None, 0))

    def test_holds_the_loaded_part_alone(self):
        self.assertEqual(len(self.elf.image), self.elf.loaded_end())
        unstripped = ARMHF + ".unstripped"
        if not os.path.exists(unstripped):
            self.skipTest("no " + unstripped)
        self.assertTrue(self.elf.loaded_image() == Elf32(unstripped).loaded_image(),
                        "the device binary does not load what " + unstripped + " loads")

    def test_binaries_do_not_contain_the_signature(self):
        for path in [ARMHF] + OTHERS:
            with open(path, "rb") as f:
                self.assertNotIn(SIGNATURE, f.read(), path)


if __name__ == "__main__":
    ARMHF = sys.argv[1]
    OTHERS = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
