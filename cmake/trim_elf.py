#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the loaded part of a 32-bit little-endian ELF executable alone.

The kernel maps a program by its program headers and the dynamic loader
works from the dynamic segment; neither reads the section header table, nor
the sections that no segment loads (symbols, attributes, section names),
which the linker puts after the loaded data. This keeps the file up to the
end of the last segment's file image, and clears the section table's fields
in the ELF header so that nothing looks for the table it drops.

usage: trim_elf.py INPUT OUTPUT
"""

import os
import struct
import sys

ELF_MAGIC = b"\x7fELF"
ELFCLASS32 = 1
ELFDATA2LSB = 1
EHDR = struct.Struct("<16sHHIIIIIHHHHHH")
PHDR = struct.Struct("<IIIIIIII")


def loaded_end(image):
    """The end offset of the file image of every segment, with the header
    fields that follow from it; exits with a message on anything else."""
    if len(image) < EHDR.size or image[:4] != ELF_MAGIC:
        raise SystemExit("trim_elf: not an ELF file")
    if image[4] != ELFCLASS32 or image[5] != ELFDATA2LSB:
        raise SystemExit("trim_elf: not a 32-bit little-endian ELF file")
    (ident, e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize,
     e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = EHDR.unpack_from(image)
    if e_phnum == 0 or e_phentsize != PHDR.size or e_phoff + e_phnum * PHDR.size > len(image):
        raise SystemExit("trim_elf: no program headers")
    end = e_phoff + e_phnum * PHDR.size
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align = \
            PHDR.unpack_from(image, e_phoff + i * PHDR.size)
        end = max(end, p_offset + p_filesz)
    if end > len(image):
        raise SystemExit("trim_elf: a segment lies beyond the end of the file")
    return end


def trim(image):
    end = loaded_end(image)
    out = bytearray(image[:end])
    # e_shoff, then e_shnum and e_shstrndx: no section table.
    struct.pack_into("<I", out, 32, 0)
    struct.pack_into("<HH", out, 48, 0, 0)
    return bytes(out)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    with open(argv[1], "rb") as f:
        image = f.read()
    out = trim(image)
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.chmod(tmp, os.stat(argv[1]).st_mode & 0o7777)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
