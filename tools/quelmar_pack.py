# SPDX-License-Identifier: MIT
"""quelmar_pack: the installer packer behind tools/quelmar-pack.

Writes a directory tree as a 7z archive that the quelmar extractor decodes,
alone or behind the extractor itself as a self-extracting installer.  The
archive writing (header, CRCs, the packed header level) is make7z's; this
module walks the tree, groups the files into solid folders by the kind of
code they hold, and picks for each folder the branch filter and the LZMA
properties that give the smallest output.

Folders hold at most `max_folder` bytes of output, because the extractor
decodes a folder whole into memory: that bound is the RAM the device needs.

API
---
scan_tree(root, warn) -> list[Item]       the tree below root, in name order
code_kind(data) -> "arm" | "x86" | "other"
plan_folders(items, max_folder) -> list[FolderPlan]
pack(root, stub=None, level=9, filter_mode="auto", max_folder=32 MiB,
     warn=None, progress=None) -> Packed
main(argv) -> exit status
"""

import argparse
import concurrent.futures
import lzma
import os
import stat
import sys
import tempfile
from dataclasses import dataclass, field

import make7z

# The project's version: CMake's project() reads it from here.
VERSION = "0.1.0"

MIB = 1 << 20
DEFAULT_LEVEL = 9
DEFAULT_MAX_FOLDER_MIB = 32
# Folder sizes are 32-bit counts in the extractor.
MAX_FOLDER_MIB_LIMIT = 4095
# The extractor looks for the signature in the first 2 MiB of its own file;
# a signature that starts at this offset is the last one it finds.
STUB_SIZE_LIMIT = 0x1FFFDF

KIND_ARM = "arm"
KIND_X86 = "x86"
KIND_OTHER = "other"
KIND_ORDER = (KIND_ARM, KIND_X86, KIND_OTHER)

FILTER_NONE = "none"
FILTER_ARM = "arm"
FILTER_X86 = "x86"
FILTER_BCJ2 = "bcj2"
FILTER_MODES = ("auto", FILTER_ARM, FILTER_X86, FILTER_BCJ2, FILTER_NONE)

# Each kind's candidates: a filter and the (lc, lp, pb) tried with it.
# Debian's armhf code is Thumb-2, 16-bit aligned, which favours lp=1 pb=1
# without the ARM filter; ARM-mode code (the ARM filter's) is 32-bit aligned.
# x86 code and text have no alignment.  The first of equal sizes wins.
KIND_CANDIDATES = {
    KIND_ARM: ((FILTER_NONE, (3, 0, 2)), (FILTER_NONE, (1, 1, 1)), (FILTER_NONE, (2, 1, 1)),
               (FILTER_ARM, (3, 0, 2)), (FILTER_ARM, (0, 2, 2))),
    KIND_X86: ((FILTER_NONE, (3, 0, 2)), (FILTER_X86, (3, 0, 2)), (FILTER_X86, (4, 0, 0)),
               (FILTER_BCJ2, (3, 0, 2))),
    KIND_OTHER: ((FILTER_NONE, (3, 0, 2)), (FILTER_NONE, (4, 0, 0))),
}
# The filters made for each kind's code: --filter names one of them.
KIND_FILTERS = {kind: tuple(dict.fromkeys(f for f, _ in candidates))
                for kind, candidates in KIND_CANDIDATES.items()}

ELF_MAGIC = b"\x7fELF"
ELF_DATA_LITTLE = 1
EM_386 = 3
EM_ARM = 40
EM_X86_64 = 62
AR_MAGIC = b"!<arch>\n"
AR_HEADER_SIZE = 60

# LZMA properties tried for the packed header (UTF-16 names favour lp=1).
HEADER_PROPS = ((3, 0, 2), (1, 1, 1), (0, 1, 1))

LZMA_DICT_MIN = 4096
LZMA_DICT_MAX = 3 << 29      # liblzma's largest encoder dictionary


class PackError(Exception):
    """Bad input or output: one message, exit status 1."""


@dataclass
class Item:
    name: str                 # relative, "/"-separated
    kind: str                 # "dir", "file" or "link"
    mode: int                 # st_mode
    mtime_ns: int
    data: bytes = b""         # file contents or link target


@dataclass
class Unkept:
    """What the tree has that the archive cannot hold."""
    hard_links: int = 0       # names stored as copies of a file stored under another name
    hard_link_bytes: int = 0  # the bytes those copies add
    owners: dict = field(default_factory=dict)   # (uid, gid) -> entries, every owner of the tree
    left_out: dict = field(default_factory=dict)  # "fifo", "socket", ... -> count


@dataclass
class FolderPlan:
    kind: str                 # KIND_ARM, KIND_X86 or KIND_OTHER
    members: list             # Items with data, in archive order
    size: int = 0             # output bytes
    choice: tuple = None      # (filter, (lc, lp, pb)) once encoded
    coding: object = None     # make7z.FolderCoding once encoded


@dataclass
class Packed:
    data: bytes               # the whole output (stub included)
    entries: list             # make7z Entries in archive order
    folders: list             # FolderPlans in archive order
    built: object = field(repr=False, default=None)
    unkept: Unkept = field(default_factory=Unkept)


def shown(path):
    """A path for a message: invalid UTF-8 bytes as escapes."""
    if isinstance(path, bytes):
        return path.decode("utf-8", "backslashreplace")
    return path


# ------------------------------------------------------------------- tree

_SKIPPED_KINDS = ((stat.S_ISFIFO, "fifo"), (stat.S_ISSOCK, "socket"),
                  (stat.S_ISCHR, "character device"), (stat.S_ISBLK, "block device"))


def _special_kind(mode):
    for test, what in _SKIPPED_KINDS:
        if test(mode):
            return what
    return "special file"


def too_large(name, size, max_size):
    needed = -(-size // MIB)
    if needed > MAX_FOLDER_MIB_LIMIT:
        hint = "no --max-folder takes it"
    else:
        hint = "--max-folder %d would take it, and the device would then need about %s of RAM" % (
            needed, human_size(size + LZMA_STATE_MAX + PROGRAM_RAM_ESTIMATE))
    return PackError("%s is larger than a folder may hold (%d bytes, --max-folder %d MiB): %s"
                     % (name, size, max_size // MIB, hint))


def _read_regular(path, max_size):
    """Contents of a regular file, opened without following a link and
    checked again on the descriptor, so that a swapped name is not read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise PackError("can not read %s: %s" % (shown(path), e.strerror))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise PackError("%s changed while it was read" % shown(path))
        if st.st_size > max_size:
            raise too_large(shown(path), st.st_size, max_size)
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        data = b"".join(chunks)
    except OSError as e:
        raise PackError("can not read %s: %s" % (shown(path), e.strerror))
    finally:
        os.close(fd)
    if len(data) > max_size:
        raise too_large(shown(path), len(data), max_size)
    return st, data


def _list_dir(path):
    try:
        return iter(sorted(os.listdir(path)))
    except OSError as e:
        raise PackError("can not read directory %s: %s" % (shown(path), e.strerror))


def scan_tree(root, warn, max_size=DEFAULT_MAX_FOLDER_MIB * MIB, skip=(), unkept=None):
    """Items for everything below root (root excluded), in name-byte order,
    a directory's contents right after it.  Fifos, sockets and devices, and
    the files whose (st_dev, st_ino) is in skip (the output of an earlier
    run), are passed over with warn(message).  unkept (an Unkept), when
    given, counts what the archive will not hold: the owners, the names of
    a file seen before (a hard link, stored again as a copy), what is left
    out."""
    unkept = unkept if unkept is not None else Unkept()
    seen_files = set()
    root_b = os.fsencode(root)
    try:
        st = os.stat(root_b)
    except OSError as e:
        raise PackError("can not read %s: %s" % (shown(root_b), e.strerror))
    if not stat.S_ISDIR(st.st_mode):
        raise PackError("%s is not a directory" % shown(root_b))
    items = []
    stack = [(root_b, "", _list_dir(root_b))]
    while stack:
        path, rel, names = stack[-1]
        name_b = next(names, None)
        if name_b is None:
            stack.pop()
            continue
        full = os.path.join(path, name_b)
        try:
            name = name_b.decode("utf-8")
        except UnicodeDecodeError:
            raise PackError("name is not valid UTF-8: %s" % shown(full)) from None
        child = rel + "/" + name if rel else name
        try:
            st = os.lstat(full)
        except OSError as e:
            raise PackError("can not read %s: %s" % (shown(full), e.strerror))
        if (st.st_dev, st.st_ino) in skip:
            warn("skipping the output file: %s" % shown(full))
            continue
        owner = (st.st_uid, st.st_gid)
        if not (stat.S_ISDIR(st.st_mode) or stat.S_ISLNK(st.st_mode) or stat.S_ISREG(st.st_mode)):
            what = _special_kind(st.st_mode)
            unkept.left_out[what] = unkept.left_out.get(what, 0) + 1
            warn("skipping %s: %s" % (what, shown(full)))
            continue
        unkept.owners[owner] = unkept.owners.get(owner, 0) + 1
        if stat.S_ISDIR(st.st_mode):
            items.append(Item(child, "dir", st.st_mode, st.st_mtime_ns))
            stack.append((full, child, _list_dir(full)))
        elif stat.S_ISLNK(st.st_mode):
            try:
                target = os.readlink(full)
            except OSError as e:
                raise PackError("can not read link %s: %s" % (shown(full), e.strerror))
            items.append(Item(child, "link", st.st_mode, st.st_mtime_ns, target))
        else:
            st, data = _read_regular(full, max_size)
            items.append(Item(child, "file", st.st_mode, st.st_mtime_ns, data))
            if st.st_nlink > 1:
                if (st.st_dev, st.st_ino) in seen_files:
                    unkept.hard_links += 1
                    unkept.hard_link_bytes += len(data)
                seen_files.add((st.st_dev, st.st_ino))
    return items


# --------------------------------------------------------------- grouping

def _elf_kind(data):
    if len(data) < 20 or data[:4] != ELF_MAGIC or data[5] != ELF_DATA_LITTLE:
        return None
    machine = int.from_bytes(data[18:20], "little")
    if machine == EM_ARM:
        return KIND_ARM
    if machine in (EM_386, EM_X86_64):
        return KIND_X86
    return None


def _ar_kind(data):
    """The kind of the first ELF object in a static library (ar archive):
    its code is the same as the shared library's, so the two share a
    folder and the second compresses against the first."""
    pos = len(AR_MAGIC)
    while pos + AR_HEADER_SIZE <= len(data):
        header = data[pos:pos + AR_HEADER_SIZE]
        if header[58:60] != b"`\n":
            return None
        try:
            size = int(header[48:58].decode("ascii"))
        except ValueError:
            return None
        body = pos + AR_HEADER_SIZE
        kind = _elf_kind(data[body:body + 20])
        if kind is not None or data[body:body + 4] == ELF_MAGIC:
            return kind
        pos = body + size + (size & 1)
    return None


def code_kind(data):
    """ARM, x86 (32 or 64 bits) or other: by the e_machine of a
    little-endian ELF file, or of the first ELF object in an ar archive."""
    if data.startswith(AR_MAGIC):
        kind = _ar_kind(data)
    else:
        kind = _elf_kind(data)
    return kind or KIND_OTHER


def plan_folders(items, max_folder):
    """Solid folders for the items with data: ARM code, then x86 code, then
    the rest (link targets among it), each kind in name order (static
    libraries after the rest of their kind) and cut where the next member
    would take the folder over max_folder bytes."""
    folders = []
    kinds = {id(item): code_kind(item.data) if item.kind == "file" else KIND_OTHER
             for item in items if item.data}
    for kind in KIND_ORDER:
        current = None
        members = [item for item in items if item.data and kinds[id(item)] == kind]
        if kind != KIND_OTHER:
            # Shared objects and programs first, then the static libraries,
            # which match the shared code they hold.
            members.sort(key=lambda item: item.data.startswith(AR_MAGIC))
        for item in members:
            if len(item.data) > max_folder:
                raise too_large(item.name, len(item.data), max_folder)
            if current is None or current.size + len(item.data) > max_folder:
                current = FolderPlan(kind, [])
                folders.append(current)
            current.members.append(item)
            current.size += len(item.data)
    return folders


def archive_order(items, folders):
    """Folder members in folder order, then empty files, then directories
    deepest first: a directory's mode is set after everything inside it was
    made, so a directory without the owner-write bit still gets its
    contents, and the extractor decodes each folder once."""
    ordered = [item for folder in folders for item in folder.members]
    ordered += [item for item in items if item.kind == "file" and not item.data]
    ordered += sorted((item for item in items if item.kind == "dir"),
                      key=lambda item: item.name.encode("utf-8"), reverse=True)
    return ordered


def to_entry(item):
    ticks = item.mtime_ns // 100 + make7z.UNIX_EPOCH_TICKS
    if not 0 <= ticks < 1 << 64:
        raise PackError("%s has a time the archive can not hold" % item.name)
    if item.kind == "dir":
        return make7z.Entry.directory(item.name, ticks,
                                      make7z.unix_attrib(item.mode, make7z.ATTRIB_DIRECTORY))
    if item.kind == "link":
        return make7z.Entry.symlink(item.name, item.data, ticks, make7z.unix_attrib(item.mode))
    return make7z.Entry.file(item.name, item.data, ticks, make7z.unix_attrib(item.mode))


# --------------------------------------------------------------- encoding

BCJ_METHODS = {FILTER_ARM: make7z.METHOD_BCJ_ARM, FILTER_X86: make7z.METHOD_BCJ_X86}
BCJ2_SIDE_PROPS = (0, 2, 2)   # call and jump targets are 32-bit words


def _preset(level):
    """xz's presets; 9 is xz's -9e."""
    return level | lzma.PRESET_EXTREME if level == 9 else level


def folder_dict_size(size):
    """The smallest LZMA2 dictionary that holds the whole folder (at most
    the encoder's 1.5 GiB): the extractor's dictionary is the folder's
    output buffer, so a larger one costs the device nothing."""
    return make7z.lzma2_dict_size(make7z.lzma2_prop(min(max(size, LZMA_DICT_MIN), LZMA_DICT_MAX)))


def lzma2_method(level, size, props):
    lc, lp, pb = props
    return make7z.Lzma2(_preset(level), folder_dict_size(size), lc, lp, pb)


def lzma2_coding(data, level, props, bcj=FILTER_NONE):
    """One LZMA2 coder, or LZMA2 under the ARM or x86 filter."""
    main = lzma2_method(level, len(data), props)
    if bcj == FILTER_NONE:
        return main.encode(data)
    return make7z.BranchFilter(BCJ_METHODS[bcj], main).encode(data)


class SmallerSideStream:
    """A BCJ2 call or jump stream: LZMA with the 32-bit-word properties
    (lc=0 lp=2 pb=2), or stored when that is not smaller (an empty or
    tiny stream)."""

    def __init__(self, level):
        self.level = level

    def encode(self, data):
        stored = make7z.COPY.encode(data)
        if not data:
            return stored
        packed = make7z.Lzma(_preset(self.level), folder_dict_size(len(data)), *BCJ2_SIDE_PROPS).encode(data)
        return packed if packed_size(packed) < packed_size(stored) else stored


def bcj2_coding(data, level, props):
    """The four-coder BCJ2 folder: LZMA2 for the main stream, the call and
    jump streams each packed or stored, the range-coder stream stored."""
    side = SmallerSideStream(level)
    return make7z.Bcj2(lzma2_method(level, len(data), props), side, side).encode(data)


class LzmaHeaderMethod:
    """make7z method for the packed header level."""

    def __init__(self, level):
        self.level = level

    def encode(self, data):
        dict_size = folder_dict_size(len(data))
        codings = [make7z.Lzma(_preset(self.level), dict_size, lc, lp, pb).encode(data)
                   for lc, lp, pb in HEADER_PROPS]
        return min(codings, key=packed_size)


def packed_size(coding):
    return sum(len(p) for p in coding.pack_streams)


def device_memory(coding):
    """Bytes the extractor holds to decode the folder: its output, and for
    BCJ2 the call, jump and range-coder streams besides."""
    out = coding.unpack_sizes[-1]
    if len(coding.coders) == 4:
        return out + coding.unpack_sizes[0] + coding.unpack_sizes[1] + len(coding.pack_streams[1])
    return out


# ------------------------------------------------------- device needs
#
# What an installer takes on the device.  RAM: the extractor decodes one
# folder at a time into a buffer of its whole output (BCJ2 side streams
# besides, and a CRC word per file), with an LZMA probability table per
# coder, while the archive's header and its tables stay in memory all run;
# then the program itself: its loaded segments, and an allowance for the
# stack and the C library's own data.  Free space: the files in whole
# blocks and a block per directory; an update with -y writes a batch of
# replacements beside the files they replace before they go in place.

BLOCK = 4096
LZMA_PROB_BASE = 1846          # probabilities besides the literal coders
LZMA_PROB_LITERAL = 0x300      # per literal coder; there are 2^(lc+lp)
LZMA2_LC_LP_MAX = 4           # an LZMA2 decoder's table holds this many lc+lp bits
LZMA2_STATE = 2 * (LZMA_PROB_BASE + (LZMA_PROB_LITERAL << LZMA2_LC_LP_MAX))
LZMA_STATE_MAX = LZMA2_STATE
HEADER_RAM_PER_ENTRY = 48      # a file's record, name offset and folder index
HEADER_RAM_FIXED = 1024        # the database's other tables, the name buffer
PLAN_NAME_SIZE = 24            # x's plan: a slot per name, twice the entries or more, a power of two
RUNTIME_ALLOWANCE = 128 * 1024  # stack, loader, the C library's data
PROGRAM_RAM_ESTIMATE = 96 * 1024 + RUNTIME_ALLOWANCE  # without a stub to measure
BATCH_BYTES = 8 * MIB          # the writer's replacements wait in batches of this much data
FAST_LINK_MAX = 59             # a link target this long fits in its inode (ext2/3/4)


# What `ulimit -v` counts besides the figure above: the C library and the
# dynamic loader mapped into the program, the stack's reservation, the
# heap's rounding. Measured on the device's kernel with Debian 12's armhf C
# library (tests/linux34/pack_ram_test.py); an older C library maps less.
# Measured there: 1,340 to 1,374 KiB over the figure for trees from 6
# bytes to 4 MiB and 3,000 files; this leaves 34 KiB or more to spare.
LIBRARY_MAPPINGS = 1408 * 1024


def ulimit_kib(needs):
    """The `ulimit -v` (KiB) under which the installer runs on the device."""
    return -(-(needs.ram + LIBRARY_MAPPINGS) // 1024)


def human_size(n):
    """Rounded up: a figure to check a device against is never below the need."""
    if n > 1023 * 1024:
        return "%.1f MiB" % (-(-n * 10 // MIB) / 10)
    return "%d KiB" % -(-n // 1024)


def _blocks(n):
    return -(-n // BLOCK) * BLOCK


def program_ram(stub):
    """The stub's loaded segments, page by page, and the runtime allowance;
    an estimate when there is no ELF stub to read."""
    if not stub or stub[:4] != ELF_MAGIC or len(stub) < 52 or stub[4] != 1:
        return PROGRAM_RAM_ESTIMATE
    phoff = int.from_bytes(stub[28:32], "little")
    phentsize = int.from_bytes(stub[42:44], "little")
    phnum = int.from_bytes(stub[44:46], "little")
    total = 0
    for i in range(phnum):
        at = phoff + i * phentsize
        header = stub[at:at + 32]
        if len(header) < 32:
            return PROGRAM_RAM_ESTIMATE
        if int.from_bytes(header[0:4], "little") == 1:  # PT_LOAD
            vaddr = int.from_bytes(header[8:12], "little")
            memsz = int.from_bytes(header[20:24], "little")
            total += _blocks(vaddr % BLOCK + memsz)
    return total + RUNTIME_ALLOWANCE


def lzma_table(lc_lp):
    return 2 * (LZMA_PROB_BASE + (LZMA_PROB_LITERAL << lc_lp))


def lzma_state(folder):
    """Probability tables of the folder's coders: an LZMA2 coder's is the
    size of lc+lp 4, the most a chunk may switch to, whatever the folder
    uses; a BCJ2 folder's call and jump streams, where they are LZMA and
    not stored, have tables of their own properties."""
    # The coders decode one after another, each table released before the
    # next is obtained: the largest counts.
    table = LZMA2_STATE
    for coder in folder.coding.coders:
        if coder.method_id == make7z.METHOD_LZMA:
            table = max(table, lzma_table(sum(BCJ2_SIDE_PROPS[:2])))
    return table


@dataclass
class DeviceNeeds:
    ram: int                  # bytes, all told
    folder: int               # number (from 1) of the folder that takes the most
    folder_ram: int           # its output, side streams and CRC words
    decoder_ram: int          # its LZMA probability tables
    header_ram: int           # the header and its tables, x's plan of the names
    program_ram: int
    install_space: int        # free space a fresh install takes
    update_extra: int         # what an update with -y may need besides the tree's growth


def plan_ram(count):
    """The table of names that x's plan holds beside the folder's block."""
    slots = 1
    while slots < 2 * count:
        slots *= 2
    return slots * PLAN_NAME_SIZE


def device_needs(packed, stub):
    header_ram = (len(packed.built.header) + HEADER_RAM_PER_ENTRY * len(packed.entries) + HEADER_RAM_FIXED
                  + plan_ram(len(packed.entries)))
    best = (0, 0, 0)
    for number, folder in enumerate(packed.folders, 1):
        held = device_memory(folder.coding) + 4 * (len(folder.members) + 1)
        state = lzma_state(folder)
        if held + state > best[1] + best[2]:
            best = (number, held, state)
    files, space = [], 0
    for e in packed.entries:
        link = e.attrib is not None and stat.S_ISLNK(e.attrib >> 16)
        if e.is_dir or (link and len(e.data) > FAST_LINK_MAX):
            space += BLOCK
        elif not link:
            files.append(len(e.data))
    space += sum(_blocks(n) for n in files)
    update_extra = min(space, BATCH_BYTES + _blocks(max(files, default=0)))
    program = program_ram(stub)
    return DeviceNeeds(best[1] + best[2] + header_ram + program, best[0], best[1], best[2],
                       header_ram, program, space, update_extra)


def encode_candidate(data, level, filter_name, props):
    if filter_name == FILTER_BCJ2:
        return bcj2_coding(data, level, props)
    return lzma2_coding(data, level, props, filter_name)


def folder_candidates(kind, filter_mode):
    """(filter, (lc, lp, pb)) pairs tried for a folder of this kind: the
    kind's own candidates under auto, else those of the filter asked for
    (of no filter when it is not made for this kind's code)."""
    candidates = KIND_CANDIDATES[kind]
    if filter_mode == "auto":
        return list(candidates)
    wanted = filter_mode if filter_mode in KIND_FILTERS[kind] else FILTER_NONE
    props = [p for f, p in candidates if f == wanted] or [p for f, p in candidates
                                                          if f == FILTER_NONE]
    return [(wanted, p) for p in props]


def encode_folders(folders, level, filter_mode, max_folder, progress=None, jobs=None, warn=None):
    """Encodes every candidate of every folder (in threads: the lzma module
    releases the interpreter lock) and keeps per folder the smallest one
    that fits max_folder of device memory; the first candidate wins a tie.
    A folder whose BCJ2 side streams take it over max_folder gets the x86
    filter instead."""
    tasks = []
    for index, folder in enumerate(folders):
        data = b"".join(item.data for item in folder.members)
        for order, (filter_name, props) in enumerate(folder_candidates(folder.kind, filter_mode)):
            tasks.append((index, order, filter_name, props, data))
    best = _encode_tasks(tasks, level, max_folder, progress, jobs)
    refused = [t for t in tasks if t[0] not in best]
    if refused:
        fallback = [(index, order, FILTER_X86, props, data)
                    for index, order, _, props, data in refused]
        best.update(_encode_tasks(fallback, level, max_folder, None, jobs))
    for index, folder in enumerate(folders):
        _, folder.choice, folder.coding = best[index]
        if warn and index in {t[0] for t in refused}:
            warn("folder %d: BCJ2 needs more than --max-folder %d MiB, the x86 filter is used"
                 % (index + 1, max_folder // MIB))


def _encode_tasks(tasks, level, max_folder, progress, jobs):
    """{folder index: ((packed size, order), choice, coding)} of the
    smallest candidate per folder that fits max_folder."""
    total = sum(len(t[4]) for t in tasks)
    done = 0
    best = {}
    workers = max(1, min(jobs or os.cpu_count() or 1, len(tasks) or 1))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(encode_candidate, t[4], level, t[2], t[3]): t for t in tasks}
        for future in concurrent.futures.as_completed(futures):
            index, order, filter_name, props, data = futures[future]
            coding = future.result()
            done += len(data)
            if progress:
                progress(done, total)
            if device_memory(coding) > max_folder:
                continue
            key = (packed_size(coding), order)
            if index not in best or key < best[index][0]:
                best[index] = (key, (filter_name, props), coding)
    return best


def _fixed(coding):
    return lambda data: coding


def pack(root, stub=None, level=DEFAULT_LEVEL, filter_mode="auto",
         max_folder=DEFAULT_MAX_FOLDER_MIB * MIB, warn=None, progress=None, jobs=None,
         skip=()):
    """The archive (behind stub, when given) of the tree below root."""
    warn = warn or (lambda message: None)
    unkept = Unkept()
    items = scan_tree(root, warn, max_folder, skip, unkept)
    folders = plan_folders(items, max_folder)
    encode_folders(folders, level, filter_mode, max_folder, progress, jobs, warn)
    entries = [to_entry(item) for item in archive_order(items, folders)]
    # The packed streams' CRCs let the extractor check all of them before
    # it writes anything.
    built = make7z.build(entries, folders=[len(f.members) for f in folders],
                         method=[_fixed(f.coding) for f in folders], folder_crcs=True, pack_crcs=True,
                         packed_header=1, header_method=LzmaHeaderMethod(level),
                         prefix=stub or b"")
    return Packed(built.data, entries, folders, built, unkept)


# ----------------------------------------------------------------- output

def default_stub():
    """The installed stub beside this module (PREFIX/lib/quelmar/armhf), else
    the checkout's device build."""
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(here, "armhf", "quelmar")
    if os.path.exists(installed):
        return installed
    return os.path.join(os.path.dirname(here), "build", "armhf", "quelmar")


# A mark of the extractor: its banner, which every run prints first.
STUB_BANNER = b"Quelmar 9.22+vrd5\n"
ELF_CLASS_32 = 1
ELF_MACHINES = {EM_386: "x86", EM_X86_64: "x86-64", EM_ARM: "32-bit ARM", 183: "64-bit ARM"}


def check_stub(path, stub, any_machine=False):
    """Refuses what is not the extractor built for the device: a 32-bit
    little-endian ARM ELF program holding the extractor's banner."""
    if stub[:4] != ELF_MAGIC or len(stub) < 20:
        raise PackError("stub %s is not a program (no ELF header): name the device's quelmar "
                        "(build/armhf/quelmar, made by make armhf)" % path)
    if STUB_BANNER not in stub:
        raise PackError("stub %s is not quelmar (it lacks the banner %r): name the device's quelmar "
                        "(build/armhf/quelmar, made by make armhf)" % (path, STUB_BANNER.decode().strip()))
    little = stub[5] == ELF_DATA_LITTLE
    machine = int.from_bytes(stub[18:20], "little" if little else "big")
    if not any_machine and (stub[4] != ELF_CLASS_32 or not little or machine != EM_ARM):
        what = ELF_MACHINES.get(machine, "machine %d" % machine)
        if machine == EM_ARM and not little:
            what += " big-endian"
        raise PackError("stub %s is quelmar for %s, not for the device (32-bit ARM): name "
                        "build/armhf/quelmar, or give --any-machine to make an installer for this "
                        "machine's tests" % (path, what))


def read_stub(path, any_machine=False):
    try:
        with open(path, "rb") as f:
            stub = f.read(STUB_SIZE_LIMIT + 1)
    except OSError as e:
        hint = " (build it with make armhf, or name one with --stub)" if path == default_stub() else ""
        raise PackError("can not read stub %s: %s%s" % (path, e.strerror, hint))
    if len(stub) > STUB_SIZE_LIMIT:
        raise PackError("stub %s is larger than %d bytes: the extractor would not find the archive"
                        % (path, STUB_SIZE_LIMIT))
    if make7z.SIGNATURE in stub:
        raise PackError("stub %s holds a 7z signature: the extractor would read that one" % path)
    check_stub(path, stub, any_machine)
    return stub


def _stub_if_any():
    """The default stub's bytes, to measure the program by, when there is one."""
    try:
        return read_stub(default_stub())
    except PackError:
        return None


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_output(path, data, mode):
    """Writes data to a temporary name beside path and renames it to path,
    so that no half-written file is ever left under path."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    except OSError as e:
        raise PackError("can not write %s: %s" % (path, e.strerror))
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, mode)
        finally:
            os.close(fd)
        os.replace(tmp, path)
    except OSError as e:
        os.unlink(tmp)
        raise PackError("can not write %s: %s" % (path, e.strerror))
    except BaseException:
        os.unlink(tmp)
        raise


# ----------------------------------------------------------- command line

USAGE_EPILOG = """\
Folders: ARM ELF programs and libraries (static libraries of ARM objects
too), x86 and x86-64 ones, and everything else (link targets among it) each
get solid folders of their own, all LZMA2.  With --filter auto each folder
takes whichever of its candidates comes out smallest: LZMA2 with a few lc,
lp and pb settings, under the ARM filter for ARM code, under the x86 filter
or BCJ2 for x86 code, or under none.  A named filter is used on the code it
is made for, and the other folders get none.  A folder holds at most
--max-folder MiB of output, the memory the device needs to extract it.
The summary gives what the installer needs on the device: RAM (its largest
folder with side buffers, the header and the program), the address space a
ulimit -v counts (with the C library's mappings) and free space; then what
the archive cannot keep: hard links (stored as copies), owners and groups,
and the fifos, sockets and devices left out.  --stub takes quelmar built
for the device alone (--any-machine: for another machine, for tests).

The same tree and options give the same bytes.  The installer, run on the
device, recreates the tree below its current directory."""


class _ArgumentParser(argparse.ArgumentParser):
    def error(self, message):
        """Usage errors end with status 1, as every other failure."""
        self.print_usage(sys.stderr)
        self.exit(1, "quelmar-pack: %s\n" % message)


def parse_args(argv):
    ap = _ArgumentParser(
        prog="quelmar-pack",
        description="Write a self-extracting quelmar installer (or a 7z archive) of a directory tree.",
        epilog=USAGE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", "--output", required=True, metavar="FILE", help="file to write")
    ap.add_argument("--archive", action="store_true", help="write the archive alone, without the stub")
    ap.add_argument("--stub", metavar="FILE",
                    help="extractor put before the archive (default: %s)" % default_stub())
    ap.add_argument("--any-machine", action="store_true",
                    help="take a stub of quelmar built for another machine than the device's "
                         "(installers for tests on this machine)")
    ap.add_argument("--level", type=int, choices=range(10), default=DEFAULT_LEVEL, metavar="0-9",
                    help="xz preset of the LZMA coders; 9, the default, is xz -9e")
    ap.add_argument("--filter", choices=FILTER_MODES, default="auto", dest="filter_mode",
                    help="branch filter for program folders (default auto)")
    ap.add_argument("--max-folder", type=int, default=DEFAULT_MAX_FOLDER_MIB, metavar="MiB",
                    help="largest folder output in MiB (default %d)" % DEFAULT_MAX_FOLDER_MIB)
    ap.add_argument("-q", "--quiet", action="store_true", help="no progress line and no summary")
    ap.add_argument("--version", action="version",
                    version="quelmar-pack %s\ndefault stub: %s" % (VERSION, default_stub()))
    ap.add_argument("root", help="directory whose contents are packed")
    args = ap.parse_args(argv)
    if args.archive and args.stub:
        ap.error("--archive and --stub exclude each other")
    if not 1 <= args.max_folder <= MAX_FOLDER_MIB_LIMIT:
        ap.error("--max-folder must be 1 to %d" % MAX_FOLDER_MIB_LIMIT)
    return args


class ProgressLine:
    """One line on a terminal, rewritten in place."""

    def __init__(self, stream):
        self.stream = stream
        self.shown = False

    def __call__(self, done, total):
        self.stream.write("\rquelmar-pack: compressing %3d%%" % (100 * done // max(total, 1)))
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r" + " " * 32 + "\r")
            self.stream.flush()


FILTER_LABELS = {FILTER_NONE: "LZMA2", FILTER_ARM: "ARM + LZMA2",
                 FILTER_X86: "x86 + LZMA2", FILTER_BCJ2: "BCJ2 + LZMA2"}


def _describe(folder):
    filter_name, (lc, lp, pb) = folder.choice
    return "%s code, %d entries, %d -> %d bytes, %s lc%d lp%d pb%d" % (
        folder.kind, len(folder.members), folder.size, packed_size(folder.coding),
        FILTER_LABELS[filter_name], lc, lp, pb)


def _plural(count, what):
    return "%d %s%s" % (count, what, "" if count == 1 else "s")


def unkept_lines(unkept):
    """The summary's lines on what the archive does not hold."""
    lines = []
    if unkept.hard_links:
        lines.append("hard links: %s stored as copies, %s more on the device"
                     % (_plural(unkept.hard_links, "name"), human_size(unkept.hard_link_bytes)))
    if any(owner != (0, 0) for owner in unkept.owners):
        owners = sorted(unkept.owners.items(), key=lambda item: (-item[1], item[0]))
        shown_owners = ", ".join("%d:%d (%s)" % (uid, gid, _plural(n, "entry").replace("entrys", "entries"))
                                 for (uid, gid), n in owners[:3])
        if len(owners) > 3:
            shown_owners += " and %d more" % (len(owners) - 3)
        lines.append("owners and groups: not kept, every entry belongs to whoever installs "
                     "(this tree: %s)" % shown_owners)
    if unkept.left_out:
        lines.append("left out: %s" % ", ".join(_plural(n, what) for what, n in sorted(unkept.left_out.items())))
    return lines


def _existing(path):
    """The (st_dev, st_ino) of an output that already exists, which a tree
    holding it must not pack."""
    try:
        st = os.stat(path)
    except OSError:
        return ()
    return {(st.st_dev, st.st_ino)}


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)

    def warn(message):
        sys.stderr.write("quelmar-pack: warning: %s\n" % message)

    progress = None
    if not args.quiet and sys.stderr.isatty():
        progress = ProgressLine(sys.stderr)
    try:
        stub = None if args.archive else read_stub(args.stub or default_stub(), args.any_machine)
        try:
            packed = pack(args.root, stub, args.level, args.filter_mode, args.max_folder * MIB,
                          warn, progress, skip=_existing(args.output))
        finally:
            if progress:
                progress.clear()
        mask = current_umask()
        write_output(args.output, packed.data, (0o666 if args.archive else 0o777) & ~mask)
    except PackError as e:
        sys.stderr.write("quelmar-pack: %s\n" % e)
        return 1
    if not args.quiet:
        for number, folder in enumerate(packed.folders, 1):
            print("folder %d: %s" % (number, _describe(folder)))
        needs = device_needs(packed, stub if stub is not None else _stub_if_any())
        print("device RAM: about %s (folder %d: %d bytes, LZMA state %d, header %d, program %d)" % (
            human_size(needs.ram), needs.folder, needs.folder_ram, needs.decoder_ram,
            needs.header_ram, needs.program_ram))
        print("device address space: %d KiB with the C library's mappings, what ulimit -v counts "
              "(Debian 12's; an older one maps less): check on the device with "
              "(ulimit -v %d; ./installer t)" % (ulimit_kib(needs), ulimit_kib(needs)))
        print("device free space: %s to install; an update with -y: the tree's growth and up to %s more"
              % (human_size(needs.install_space), human_size(needs.update_extra)))
        for line in unkept_lines(packed.unkept):
            print(line)
        print("%s: %d entries, %d folders, %d bytes" % (
            args.output, len(packed.entries), len(packed.folders), len(packed.data)))
    return 0
