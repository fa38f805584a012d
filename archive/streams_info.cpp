// SPDX-License-Identifier: MIT
// Reading a streams-info section: where the packed data lies (pack info),
// how each folder decodes it (coders info), and how each folder's output
// splits into the data of single files (substreams info).
#include "archive/streams_info.h"

#include "archive/memory.h"

// Together the two limits cap a folder at 32 * 32 = 1024 input and 1024 output streams, so the
// 32-bit sums in read_folder cannot overflow.
constexpr uint32_t MAX_FOLDER_CODERS = 32;
constexpr uint32_t MAX_CODER_STREAMS = 32;

// Flags byte of a coder.
constexpr uint8_t CODER_ID_SIZE_MASK = 0x0F;
// A flags byte of 0x23, for example, announces three id bytes, then no stream counts (so one input
// and one output), then a block of properties.
constexpr uint8_t CODER_HAS_STREAM_COUNTS = 0x10;
constexpr uint8_t CODER_HAS_PROPS = 0x20;
constexpr uint8_t CODER_HAS_ALTERNATIVES = 0x80;
constexpr uint32_t MAX_METHOD_ID_SIZE = 8;

// A table of count entries, each of which takes at least one header byte:
// refused before it is allocated when the header has fewer bytes left
// (check_count_fits_header); cleared, so that one shared call serves every
// such table.
__attribute__((noinline)) static ResultCode listed_table_alloc(const HeaderCursor *cursor, void *slot, uint32_t count, uint32_t entry_size)
{
    ResultCode rc = check_count_fits_header(cursor, count);
    if (rc == RC_OK)
        rc = table_alloc(slot, count, entry_size, true);
    return rc;
}

template <typename T>
[[nodiscard]] static ResultCode alloc_listed_table(const HeaderCursor *cursor, T **slot, uint32_t count)
{
    return listed_table_alloc(cursor, slot, count, sizeof(T));
}

// The substream results handed back to the caller.
struct SubstreamSlots {
    // The count is stored before the three tables are allocated with that many entries. One index
    // addresses the same stream in all three, running through the folders in order.
    uint32_t *count;        // total unpack streams
    uint64_t **sizes;       // per unpack stream
    uint8_t **crc_defined;  // per unpack stream
    uint32_t **crcs;        // per unpack stream
};

// Out of line: inlined into read_streams_info it costs 24 bytes on the device.
__attribute__((noinline)) static ResultCode read_pack_info(HeaderCursor *cursor, uint64_t *pack_pos, ArchiveTables *tables)
{
    ResultCode rc = read_number(cursor, pack_pos);
    if (rc == RC_OK)
        rc = read_number32(cursor, &tables->num_pack_streams);
    if (rc == RC_OK)
        rc = wait_attribute(cursor, PROP_SIZE);
    if (rc == RC_OK)
        rc = alloc_listed_table(cursor, &tables->pack_sizes, tables->num_pack_streams);
    for (uint32_t i = 0; rc == RC_OK && i < tables->num_pack_streams; i++)
        rc = read_number(cursor, &tables->pack_sizes[i]);
    for (;;) {
        uint32_t id;
        if (rc == RC_OK)
            rc = next_property(cursor, prop_bit(PROP_CRC), &id);
        if (rc != RC_OK)
            return rc;
        if (id == PROP_END)
            break;
        rc = read_digests(cursor, tables->num_pack_streams, &tables->pack_crcs_defined, &tables->pack_crcs);
    }
    // Without a CRC property every pack stream is listed as unchecked.
    if (tables->pack_crcs_defined == nullptr) {
        rc = alloc_table(&tables->pack_crcs_defined, tables->num_pack_streams, true);
        if (rc == RC_OK)
            rc = alloc_table(&tables->pack_crcs, tables->num_pack_streams, true);
    }
    return rc;
}

// Passes over an alternative method of a coder; alternatives are not kept.
static ResultCode skip_alternative(HeaderCursor *cursor, uint8_t *flags)
{
    // The caller's flags are overwritten on purpose: read_coder loops on them, and this new byte
    // tells it whether yet another alternative follows.
    ResultCode rc = read_byte(cursor, flags);
    if (rc != RC_OK)
        return rc;
    uint32_t id_size = *flags & CODER_ID_SIZE_MASK;
    // The id is skipped by moving the cursor directly, not through read_byte, so its length has to
    // be tested here first. cur and avail must then move by the same amount.
    if (id_size > cursor->avail)
        return RC_ERROR_ARCHIVE;
    cursor->cur += id_size;
    cursor->avail -= id_size;
    if (*flags & CODER_HAS_STREAM_COUNTS) {
        uint32_t ignored;
        rc = read_number32(cursor, &ignored);
        if (rc == RC_OK)
            rc = read_number32(cursor, &ignored);
        if (rc != RC_OK)
            return rc;
    }
    if (*flags & CODER_HAS_PROPS)
        rc = skip_data(cursor);
    return rc;
}

// Out of line: inlined into the folder loop it costs 72 bytes on the device.
__attribute__((noinline)) static ResultCode read_coder(HeaderCursor *cursor, CoderInfo *coder)
{
    uint8_t flags;
    ResultCode rc = read_byte(cursor, &flags);
    if (rc != RC_OK)
        return rc;
    // The id bytes are taken before their count is judged.
    uint32_t id_size = flags & CODER_ID_SIZE_MASK;
    for (uint32_t k = 0; k < id_size; k++) {
        uint8_t b;
        rc = read_byte(cursor, &b);
        if (rc != RC_OK)
            return rc;
        coder->method_id = (coder->method_id << 8) | b;
    }
    if (id_size > MAX_METHOD_ID_SIZE)
        return RC_ERROR_UNSUPPORTED;
    coder->num_in_streams = 1;
    coder->num_out_streams = 1;
    if (flags & CODER_HAS_STREAM_COUNTS) {
        rc = read_number32(cursor, &coder->num_in_streams);
        if (rc == RC_OK)
            rc = read_number32(cursor, &coder->num_out_streams);
        if (rc != RC_OK)
            return rc;
        if (coder->num_in_streams > MAX_CODER_STREAMS || coder->num_out_streams > MAX_CODER_STREAMS)
            return RC_ERROR_UNSUPPORTED;
    }
    if (flags & CODER_HAS_PROPS) {
        uint64_t size;
        rc = read_number(cursor, &size);
        if (rc != RC_OK)
            return rc;
        if (size > MEM_MAX_SIZE)
            return RC_ERROR_MEM;
        // A size past the header's end cannot be satisfied: refuse it
        // before asking for a buffer of that size.
        if (size > cursor->avail)
            return RC_ERROR_ARCHIVE;
        rc = alloc_table(&coder->props, (uint32_t)size, false);
        if (rc != RC_OK)
            return rc;
        coder->props_size = (uint32_t)size;
        for (uint32_t k = 0; k < coder->props_size; k++)
            coder->props[k] = cursor->cur[k];
        cursor->cur += size;
        cursor->avail -= (uint32_t)size;
    }
    while (flags & CODER_HAS_ALTERNATIVES) {
        rc = skip_alternative(cursor, &flags);
        if (rc != RC_OK)
            return rc;
    }
    return RC_OK;
}

// Whether some bind pair feeds input stream in_index.
static bool is_bound_input(const Folder *folder, uint32_t in_index)
{
    for (uint32_t p = 0; p < folder->num_bind_pairs; p++) {
        if (folder->bind_pairs[p].in_index == in_index)
            return true;
    }
    return false;
}

// Out of line: inlined into read_coders_info it costs 16 bytes on the device.
__attribute__((noinline)) static ResultCode read_folder(HeaderCursor *cursor, Folder *folder)
{
    uint32_t num_coders;
    ResultCode rc = read_number32(cursor, &num_coders);
    if (rc != RC_OK)
        return rc;
    if (num_coders > MAX_FOLDER_CODERS)
        return RC_ERROR_UNSUPPORTED;
    rc = alloc_listed_table(cursor, &folder->coders, num_coders);
    if (rc != RC_OK)
        return rc;
    folder->num_coders = num_coders;
    uint32_t num_in = 0;
    uint32_t num_out = 0;
    for (uint32_t c = 0; c < num_coders; c++) {
        rc = read_coder(cursor, &folder->coders[c]);
        if (rc != RC_OK)
            return rc;
        num_in += folder->coders[c].num_in_streams;
        num_out += folder->coders[c].num_out_streams;
    }
    if (num_out == 0)
        return RC_ERROR_UNSUPPORTED;
    folder->num_bind_pairs = num_out - 1;
    rc = alloc_listed_table(cursor, &folder->bind_pairs, folder->num_bind_pairs);
    for (uint32_t p = 0; rc == RC_OK && p < folder->num_bind_pairs; p++) {
        rc = read_number32(cursor, &folder->bind_pairs[p].in_index);
        if (rc == RC_OK)
            rc = read_number32(cursor, &folder->bind_pairs[p].out_index);
    }
    if (rc != RC_OK)
        return rc;
    if (num_in < folder->num_bind_pairs)
        return RC_ERROR_UNSUPPORTED;
    folder->num_packed_streams = num_in - folder->num_bind_pairs;
    // A single pack stream's index is not stored; more are listed.
    if (folder->num_packed_streams > 1) {
        rc = check_count_fits_header(cursor, folder->num_packed_streams);
        if (rc != RC_OK)
            return rc;
    }
    rc = alloc_table(&folder->packed_streams, folder->num_packed_streams, false);
    if (rc != RC_OK || folder->num_packed_streams == 0)
        return rc;
    if (folder->num_packed_streams == 1) {
        // A single pack stream is not listed: it feeds the first unbound input.
        uint32_t in = 0;
        while (in < num_in && is_bound_input(folder, in))
            in++;
        if (in == num_in)
            return RC_ERROR_UNSUPPORTED;
        folder->packed_streams[0] = in;
        return RC_OK;
    }
    for (uint32_t k = 0; rc == RC_OK && k < folder->num_packed_streams; k++)
        rc = read_number32(cursor, &folder->packed_streams[k]);
    return rc;
}

static ResultCode read_coders_info(HeaderCursor *cursor, ArchiveTables *tables)
{
    ResultCode rc = wait_attribute(cursor, PROP_FOLDER);
    uint32_t num_folders = 0;
    if (rc == RC_OK)
        rc = read_number32(cursor, &num_folders);
    uint8_t external = 0;
    if (rc == RC_OK)
        rc = read_byte(cursor, &external);
    if (rc != RC_OK)
        return rc;
    if (external != 0)
        return RC_ERROR_UNSUPPORTED;
    rc = alloc_listed_table(cursor, &tables->folders, num_folders);
    if (rc != RC_OK)
        return rc;
    tables->num_folders = num_folders;
    for (uint32_t f = 0; rc == RC_OK && f < num_folders; f++)
        rc = read_folder(cursor, &tables->folders[f]);
    if (rc == RC_OK)
        rc = wait_attribute(cursor, PROP_CODERS_UNPACK_SIZE);
    for (uint32_t f = 0; rc == RC_OK && f < num_folders; f++) {
        Folder *folder = &tables->folders[f];
        uint32_t num_out = folder->num_bind_pairs + 1;
        rc = alloc_listed_table(cursor, &folder->unpack_sizes, num_out);
        for (uint32_t i = 0; rc == RC_OK && i < num_out; i++)
            rc = read_number(cursor, &folder->unpack_sizes[i]);
    }
    for (;;) {
        uint32_t id;
        if (rc == RC_OK)
            rc = next_property(cursor, prop_bit(PROP_CRC), &id);
        if (rc != RC_OK || id == PROP_END)
            return rc;
        uint8_t *defined = nullptr;
        uint32_t *digests = nullptr;
        rc = read_digests(cursor, num_folders, &defined, &digests);
        for (uint32_t f = 0; rc == RC_OK && f < num_folders; f++) {
            tables->folders[f].unpack_crc_defined = defined[f] != 0;
            tables->folders[f].unpack_crc = digests[f];
        }
        mem_free(defined);
        mem_free(digests);
    }
}

// Fills the per-stream CRCs from one PROP_CRC list. A folder of a single
// stream with its own CRC is not listed again: that stream takes the folder
// CRC.
static ResultCode read_substream_digests(HeaderCursor *cursor, const ArchiveTables *tables, uint32_t num_digests,
                                         const SubstreamSlots *out)
{
    uint8_t *defined = nullptr;
    uint32_t *digests = nullptr;
    ResultCode rc = read_digests(cursor, num_digests, &defined, &digests);
    if (rc == RC_OK) {
        // s counts all streams, d only the listed digests. With a first folder of one stream and
        // its own CRC and a second of two streams, s = 0 takes the folder CRC, while s = 1 and 2
        // take digests 0 and 1.
        uint32_t s = 0;
        uint32_t d = 0;
        for (uint32_t f = 0; f < tables->num_folders; f++) {
            const Folder *folder = &tables->folders[f];
            uint32_t n = folder->num_unpack_streams;
            if (n == 1 && folder->unpack_crc_defined) {
                (*out->crc_defined)[s] = 1;
                (*out->crcs)[s] = folder->unpack_crc;
                s++;
                continue;
            }
            for (uint32_t k = 0; k < n; k++, s++, d++) {
                (*out->crc_defined)[s] = defined[d];
                (*out->crcs)[s] = digests[d];
            }
        }
    }
    mem_free(defined);
    mem_free(digests);
    return rc;
}

static ResultCode read_substreams_info(HeaderCursor *cursor, ArchiveTables *tables, const SubstreamSlots *out)
{
    uint64_t total = tables->num_folders;
    for (uint32_t f = 0; f < tables->num_folders; f++)
        tables->folders[f].num_unpack_streams = 1;
    uint32_t id;
    ResultCode rc;
    for (;;) {
        rc = next_property(cursor, prop_bit(PROP_SIZE) | prop_bit(PROP_CRC) | prop_bit(PROP_NUM_UNPACK_STREAM), &id);
        if (rc != RC_OK)
            return rc;
        if (id != PROP_NUM_UNPACK_STREAM)
            break;
        total = 0;
        for (uint32_t f = 0; f < tables->num_folders; f++) {
            rc = read_number32(cursor, &tables->folders[f].num_unpack_streams);
            if (rc != RC_OK)
                return rc;
            total += tables->folders[f].num_unpack_streams;
        }
    }
    // A total or a size table beyond 32 bits is an allocation failure, as
    // for every table. Below that, each stream past the first of its folder
    // needs its size listed, so the streams cannot outnumber the folders and
    // the bytes left together.
    if (total > MEM_MAX_SIZE / sizeof(uint64_t))
        return RC_ERROR_MEM;
    rc = check_count_fits_header(cursor, total - (total < tables->num_folders ? total : tables->num_folders));
    if (rc != RC_OK)
        return rc;
    *out->count = (uint32_t)total;
    // Cleared, so that sizes step 4 leaves unwritten and CRCs no list gives read as 0.
    rc = alloc_table(out->sizes, *out->count, true);
    if (rc == RC_OK)
        rc = alloc_table(out->crc_defined, *out->count, true);
    if (rc == RC_OK)
        rc = alloc_table(out->crcs, *out->count, true);
    if (rc != RC_OK)
        return rc;

    uint64_t *sizes = *out->sizes;
    uint32_t s = 0;
    uint32_t num_digests = 0;
    for (uint32_t f = 0; f < tables->num_folders; f++) {
        const Folder *folder = &tables->folders[f];
        uint32_t n = folder->num_unpack_streams;
        if (n != 1 || !folder->unpack_crc_defined)
            num_digests += n;
        if (n == 0)
            continue;
        if (id != PROP_SIZE) {
            sizes[s++] = folder_unpack_size(folder);
            continue;
        }
        // The last stream's size is what the listed ones leave of the output.
        uint64_t sum = 0;
        for (uint32_t k = 1; k < n; k++, s++) {
            rc = read_number(cursor, &sizes[s]);
            if (rc != RC_OK)
                return rc;
            sum += sizes[s];
        }
        sizes[s++] = folder_unpack_size(folder) - sum;
    }
    // Each CRC list up to the end; a size list again is passed over.
    if (id == PROP_SIZE)
        rc = next_property(cursor, prop_bit(PROP_CRC), &id);
    while (rc == RC_OK && id == PROP_CRC) {
        rc = read_substream_digests(cursor, tables, num_digests, out);
        if (rc == RC_OK)
            rc = next_property(cursor, prop_bit(PROP_CRC), &id);
    }
    return rc;
}

ResultCode read_streams_info(HeaderCursor *cursor, uint64_t *pack_pos, ArchiveTables *tables,
                             uint32_t *num_substreams, uint64_t **substream_sizes, uint8_t **substream_crc_defined,
                             uint32_t **substream_crcs)
{
    const SubstreamSlots out = {num_substreams, substream_sizes, substream_crc_defined, substream_crcs};
    // A section met twice is refused: replacing its tables would leave the
    // sections read before it describing tables that no longer exist.
    uint32_t seen = 0;
    for (;;) {
        uint32_t id;
        ResultCode rc = read_id(cursor, &id);
        if (rc != RC_OK)
            return rc;
        if (id == PROP_END)
            return RC_OK;
        if (id != PROP_PACK_INFO && id != PROP_UNPACK_INFO && id != PROP_SUBSTREAMS_INFO)
            return RC_ERROR_UNSUPPORTED;
        uint32_t bit = 1u << id;
        if (seen & bit)
            return RC_ERROR_ARCHIVE;
        seen |= bit;
        if (id == PROP_PACK_INFO)
            rc = read_pack_info(cursor, pack_pos, tables);
        else if (id == PROP_UNPACK_INFO)
            rc = read_coders_info(cursor, tables);
        else
            rc = read_substreams_info(cursor, tables, &out);
        if (rc != RC_OK)
            return rc;
    }
}
