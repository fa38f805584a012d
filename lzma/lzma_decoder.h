// SPDX-License-Identifier: MIT
// The LZMA decoder: properties, state, and the one decoding entry. The
// dictionary is the caller's output buffer; the decoder owns only its table
// of probabilities.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "archive/result_code.h"

// Properties of one LZMA stream (from its five property bytes).
struct LzmaProps {
    uint32_t lc;         // high bits of the previous byte that pick the literal coder (0..8)
    uint32_t lp;         // low bits of stream_pos that pick the literal coder (0..4)
    uint32_t pb;         // low bits of stream_pos that form the position state (0..4)
    uint32_t dict_size;  // dictionary size in bytes, at least LZMA_DICT_MIN
};

constexpr uint32_t LZMA_PROPS_SIZE = 5;
constexpr uint32_t LZMA_PROPS_LIMIT = 9 * 5 * 5;  // first property byte must be below
constexpr uint32_t LZMA_DICT_MIN = 4096;
constexpr uint32_t LZMA_STASH_SIZE = 20;  // most input one symbol needs, normalisation included
constexpr uint32_t LZMA_MATCH_LEN_MAX = 273;
constexpr uint32_t LZMA_PENDING_END = 274;  // pending_len once the end marker is decoded

// Layout of the probability table: first index of each group.
constexpr uint32_t LZMA_PROB_MATCH = 0;         // state * 16 + pos_state
constexpr uint32_t LZMA_PROB_REP = 192;         // state
constexpr uint32_t LZMA_PROB_REP0 = 204;        // state
constexpr uint32_t LZMA_PROB_REP1 = 216;        // state
constexpr uint32_t LZMA_PROB_REP2 = 228;        // state
constexpr uint32_t LZMA_PROB_REP0_LONG = 240;   // state * 16 + pos_state
constexpr uint32_t LZMA_PROB_DIST_SLOT = 432;   // 4 trees of 64
constexpr uint32_t LZMA_PROB_DIST_MID = 688;    // slots 4..13
constexpr uint32_t LZMA_PROB_ALIGN = 802;       // 4-bit reverse tree
constexpr uint32_t LZMA_PROB_MATCH_LEN = 818;   // length coder of new-distance matches
constexpr uint32_t LZMA_PROB_REP_LEN = 1332;    // length coder of recent-distance matches
constexpr uint32_t LZMA_PROB_LITERAL = 1846;    // 768 per literal coder
constexpr uint32_t LZMA_LITERAL_CODER_SIZE = 768;

// What a decoding call reports besides its result code.
enum LzmaStatus : uint32_t {
    DEC_STATUS_NONE = 0,        // nothing to report; left by most errors
    DEC_STATUS_END_MARK = 1,    // the end of the stream was decoded
    DEC_STATUS_AT_LIMIT = 2,    // stopped at the output limit, stream not seen to end
    DEC_STATUS_NEED_INPUT = 3,  // all input consumed (some may wait in the stash)
    DEC_STATUS_MAY_END = 4,     // at the output limit on a symbol boundary with code 0
};

// How a decoding call treats its output limit.
enum LzmaFinishMode : uint32_t {
    DEC_FINISH_NONE = 0,      // may stop at the limit with the stream unfinished
    DEC_FINISH_AT_LIMIT = 1,  // the stream ends at the limit: only the end marker may follow
};

struct LzmaDecoder {
    // Configuration
    LzmaProps props;       // properties in force
    uint16_t *prob_table;  // prob_count adaptive probabilities, owned; null when not allocated
    uint8_t *dict_buf;     // the dictionary, which is the caller's output buffer

    // Range decoder
    const uint8_t *in_cursor;  // next input byte while a run is in progress
    uint32_t range;            // range decoder's range
    uint32_t code;             // range decoder's code value

    // Positions
    size_t dict_pos;          // next byte to write in dict_buf; bytes produced since lzma_init
    size_t dict_buf_size;     // capacity of dict_buf, set by the caller
    uint32_t stream_pos;      // bytes produced since the last dictionary reset (mod 2^32)
    uint32_t full_dict_size;  // 0 until dict_size bytes exist in the span, then dict_size

    // Model
    uint32_t state;                   // LZMA state machine value 0..11
    uint32_t rep0, rep1, rep2, rep3;  // the four latest match distances, each + 1
    uint32_t pending_len;             // match bytes still to copy (1..273), or LZMA_PENDING_END

    // Deferred work
    uint32_t need_rc_init;     // 1: the range decoder starts from the next five input bytes
    uint32_t need_prob_reset;  // 1: model, reps and state are reset before the next symbol

    // Storage
    uint32_t prob_count;                // entries prob_table was allocated for
    uint32_t stash_len;                 // bytes held in stash (0..20)
    uint8_t stash[LZMA_STASH_SIZE];     // input held between calls: initial bytes or an incomplete symbol
};

// Decodes size property bytes (five are needed; more are ignored).
[[nodiscard]] ResultCode lzma_props_decode(LzmaProps *props, const uint8_t *data, uint32_t size);

// Decodes the properties and makes sure prob_table fits them; on failure
// props keep their old values.
[[nodiscard]] ResultCode lzma_alloc_probs(LzmaDecoder *dec, const uint8_t *props, uint32_t size);

// The same for properties already decoded.
[[nodiscard]] ResultCode lzma_alloc_table(LzmaDecoder *dec, const LzmaProps *props);

// Releases prob_table; harmless on a null table.
void lzma_free_probs(LzmaDecoder *dec);

// Prepares a new stream into dict_buf from position 0. Allocates nothing.
void lzma_init(LzmaDecoder *dec);

// A new range-coded section at dict_pos, with optionally a new dictionary
// span and a fresh model.
void lzma_restart(LzmaDecoder *dec, bool reset_dict, bool reset_state);

// Gives the model its initial values (as many entries as props use).
void lzma_reset_probs(LzmaDecoder *dec);

// Decodes into dict_buf up to out_limit (a dict_buf index from dict_pos up to
// dict_buf_size) from the *src_len bytes at src; on return *src_len is the
// number of bytes consumed (bytes moved into the stash included).
[[nodiscard]] ResultCode lzma_decode_to_dict(LzmaDecoder *dec, size_t out_limit, const uint8_t *src,
                                             size_t *src_len, LzmaFinishMode finish_mode, LzmaStatus *status);
