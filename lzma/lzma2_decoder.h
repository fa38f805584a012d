// SPDX-License-Identifier: MIT
// The LZMA2 decoder: a chunk parser over the embedded LZMA decoder, with the
// same in-place dictionary and the same input cut anywhere.
#pragma once

#include <stdint.h>

#include "lzma/lzma_decoder.h"

constexpr uint32_t LZMA2_PROP_MAX = 40;  // property byte 40 is a 0xFFFFFFFF-byte dictionary

// Where the chunk parser is.
//   READ_CONTROL -> END (0x00), or UNPACK_HI -> UNPACK_LO, then
//     stored chunk: CHUNK_START -> CHUNK_BODY -> READ_CONTROL
//     LZMA chunk:   PACK_HI -> PACK_LO [-> PROPS] -> CHUNK_START -> CHUNK_BODY -> READ_CONTROL
//   any bad header byte -> BROKEN
enum Lzma2ChunkState : uint32_t {
    L2_READ_CONTROL = 0,   // waiting for a chunk's control byte
    L2_READ_UNPACK_HI = 1, // waiting for bits 8..15 of unpacked size - 1
    L2_READ_UNPACK_LO = 2, // waiting for bits 0..7 of unpacked size - 1
    L2_READ_PACK_HI = 3,   // waiting for bits 8..15 of packed size - 1
    L2_READ_PACK_LO = 4,   // waiting for bits 0..7 of packed size - 1
    L2_READ_PROPS = 5,     // waiting for the chunk's properties byte
    L2_CHUNK_START = 6,    // header complete, resets not yet applied
    L2_CHUNK_BODY = 7,     // inside a chunk's data
    L2_END = 8,            // end byte decoded (final)
    L2_BROKEN = 9,         // corrupt header seen (final)
};

struct Lzma2Decoder {
    LzmaDecoder lzma;              // embedded decoder; the caller binds its dictionary
    uint32_t pack_left;            // packed bytes of the current LZMA chunk not yet consumed
    uint32_t unpack_left;          // output bytes of the current chunk not yet produced
    Lzma2ChunkState chunk_state;   // parser position
    uint8_t control_byte;          // the current chunk's control byte
    uint32_t need_dict_reset;      // 1: the next chunk must reset the dictionary
    uint32_t need_state_reset;     // 1: the next LZMA chunk must reset the state
    uint32_t need_props;           // 1: the next LZMA chunk must carry a properties byte
};

// Takes the coder's one property byte (dictionary size); allocates the table
// for every lc + lp a chunk may use.
[[nodiscard]] ResultCode lzma2_alloc_probs(Lzma2Decoder *dec, uint8_t prop);

void lzma2_init(Lzma2Decoder *dec);

// Arguments and results as lzma_decode_to_dict.
[[nodiscard]] ResultCode lzma2_decode_to_dict(Lzma2Decoder *dec, size_t out_limit, const uint8_t *src,
                                              size_t *src_len, LzmaFinishMode finish_mode, LzmaStatus *status);
