// One file's bytes, served from a cache of the last decoded folder.
#include "extract/item_extract.h"

#include "archive/memory.h"
#include "extract/crc32.h"
#include "extract/folder_decoder.h"

constexpr int32_t NO_FOLDER = -1;

// Decodes folder f into a fresh buffer with one spare byte behind the output.
// The old buffer goes first, so that at most one folder's output is held.
// *crc_checked tells whether the folder CRC was computed and matched.
static ResultCode decode_into_cache(const ArchiveDatabase *db, ArchiveStream *stream, int32_t f,
                                    FolderCache *cache, bool *crc_checked)
{
    const ArchiveTables *tables = &db->tables;
    const Folder *folder = &tables->folders[f];
    uint64_t size = folder_unpack_size(folder);
    uint32_t first_pack = db->folder_first_pack_stream[f];
    // A folder that takes no pack stream may sit behind the last one; the
    // decoder refuses its graph, but the position must not be read past the
    // table.
    uint64_t pos = db->data_offset;
    if (first_pack < tables->num_pack_streams)
        pos += db->pack_stream_offsets[first_pack];
    if (size > MEM_MAX_SIZE)
        return RC_ERROR_MEM;

    cache->block_index = f;
    mem_free(cache->out_buffer);
    cache->out_buffer = nullptr;
    ResultCode rc = stream_seek(stream, pos);
    if (rc != RC_OK)
        return rc;
    uint32_t n = (uint32_t)size;
    cache->out_buffer_size = n;
    if (n != 0) {
        // n + 1 must fit the 32-bit count as well.
        if (n == MEM_MAX_SIZE)
            return RC_ERROR_MEM;
        cache->out_buffer = (uint8_t *)mem_alloc(n + 1);
        if (cache->out_buffer == nullptr)
            return RC_ERROR_MEM;
    }
    rc = decode_folder(folder, tables->pack_sizes + first_pack, stream, pos, cache->out_buffer, n);
    if (rc != RC_OK)
        return rc;
    if (folder->unpack_crc_defined) {
        if (crc32_calc(cache->out_buffer, n) != folder->unpack_crc)
            return RC_ERROR_CRC;
        *crc_checked = true;
    }
    return RC_OK;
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
    bool folder_crc_checked = false;
    if (cache->out_buffer == nullptr || cache->block_index != f) {
        ResultCode rc = decode_into_cache(db, stream, f, cache, &folder_crc_checked);
        if (rc != RC_OK)
            return rc;
    }

    // Every comparison is against what is left of the output, so a huge size
    // from a damaged header cannot wrap around and pass.
    const FileEntry *files = db->tables.files;
    uint64_t out_size = cache->out_buffer_size;
    uint64_t start = 0;
    for (uint32_t i = db->folder_first_file[f]; i < file_index; i++) {
        if (files[i].size > out_size - start)
            return RC_ERROR_FILE_RANGE;
        start += files[i].size;
    }
    const FileEntry *file = &files[file_index];
    if (file->size > out_size - start)
        return RC_ERROR_FILE_RANGE;
    // A file that is the whole output of the folder whose CRC was just
    // verified, with the same CRC, would repeat that pass over the same bytes.
    bool verified = folder_crc_checked && start == 0 && file->size == out_size &&
                    file->crc == db->tables.folders[f].unpack_crc;
    if (file->crc_defined && !verified && crc32_calc(cache->out_buffer + start, (uint32_t)file->size) != file->crc)
        return RC_ERROR_CRC;
    *offset = (uint32_t)start;
    *size = (uint32_t)file->size;
    return RC_OK;
}
