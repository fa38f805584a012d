// SPDX-License-Identifier: MIT
// Parsing a plain header: archive properties, the main streams info, the
// file records with their names, and the index tables derived from them.
#include "archive/header_parse.h"

#include "archive/memory.h"
#include "archive/streams_info.h"

constexpr uint64_t BITS_PER_BYTE = 8;

// Tables that live only while the header is parsed.
struct HeaderTemps {
    uint64_t *substream_sizes;      // per unpack stream
    uint8_t *substream_crc_defined; // per unpack stream
    uint32_t *substream_crcs;       // per unpack stream
    uint32_t num_substreams;        // entries of the three tables above
    uint8_t *empty_stream;          // per file: 1 = no data
    uint32_t num_empty;             // 1 elements of empty_stream
    uint8_t *empty_file;            // per data-less entry: 1 = file, 0 = directory
    uint32_t num_empty_file;        // entries of empty_file
    uint8_t *defined;               // scratch: defined flags of times or attributes
};

// Out of line: link-time optimisation then compiles the header parse
// around it smaller (44 bytes on the device).
__attribute__((noinline)) static void temps_free(HeaderTemps *temps)
{
    mem_free(temps->substream_sizes);
    mem_free(temps->substream_crc_defined);
    mem_free(temps->substream_crcs);
    mem_free(temps->empty_stream);
    mem_free(temps->empty_file);
    mem_free(temps->defined);
}

// Takes the external byte that precedes in-header data; data stored
// elsewhere is not supported.
static ResultCode read_external(HeaderCursor *cursor)
{
    uint8_t external;
    ResultCode rc = read_byte(cursor, &external);
    if (rc == RC_OK && external != 0)
        rc = RC_ERROR_UNSUPPORTED;
    return rc;
}

// The names stay in the header buffer; name_offsets counts UTF-16 units.
static ResultCode read_names(ArchiveDatabase *db, HeaderCursor *cursor, uint64_t body_size)
{
    ResultCode rc = read_external(cursor);
    if (rc != RC_OK)
        return rc;
    uint64_t bytes = body_size - 1;
    if (body_size == 0 || (bytes & 1) != 0)
        return RC_ERROR_ARCHIVE;
    uint32_t num_units = (uint32_t)(bytes / 2);
    uint32_t num_files = db->tables.num_files;
    // Every name takes at least its zero unit.
    if (num_files > num_units)
        return RC_ERROR_ARCHIVE;
    rc = alloc_table(&db->name_offsets, num_files + 1, true);
    if (rc != RC_OK)
        return rc;
    const uint8_t *units = cursor->cur;
    db->names_utf16 = units;
    uint32_t k = 0;
    for (uint32_t i = 0; i < num_files; i++) {
        db->name_offsets[i] = k;
        if (k >= num_units)
            return RC_ERROR_ARCHIVE;
        for (;;) {
            if (k == num_units)
                return RC_ERROR_ARCHIVE;
            uint32_t unit = units[2 * k] | (uint32_t)units[2 * k + 1] << 8;
            k++;
            if (unit == 0)
                break;
        }
    }
    db->name_offsets[num_files] = k;
    if (k != num_units)
        return RC_ERROR_ARCHIVE;
    cursor->cur += bytes;
    cursor->avail -= (uint32_t)bytes;
    return RC_OK;
}

// PROP_MTIME and PROP_ATTRIBUTES: a defined vector, then one value for each
// defined file.
static ResultCode read_file_values(ArchiveTables *tables, HeaderCursor *cursor, uint32_t id, HeaderTemps *temps)
{
    ResultCode rc = read_defined_vector(cursor, tables->num_files, &temps->defined);
    if (rc == RC_OK)
        rc = read_external(cursor);
    for (uint32_t i = 0; rc == RC_OK && i < tables->num_files; i++) {
        FileEntry *file = &tables->files[i];
        if (!temps->defined[i])
            continue;
        if (id == PROP_ATTRIBUTES) {
            rc = read_u32(cursor, &file->attrib);
            continue;
        }
        uint32_t low = 0;
        uint32_t high = 0;
        file->mtime_defined = 1;
        rc = read_u32(cursor, &low);
        if (rc == RC_OK)
            rc = read_u32(cursor, &high);
        file->mtime = (uint64_t)high << 32 | low;
    }
    mem_free(temps->defined);
    temps->defined = nullptr;
    return rc;
}

static ResultCode read_files_info(ArchiveDatabase *db, HeaderCursor *cursor, HeaderTemps *temps)
{
    ArchiveTables *tables = &db->tables;
    uint32_t num_files;
    ResultCode rc = read_number32(cursor, &num_files);
    // An entry either has data, and with it an unpack stream of its own, or
    // is marked in the empty-stream vector, which spends a bit on every
    // entry; entries without names or other properties take no more. A
    // count that neither can describe is refused before its table exists.
    if (rc == RC_OK && num_files > temps->num_substreams && num_files > BITS_PER_BYTE * (uint64_t)cursor->avail)
        rc = RC_ERROR_ARCHIVE;
    if (rc == RC_OK)
        rc = alloc_table(&tables->files, num_files, true);
    if (rc != RC_OK)
        return rc;
    tables->num_files = num_files;
    for (uint32_t i = 0; i < num_files; i++)
        tables->files[i].attrib = ATTRIB_NONE;

    for (;;) {
        uint32_t id;
        uint64_t size;
        rc = read_id(cursor, &id);
        if (rc != RC_OK)
            return rc;
        if (id == PROP_END)
            break;
        rc = read_number(cursor, &size);
        if (rc != RC_OK)
            return rc;
        if (size > cursor->avail)
            return RC_ERROR_ARCHIVE;
        if (id == PROP_EMPTY_STREAM) {
            rc = read_bit_vector(cursor, num_files, &temps->empty_stream);
            temps->num_empty = 0;
            for (uint32_t i = 0; rc == RC_OK && i < num_files; i++)
                temps->num_empty += temps->empty_stream[i];
        } else if (id == PROP_EMPTY_FILE) {
            temps->num_empty_file = 0;
            rc = read_bit_vector(cursor, temps->num_empty, &temps->empty_file);
            if (rc == RC_OK)
                temps->num_empty_file = temps->num_empty;
        } else if (id == PROP_NAME) {
            rc = read_names(db, cursor, size);
        } else if (id == PROP_MTIME || id == PROP_ATTRIBUTES) {
            rc = read_file_values(tables, cursor, id, temps);
        } else {
            cursor->cur += size;
            cursor->avail -= (uint32_t)size;
        }
        if (rc != RC_OK)
            return rc;
    }

    // Hand the unpack streams, in order, to the entries that have data.
    uint32_t with_data = num_files;
    if (temps->empty_stream != nullptr)
        with_data -= temps->num_empty;
    if (with_data > temps->num_substreams)
        return RC_ERROR_ARCHIVE;
    uint32_t s = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < num_files; i++) {
        FileEntry *file = &tables->files[i];
        if (temps->empty_stream != nullptr && temps->empty_stream[i]) {
            // An empty_file shorter than the data-less entries (it came
            // before empty_stream) leaves the rest directories.
            bool empty_file = k < temps->num_empty_file && temps->empty_file[k];
            file->has_stream = 0;
            file->is_dir = !empty_file;
            file->size = 0;
            k++;
            continue;
        }
        file->has_stream = 1;
        file->is_dir = 0;
        file->size = temps->substream_sizes[s];
        file->crc = temps->substream_crcs[s];
        file->crc_defined = temps->substream_crc_defined[s];
        s++;
    }
    return RC_OK;
}

static ResultCode compute_derived_tables(ArchiveDatabase *db)
{
    ArchiveTables *tables = &db->tables;
    ResultCode rc = alloc_table(&db->folder_first_pack_stream, tables->num_folders, false);
    if (rc != RC_OK)
        return rc;
    // Folders take consecutive pack streams; refuse folders that would take
    // more than the pack info lists.
    uint64_t first_pack = 0;
    for (uint32_t f = 0; f < tables->num_folders; f++) {
        db->folder_first_pack_stream[f] = (uint32_t)first_pack;
        first_pack += tables->folders[f].num_packed_streams;
        if (first_pack > tables->num_pack_streams)
            return RC_ERROR_ARCHIVE;
    }
    rc = alloc_table(&db->pack_stream_offsets, tables->num_pack_streams, false);
    if (rc != RC_OK)
        return rc;
    uint64_t offset = 0;
    for (uint32_t j = 0; j < tables->num_pack_streams; j++) {
        db->pack_stream_offsets[j] = offset;
        offset += tables->pack_sizes[j];
    }
    // Cleared: folders behind the last entry with data are never reached.
    rc = alloc_table(&db->folder_first_file, tables->num_folders, true);
    if (rc == RC_OK)
        rc = alloc_table(&db->file_to_folder, tables->num_files, false);
    if (rc != RC_OK)
        return rc;

    uint32_t f = 0;
    uint32_t m = 0;
    for (uint32_t i = 0; i < tables->num_files; i++) {
        const FileEntry *file = &tables->files[i];
        if (!file->has_stream && m == 0) {
            db->file_to_folder[i] = -1;
            continue;
        }
        if (m == 0) {
            // Folders without unpack streams are passed over.
            for (;;) {
                if (f >= tables->num_folders)
                    return RC_ERROR_ARCHIVE;
                db->folder_first_file[f] = i;
                if (tables->folders[f].num_unpack_streams != 0)
                    break;
                f++;
            }
        }
        db->file_to_folder[i] = (int32_t)f;
        // A data-less entry inside a partly used folder maps to it but
        // takes none of its streams.
        if (!file->has_stream)
            continue;
        if (++m == tables->folders[f].num_unpack_streams) {
            f++;
            m = 0;
        }
    }
    return RC_OK;
}

static ResultCode parse_sections(ArchiveDatabase *db, HeaderCursor *cursor, HeaderTemps *temps)
{
    uint32_t id;
    ResultCode rc = read_id(cursor, &id);
    if (rc == RC_OK && id == PROP_ARCHIVE_PROPERTIES) {
        // Every archive property is passed over.
        rc = next_property(cursor, 0, &id);
        if (rc == RC_OK)
            rc = read_id(cursor, &id);
    }
    if (rc == RC_OK && id == PROP_MAIN_STREAMS) {
        rc = read_streams_info(cursor, &db->data_offset, &db->tables, &temps->num_substreams,
                               &temps->substream_sizes, &temps->substream_crc_defined, &temps->substream_crcs);
        db->data_offset += db->start_pos;
        if (rc == RC_OK)
            rc = read_id(cursor, &id);
    }
    if (rc != RC_OK)
        return rc;
    if (id == PROP_FILES_INFO)
        rc = read_files_info(db, cursor, temps);
    else if (id != PROP_END)
        rc = RC_ERROR_ARCHIVE;
    if (rc == RC_OK)
        rc = compute_derived_tables(db);
    return rc;
}

ResultCode parse_header(ArchiveDatabase *db, HeaderCursor *cursor)
{
    HeaderTemps temps = {};
    ResultCode rc = parse_sections(db, cursor, &temps);
    temps_free(&temps);
    return rc;
}
