// SPDX-License-Identifier: MIT
// Handing out one file's bytes through a cache of the last decoded folder.
#pragma once

#include <stdint.h>

#include "archive/archive_stream.h"
#include "archive/database.h"
#include "archive/result_code.h"
#include "extract/folder_decoder.h"

// The folder's output is checked once, right after decoding: one CRC pass
// over each file's bytes, from which the folder's CRC follows by
// combination. The files' CRCs stay in file_crcs, so that a request only
// compares. The files are requested in order, so each offset follows from
// the one before (next_*), never from a sum over the whole folder.
// out_buffer's block is obtained once, for the largest folder, and serves
// every folder in turn.
struct FolderCache {
    int32_t block_index;       // folder held in out_buffer, or -1
    uint8_t *out_buffer;       // folder output plus one spare byte, then file_crcs; or null
    uint32_t out_buffer_size;  // folder output size, the spare byte not counted
    uint32_t *file_crcs;       // per unpack stream of the folder, inside out_buffer's block; or null
    uint32_t next_file;        // a file of block_index whose offset is known ...
    uint32_t next_offset;      // ... that offset ...
    uint32_t next_stream;      // ... and its unpack stream index
    uint32_t capacity;         // bytes of out_buffer's block; 0 while it is null
    ProbTable table;           // the LZMA coders' probabilities for every folder; released with out_buffer
    bool whole;                // every file of a folder compared as soon as it is decoded
};

// Before the first entry is tested or made: the block that the largest folder needs and the probability table of the
// largest coder go into the cache (RC_ERROR_MEM otherwise); every pack
// stream whose CRC the archive records is checked, in file order
// (RC_ERROR_CRC; RC_ERROR_DATA when the file ends inside one). With whole,
// a folder's files are all compared with their CRCs when it is decoded, so
// that the first request of a folder fails when any of its files is
// damaged. extract_item serves only a cache prepared so.
[[nodiscard]] ResultCode extract_prepare(const ArchiveDatabase *db, ArchiveStream *stream, FolderCache *cache,
                                         bool whole);

// On RC_OK the file's bytes are out_buffer[*offset] .. out_buffer[*offset + *size - 1].
[[nodiscard]] ResultCode extract_item(const ArchiveDatabase *db, ArchiveStream *stream, uint32_t file_index,
                                      FolderCache *cache, uint32_t *offset, uint32_t *size);
