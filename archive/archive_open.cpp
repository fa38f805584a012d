// SPDX-License-Identifier: MIT
// Finding the signature header in the first 2 MiB of a file, reading and
// checking the next header, unpacking it while it is encoded, and handing
// the plain header to the header parse.
#include "archive/archive_open.h"

#include <string.h>

#include "archive/header_cursor.h"
#include "archive/header_parse.h"
#include "archive/memory.h"
#include "archive/streams_info.h"
#include "extract/crc32.h"
#include "extract/folder_decoder.h"

// The signature is 0x37 followed by SIGNATURE_TAIL. The six bytes are never
// stored together: a self-extracting archive searches its own program file,
// and would otherwise find the program instead of the archive behind it.
constexpr uint8_t SIGNATURE_FIRST = 0x37;
static const uint8_t SIGNATURE_TAIL[5] = {0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// The signature header, 32 bytes.
constexpr uint32_t SIG_HEADER_SIZE = 32;
constexpr uint32_t SIG_MAJOR_VERSION = 6;     // offset of the major version
constexpr uint32_t SIG_START_CRC = 8;         // CRC-32 of bytes 12 to 31
constexpr uint32_t SIG_NEXT_OFFSET = 12;      // counted from the end of this header
constexpr uint32_t SIG_NEXT_SIZE = 20;
constexpr uint32_t SIG_NEXT_CRC = 28;

// Each unpacking must lead to a plain header within this many encoded
// headers: an encoded header that unpacks to itself would otherwise loop.
constexpr uint32_t MAX_ENCODED_HEADERS = 4;

static uint64_t get_le(const uint8_t *p, uint32_t width)
{
    uint64_t value = 0;
    for (uint32_t k = width; k-- > 0;)
        value = value << 8 | p[k];
    return value;
}

static bool signature_at(const uint8_t *p)
{
    if (p[0] != SIGNATURE_FIRST)
        return false;
    for (uint32_t k = 0; k < sizeof SIGNATURE_TAIL; k++) {
        if (p[1 + k] != SIGNATURE_TAIL[k])
            return false;
    }
    return true;
}

// Copies the 32-byte signature header out of the stream; start_pos is the
// file offset just behind it. Windows overlap by 31 bytes, so a header that
// starts near a window's end is found whole in the next.
static ResultCode find_signature(ArchiveStream *stream, uint64_t *start_pos, uint8_t *sig_header)
{
    uint64_t base = SIG_HEADER_SIZE;
    for (;;) {
        const uint8_t *view;
        uint32_t len = STREAM_BUFFER_SIZE;
        if (stream_look_ahead(stream, &view, &len) != RC_OK || len < SIG_HEADER_SIZE)
            return RC_ERROR_NO_ARCHIVE;
        for (uint32_t p = 0; p <= len - SIG_HEADER_SIZE; p++) {
            if (signature_at(view + p)) {
                memcpy(sig_header, view + p, SIG_HEADER_SIZE);
                *start_pos = base + p;
                return RC_OK;
            }
        }
        uint32_t passed = len - (SIG_HEADER_SIZE - 1);
        base += passed;
        stream_skip(stream, passed);
        if (base > SIGNATURE_SCAN_LIMIT)
            return RC_ERROR_NO_ARCHIVE;
    }
}

// Decodes the one folder that an encoded header describes into a new
// buffer of its output size.
static ResultCode decode_header_folder(const ArchiveTables *tables, uint64_t pack_pos, ArchiveStream *stream,
                                       uint8_t **out, uint32_t *out_size)
{
    if (tables->num_folders != 1)
        return RC_ERROR_ARCHIVE;
    const Folder *folder = &tables->folders[0];
    // The decoder reads one pack_sizes entry per pack stream of the folder.
    if (folder->num_packed_streams > tables->num_pack_streams)
        return RC_ERROR_ARCHIVE;
    uint64_t size = folder_unpack_size(folder);
    ResultCode rc = stream_seek(stream, pack_pos);
    if (rc != RC_OK)
        return rc;
    // A BCJ2 folder's side buffers lie behind its output.
    uint64_t side = folder_side_size(folder, tables->pack_sizes);
    if (size > MEM_MAX_SIZE || side > MEM_MAX_SIZE - size)
        return RC_ERROR_MEM;
    *out = (uint8_t *)mem_alloc((uint32_t)(size + side));
    if (*out == nullptr)
        return RC_ERROR_MEM;
    *out_size = (uint32_t)size;
    rc = decode_folder(folder, tables->pack_sizes, stream, pack_pos, *out, *out_size, *out + size);
    if (rc == RC_OK && folder->unpack_crc_defined && crc32_calc(*out, *out_size) != folder->unpack_crc)
        rc = RC_ERROR_CRC;
    return rc;
}

// Replaces *header (released in every case) by its unpacked form, and sets
// the cursor over all of it. The cursor stands behind PROP_ENCODED_HEADER.
static ResultCode unpack_header(uint64_t start_pos, ArchiveStream *stream, uint8_t **header, HeaderCursor *cursor)
{
    ArchiveTables tables = {};
    uint64_t pack_pos = 0;
    uint32_t num_substreams = 0;
    uint64_t *sizes = nullptr;
    uint8_t *crc_defined = nullptr;
    uint32_t *crcs = nullptr;
    uint8_t *out = nullptr;
    uint32_t out_size = 0;
    HeaderCursor info = *cursor;
    ResultCode rc = read_streams_info(&info, &pack_pos, &tables, &num_substreams, &sizes, &crc_defined, &crcs);
    if (rc == RC_OK)
        rc = decode_header_folder(&tables, start_pos + pack_pos, stream, &out, &out_size);
    archive_tables_free(&tables);
    mem_free(sizes);
    mem_free(crc_defined);
    mem_free(crcs);
    mem_free(*header);
    *header = nullptr;
    if (rc != RC_OK) {
        mem_free(out);
        return rc;
    }
    *header = out;
    *cursor = HeaderCursor{out, out_size};
    return RC_OK;
}

// Reads the next header into *header (owned by the caller also on failure)
// and checks its CRC.
static ResultCode read_next_header(ArchiveStream *stream, uint64_t pos, uint32_t size, uint32_t crc,
                                   uint8_t **header)
{
    // The header's last byte is read first: a header that the file cannot
    // hold fails before a buffer of its size is asked for, as whether that
    // would be had depends on the machine.
    uint8_t last;
    ResultCode rc = stream_seek(stream, pos + size - 1);
    if (rc == RC_OK)
        rc = stream_read_exact(stream, &last, 1);
    if (rc == RC_OK)
        rc = stream_seek(stream, pos);
    if (rc != RC_OK)
        return rc;
    *header = (uint8_t *)mem_alloc(size);
    if (*header == nullptr)
        return RC_ERROR_MEM;
    rc = stream_read_exact(stream, *header, size);
    if (rc == RC_OK && crc32_calc(*header, size) != crc)
        rc = RC_ERROR_ARCHIVE;
    return rc;
}

static ResultCode open_header(ArchiveDatabase *db, ArchiveStream *stream, uint8_t **header, HeaderCursor *cursor)
{
    for (uint32_t unpacked = 0;; unpacked++) {
        uint32_t id;
        ResultCode rc = read_id(cursor, &id);
        if (rc != RC_OK)
            return rc;
        if (id == PROP_HEADER)
            return parse_header(db, cursor);
        if (id != PROP_ENCODED_HEADER)
            return RC_ERROR_UNSUPPORTED;
        if (unpacked == MAX_ENCODED_HEADERS)
            return RC_ERROR_ARCHIVE;
        rc = unpack_header(db->start_pos, stream, header, cursor);
        if (rc != RC_OK)
            return rc;
    }
}

ResultCode archive_open(ArchiveDatabase *db, ArchiveStream *stream)
{
    memset(db, 0, sizeof *db);
    uint8_t sig[SIG_HEADER_SIZE];
    ResultCode rc = find_signature(stream, &db->start_pos, sig);
    if (rc != RC_OK)
        return rc;
    if (sig[SIG_MAJOR_VERSION] != 0)
        return RC_ERROR_UNSUPPORTED;
    if (crc32_calc(sig + SIG_NEXT_OFFSET, SIG_HEADER_SIZE - SIG_NEXT_OFFSET) != get_le(sig + SIG_START_CRC, 4))
        return RC_ERROR_CRC;
    uint64_t next_offset = get_le(sig + SIG_NEXT_OFFSET, 8);
    uint64_t next_size = get_le(sig + SIG_NEXT_SIZE, 8);
    if (next_size > MEM_MAX_SIZE)
        return RC_ERROR_MEM;
    if (next_size == 0)
        return RC_OK;
    uint64_t next_pos = db->start_pos + next_offset;
    if (next_pos < next_offset)
        return RC_ERROR_NO_ARCHIVE;

    uint8_t *header = nullptr;
    rc = read_next_header(stream, next_pos, (uint32_t)next_size, (uint32_t)get_le(sig + SIG_NEXT_CRC, 4), &header);
    HeaderCursor cursor = {header, (uint32_t)next_size};
    if (rc == RC_OK)
        rc = open_header(db, stream, &header, &cursor);
    if (rc != RC_OK) {
        mem_free(header);
        return rc;
    }
    db->header_buffer = header;
    return RC_OK;
}
