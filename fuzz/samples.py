# SPDX-License-Identifier: MIT
"""Small sample archives of every coder, coder graph and header kind, written
by the project's fixture writer (tools/make7z.py). The fuzz seed corpora, the
allocation- and I/O-failure sweeps and the damage sweeps all start from
these.

samples() -> list of Sample(name, data, tree)
    tree: {name: ("dir",) | ("file", bytes) | ("link", target bytes)}, what
    a correct `x` makes of the archive.
"""

import os
import random
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import make7z  # noqa: E402

MTIME = make7z.unix_to_ticks(1_600_000_000)


@dataclass
class Sample:
    name: str
    data: bytes
    tree: dict


def x86_code(size, seed=1):
    """Bytes with near calls and jumps (E8/E9, 0F 8x) among filler, so that
    the x86 filter and BCJ2 have branches to convert."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        pick = r.random()
        if pick < 0.2:
            out += bytes([0xE8]) + r.randrange(-len(out) - 1, size).to_bytes(4, "little", signed=True)
        elif pick < 0.3:
            out += bytes([0xE9]) + r.randrange(0, 64).to_bytes(4, "little")
        elif pick < 0.35:
            out += bytes([0x0F, 0x84]) + r.randrange(0, 64).to_bytes(4, "little")
        else:
            out += bytes([r.choice(b"\x55\x89\xe5\x8b\x45\x08\x5d\xc3\x90")])
    return bytes(out[:size])


def arm_code(size, seed=2):
    """Little-endian ARM words, some of them BL instructions."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if r.random() < 0.3:
            out += (0xEB000000 | r.randrange(0, 1 << 12)).to_bytes(4, "little")
        else:
            out += r.choice((0xE1A00000, 0xE12FFF1E, 0xE5901000, 0xE3A00001)).to_bytes(4, "little")
    return bytes(out[:size])


TEXT = b"quelmar extracts what it lists and lists what it holds. " * 3


def tree_entries(payload_a, payload_b):
    """A directory, two files, an empty file and a symbolic link."""
    E = make7z.Entry
    entries = [
        E.directory("d", mtime=MTIME, attrib=make7z.unix_attrib(0o040755) | make7z.ATTRIB_DIRECTORY),
        E.file("d/a", payload_a, mtime=MTIME, attrib=make7z.unix_attrib(0o100644)),
        E.empty_file("d/e", mtime=MTIME),
        E.file("b", payload_b, mtime=MTIME),
        E.symlink("d/l", "a"),
    ]
    tree = {"d": ("dir",), "d/a": ("file", payload_a), "d/e": ("file", b""), "b": ("file", payload_b),
            "d/l": ("link", b"a")}
    return entries, tree


def read_tree(root):
    """{relative name: ("dir",) | ("file", bytes) | ("link", target bytes)}."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                tree[rel] = ("link", os.fsencode(os.readlink(path)))
            elif os.path.isdir(path):
                tree[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    tree[rel] = ("file", f.read())
    return tree


def samples():
    out = []

    def add(name, payload_a, payload_b, **options):
        entries, tree = tree_entries(payload_a, payload_b)
        out.append(Sample(name, make7z.make_archive(entries, **options), tree))

    code = x86_code(160)
    arm = arm_code(96)
    add("copy", TEXT[:60], b"beta", method=make7z.COPY)
    add("copy_per_file", TEXT[:40], b"beta", folders="per_file", folder_crcs=True, pack_crcs=True)
    add("lzma", TEXT, b"beta beta", method=make7z.Lzma(lc=3, lp=0, pb=2, dict_size=1 << 12))
    add("lzma_no_end_mark", TEXT, b"beta", method=make7z.Lzma(end_marker=False, dict_size=1 << 12))
    add("lzma2", TEXT, b"gamma", method=make7z.Lzma2(dict_size=1 << 12))
    add("x86_lzma", code, b"beta", method=make7z.BranchFilter(make7z.METHOD_BCJ_X86, make7z.Lzma(dict_size=1 << 12)))
    add("x86_copy", code[:64], b"beta", method=make7z.BranchFilter(make7z.METHOD_BCJ_X86))
    add("arm_lzma2", arm, b"beta", method=make7z.BranchFilter(make7z.METHOD_BCJ_ARM, make7z.Lzma2(dict_size=1 << 12)))
    add("bcj2_copy", code[:80], b"beta", method=make7z.Bcj2())
    add("bcj2_lzma", code, b"beta", method=make7z.Bcj2(main=make7z.Lzma(dict_size=1 << 12),
                                                        call=make7z.Lzma2(dict_size=1 << 12)))
    add("packed_header_lzma", TEXT[:50], b"beta", packed_header=1,
        header_method=make7z.Lzma(dict_size=1 << 12))
    add("packed_header_2_copy", TEXT[:30], b"beta", packed_header=2, folders="per_file")
    out.append(Sample("empty", make7z.make_archive([]), {}))
    return out


if __name__ == "__main__":
    for s in samples():
        print(s.name, len(s.data))
