// Decoding one folder (a coder graph over its pack streams) into a buffer.
#pragma once

#include <stdint.h>

#include "archive/archive_stream.h"
#include "archive/database.h"
#include "archive/result_code.h"

constexpr uint64_t METHOD_COPY = 0x00;
constexpr uint64_t METHOD_LZMA = 0x030101;
constexpr uint64_t METHOD_LZMA2 = 0x21;
constexpr uint64_t METHOD_BCJ_X86 = 0x03030103;
constexpr uint64_t METHOD_BCJ_ARM = 0x03030501;
constexpr uint64_t METHOD_BCJ2 = 0x0303011B;

// One input, one output, and copy, LZMA or LZMA2.
bool is_main_coder(const CoderInfo *coder);

// pack_sizes: this folder's pack stream sizes, entry 0 its first;
// pack_pos: absolute offset of its first pack stream. RC_OK only when exactly
// out_size bytes of output were written into out_buffer.
[[nodiscard]] ResultCode decode_folder(const Folder *folder, const uint64_t *pack_sizes, ArchiveStream *stream,
                                       uint64_t pack_pos, uint8_t *out_buffer, uint32_t out_size);
