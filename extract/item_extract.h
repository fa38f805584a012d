// Handing out one file's bytes through a cache of the last decoded folder.
#pragma once

#include <stdint.h>

#include "archive/archive_stream.h"
#include "archive/database.h"
#include "archive/result_code.h"

struct FolderCache {
    int32_t block_index;       // folder held in out_buffer, or -1
    uint8_t *out_buffer;       // folder output plus one spare byte, or null
    uint32_t out_buffer_size;  // folder output size, the spare byte not counted
};

// On RC_OK the file's bytes are out_buffer[*offset] .. out_buffer[*offset + *size - 1].
[[nodiscard]] ResultCode extract_item(const ArchiveDatabase *db, ArchiveStream *stream, uint32_t file_index,
                                      FolderCache *cache, uint32_t *offset, uint32_t *size);
