// SPDX-License-Identifier: MIT
// BCJ2 decoder: a copy run that stops at each candidate branch, one
// adaptive bit per candidate, and big-endian absolute targets turned back
// into little-endian relative operands.
#include "extract/bcj2.h"

#include <stdint.h>

// Probabilities: one per preceding byte for 0xE8, one for 0xE9, one for the
// conditional near jumps 0x0F 0x80..0x8F.
constexpr uint32_t BCJ2_PROB_E9 = 256;
constexpr uint32_t BCJ2_PROB_JCC = 257;
constexpr uint32_t BCJ2_NUM_PROBS = 258;

constexpr uint32_t BCJ2_PROB_BITS = 11;
constexpr uint32_t BCJ2_PROB_ONE = 1u << BCJ2_PROB_BITS;
constexpr uint32_t BCJ2_PROB_MOVE_BITS = 5;
constexpr uint32_t BCJ2_RANGE_TOP = 1u << 24;
constexpr uint32_t BCJ2_RC_INIT_BYTES = 5;
constexpr uint32_t BCJ2_OPERAND_SIZE = 4;

// (prev, b) starts a branch the encoder may have converted.
static inline bool bcj2_candidate(uint32_t prev, uint32_t b)
{
    return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

// Marks the bytes 0xE8, 0xE9 and 0x0F of a word with their high bit; the
// lowest mark, the only one used, is exact (a borrow can add false marks
// above a true one only). (v - 0x01010101) & ~v & 0x80808080 marks the zero
// bytes of v, and a byte of w & 0xFEFEFEFE is 0xE8 exactly when it is zero
// after XOR with 0xE8.
[[gnu::always_inline]] static inline uint32_t bcj2_word_marks(uint32_t w)
{
    uint32_t v = (w & 0xFEFEFEFEu) ^ 0xE8E8E8E8u;
    uint32_t u = w ^ 0x0F0F0F0Fu;
    return (((v - 0x01010101u) & ~v) | ((u - 0x01010101u) & ~u)) & 0x80808080u;
}

// Copies the words of main that hold no such byte to dst while a whole word
// starts below word_end; returns where it stopped. A function of its own,
// so that its loop keeps everything in registers.
[[gnu::noinline]] static const uint8_t *bcj2_copy_plain_words(const uint8_t *main, uint8_t *dst,
                                                              const uint8_t *word_end, uint32_t *marks)
{
    while (main < word_end) {
        uint32_t w;
        __builtin_memcpy(&w, main, sizeof w);
        uint32_t m = bcj2_word_marks(w);
        if (m != 0) {
            *marks = m;
            break;
        }
        __builtin_memcpy(dst, &w, sizeof w);
        main += sizeof w;
        dst += sizeof w;
    }
    return main;
}

ResultCode bcj2_decode(const uint8_t *main, uint32_t main_size, const uint8_t *call, uint32_t call_size,
                       const uint8_t *jump, uint32_t jump_size, const uint8_t *rc, uint32_t rc_size, uint8_t *out,
                       uint32_t out_size)
{
    uint16_t probs[BCJ2_NUM_PROBS];
    for (uint32_t i = 0; i < BCJ2_NUM_PROBS; i++)
        probs[i] = BCJ2_PROB_ONE / 2;

    if (rc_size < BCJ2_RC_INIT_BYTES)
        return RC_ERROR_DATA;
    const uint8_t *rc_end = rc + rc_size;
    uint32_t code = 0;
    uint32_t range = 0xFFFFFFFF;
    for (uint32_t i = 0; i < BCJ2_RC_INIT_BYTES; i++)
        code = (code << 8) | *rc++;
    if (out_size == 0)
        return RC_OK;

    const uint8_t *main_end = main + main_size;
    const uint8_t *call_end = call + call_size;
    const uint8_t *jump_end = jump + jump_size;
    uint8_t *dst = out;
    uint8_t *const out_end = out + out_size;
    uint32_t prev = 0;
    for (;;) {
        // Copy run up to and including the next candidate; it is empty once
        // the main stream or the output is used up. Words without a byte
        // 0xE8, 0xE9 or 0x0F go whole; after 0x0F the next byte alone
        // decides whether it is a conditional jump.
        uint32_t main_left = (uint32_t)(main_end - main);
        uint32_t out_left = (uint32_t)(out_end - dst);
        const uint8_t *run_end = main + (main_left < out_left ? main_left : out_left);
        uint32_t b = 0;
        bool found = false;
        while (main != run_end) {
            if (prev != 0x0F && run_end - main >= 4) {
                const uint8_t *from = main;
                uint32_t marks = 0;
                main = bcj2_copy_plain_words(main, dst, run_end - 3, &marks);
                dst += main - from;
                // The previous byte is always the last one written.
                if (main != from)
                    prev = dst[-1];
                if (run_end - main < 4)
                    continue;
                // The word that stopped the copy goes whole through its first
                // marked byte; the bytes after it are rewritten by what comes
                // next. Unless the write position trails the read position
                // by one to three bytes (the main stream in the output's tail,
                // with room in front of it that is no multiple of four: the
                // last operand cut short, or main bytes left over): then the
                // bytes after it would land on main bytes not yet read.
                uint32_t w;
                __builtin_memcpy(&w, main, sizeof w);
                uint32_t shift = (uint32_t)__builtin_ctz(marks) & ~7u;  // marks is not 0 here
                uintptr_t gap = (uintptr_t)main - (uintptr_t)dst;
                if (gap - 1 >= BCJ2_OPERAND_SIZE - 1) {
                    __builtin_memcpy(dst, &w, sizeof w);
                } else {
                    for (uint32_t i = 0; i <= shift; i += 8)
                        dst[i / 8] = (uint8_t)(w >> i);
                }
                if (shift != 0)
                    prev = (w >> (shift - 8)) & 0xFF;
                b = (w >> shift) & 0xFF;
                main += shift / 8 + 1;
                dst += shift / 8 + 1;
                if (b != 0x0F) {
                    found = true;
                    break;
                }
                prev = b;
                continue;
            }
            // Near the run's end, and the byte after 0x0F.
            b = *main++;
            *dst++ = (uint8_t)b;
            if (bcj2_candidate(prev, b)) {
                found = true;
                break;
            }
            prev = b;
        }
        if (!found || dst == out_end)
            break;

        uint16_t *prob = b == 0xE8 ? &probs[prev] : b == 0xE9 ? &probs[BCJ2_PROB_E9] : &probs[BCJ2_PROB_JCC];
        uint32_t p = *prob;
        uint32_t bound = (range >> BCJ2_PROB_BITS) * p;
        bool converted;
        if (code < bound) {
            range = bound;
            *prob = (uint16_t)(p + ((BCJ2_PROB_ONE - p) >> BCJ2_PROB_MOVE_BITS));
            converted = false;
        } else {
            range -= bound;
            code -= bound;
            *prob = (uint16_t)(p - (p >> BCJ2_PROB_MOVE_BITS));
            converted = true;
        }
        if (range < BCJ2_RANGE_TOP) {
            if (rc == rc_end)
                return RC_ERROR_DATA;
            range <<= 8;
            code = (code << 8) | *rc++;
        }
        if (!converted) {
            prev = b;
            continue;
        }

        const uint8_t *src;
        if (b == 0xE8) {
            if ((uint32_t)(call_end - call) < BCJ2_OPERAND_SIZE)
                return RC_ERROR_DATA;
            src = call;
            call += BCJ2_OPERAND_SIZE;
        } else {
            if ((uint32_t)(jump_end - jump) < BCJ2_OPERAND_SIZE)
                return RC_ERROR_DATA;
            src = jump;
            jump += BCJ2_OPERAND_SIZE;
        }
        uint32_t target = ((uint32_t)src[0] << 24) | ((uint32_t)src[1] << 16) | ((uint32_t)src[2] << 8) | src[3];
        uint32_t relative = target - ((uint32_t)(dst - out) + BCJ2_OPERAND_SIZE);
        if ((uint32_t)(out_end - dst) > BCJ2_OPERAND_SIZE) {
            // With the main stream in the output's tail, the operand may
            // cover main bytes not yet read (the side streams hold more
            // operands than the room in front of the main bytes). The next
            // byte read would be one the operand wrote, and what comes out
            // would depend on where the main stream lies: a data error. In
            // the tail the read position never trails the write position; a
            // main stream elsewhere never lies in the four bytes at dst.
            if ((uintptr_t)main - (uintptr_t)dst < BCJ2_OPERAND_SIZE)
                return RC_ERROR_DATA;
            dst[0] = (uint8_t)relative;
            dst[1] = (uint8_t)(relative >> 8);
            dst[2] = (uint8_t)(relative >> 16);
            dst[3] = (uint8_t)(relative >> 24);
            dst += BCJ2_OPERAND_SIZE;
            prev = relative >> 24;
            continue;
        }
        // The output ends with the operand or inside it: what fits of it is
        // written, also over main bytes left over, which are never read.
        for (uint32_t shift = 0; dst != out_end; shift += 8)
            *dst++ = (uint8_t)(relative >> shift);
        break;
    }
    return dst == out_end ? RC_OK : RC_ERROR_DATA;
}
