// SPDX-License-Identifier: MIT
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

// A probability table obtained once for the run, of count entries: enough
// for the largest LZMA or LZMA2 coder of any folder, so that no folder asks
// for memory of its own while it is decoded.
struct ProbTable {
    uint16_t *probs;  // or null
    uint32_t count;   // entries
};

// What decoding the folder refuses before it reads a byte: a graph or
// coder it lacks (RC_ERROR_UNSUPPORTED) or properties it cannot take; else
// RC_OK and in *prob_count the entries the largest of its LZMA coders'
// tables takes (0 when it has none).
[[nodiscard]] ResultCode folder_check_coders(const Folder *folder, uint32_t *prob_count);

// pack_sizes: this folder's pack stream sizes, entry 0 its first;
// pack_pos: absolute offset of its first pack stream. RC_OK only when exactly
// out_size bytes of output were written into out_buffer. A BCJ2 folder's
// side buffers are the caller's side_space (folder_side_size bytes), so
// that its memory is had before decoding starts; other graphs leave it
// alone (it may be null for them). With table, its LZMA coders decode in
// that table where it is large enough.
[[nodiscard]] ResultCode decode_folder(const Folder *folder, const uint64_t *pack_sizes, ArchiveStream *stream,
                                       uint64_t pack_pos, uint8_t *out_buffer, uint32_t out_size,
                                       uint8_t *side_space, const ProbTable *table = nullptr);

// The bytes of side buffers that decoding the folder takes besides its
// output: for BCJ2 its jump, call and range-coder streams, else 0. Above
// MEM_MAX_SIZE when one of them cannot be had.
uint64_t folder_side_size(const Folder *folder, const uint64_t *pack_sizes);

// The loop that feeds one pack stream to a streaming main coder (LZMA or
// LZMA2) straight from the stream's buffer. The coder is reached through a
// step function, so both decoders share the loop; decode_folder uses it, and
// it is declared here so that it can be tested on its own.

// What a step reports besides its result code.
enum PackStepStatus : uint32_t {
    STEP_RUNNING = 0,     // neither at an accepted end nor starved for input
    STEP_NEED_INPUT = 1,  // took everything offered and needs more to go on
    STEP_ENDED = 2,       // at an end of stream that its method accepts
};

// Offers the *src_len bytes at src to the decoder, which decodes into its
// region; on return *src_len is the count it consumed and *dict_pos the
// region's fill. A failure is passed up unchanged.
typedef ResultCode (*PackStepFn)(void *decoder, const uint8_t *src, uint32_t *src_len, uint32_t *dict_pos,
                                 PackStepStatus *status);

// Runs step over the pack_size bytes at the stream's position (the caller has
// seeked there) until the region_size-byte region is full. RC_OK only when
// the region is full, exactly pack_size bytes were consumed and the last step
// reported STEP_ENDED; otherwise RC_ERROR_DATA, or the stream's or the step's
// failure. Never offers a byte behind the pack stream.
[[nodiscard]] ResultCode decode_pack_stream(ArchiveStream *stream, uint64_t pack_size, uint32_t region_size,
                                            PackStepFn step, void *decoder);
