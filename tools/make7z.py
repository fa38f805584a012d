#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""make7z: the project's own 7z archive writer (Python 3, standard library only).

It writes the archives that the extractor's tests and `make demo` use: sound
ones, and hostile ones in which any count, size, id, flag or CRC can be
replaced and the output cut at any byte.  CRCs come from `zlib.crc32`.

Layout written (all offsets little-endian)::

    prefix | signature header (32) | main pack streams | packed header levels | next header

Low level
---------
number(n, length=None) -> bytes
    7z variable-length number.  `length` (1..9) forces a longer encoding
    than the shortest one, e.g. number(1, 2) == b"\\x80\\x01".
u32(n), u64(n) -> bytes          fixed little-endian words.
bit_vector(bits) -> bytes         elements packed 8 to a byte, first = MSB.
defined_vector(flags, force=False) -> bytes
    b"\\x01" when every flag is set (unless `force`), else b"\\x00" + bit_vector.
digests(crcs) -> bytes            defined vector + u32 per CRC that is not None.
crc32(data) -> int                zlib.crc32 as an unsigned 32-bit value.
signature_header(next_offset, next_size, next_crc, major=0, minor=4,
                 start_crc=None, magic=SIGNATURE) -> 32 bytes
    start_crc None = the correct CRC of bytes 12..31.
assemble(header, packed=b"", prefix=b"", *, next_offset=None, next_size=None,
         next_crc=None, major=0, minor=4, start_crc=None, magic=SIGNATURE) -> bytes
    prefix + signature header + packed + header; next_offset defaults to
    len(packed), next_size to len(header), next_crc to crc32(header).

Times and attributes
--------------------
unix_to_ticks(seconds, nanoseconds=0) -> int   100 ns ticks since 1601 UTC
    (`seconds` may be a float; then `nanoseconds` is usually left 0).
unix_attrib(st_mode, windows=0) -> int         windows | 0x8000 | st_mode << 16
Constants: ATTRIB_READ_ONLY 0x1, ATTRIB_HIDDEN 0x2, ATTRIB_DIRECTORY 0x10,
ATTRIB_ARCHIVE 0x20, ATTRIB_UNIX_MODE 0x8000, ATTRIB_NONE 0xFFFFFFFF;
TICKS_PER_SECOND, UNIX_EPOCH_TICKS; PROP_* property ids; METHOD_* ids.

Entries
-------
Entry.file(name, data=b"", mtime=None, attrib=None, stream=None)
    A regular file.  Empty data gives an empty-stream entry marked as an
    empty file; stream=True forces a (zero-length) stream instead.
Entry.empty_file(name, mtime=None, attrib=None)
Entry.directory(name, mtime=None, attrib=None)
Entry.symlink(name, target, mtime=None, attrib=None, mode=0o777)
    Data = target (str is UTF-8 encoded); attrib defaults to
    unix_attrib(0o120000 | mode).
`name` is a str (encoded UTF-16LE; lone surrogates in the str pass through)
or a list of UTF-16 code units (ints 0..0xFFFF); the zero terminator is
added.  mtime/attrib None = not defined for this entry.  Fields of Entry:
name, data (None for a directory), is_dir, mtime, attrib, stream.

from_tree(root) -> list[Entry]
    Entries for the tree below `root` (root itself excluded), names with "/",
    sorted, directories before their contents; exact st_mode in the attribute
    (directories also get ATTRIB_DIRECTORY), mtime from st_mtime_ns.

Coders
------
A folder's coding is chosen by a method: any object with
`encode(data) -> FolderCoding`, or a plain function data -> FolderCoding.
COPY (= Copy()) is the copy method.
Coder(method_id: bytes, props: bytes|None = None, num_in=1, num_out=1)
FolderCoding(coders, bind_pairs=[(in_index, out_index)...],
             packed_streams=[input stream index per pack stream],
             unpack_sizes=[one per coder output], pack_streams=[bytes...])
A coder's flags byte is len(id) | 0x10 (when num_in or num_out is not 1)
| 0x20 (when props is not None).  Packed stream indices are written only
when a folder has more than one pack stream.

LZMA and LZMA2 (streams from Python's lzma, FORMAT_RAW):
Lzma(preset=6, dict_size=None, lc=3, lp=0, pb=2, end_marker=True, props=None)
    One LZMA coder; dict_size None = the preset's.  liblzma always writes the
    end marker; end_marker=False lifts the stream out of a lone compressed
    LZMA2 chunk (small compressible data only, lc + lp <= 4, else
    ValueError).  props: bytes written in place of the real properties.
Lzma2(preset=6, dict_size=None, lc=None, lp=None, pb=None, prop=None)
    One LZMA2 coder; its property byte is the encoder's dictionary (or prop).
LZMA = Lzma(), LZMA2 = Lzma2().  Both serve as method= and header_method=.
lzma_props(lc, lp, pb, dict_size) -> 5 bytes; lzma2_prop(dict_size) -> byte;
lzma2_dict_size(prop); lzma1_raw(data, ...), lzma2_raw(data, ...) -> stream;
lzma2_chunks(stream) -> [(control, unpacked size, payload, offset)].

Branch filters and BCJ2
-----------------------
branch_filtered(data, filter_id=METHOD_BCJ_X86) -> bytes
    the standard x86 (METHOD_BCJ_X86) or ARM (METHOD_BCJ_ARM) filter of
    Python's lzma module, encoding direction, start offset 0.
BranchFilter(filter_id=METHOD_BCJ_X86, main=COPY)
    method: a main coder over the filtered data, then the filter (coder 1,
    bind pair (1, 0)).  Over Lzma (with end marker) or Lzma2 the pack
    stream comes from Python's lzma with the filter chained before the
    compressor; over any other method, the method packs branch_filtered().
bcj2_encode(data, convert=None) -> (main, call, jump, rc)
    the BCJ2 encoder: bytes in, the four streams out.  `convert(opcode
    position, absolute target, len(data)) -> bool` picks the candidates to
    convert among those with four operand bytes; default: target < len(data).
Bcj2(main=COPY, call=COPY, jump=COPY, convert=None)
    method: the four-coder BCJ2 folder (coders jump, call, main, BCJ2;
    packed streams 2, 6, 1, 0; bind pairs (5, 0), (4, 1), (3, 2); pack
    streams main, rc, call, jump), each side stream packed by its method.

Builder
-------
build(entries, **options) -> Built;  make_archive(entries, **options) -> bytes
Options (all keyword):
    folders="solid"      "solid": all data in one folder; "per_file": one
                         folder per entry with data; or a list of counts of
                         data entries per folder in file order (0 gives a
                         folder with no unpack streams and empty output).
    method=COPY          a method, or a list with one method per folder.
    file_crcs=True       per-file substream CRCs: bool or set of entry indices.
    folder_crcs=False    folder unpack CRCs: bool or set of folder indices.
    pack_crcs=False      pack stream CRCs: bool or set of pack stream indices.
    packed_header=0      depth of packed (encoded) headers; 2 = an encoded
                         header whose content is again an encoded header.
    header_method=COPY   method of every packed header level.
    header_folder_crcs=True, header_pack_crcs=False   the same for header levels.
    archive_properties=None  None: no section; else list of (id, body bytes).
    file_properties=()   extra files-info properties (id, body bytes), written
                         after the attributes (e.g. PROP_DUMMY, PROP_CTIME).
    always_num_unpack_streams=False  write the unpack stream counts even
                         when every folder has exactly one stream.
    prefix=b""           bytes before the archive (self-extracting stub).
    overrides={}         {field name: value}, see below.
    header_hook=None     f(plain header bytes) -> bytes, before packing.
    next_header_hook=None  f(next header bytes) -> bytes, before its CRC
                         is computed (so the CRC matches unless overridden).
    truncate=None        cut the output to data[:truncate].
With no entries the header is PROP_HEADER PROP_END.

Built: .data (the archive bytes), .header (plain header), .next_header,
.fields (dict name -> Field(name, level, offset, raw, abs_offset)),
.offset(name) -> absolute file offset of a field (None when the level is
not stored byte for byte, i.e. not copy-packed), .pack_pos (absolute
offset of the first main pack stream), .next_header_pos.
Offsets are those before hooks and truncation.

Overrides
---------
Every value written goes through a named field.  An override value may be:
an int (encoded like the field: 7z number, byte, u32, u64; for a coder id
big-endian in the fewest bytes; for a vector or raw field one byte), bytes
(written verbatim, so a forced long number is overrides[k] = number(v, 5)),
None (the field is left out), or a function f(original bytes) -> bytes.
Sizes and flags derived from neighbouring bytes (property body sizes, a
coder's flags and props size) follow the bytes actually written; counts
follow the model, so overriding a count changes only that count.  A coder's
stream counts and properties are written when its final flags byte has 0x10
or 0x20.  A key that names no field raises KeyError.  To insert bytes,
override a neighbour with a function, e.g. an unknown property before the
pack sizes: {"pack_info.size_id": lambda b: b"\x19\x01\x00" + b}.
Groups (a section or property as a whole) take bytes, None or a function too.

Field names (i, k, o, b, j, s are indices; folder and pack indices count
within their streams info):

  signature.magic .major .minor .start_crc .next_offset .next_size .next_crc
  signature.tail                  group: next_offset, next_size, next_crc
  header.id                       0x01 opening the plain header
  archive_properties              group (section, incl. ids)
  archive_properties.id, archive_property[n].id/.size/.data, archive_properties.end
  main_streams                    group; main_streams.id (0x04), main_streams.end
  -- streams info (main; for packed header levels prefixed "encoded[k].") --
  pack_info (group) .id .pos .count .size_id .crc_id .crc.defined .end
  pack[j].size  pack[j].crc
  unpack_info (group) .id .end;  folders.id  folders.count  folders.external
  folder[i].num_coders
  folder[i].coder[k].flags .id .num_in .num_out .props_size .props
  folder[i].bind_pair[b].in  folder[i].bind_pair[b].out
  folder[i].packed_stream[j]
  unpack_sizes.id  folder[i].unpack_size[o]
  unpack_crc.id  unpack_crc.defined  folder[i].crc
  substreams (group) .id .num_id .size_id .crc_id .crc.defined .end
  folder[i].num_unpack_streams    (written when some folder has n != 1, or
                                   with always_num_unpack_streams)
  substream[s].size               (s = global stream index; not for the last
                                   stream of a folder)
  substream[s].crc                (streams not covered by a folder CRC)
  -- files info --
  files (group) files.id files.count files.end
  files.P (group: id, size, body), files.P.id .size .body (group)
     for P in empty_stream, empty_file, names, mtime, attrib, extra[n]
  files.empty_stream.bits  files.empty_file.bits
  files.names.external  file[i].name (UTF-16LE incl. terminator)
  files.mtime.defined .external  file[i].mtime
  files.attrib.defined .external  file[i].attrib
  files.extra[n].data
  header.end
  -- packed header level k (0 = the next header itself) --
  encoded[k].id (0x17), encoded[k].<streams info names>, encoded[k].end
     (a level has no substreams section)

Optional parts are written only when they carry something: main_streams when
there is a folder, files when there are entries, empty_stream / empty_file /
mtime / attrib when some entry needs them, the CRC lists when some CRC is
defined.  A field that is not written cannot be overridden; override a
neighbour or the enclosing group instead.
  -- pack data (bytes as laid out; the sizes written stay those of the model) --
  pack[j].data  encoded[k].pack[j].data

Command line:  make7z.py -o OUT.7z [--prefix FILE] [--packed-header [DEPTH]]
               [--per-file-folders] [--no-crc] [--list-fields] ROOT
"""

import argparse
import os
import stat
import sys
import zlib
from dataclasses import dataclass, field

SIGNATURE = b"7z\xbc\xaf\x27\x1c"

PROP_END = 0x00
PROP_HEADER = 0x01
PROP_ARCHIVE_PROPERTIES = 0x02
PROP_ADDITIONAL_STREAMS = 0x03
PROP_MAIN_STREAMS = 0x04
PROP_FILES_INFO = 0x05
PROP_PACK_INFO = 0x06
PROP_UNPACK_INFO = 0x07
PROP_SUBSTREAMS_INFO = 0x08
PROP_SIZE = 0x09
PROP_CRC = 0x0A
PROP_FOLDER = 0x0B
PROP_CODERS_UNPACK_SIZE = 0x0C
PROP_NUM_UNPACK_STREAM = 0x0D
PROP_EMPTY_STREAM = 0x0E
PROP_EMPTY_FILE = 0x0F
PROP_ANTI = 0x10
PROP_NAME = 0x11
PROP_CTIME = 0x12
PROP_ATIME = 0x13
PROP_MTIME = 0x14
PROP_ATTRIBUTES = 0x15
PROP_COMMENT = 0x16
PROP_ENCODED_HEADER = 0x17
PROP_START_POS = 0x18
PROP_DUMMY = 0x19

METHOD_COPY = b"\x00"
METHOD_LZMA = b"\x03\x01\x01"
METHOD_LZMA2 = b"\x21"
METHOD_BCJ_X86 = b"\x03\x03\x01\x03"
METHOD_BCJ_ARM = b"\x03\x03\x05\x01"
METHOD_BCJ2 = b"\x03\x03\x01\x1b"

ATTRIB_READ_ONLY = 0x1
ATTRIB_HIDDEN = 0x2
ATTRIB_DIRECTORY = 0x10
ATTRIB_ARCHIVE = 0x20
ATTRIB_UNIX_MODE = 0x8000
ATTRIB_NONE = 0xFFFFFFFF

TICKS_PER_SECOND = 10_000_000
UNIX_EPOCH_SECONDS = 11_644_473_600
UNIX_EPOCH_TICKS = UNIX_EPOCH_SECONDS * TICKS_PER_SECOND


# ---------------------------------------------------------------- primitives

def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def number(n, length=None):
    """7z number: a first byte whose leading 1 bits count the extra bytes."""
    if n < 0 or n >= 1 << 64:
        raise ValueError("7z number out of range: %r" % n)
    if length is None:
        length = 1
        while length < 9 and n >= _number_limit(length):
            length += 1
    if not 1 <= length <= 9 or n >= _number_limit(length):
        raise ValueError("%d does not fit a %r-byte 7z number" % (n, length))
    extra = length - 1
    if extra == 8:
        return b"\xff" + n.to_bytes(8, "little")
    high_ones = (0xFF00 >> extra) & 0xFF
    first = high_ones | (n >> (8 * extra))
    return bytes([first]) + (n & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")


def _number_limit(length):
    """Smallest value that does not fit a 7z number of `length` bytes."""
    extra = length - 1
    if extra >= 7:
        return 1 << (8 * extra)
    return 1 << (8 * extra + 7 - extra)


def u32(n):
    return int(n).to_bytes(4, "little")


def u64(n):
    return int(n).to_bytes(8, "little")


def bit_vector(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            out[i >> 3] |= 0x80 >> (i & 7)
    return bytes(out)


def defined_vector(flags, force=False):
    flags = list(flags)
    if all(flags) and not force:
        return b"\x01"
    return b"\x00" + bit_vector(flags)


def digests(crcs):
    crcs = list(crcs)
    return defined_vector([c is not None for c in crcs]) + b"".join(
        u32(c) for c in crcs if c is not None)


def signature_header(next_offset, next_size, next_crc, major=0, minor=4,
                     start_crc=None, magic=SIGNATURE):
    tail = u64(next_offset) + u64(next_size) + u32(next_crc)
    if start_crc is None:
        start_crc = crc32(tail)
    return bytes(magic) + bytes([major, minor]) + u32(start_crc) + tail


def assemble(header, packed=b"", prefix=b"", *, next_offset=None, next_size=None,
             next_crc=None, major=0, minor=4, start_crc=None, magic=SIGNATURE):
    header = bytes(header)
    packed = bytes(packed)
    sig = signature_header(
        len(packed) if next_offset is None else next_offset,
        len(header) if next_size is None else next_size,
        crc32(header) if next_crc is None else next_crc,
        major, minor, start_crc, magic)
    return bytes(prefix) + sig + packed + header


def unix_to_ticks(seconds, nanoseconds=0):
    if isinstance(seconds, float):
        base = round(seconds * TICKS_PER_SECOND)
    else:
        base = seconds * TICKS_PER_SECOND
    return base + nanoseconds // 100 + UNIX_EPOCH_TICKS


def unix_attrib(st_mode, windows=0):
    return windows | ATTRIB_UNIX_MODE | ((st_mode & 0xFFFF) << 16)


# ------------------------------------------------------------------- entries

@dataclass
class Entry:
    name: object                  # str, or list of UTF-16 code units
    data: object = None           # bytes; None for a directory
    is_dir: bool = False
    mtime: object = None          # 100 ns ticks since 1601, or None
    attrib: object = None         # 32-bit attribute word, or None
    stream: object = None         # None: a stream exactly when data is non-empty

    @classmethod
    def file(cls, name, data=b"", mtime=None, attrib=None, stream=None):
        return cls(name, bytes(data), False, mtime, attrib, stream)

    @classmethod
    def empty_file(cls, name, mtime=None, attrib=None):
        return cls(name, b"", False, mtime, attrib, False)

    @classmethod
    def directory(cls, name, mtime=None, attrib=None):
        return cls(name, None, True, mtime, attrib, False)

    @classmethod
    def symlink(cls, name, target, mtime=None, attrib=None, mode=0o777):
        if isinstance(target, str):
            target = os.fsencode(target)
        if attrib is None:
            attrib = unix_attrib(stat.S_IFLNK | mode)
        return cls(name, bytes(target), False, mtime, attrib, None)

    @property
    def has_stream(self):
        if self.is_dir or self.data is None:
            return False
        return bool(self.data) if self.stream is None else bool(self.stream)

    def name_bytes(self):
        """UTF-16LE name with its zero terminator."""
        if isinstance(self.name, str):
            body = self.name.encode("utf-16-le", "surrogatepass")
        else:
            body = b"".join(int(u).to_bytes(2, "little") for u in self.name)
        return body + b"\x00\x00"


def from_tree(root):
    entries = []
    root = os.fspath(root)

    def walk(rel):
        path = os.path.join(root, rel) if rel else root
        for name in sorted(os.listdir(path)):
            child = rel + "/" + name if rel else name
            full = os.path.join(root, child)
            st = os.lstat(full)
            mtime = st.st_mtime_ns // 100 + UNIX_EPOCH_TICKS
            if stat.S_ISDIR(st.st_mode):
                entries.append(Entry.directory(
                    child, mtime, unix_attrib(st.st_mode, ATTRIB_DIRECTORY)))
                walk(child)
            elif stat.S_ISLNK(st.st_mode):
                entries.append(Entry.symlink(
                    child, os.readlink(os.fsencode(full)), mtime, unix_attrib(st.st_mode)))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
                entries.append(Entry.file(child, data, mtime, unix_attrib(st.st_mode)))
            else:
                raise ValueError("not a file, directory or link: %s" % full)

    walk("")
    return entries


# -------------------------------------------------------------------- coders

@dataclass
class Coder:
    method_id: bytes
    props: object = None          # bytes or None (no properties)
    num_in: int = 1
    num_out: int = 1


@dataclass
class FolderCoding:
    coders: list
    bind_pairs: list = field(default_factory=list)       # (in_index, out_index)
    packed_streams: list = field(default_factory=lambda: [0])
    unpack_sizes: list = field(default_factory=list)     # one per coder output
    pack_streams: list = field(default_factory=list)     # bytes per pack stream


class Copy:
    """Stored bytes: one coder, the pack stream is the data itself."""

    def encode(self, data):
        data = bytes(data)
        return FolderCoding([Coder(METHOD_COPY)], [], [0], [len(data)], [data])


COPY = Copy()


def _encode(method, data):
    if hasattr(method, "encode"):
        return method.encode(data)
    return method(data)


# ------------------------------------------------------ LZMA and LZMA2 coders
# Streams come from Python's lzma module in its raw format.  Its LZMA1
# encoder always writes the end marker; a stream without one is lifted out of
# a lone LZMA2 chunk, whose payload is a range-coded LZMA stream of its own.

def lzma_props(lc=3, lp=0, pb=2, dict_size=1 << 16):
    """The five LZMA coder property bytes."""
    return bytes([(pb * 5 + lp) * 9 + lc]) + u32(dict_size)


def lzma2_dict_size(prop):
    """Dictionary size named by an LZMA2 property byte (0..40)."""
    if prop == 40:
        return 0xFFFFFFFF
    return (2 | (prop & 1)) << (prop // 2 + 11)


def lzma2_prop(dict_size):
    """The smallest LZMA2 property byte whose dictionary holds dict_size."""
    for prop in range(41):
        if lzma2_dict_size(prop) >= dict_size:
            return prop
    raise ValueError("dictionary size too large: %r" % dict_size)


def _lzma_filter(filter_id, preset, dict_size, lc, lp, pb):
    f = {"id": filter_id, "preset": preset}
    for key, value in (("dict_size", dict_size), ("lc", lc), ("lp", lp), ("pb", pb)):
        if value is not None:
            f[key] = value
    return f


def lzma2_raw(data, preset=6, dict_size=None, lc=None, lp=None, pb=None):
    """A raw LZMA2 stream (chunks and end byte) of data."""
    import lzma
    f = _lzma_filter(lzma.FILTER_LZMA2, preset, dict_size, lc, lp, pb)
    return lzma.compress(bytes(data), format=lzma.FORMAT_RAW, filters=[f])


def lzma2_chunks(stream):
    """The chunks of a raw LZMA2 stream: list of (control byte, unpacked size,
    packed payload incl. a properties byte if any, offset of the payload)."""
    chunks = []
    pos = 0
    while True:
        c = stream[pos]
        if c == 0:
            return chunks
        if c in (1, 2):
            size = int.from_bytes(stream[pos + 1:pos + 3], "big") + 1
            chunks.append((c, size, stream[pos + 3:pos + 3 + size], pos + 3))
            pos += 3 + size
            continue
        if c < 0x80:
            raise ValueError("bad LZMA2 control byte %#x at %d" % (c, pos))
        size = ((c & 0x1F) << 16 | int.from_bytes(stream[pos + 1:pos + 3], "big")) + 1
        packed = int.from_bytes(stream[pos + 3:pos + 5], "big") + 1
        head = 6 if c >= 0xC0 else 5
        chunks.append((c, size, stream[pos + 5:pos + head + packed], pos + 5))
        pos += head + packed


def lzma1_raw(data, preset=6, dict_size=None, lc=3, lp=0, pb=2, end_marker=True):
    """A raw LZMA stream of data.  Without the end marker the data must make
    one compressed LZMA2 chunk (lc + lp <= 4), else ValueError."""
    import lzma
    if end_marker:
        f = _lzma_filter(lzma.FILTER_LZMA1, preset, dict_size, lc, lp, pb)
        return lzma.compress(bytes(data), format=lzma.FORMAT_RAW, filters=[f])
    chunks = lzma2_chunks(lzma2_raw(data, preset, dict_size, lc, lp, pb))
    if len(chunks) != 1 or chunks[0][0] < 0xE0:
        raise ValueError("data does not make a lone compressed LZMA2 chunk")
    return chunks[0][2][1:]  # less the properties byte


class Lzma:
    """One LZMA coder.  dict_size None: the preset's, written as it is."""

    def __init__(self, preset=6, dict_size=None, lc=3, lp=0, pb=2, end_marker=True, props=None):
        self.preset, self.dict_size = preset, dict_size
        self.lc, self.lp, self.pb = lc, lp, pb
        self.end_marker = end_marker
        self.props = props  # bytes to write in place of the real properties

    def encode(self, data):
        import lzma
        data = bytes(data)
        dict_size = self.dict_size
        if dict_size is None:
            dict_size = lzma._decode_filter_properties(  # noqa: SLF001
                lzma.FILTER_LZMA1, lzma._encode_filter_properties(  # noqa: SLF001
                    {"id": lzma.FILTER_LZMA1, "preset": self.preset}))["dict_size"]
        stream = lzma1_raw(data, self.preset, dict_size, self.lc, self.lp, self.pb, self.end_marker)
        props = self.props if self.props is not None else lzma_props(self.lc, self.lp, self.pb, dict_size)
        return FolderCoding([Coder(METHOD_LZMA, props)], [], [0], [len(data)], [stream])


class Lzma2:
    """One LZMA2 coder; its property byte names the smallest dictionary that
    holds the encoder's (or prop, when given)."""

    def __init__(self, preset=6, dict_size=None, lc=None, lp=None, pb=None, prop=None):
        self.preset, self.dict_size = preset, dict_size
        self.lc, self.lp, self.pb = lc, lp, pb
        self.prop = prop

    def encode(self, data):
        import lzma
        data = bytes(data)
        stream = lzma2_raw(data, self.preset, self.dict_size, self.lc, self.lp, self.pb)
        prop = self.prop
        if prop is None:
            f = _lzma_filter(lzma.FILTER_LZMA2, self.preset, self.dict_size, None, None, None)
            prop = lzma._encode_filter_properties(f)[0]  # noqa: SLF001
        return FolderCoding([Coder(METHOD_LZMA2, bytes([prop]))], [], [0], [len(data)], [stream])


LZMA = Lzma()
LZMA2 = Lzma2()


# ------------------------------------------------- branch filters and BCJ2
# Kept in their own section: the x86 and ARM filters come from Python's lzma
# module (the standard filters), BCJ2 has an encoder of its own here.

def branch_filtered(data, filter_id=METHOD_BCJ_X86):
    """`data` run through the standard x86 or ARM branch filter (encoding
    direction, start offset 0), as a filter-over-copy pack stream holds it:
    encoded with the filter chained before LZMA2, then decoded with LZMA2
    alone, which leaves the filtered bytes."""
    import lzma
    kinds = {METHOD_BCJ_X86: lzma.FILTER_X86, METHOD_BCJ_ARM: lzma.FILTER_ARM}
    packed = lzma.compress(bytes(data), format=lzma.FORMAT_RAW,
                           filters=[{"id": kinds[bytes(filter_id)]},
                                    {"id": lzma.FILTER_LZMA2, "preset": 0}])
    return lzma.decompress(packed, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2, "preset": 0}])


class BranchFilter:
    """A main coder (any one-coder, one-pack-stream method) followed by the
    x86 or ARM branch filter: coder 0 main, coder 1 the filter, bind pair
    (1, 0)."""

    def __init__(self, filter_id=METHOD_BCJ_X86, main=COPY):
        self.filter_id = bytes(filter_id)
        self.main = main

    def encode(self, data):
        data = bytes(data)
        inner = self._chained(data) or _encode(self.main, branch_filtered(data, self.filter_id))
        _check_single_coder(inner)
        return FolderCoding([inner.coders[0], Coder(self.filter_id)], [(1, 0)], [0],
                            [inner.unpack_sizes[0], len(data)], list(inner.pack_streams))

    def _chained(self, data):
        """Over LZMA (with end marker) or LZMA2: Python's lzma with the filter
        chained before the compressor, as another archiver would write it."""
        import lzma
        if isinstance(self.main, Lzma2):
            f = lzma.FILTER_LZMA2
        elif isinstance(self.main, Lzma) and self.main.end_marker and self.main.props is None:
            f = lzma.FILTER_LZMA1
        else:
            return None
        main = self.main
        coder = main.encode(b"").coders[0]   # properties do not depend on the data
        if f == lzma.FILTER_LZMA1:
            dict_size = int.from_bytes(coder.props[1:5], "little")
            compressor = _lzma_filter(f, main.preset, dict_size, main.lc, main.lp, main.pb)
        else:
            compressor = _lzma_filter(f, main.preset, main.dict_size, main.lc, main.lp, main.pb)
        kinds = {METHOD_BCJ_X86: lzma.FILTER_X86, METHOD_BCJ_ARM: lzma.FILTER_ARM}
        stream = lzma.compress(data, format=lzma.FORMAT_RAW,
                               filters=[{"id": kinds[self.filter_id]}, compressor])
        return FolderCoding([coder], [], [0], [len(data)], [stream])


def _check_single_coder(coding):
    if len(coding.coders) != 1 or len(coding.pack_streams) != 1:
        raise ValueError("a filter's or BCJ2's main coder must be one coder with one pack stream")


BCJ2_NUM_PROBS = 258          # 256 for 0xE8 by preceding byte, 0xE9, Jcc
BCJ2_PROB_E9 = 256
BCJ2_PROB_JCC = 257


def bcj2_candidate(prev, b):
    """(previous byte, byte) starts a branch BCJ2 may convert: E8, E9, or
    0F 80..8F."""
    return (b & 0xFE) == 0xE8 or (prev == 0x0F and (b & 0xF0) == 0x80)


class _RangeEncoder:
    """The range encoder of LZMA and BCJ2: 11-bit probabilities, move 5,
    carry propagation through a cached byte; the first byte written is 0."""

    def __init__(self):
        self.low = 0
        self.range = 0xFFFFFFFF
        self.cache = 0
        self.cache_size = 1
        self.out = bytearray()

    def _shift_low(self):
        if self.low < 0xFF000000 or self.low >= 1 << 32:
            carry = self.low >> 32
            byte = self.cache
            while True:
                self.out.append((byte + carry) & 0xFF)
                byte = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def bit(self, probs, index, bit):
        p = probs[index]
        bound = (self.range >> 11) * p
        if bit:
            self.low += bound
            self.range -= bound
            probs[index] = p - (p >> 5)
        else:
            self.range = bound
            probs[index] = p + ((2048 - p) >> 5)
        while self.range < 1 << 24:
            self.range <<= 8
            self._shift_low()

    def finish(self):
        for _ in range(5):
            self._shift_low()
        return bytes(self.out)


_BCJ2_CANDIDATES = None


def bcj2_encode(data, convert=None):
    """BCJ2 encoder: bytes in, the four streams out as (main, call, jump, rc).

    main: every byte except the operands of converted branches; call: the
    absolute targets of converted E8 calls; jump: those of converted E9 jumps
    and 0F 8x conditional jumps (four bytes each, big-endian, absolute =
    operand + position after the operand); rc: one range-coded bit per
    candidate that is not the last byte (1 = converted), probability by
    (E8: preceding byte | E9 | Jcc).  A candidate is converted when its four
    operand bytes are all present and `convert(position of the opcode,
    absolute target, data length)` is true; the default converts targets
    inside the data (0 <= target < len(data))."""
    import re
    global _BCJ2_CANDIDATES
    if _BCJ2_CANDIDATES is None:
        _BCJ2_CANDIDATES = re.compile(rb"[\xe8\xe9]|(?<=\x0f)[\x80-\x8f]")
    if convert is None:
        def convert(pos, target, size):
            return target < size
    data = bytes(data)
    n = len(data)
    probs = [1024] * BCJ2_NUM_PROBS
    rc = _RangeEncoder()
    main = bytearray()
    call = bytearray()
    jump = bytearray()
    copied = 0   # data[copied:] not yet in main
    i = 0
    while True:
        m = _BCJ2_CANDIDATES.search(data, i)
        if m is None:
            break
        pos = m.start()
        b = data[pos]
        i = pos + 1
        if i == n:
            break     # a candidate that ends the output gets no bit
        # The decoder's previous byte is always the byte before, as the
        # input had it (0 before the first).
        prev = data[pos - 1] if pos else 0
        index = prev if b == 0xE8 else BCJ2_PROB_E9 if b == 0xE9 else BCJ2_PROB_JCC
        target = None
        if n - i >= 4:
            target = (int.from_bytes(data[i:i + 4], "little") + i + 4) & 0xFFFFFFFF
            if not convert(pos, target, n):
                target = None
        rc.bit(probs, index, target is not None)
        if target is None:
            continue
        main += data[copied:i]
        (call if b == 0xE8 else jump).extend(target.to_bytes(4, "big"))
        i += 4
        copied = i
    main += data[copied:]
    return bytes(main), bytes(call), bytes(jump), rc.finish()


class Bcj2:
    """The four-coder BCJ2 folder: coder 0 packs the jump stream, coder 1
    the call stream, coder 2 the main stream (each any one-coder method,
    copy by default), coder 3 is BCJ2; pack streams in order main, range
    coder (stored), call, jump."""

    def __init__(self, main=COPY, call=COPY, jump=COPY, convert=None):
        self.main, self.call, self.jump, self.convert = main, call, jump, convert

    def encode(self, data):
        data = bytes(data)
        main, call, jump, rc = bcj2_encode(data, self.convert)
        cj, cc, cm = _encode(self.jump, jump), _encode(self.call, call), _encode(self.main, main)
        for c in (cj, cc, cm):
            _check_single_coder(c)
        return FolderCoding(
            [cj.coders[0], cc.coders[0], cm.coders[0], Coder(METHOD_BCJ2, None, 4, 1)],
            [(5, 0), (4, 1), (3, 2)], [2, 6, 1, 0],
            [len(jump), len(call), len(main), len(data)],
            [cm.pack_streams[0], rc, cc.pack_streams[0], cj.pack_streams[0]])


# ------------------------------------------------------------ field writer

@dataclass
class Field:
    name: str
    level: str            # "signature", "header" or "encoded[k]"
    offset: int           # within its level's bytes
    raw: bytes
    abs_offset: object = None


class _Writer:
    """Collects bytes as named fields, replacing those named in `overrides`."""

    def __init__(self, overrides, used, prefix=""):
        self.overrides = overrides
        self.used = used
        self.prefix = prefix
        self.buf = bytearray()
        self.fields = []  # (name, offset, raw)

    def sub(self):
        return _Writer(self.overrides, self.used, self.prefix)

    def resolve(self, name, kind, value):
        full = self.prefix + name
        natural = _ENCODERS[kind](value)
        if full not in self.overrides:
            return natural
        self.used.add(full)
        v = self.overrides[full]
        if v is None:
            return b""
        if callable(v):
            return bytes(v(natural))
        if isinstance(v, (bytes, bytearray, memoryview)):
            return bytes(v)
        return _ENCODERS[kind](v)

    def put(self, name, raw):
        self.fields.append((self.prefix + name, len(self.buf), raw))
        self.buf += raw
        return raw

    def emit(self, name, kind, value):
        return self.put(name, self.resolve(name, kind, value))

    def number(self, name, value):
        return self.emit(name, "number", value)

    def byte(self, name, value):
        return self.emit(name, "byte", value)

    def u32(self, name, value):
        return self.emit(name, "u32", value)

    def u64(self, name, value):
        return self.emit(name, "u64", value)

    def raw(self, name, value):
        return self.emit(name, "raw", value)

    def group_bytes(self, name, sub):
        """The bytes of a finished sub-writer, unless the group is overridden."""
        full = self.prefix + name
        body = bytes(sub.buf)
        if full not in self.overrides:
            return body, sub.fields
        self.used.add(full)
        v = self.overrides[full]
        if v is None:
            return b"", []
        if callable(v):
            return bytes(v(body)), []
        return bytes(v), []

    def group(self, name, sub):
        body, fields = self.group_bytes(name, sub)
        base = len(self.buf)
        self.fields.extend((n, base + off, raw) for n, off, raw in fields)
        self.buf += body
        return body

    def prop(self, name, pid, fill):
        """id, body size, body: a files-info or archive property."""
        outer = self.sub()
        inner = outer.sub()
        fill(inner)
        body, fields = outer.group_bytes(name + ".body", inner)
        outer.number(name + ".id", pid)
        outer.number(name + ".size", len(body))
        base = len(outer.buf)
        outer.fields.extend((n, base + off, raw) for n, off, raw in fields)
        outer.buf += body
        self.group(name, outer)


def _id_bytes(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    return v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")


def _raw_bytes(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    return bytes([v])


_ENCODERS = {
    "number": number,
    "byte": lambda v: bytes([v]),
    "u32": u32,
    "u64": u64,
    "raw": _raw_bytes,
    "id": _id_bytes,
}


# ----------------------------------------------------------- streams info

@dataclass
class _FolderPlan:
    coding: FolderCoding
    sizes: list           # unpack stream sizes
    crcs: list            # unpack stream CRCs (None = undefined)
    folder_crc: object    # int or None


def _pick(option, index):
    if isinstance(option, bool):
        return option
    return index in option


def _write_streams_info(w, plans, pack_pos, pack_crcs, substreams, always_num=False):
    pack_streams = [p for plan in plans for p in plan.coding.pack_streams]

    pack = w.sub()
    pack.number("pack_info.id", PROP_PACK_INFO)
    pack.number("pack_info.pos", pack_pos)
    pack.number("pack_info.count", len(pack_streams))
    pack.number("pack_info.size_id", PROP_SIZE)
    for j, data in enumerate(pack_streams):
        pack.number("pack[%d].size" % j, len(data))
    flags = [_pick(pack_crcs, j) for j in range(len(pack_streams))]
    if any(flags):
        pack.number("pack_info.crc_id", PROP_CRC)
        pack.raw("pack_info.crc.defined", defined_vector(flags))
        for j, data in enumerate(pack_streams):
            if flags[j]:
                pack.u32("pack[%d].crc" % j, crc32(data))
    pack.number("pack_info.end", PROP_END)
    w.group("pack_info", pack)

    un = w.sub()
    un.number("unpack_info.id", PROP_UNPACK_INFO)
    un.number("folders.id", PROP_FOLDER)
    un.number("folders.count", len(plans))
    un.byte("folders.external", 0)
    for i, plan in enumerate(plans):
        c = plan.coding
        f = "folder[%d]." % i
        un.number(f + "num_coders", len(c.coders))
        for k, coder in enumerate(c.coders):
            ck = f + "coder[%d]." % k
            id_raw = un.resolve(ck + "id", "id", coder.method_id)
            complex_ = coder.num_in != 1 or coder.num_out != 1
            natural = (len(id_raw) & 0x0F) | (0x10 if complex_ else 0) | \
                (0x20 if coder.props is not None else 0)
            flags_raw = un.put(ck + "flags", un.resolve(ck + "flags", "byte", natural))
            flags_value = flags_raw[0] if flags_raw else 0
            un.put(ck + "id", id_raw)
            if flags_value & 0x10:
                un.number(ck + "num_in", coder.num_in)
                un.number(ck + "num_out", coder.num_out)
            if flags_value & 0x20:
                props_raw = un.resolve(ck + "props", "raw", coder.props or b"")
                un.number(ck + "props_size", len(props_raw))
                un.put(ck + "props", props_raw)
        for b, (in_index, out_index) in enumerate(c.bind_pairs):
            un.number(f + "bind_pair[%d].in" % b, in_index)
            un.number(f + "bind_pair[%d].out" % b, out_index)
        if len(c.packed_streams) > 1:
            for j, index in enumerate(c.packed_streams):
                un.number(f + "packed_stream[%d]" % j, index)
    un.number("unpack_sizes.id", PROP_CODERS_UNPACK_SIZE)
    for i, plan in enumerate(plans):
        for o, size in enumerate(plan.coding.unpack_sizes):
            un.number("folder[%d].unpack_size[%d]" % (i, o), size)
    if any(plan.folder_crc is not None for plan in plans):
        un.number("unpack_crc.id", PROP_CRC)
        un.raw("unpack_crc.defined",
               defined_vector([plan.folder_crc is not None for plan in plans]))
        for i, plan in enumerate(plans):
            if plan.folder_crc is not None:
                un.u32("folder[%d].crc" % i, plan.folder_crc)
    un.number("unpack_info.end", PROP_END)
    w.group("unpack_info", un)

    if not substreams:
        return
    ss = w.sub()
    ss.number("substreams.id", PROP_SUBSTREAMS_INFO)
    if always_num or any(len(plan.sizes) != 1 for plan in plans):
        ss.number("substreams.num_id", PROP_NUM_UNPACK_STREAM)
        for i, plan in enumerate(plans):
            ss.number("folder[%d].num_unpack_streams" % i, len(plan.sizes))
    if any(len(plan.sizes) > 1 for plan in plans):
        ss.number("substreams.size_id", PROP_SIZE)
        s = 0
        for plan in plans:
            for size in plan.sizes[:-1]:
                ss.number("substream[%d].size" % s, size)
                s += 1
            s += len(plan.sizes[-1:])
    listed = []  # (stream index, crc or None)
    s = 0
    for plan in plans:
        if not (len(plan.sizes) == 1 and plan.folder_crc is not None):
            listed.extend((s + t, plan.crcs[t]) for t in range(len(plan.sizes)))
        s += len(plan.sizes)
    if any(crc is not None for _, crc in listed):
        ss.number("substreams.crc_id", PROP_CRC)
        ss.raw("substreams.crc.defined", defined_vector([c is not None for _, c in listed]))
        for index, crc in listed:
            if crc is not None:
                ss.u32("substream[%d].crc" % index, crc)
    ss.number("substreams.end", PROP_END)
    w.group("substreams", ss)


# ---------------------------------------------------------------- builder

@dataclass
class Built:
    data: bytes
    header: bytes
    next_header: bytes
    fields: dict
    pack_pos: int
    next_header_pos: int

    def offset(self, name):
        return self.fields[name].abs_offset


def _group_entries(n_data, folders):
    if folders == "solid":
        return [n_data] if n_data else []
    if folders == "per_file":
        return [1] * n_data
    counts = list(folders)
    if sum(counts) != n_data:
        raise ValueError("folder counts %r do not add up to %d entries with data"
                         % (counts, n_data))
    return counts


def _write_files_info(w, entries, file_properties):
    files = w.sub()
    files.number("files.id", PROP_FILES_INFO)
    files.number("files.count", len(entries))
    empty = [not e.has_stream for e in entries]
    if any(empty):
        files.prop("files.empty_stream", PROP_EMPTY_STREAM,
                   lambda b: b.raw("files.empty_stream.bits", bit_vector(empty)))
        empty_file = [not e.is_dir for e in entries if not e.has_stream]
        if any(empty_file):
            files.prop("files.empty_file", PROP_EMPTY_FILE,
                       lambda b: b.raw("files.empty_file.bits", bit_vector(empty_file)))

    def names(b):
        b.byte("files.names.external", 0)
        for i, e in enumerate(entries):
            b.raw("file[%d].name" % i, e.name_bytes())
    files.prop("files.names", PROP_NAME, names)

    def defined_list(prop, attr, kind, key):
        values = [getattr(e, attr) for e in entries]
        if all(v is None for v in values):
            return

        def fill(b):
            b.raw("files.%s.defined" % key, defined_vector([v is not None for v in values]))
            b.byte("files.%s.external" % key, 0)
            for i, v in enumerate(values):
                if v is not None:
                    b.emit("file[%d].%s" % (i, key), kind, v)
        files.prop("files." + key, prop, fill)

    defined_list(PROP_MTIME, "mtime", "u64", "mtime")
    defined_list(PROP_ATTRIBUTES, "attrib", "u32", "attrib")
    for n, (pid, body) in enumerate(file_properties):
        files.prop("files.extra[%d]" % n, pid,
                   lambda b, body=body, n=n: b.raw("files.extra[%d].data" % n, bytes(body)))
    files.number("files.end", PROP_END)
    w.group("files", files)


def build(entries, *, folders="solid", method=COPY, file_crcs=True, folder_crcs=False,
          pack_crcs=False, packed_header=0, header_method=COPY, header_folder_crcs=True,
          header_pack_crcs=False, archive_properties=None, file_properties=(),
          always_num_unpack_streams=False,
          prefix=b"", overrides=None, header_hook=None, next_header_hook=None,
          truncate=None):
    entries = list(entries)
    overrides = dict(overrides or {})
    used = set()
    prefix = bytes(prefix)

    # Main folders.
    data_entries = [i for i, e in enumerate(entries) if e.has_stream]
    counts = _group_entries(len(data_entries), folders)
    methods = method if isinstance(method, (list, tuple)) else [method] * len(counts)
    plans = []
    pos = 0
    for f, count in enumerate(counts):
        members = data_entries[pos:pos + count]
        pos += count
        blob = b"".join(entries[i].data for i in members)
        plans.append(_FolderPlan(
            _encode(methods[f], blob),
            [len(entries[i].data) for i in members],
            [crc32(entries[i].data) if _pick(file_crcs, i) else None for i in members],
            crc32(blob) if _pick(folder_crcs, f) else None))

    # Plain header.
    w = _Writer(overrides, used)
    w.number("header.id", PROP_HEADER)
    if archive_properties is not None:
        ap = w.sub()
        ap.number("archive_properties.id", PROP_ARCHIVE_PROPERTIES)
        for n, (pid, body) in enumerate(archive_properties):
            ap.prop("archive_property[%d]" % n, pid,
                    lambda b, body=body, n=n: b.raw("archive_property[%d].data" % n, bytes(body)))
        ap.number("archive_properties.end", PROP_END)
        w.group("archive_properties", ap)
    if plans:
        ms = w.sub()
        ms.number("main_streams.id", PROP_MAIN_STREAMS)
        _write_streams_info(ms, plans, 0, pack_crcs, True, always_num_unpack_streams)
        ms.number("main_streams.end", PROP_END)
        w.group("main_streams", ms)
    if entries:
        _write_files_info(w, entries, file_properties)
    w.number("header.end", PROP_END)
    header = bytes(w.buf)
    levels = [("header", w.fields, None)]  # (level name, fields, pack position of content)

    # Pack data of the main folders, then of each packed header level, innermost first.
    packed = bytearray()
    pack_index = 0
    for plan in plans:
        for data in plan.coding.pack_streams:
            packed += _Writer(overrides, used).resolve("pack[%d].data" % pack_index, "raw", data)
            pack_index += 1

    content = header_hook(header) if header_hook else header
    for k in reversed(range(packed_header)):
        coding = _encode(header_method, content)
        level_pos = len(packed)
        lw = _Writer(overrides, used, "encoded[%d]." % k)
        for j, data in enumerate(coding.pack_streams):
            packed += lw.resolve("pack[%d].data" % j, "raw", data)
        plan = _FolderPlan(coding, [len(content)], [None],
                           crc32(content) if header_folder_crcs else None)
        lw.number("id", PROP_ENCODED_HEADER)
        _write_streams_info(lw, [plan], level_pos, header_pack_crcs, False)
        lw.number("end", PROP_END)
        stored = isinstance(header_method, Copy)
        levels[-1] = (levels[-1][0], levels[-1][1], level_pos if stored else False)
        levels.append(("encoded[%d]" % k, lw.fields, None))
        content = bytes(lw.buf)
    next_header = next_header_hook(content) if next_header_hook else content

    # Signature header.
    sw = _Writer(overrides, used, "signature.")
    sw.raw("magic", SIGNATURE)
    sw.byte("major", 0)
    sw.byte("minor", 4)
    tail = _Writer(overrides, used, "signature.")
    tail.u64("next_offset", len(packed))
    tail.u64("next_size", len(next_header))
    tail.u32("next_crc", crc32(next_header))
    sw.u32("start_crc", crc32(tail.buf))
    sw.group("tail", tail)  # "signature.tail" is a group too
    unused = set(overrides) - used
    if unused:
        raise KeyError("overrides name no field written: %s" % ", ".join(sorted(unused)))

    data = prefix + bytes(sw.buf) + bytes(packed) + next_header
    pack_pos = len(prefix) + len(sw.buf)
    next_pos = pack_pos + len(packed)

    fields = {}
    for name, off, raw in sw.fields:
        fields[name] = Field(name, "signature", off, raw, len(prefix) + off)
    for idx, (level, lfields, content_pos) in enumerate(levels):
        if idx == len(levels) - 1:
            base = next_pos
        elif content_pos is False or content_pos is None:
            base = None
        else:
            base = pack_pos + content_pos
        for name, off, raw in lfields:
            fields[name] = Field(name, level, off, raw, None if base is None else base + off)
    if truncate is not None:
        data = data[:truncate]
    return Built(data, header, next_header, fields, pack_pos, next_pos)


def make_archive(entries, **options):
    return build(entries, **options).data


# ------------------------------------------------------------ command line

def main(argv=None):
    ap = argparse.ArgumentParser(description="Write a 7z archive of a directory tree.")
    ap.add_argument("-o", "--output", required=True, help="archive to write")
    ap.add_argument("--prefix", help="file whose bytes go before the archive (stub)")
    ap.add_argument("--packed-header", nargs="?", type=int, const=1, default=0,
                    metavar="DEPTH", help="store the header packed, DEPTH levels deep")
    ap.add_argument("--per-file-folders", action="store_true",
                    help="one folder per file instead of one solid folder")
    ap.add_argument("--no-crc", action="store_true",
                    help="write no file, folder or pack CRCs")
    ap.add_argument("--list-fields", action="store_true",
                    help="print the header fields with their offsets")
    ap.add_argument("root", help="directory to archive; names are relative to it")
    argv = list(sys.argv[1:] if argv is None else argv)
    # "--packed-header ROOT" means depth 1, not a depth named ROOT.
    for i, arg in enumerate(argv[:-1]):
        if arg == "--packed-header" and not argv[i + 1].isdigit():
            argv.insert(i + 1, "1")
            break
    args = ap.parse_args(argv)

    prefix = b""
    prefix_mode = None
    if args.prefix:
        with open(args.prefix, "rb") as f:
            prefix = f.read()
        prefix_mode = os.stat(args.prefix).st_mode & 0o777
    crc = not args.no_crc
    built = build(from_tree(args.root),
                  folders="per_file" if args.per_file_folders else "solid",
                  file_crcs=crc, header_folder_crcs=crc,
                  packed_header=args.packed_header, prefix=prefix)
    with open(args.output, "wb") as f:
        f.write(built.data)
    if prefix_mode is not None and prefix_mode & 0o111:
        os.chmod(args.output, prefix_mode)
    if args.list_fields:
        for fld in sorted(built.fields.values(),
                          key=lambda x: (x.abs_offset is None, x.abs_offset or 0)):
            where = "-" if fld.abs_offset is None else "%d" % fld.abs_offset
            print("%8s %4d  %-40s %s" % (where, len(fld.raw), fld.name, fld.raw.hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
