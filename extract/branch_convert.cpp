// SPDX-License-Identifier: MIT
// Branch converters. Both are one pass over the buffer in place with no
// table in memory; the x86 scan touches only the bytes 0xE8 and 0xE9.
#include "extract/branch_convert.h"

// x86: the recent-opcode mask M has bit k set when a 0xE8 or 0xE9 that was
// not converted lies k + 1 bytes back. Two eight-entry tables indexed by M,
// packed into constants: whether an opcode may be converted at all, and
// which operand byte (counted back from the fourth) to test against an
// earlier opcode's operand.
constexpr uint32_t X86_MASK_BITS = 7;
constexpr uint32_t X86_ALLOWED_SET = 0x17;       // M = 0, 1, 2, 4
constexpr uint32_t X86_BYTE_NUMBERS = 0xFFA4;    // two bits per M: 0 1 2 2 3 3 3 3
constexpr uint32_t X86_INSTRUCTION_SIZE = 5;     // opcode and 32-bit operand
constexpr uint32_t X86_OPERAND_HIGH = 4;         // offset of the operand's top byte
constexpr uint32_t X86_MAX_OPCODE_DISTANCE = 3;  // beyond it the mask starts over

static inline bool x86_allowed(uint32_t mask)
{
    return (X86_ALLOWED_SET >> mask) & 1;
}

static inline uint32_t x86_byte_number(uint32_t mask)
{
    return (X86_BYTE_NUMBERS >> (2 * mask)) & 3;
}

// The top byte of a near branch's operand within +-16 MiB: 0x00 or 0xFF.
static inline bool x86_address_high_byte(uint8_t b)
{
    return (uint8_t)(b - 1) > 0xFD;
}

static inline uint32_t x86_mask_after(uint32_t mask, uint32_t distance)
{
    return distance > X86_MAX_OPCODE_DISTANCE ? 0 : (mask << (distance - 1)) & X86_MASK_BITS;
}

// The first 0xE8 or 0xE9 at or after p and below limit, or limit. Four
// bytes at a time: a byte of w & 0xFEFEFEFE is 0xE8 exactly when that byte
// of its XOR with 0xE8E8E8E8 is zero, and (v - 0x01010101) & ~v & 0x80808080
// is non-zero exactly when v has a zero byte.
[[gnu::always_inline]] static inline uint8_t *x86_find_opcode(uint8_t *p, const uint8_t *limit)
{
    while (limit - p >= 4) {
        uint32_t w;
        __builtin_memcpy(&w, p, sizeof w);
        uint32_t v = (w & 0xFEFEFEFEu) ^ 0xE8E8E8E8u;
        if (((v - 0x01010101u) & ~v & 0x80808080u) != 0)
            break;
        p += 4;
    }
    while (p < limit && (*p & 0xFE) != 0xE8)
        p++;
    return p;
}

uint32_t bcj_x86_convert(uint8_t *data, uint32_t size, uint32_t origin, uint32_t *state, bool encoding)
{
    if (size < X86_INSTRUCTION_SIZE)
        return 0;
    uint32_t mask = *state & X86_MASK_BITS;
    uint32_t prev_pos = (uint32_t)-1;  // last opcode looked at
    uint32_t pos = 0;
    const uint8_t *limit = data + (size - (X86_INSTRUCTION_SIZE - 1));
    uint32_t base = origin + X86_INSTRUCTION_SIZE;
    for (;;) {
        uint8_t *p = x86_find_opcode(data + pos, limit);
        if (p >= limit)
            break;
        pos = (uint32_t)(p - data);
        uint32_t distance = pos - prev_pos;
        prev_pos = pos;
        if (distance > X86_MAX_OPCODE_DISTANCE) {
            mask = 0;
        } else {
            mask = (mask << (distance - 1)) & X86_MASK_BITS;
            if (mask != 0 &&
                (!x86_allowed(mask) || x86_address_high_byte(p[X86_OPERAND_HIGH - x86_byte_number(mask)]))) {
                mask = ((mask << 1) & X86_MASK_BITS) | 1;
                pos++;
                continue;
            }
        }
        if (!x86_address_high_byte(p[X86_OPERAND_HIGH])) {
            mask = ((mask << 1) & X86_MASK_BITS) | 1;
            pos++;
            continue;
        }
        uint32_t src = (uint32_t)p[1] | ((uint32_t)p[2] << 8) | ((uint32_t)p[3] << 16) | ((uint32_t)p[4] << 24);
        // After an unconverted opcode close before, the operand byte that
        // the mask names must not look like an address's high byte either;
        // the skip test above has seen it in src, and with that the loop
        // ends after one adjustment at most.
        uint32_t dest;
        for (;;) {
            dest = encoding ? src + (base + pos) : src - (base + pos);
            if (mask == 0)
                break;
            uint32_t shift = 8 * x86_byte_number(mask);
            if (!x86_address_high_byte((uint8_t)(dest >> (24 - shift))))
                break;
            src = dest ^ ((1u << (32 - shift)) - 1);
        }
        p[1] = (uint8_t)dest;
        p[2] = (uint8_t)(dest >> 8);
        p[3] = (uint8_t)(dest >> 16);
        p[4] = (uint8_t)(0 - ((dest >> 24) & 1));  // sign extension of bit 24
        pos += X86_INSTRUCTION_SIZE;
    }
    // The scan ends at the limit, or past it after a converted operand.
    uint32_t end = (uint32_t)(limit - data);
    if (pos < end)
        pos = end;
    *state = x86_mask_after(mask, pos - prev_pos);
    return pos;
}

// ARM: a BL instruction (condition "always") is a little-endian word whose
// top byte is 0xEB; its low 24 bits count words from the instruction's
// address plus 8.
constexpr uint32_t ARM_WORD = 4;
constexpr uint8_t ARM_BL_HIGH_BYTE = 0xEB;
constexpr uint32_t ARM_PC_OFFSET = 8;

uint32_t bcj_arm_convert(uint8_t *data, uint32_t size, uint32_t origin, bool encoding)
{
    size &= ~(ARM_WORD - 1);
    uint32_t base = origin + ARM_PC_OFFSET;
    for (uint32_t i = 0; i < size; i += ARM_WORD) {
        if (data[i + 3] != ARM_BL_HIGH_BYTE)
            continue;
        uint32_t src = ((uint32_t)data[i] | ((uint32_t)data[i + 1] << 8) | ((uint32_t)data[i + 2] << 16)) << 2;
        uint32_t dest = encoding ? src + (base + i) : src - (base + i);
        dest >>= 2;
        data[i] = (uint8_t)dest;
        data[i + 1] = (uint8_t)(dest >> 8);
        data[i + 2] = (uint8_t)(dest >> 16);
    }
    return size;
}
