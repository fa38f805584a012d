// SPDX-License-Identifier: MIT
// A BCJ2 decoder written straight from the format, one byte at a time and
// with none of bcj2_decode's speed work, to hold bcj2_decode to (unit tests
// and fuzz/fuzz_bcj2.cpp). Plain C++ without the standard library, so that
// both can use it.
#pragma once

#include <stdint.h>

#include "archive/result_code.h"

struct Bcj2ModelResult {
    ResultCode separate;  // main stream in a buffer of its own
    ResultCode in_tail;   // main stream in the last main_size bytes of out (main_size <= out_size)
    uint32_t main_read;   // main bytes read; the rest are left over
};

// Decodes into out (out_size bytes) from main read in a buffer of its own.
// With the main stream in out's tail, main byte i lies at out_size -
// main_size + i; reading it after that place was written would read what
// was written there instead, so the tail layout then fails with
// RC_ERROR_DATA (in_tail), and otherwise gives what separate buffers give.
inline Bcj2ModelResult bcj2_model(const uint8_t *main, uint32_t main_size, const uint8_t *call, uint32_t call_size,
                                  const uint8_t *jump, uint32_t jump_size, const uint8_t *rc, uint32_t rc_size,
                                  uint8_t *out, uint32_t out_size)
{
    uint16_t probs[258];
    for (uint16_t &p : probs)
        p = 1024;
    if (rc_size < 5)
        return {RC_ERROR_DATA, RC_ERROR_DATA, 0};
    uint32_t code = 0, range = 0xFFFFFFFF, ri = 0;
    for (; ri < 5; ri++)
        code = code << 8 | rc[ri];
    uint64_t tail_start = (uint64_t)out_size - main_size;
    bool covered = false;  // a main byte was read after its place in the tail was written
    uint32_t pos = 0, mi = 0, ci = 0, ji = 0, prev = 0;
    ResultCode result = RC_OK;
    while (pos < out_size) {
        if (mi == main_size) {
            result = RC_ERROR_DATA;
            break;
        }
        covered |= tail_start + mi < pos;
        uint32_t b = main[mi++];
        out[pos++] = (uint8_t)b;
        bool candidate = (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
        if (!candidate) {
            prev = b;
            continue;
        }
        if (pos == out_size)
            break;
        uint16_t &p = probs[b == 0xE8 ? prev : b == 0xE9 ? 256 : 257];
        uint32_t bound = (range >> 11) * p;
        bool bit = code >= bound;
        if (bit) {
            range -= bound;
            code -= bound;
            p = (uint16_t)(p - (p >> 5));
        } else {
            range = bound;
            p = (uint16_t)(p + ((2048 - p) >> 5));
        }
        if (range < (1u << 24)) {
            if (ri == rc_size) {
                result = RC_ERROR_DATA;
                break;
            }
            range <<= 8;
            code = code << 8 | rc[ri++];
        }
        if (!bit) {
            prev = b;
            continue;
        }
        const uint8_t *src;
        if (b == 0xE8) {
            if (call_size - ci < 4) {
                result = RC_ERROR_DATA;
                break;
            }
            src = call + ci;
            ci += 4;
        } else {
            if (jump_size - ji < 4) {
                result = RC_ERROR_DATA;
                break;
            }
            src = jump + ji;
            ji += 4;
        }
        uint32_t relative = ((uint32_t)src[0] << 24 | (uint32_t)src[1] << 16 | (uint32_t)src[2] << 8 | src[3]) -
                            (pos + 4);
        for (uint32_t k = 0; k < 4 && pos < out_size; k++)
            out[pos++] = (uint8_t)(relative >> (8 * k));
        prev = relative >> 24;
    }
    return {result, covered ? RC_ERROR_DATA : result, mi};
}
