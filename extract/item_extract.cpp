// SPDX-License-Identifier: MIT
// One file's bytes, served from a cache of the last decoded folder.
#include "extract/item_extract.h"

#include "archive/memory.h"
#include "extract/crc32.h"
#include "extract/folder_decoder.h"

constexpr int32_t NO_FOLDER = -1;

// One CRC pass over the files' bytes of the freshly decoded folder f: each
// file's CRC goes into file_crcs, and the folder's CRC is combined from
// them, with the bytes that no file covers (behind the last file, or from
// the first file that does not fit) taken in directly. A file's CRC is
// computed only where it is stored or the folder's is.
static ResultCode check_folder(const ArchiveDatabase *db, int32_t f, FolderCache *cache)
{
    const Folder *folder = &db->tables.folders[f];
    bool whole = folder->unpack_crc_defined != 0;
    const uint8_t *out = cache->out_buffer;
    uint32_t n = cache->out_buffer_size;
    uint32_t folder_crc = 0;
    uint32_t covered = 0;
    // An empty output has no buffer, and all its files are empty.
    uint32_t streams = n != 0 ? folder->num_unpack_streams : 0;
    uint32_t s = 0;
    for (uint32_t i = db->folder_first_file[f]; i < db->tables.num_files && s < streams; i++) {
        const FileEntry *file = &db->tables.files[i];
        if (!file->has_stream)
            continue;
        // The request for this file fails on its range, and so does every
        // later one.
        if (file->size > n - covered)
            break;
        uint32_t size = (uint32_t)file->size;
        if (whole || file->crc_defined) {
            uint32_t crc = crc32_calc(out + covered, size);
            cache->file_crcs[s] = crc;
            if (cache->whole && file->crc_defined && crc != file->crc)
                return RC_ERROR_CRC;
            if (whole)
                folder_crc = crc32_combine(folder_crc, crc, size);
        }
        covered += size;
        s++;
    }
    if (!whole)
        return RC_OK;
    folder_crc = crc32_combine(folder_crc, crc32_calc(out + covered, n - covered), n - covered);
    return folder_crc == folder->unpack_crc ? RC_OK : RC_ERROR_CRC;
}

// A block size that cannot be had.
constexpr uint32_t BLOCK_TOO_LARGE = 0xFFFFFFFF;

// The bytes folder f takes in the cache's block: its output and the spare
// byte, then (at *crcs_at) the files' CRCs. Those are written only after
// decoding, so a BCJ2 folder's side buffers take the same place meanwhile.
static uint32_t folder_block_size(const ArchiveDatabase *db, uint32_t f, uint32_t *crcs_at)
{
    const Folder *folder = &db->tables.folders[f];
    uint64_t size = folder_unpack_size(folder);
    if (size > MEM_MAX_SIZE)
        return BLOCK_TOO_LARGE;
    uint64_t at = (size + 1 + sizeof(uint32_t) - 1) & ~(uint64_t)(sizeof(uint32_t) - 1);
    uint64_t crcs = (uint64_t)folder->num_unpack_streams * sizeof(uint32_t);
    uint64_t side = folder_side_size(folder, db->tables.pack_sizes + db->folder_first_pack_stream[f]);
    uint64_t block = at + (crcs > side ? crcs : side);
    *crcs_at = (uint32_t)at;
    return block < BLOCK_TOO_LARGE ? (uint32_t)block : BLOCK_TOO_LARGE;
}

// Decodes folder f into the cache's block and checks it.
static ResultCode decode_into_cache(const ArchiveDatabase *db, ArchiveStream *stream, int32_t f,
                                    FolderCache *cache)
{
    const ArchiveTables *tables = &db->tables;
    const Folder *folder = &tables->folders[f];
    uint32_t first_pack = db->folder_first_pack_stream[f];
    // A folder that takes no pack stream may sit behind the last one; the
    // decoder refuses its graph, but the position must not be read past the
    // table.
    uint64_t pos = db->data_offset;
    if (first_pack < tables->num_pack_streams)
        pos += db->pack_stream_offsets[first_pack];
    uint32_t crcs_at = 0;
    // The block holds any folder with files (extract_prepare).
    if (folder_block_size(db, (uint32_t)f, &crcs_at) > cache->capacity)
        return RC_ERROR_MEM;

    cache->block_index = f;
    cache->file_crcs = nullptr;
    cache->next_file = db->folder_first_file[f];
    cache->next_offset = 0;
    cache->next_stream = 0;
    ResultCode rc = stream_seek(stream, pos);
    if (rc != RC_OK)
        return rc;
    uint32_t n = (uint32_t)folder_unpack_size(folder);
    cache->out_buffer_size = n;
    uint8_t *after = cache->out_buffer + crcs_at;
    rc = decode_folder(folder, tables->pack_sizes + first_pack, stream, pos, cache->out_buffer, n, after,
                       &cache->table);
    if (rc != RC_OK)
        return rc;
    cache->file_crcs = (uint32_t *)after;
    return check_folder(db, f, cache);
}

// The pack-stream loop with a CRC for its coder: each window goes into the
// running CRC whole, and the stream ends where its bytes do.
static ResultCode crc_step(void *crc, const uint8_t *src, uint32_t *src_len, uint32_t *, PackStepStatus *status)
{
    uint32_t *running = (uint32_t *)crc;
    *running = crc32_combine(*running, crc32_calc(src, *src_len), *src_len);
    *status = *src_len != 0 ? STEP_NEED_INPUT : STEP_ENDED;
    return RC_OK;
}

// Each pack stream with a recorded CRC; a file that ends inside one is
// RC_ERROR_DATA, as for a coder's pack stream.
static ResultCode check_pack_streams(const ArchiveDatabase *db, ArchiveStream *stream)
{
    const ArchiveTables *tables = &db->tables;
    for (uint32_t j = 0; j < tables->num_pack_streams; j++) {
        if (!tables->pack_crcs_defined[j])
            continue;
        uint32_t crc = 0;
        ResultCode rc = stream_seek(stream, db->data_offset + db->pack_stream_offsets[j]);
        if (rc == RC_OK)
            rc = decode_pack_stream(stream, tables->pack_sizes[j], 0, crc_step, &crc);
        if (rc == RC_OK && crc != tables->pack_crcs[j])
            rc = RC_ERROR_CRC;
        if (rc != RC_OK)
            return rc;
    }
    return RC_OK;
}

ResultCode extract_prepare(const ArchiveDatabase *db, ArchiveStream *stream, FolderCache *cache, bool whole)
{
    cache->whole = whole;
    uint32_t largest = 0;
    uint32_t probs = 0;
    for (uint32_t f = 0; f < db->tables.num_folders; f++) {
        uint32_t crcs_at;
        uint32_t block = folder_block_size(db, f, &crcs_at);
        uint32_t count;
        // A folder without files is never decoded; one whose coders are
        // refused fails at its first file.
        if (db->tables.folders[f].num_unpack_streams == 0)
            continue;
        if (block > largest)
            largest = block;
        if (folder_check_coders(&db->tables.folders[f], &count) == RC_OK && count > probs)
            probs = count;
    }
    if (largest == BLOCK_TOO_LARGE)
        return RC_ERROR_MEM;
    cache->out_buffer = (uint8_t *)mem_alloc(largest);
    if (largest != 0 && cache->out_buffer == nullptr)
        return RC_ERROR_MEM;
    cache->capacity = largest;
    // Below 2^23 entries (lc + lp at most 12): the byte count cannot wrap.
    cache->table.probs = (uint16_t *)mem_alloc(probs * (uint32_t)sizeof(uint16_t));
    if (probs != 0 && cache->table.probs == nullptr)
        return RC_ERROR_MEM;
    cache->table.count = probs;
    return check_pack_streams(db, stream);
}

ResultCode extract_item(const ArchiveDatabase *db, ArchiveStream *stream, uint32_t file_index, FolderCache *cache,
                        uint32_t *offset, uint32_t *size)
{
    *offset = 0;
    *size = 0;
    int32_t f = db->file_to_folder[file_index];
    if (f == NO_FOLDER) {
        // The kept buffer is no longer claimed by any folder.
        cache->block_index = NO_FOLDER;
        return RC_OK;
    }
    // file_crcs is set once a decode has succeeded.
    if (cache->file_crcs == nullptr || cache->block_index != f) {
        ResultCode rc = decode_into_cache(db, stream, f, cache);
        if (rc != RC_OK)
            return rc;
    }

    // Files come in order: the walk from the last request's file is one
    // step. Every comparison is against what is left of the output, so a
    // huge size from a damaged header cannot wrap around and pass.
    const FileEntry *files = db->tables.files;
    uint32_t out_size = cache->out_buffer_size;
    if (file_index < cache->next_file) {
        cache->next_file = db->folder_first_file[f];
        cache->next_offset = 0;
        cache->next_stream = 0;
    }
    for (; cache->next_file < file_index; cache->next_file++) {
        const FileEntry *earlier = &files[cache->next_file];
        if (earlier->size > out_size - cache->next_offset)
            return RC_ERROR_FILE_RANGE;
        cache->next_offset += (uint32_t)earlier->size;
        cache->next_stream += earlier->has_stream;
    }
    const FileEntry *file = &files[file_index];
    uint32_t start = cache->next_offset;
    if (file->size > out_size - start)
        return RC_ERROR_FILE_RANGE;
    if (file->crc_defined) {
        uint32_t crc = file->size != 0 ? cache->file_crcs[cache->next_stream] : 0;
        if (crc != file->crc)
            return RC_ERROR_CRC;
    }
    *offset = start;
    *size = (uint32_t)file->size;
    return RC_OK;
}
