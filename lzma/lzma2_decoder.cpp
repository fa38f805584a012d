// SPDX-License-Identifier: MIT
// LZMA2: chunk headers read one byte at a time, stored chunks copied into the
// dictionary, LZMA chunks decoded by the embedded decoder up to their ends.
#include "lzma/lzma2_decoder.h"

#include <string.h>

namespace {

// Decodes an LZMA2 stream as a state machine whose position lives in Lzma2Decoder, so a call may
// stop between any two bytes and the next one resumes there. lzma2_decode_to_dict needs both
// lzma2_alloc_probs and lzma2_init done first. Its loop feeds header bytes to read_header_byte and
// passes chunk data to lzma_copy_stored or lzma_decode_to_dict, which advance the same dict_pos
// and stream_pos. The need_ flags carry from chunk to chunk what must still be reset before older
// state may be used.
constexpr uint8_t L2_CONTROL_END = 0x00;
constexpr uint8_t L2_CONTROL_STORED_RESET = 0x01;
constexpr uint8_t L2_CONTROL_STORED = 0x02;
constexpr uint8_t L2_CONTROL_LZMA = 0x80;  // and above
constexpr uint32_t L2_LEVEL_STATE = 1;     // reset levels of an LZMA chunk
constexpr uint32_t L2_LEVEL_PROPS = 2;
constexpr uint32_t L2_LEVEL_DICT = 3;
constexpr uint32_t L2_LC_LP_MAX = 4;

// Prop 0 gives 2 << 11 = 4096, prop 1 gives 3 << 11 = 6144, prop 39 gives 3 << 30. Prop 40 would
// shift the 2 out of 32 bits, hence its own case; the caller refuses larger values.
uint32_t lzma2_dict_size(uint8_t prop)
{
    if (prop == LZMA2_PROP_MAX)
        return 0xFFFFFFFF;
    return (2u | (prop & 1u)) << (prop / 2 + 11);
}

uint32_t reset_level(uint8_t control)
{
    // Each level includes the resets of those below it, so callers compare with >=: 0x80 gives 0
    // (no reset), 0xA0 gives 1, 0xC0 gives 2, 0xE0 gives 3.
    return (control >> 5) & 3;
}

// Appends stored bytes to the dictionary.
void lzma_copy_stored(LzmaDecoder *lz, const uint8_t *data, size_t n)
{
    memcpy(lz->dict_buf + lz->dict_pos, data, n);
    lz->dict_pos += n;
    // Tested before stream_pos advances: while full_dict_size is 0, stream_pos is below dict_size
    // and the subtraction cannot wrap. With dict_size 4096 and stream_pos 4000, n = 96 marks the
    // span full.
    if (lz->full_dict_size == 0 && lz->props.dict_size - lz->stream_pos <= n)
        lz->full_dict_size = lz->props.dict_size;
    lz->stream_pos += (uint32_t)n;
}

// One header byte.
void read_header_byte(Lzma2Decoder *dec, uint8_t b)
{
    switch (dec->chunk_state) {
    case L2_READ_CONTROL:
        dec->control_byte = b;
        if (b == L2_CONTROL_END) {
            dec->chunk_state = L2_END;
        } else if (b >= L2_CONTROL_LZMA) {
            dec->unpack_left = (uint32_t)(b & 0x1F) << 16;
            dec->chunk_state = L2_READ_UNPACK_HI;
        } else if (b == L2_CONTROL_STORED_RESET || b == L2_CONTROL_STORED) {
            dec->unpack_left = 0;
            dec->chunk_state = L2_READ_UNPACK_HI;
        } else {
            dec->chunk_state = L2_BROKEN;
        }
        break;
    case L2_READ_UNPACK_HI:
        dec->unpack_left |= (uint32_t)b << 8;
        dec->chunk_state = L2_READ_UNPACK_LO;
        break;
    case L2_READ_UNPACK_LO:
        // The header holds size - 1, so a chunk is never empty. Control 0x81 with bytes 0x00 0x00
        // gives 0x10000 + 1 = 65537.
        dec->unpack_left = (dec->unpack_left | b) + 1;
        dec->chunk_state = dec->control_byte >= L2_CONTROL_LZMA ? L2_READ_PACK_HI : L2_CHUNK_START;
        break;
    case L2_READ_PACK_HI:
        dec->pack_left = (uint32_t)b << 8;
        dec->chunk_state = L2_READ_PACK_LO;
        break;
    case L2_READ_PACK_LO:
        dec->pack_left = (dec->pack_left | b) + 1;
        if (reset_level(dec->control_byte) >= L2_LEVEL_PROPS)
            dec->chunk_state = L2_READ_PROPS;
        else
            dec->chunk_state = dec->need_props ? L2_BROKEN : L2_CHUNK_START;
        break;
    case L2_READ_PROPS: {
        uint32_t lc = b % 9, lp = (b / 9) % 5, pb = b / 45;
        // The lc + lp bound keeps every literal coder inside the table that lzma2_alloc_probs
        // sized once. Byte 93 passes as lc 3, lp 0, pb 2.
        if (b >= LZMA_PROPS_LIMIT || lc + lp > L2_LC_LP_MAX) {
            dec->chunk_state = L2_BROKEN;
            break;
        }
        dec->lzma.props.lc = lc;
        dec->lzma.props.lp = lp;
        dec->lzma.props.pb = pb;
        dec->need_props = 0;
        dec->chunk_state = L2_CHUNK_START;
        break;
    }
    default:
        break;
    }
}

}  // namespace

ResultCode lzma2_alloc_probs(Lzma2Decoder *dec, uint8_t prop)
{
    if (prop > LZMA2_PROP_MAX)
        return RC_ERROR_UNSUPPORTED;
    // lc 4, lp 0, pb 0: the largest table a chunk may need. The smallest
    // dictionary size (prop 0) is LZMA_DICT_MIN.
    LzmaProps props = {L2_LC_LP_MAX, 0, 0, lzma2_dict_size(prop)};
    return lzma_alloc_table(&dec->lzma, &props);
}

void lzma2_init(Lzma2Decoder *dec)
{
    dec->chunk_state = L2_READ_CONTROL;
    // Together the flags make the first chunk reset the dictionary, and the first LZMA chunk bring
    // its own properties.
    dec->need_dict_reset = 1;
    dec->need_state_reset = 1;
    dec->need_props = 1;
    lzma_init(&dec->lzma);
}

ResultCode lzma2_decode_to_dict(Lzma2Decoder *dec, size_t out_limit, const uint8_t *src, size_t *src_len,
                                LzmaFinishMode finish_mode, LzmaStatus *status)
{
    LzmaDecoder *lz = &dec->lzma;
    size_t in_left = *src_len;
    size_t consumed = 0;
    ResultCode rc = RC_OK;
    *status = DEC_STATUS_NONE;
    while (dec->chunk_state != L2_END) {
        if (dec->chunk_state == L2_BROKEN) {
            rc = RC_ERROR_DATA;
            goto done;
        }
        // Under DEC_FINISH_NONE a full output stops even ahead of a header; otherwise the loop
        // goes on, so that the end byte can still be read.
        if (lz->dict_pos == out_limit && finish_mode == DEC_FINISH_NONE) {
            *status = DEC_STATUS_AT_LIMIT;
            goto done;
        }
        // Relies on the enum's order: all header states come before L2_CHUNK_START.
        if (dec->chunk_state < L2_CHUNK_START) {
            if (in_left == 0) {
                *status = DEC_STATUS_NEED_INPUT;
                goto done;
            }
            read_header_byte(dec, *src);
            src++;
            in_left--;
            consumed++;
            continue;
        }

        // Inside a chunk: it ends at the limit when it fits below it.
        size_t room = out_limit - lz->dict_pos;
        size_t dest;
        LzmaFinishMode chunk_finish;
        // With 100 bytes left and room 300, the chunk must end after 100; with 300 left and room
        // 100, it pauses after 100 and a later call goes on.
        if (dec->unpack_left <= room) {
            dest = dec->unpack_left;
            chunk_finish = DEC_FINISH_AT_LIMIT;
        } else {
            dest = room;
            chunk_finish = DEC_FINISH_NONE;
        }
        size_t avail = in_left;

        if (dec->control_byte < L2_CONTROL_LZMA) {
            if (avail == 0) {
                *status = DEC_STATUS_NEED_INPUT;
                goto done;
            }
            if (dec->chunk_state == L2_CHUNK_START) {
                bool reset_dict = dec->control_byte == L2_CONTROL_STORED_RESET;
                if (reset_dict) {
                    dec->need_state_reset = 1;
                    dec->need_props = 1;
                } else if (dec->need_dict_reset) {
                    rc = RC_ERROR_DATA;
                    goto done;
                }
                dec->need_dict_reset = 0;
                // Without a dictionary reset the model survives a stored chunk, so a following
                // level 0 LZMA chunk can continue with it.
                lzma_restart(lz, reset_dict, false);
            }
            size_t n = avail < dest ? avail : dest;
            // Input is known to be present here, so n is 0 only when the output is full while the
            // chunk still has bytes.
            if (n == 0) {
                rc = RC_ERROR_DATA;
                goto done;
            }
            lzma_copy_stored(lz, src, n);
            src += n;
            in_left -= n;
            consumed += n;
            dec->unpack_left -= (uint32_t)n;
            dec->chunk_state = dec->unpack_left == 0 ? L2_READ_CONTROL : L2_CHUNK_BODY;
            continue;
        }

        if (dec->chunk_state == L2_CHUNK_START) {
            uint32_t level = reset_level(dec->control_byte);
            bool reset_dict = level == L2_LEVEL_DICT;
            bool reset_state = level >= L2_LEVEL_STATE;
            // A first chunk with control 0xC0 fails here: level 2 resets state and properties but
            // leaves the dictionary reset outstanding.
            if ((!reset_dict && dec->need_dict_reset) || (!reset_state && dec->need_state_reset)) {
                rc = RC_ERROR_DATA;
                goto done;
            }
            // Every LZMA chunk begins its own range-coded section.
            lzma_restart(lz, reset_dict, reset_state);
            dec->need_dict_reset = 0;
            dec->need_state_reset = 0;
            dec->chunk_state = L2_CHUNK_BODY;
        }
        if (avail > dec->pack_left)
            avail = dec->pack_left;
        size_t pos_before = lz->dict_pos;
        rc = lzma_decode_to_dict(lz, lz->dict_pos + dest, src, &avail, chunk_finish, status);
        src += avail;
        in_left -= avail;
        consumed += avail;
        // Bytes the embedded decoder keeps in its stash count as consumed, so they leave pack_left
        // now and are not passed again.
        dec->pack_left -= (uint32_t)avail;
        size_t produced = lz->dict_pos - pos_before;
        dec->unpack_left -= (uint32_t)produced;
        if (rc != RC_OK || *status == DEC_STATUS_NEED_INPUT)
            goto done;
        // A finished chunk is noticed one pass after its last byte, when both counts are 0 and the
        // range coder's code is 0. An end marker inside a chunk yields another status and is
        // refused.
        if (avail == 0 && produced == 0) {
            // No progress: the chunk must be complete.
            if (*status != DEC_STATUS_MAY_END || dec->unpack_left != 0 || dec->pack_left != 0) {
                rc = RC_ERROR_DATA;
                goto done;
            }
            dec->chunk_state = L2_READ_CONTROL;
        }
        // The stream goes on to its end byte.
        if (*status == DEC_STATUS_MAY_END)
            *status = DEC_STATUS_AT_LIMIT;
    }
    *status = DEC_STATUS_END_MARK;
done:
    *src_len = consumed;
    return rc;
}
