// SPDX-License-Identifier: MIT
// The range decoder's bit steps of the LZMA symbol loop: the bit-tree step,
// the reverse tree, the matched literal's step, the direct bits and the
// match copy's word loop. Each is written in portable C and, for the device
// (Thumb-2), also in assembly that leaves the same values in the same
// places; the symbol loop takes the assembly where LZMA_ASM is set, and
// tests/armhf/lzma_step_check.cpp holds each assembly step to its C twin.
//
// A step takes the range decoder as three values (range, code and the next
// input byte), normalises before each bit it decodes, and reads input
// without a bound: the symbol loop's margin guarantees the bytes. Each
// step expects a range of 2^16 or more (one normalisation brings it to
// 2^24) and a code below the range.
#pragma once

#include <stdint.h>
#include <string.h>

// The Thumb-2 steps exist wherever the compiler emits Thumb-2; the symbol
// loop uses them unless the build asks for the C alone (QUELMAR_NO_ASM, the
// CMake option QUELMAR_LZMA_ASM=OFF).
#if defined(__arm__) && defined(__thumb2__)
#define LZMA_HAVE_THUMB2 1
#if !defined(QUELMAR_NO_ASM)
#define LZMA_ASM 1
#endif
#endif

#define LZMA_STEP __attribute__((always_inline)) inline

constexpr uint32_t RC_TOP = 1u << 24;  // normalisation threshold
constexpr uint32_t RC_MODEL_BITS = 11;
constexpr uint32_t RC_MODEL_TOTAL = 1u << RC_MODEL_BITS;
constexpr uint32_t RC_MOVE_BITS = 5;

LZMA_STEP void rc_norm(uint32_t *range, uint32_t *code, const uint8_t **in)
{
    if (__builtin_expect(*range < RC_TOP, 0)) {
        *range <<= 8;
        *code = (*code << 8) | *(*in)++;
    }
}

// ---- C ---------------------------------------------------------------------

// One adaptive bit with the probability at p; returns it.
LZMA_STEP uint32_t rc_bit_c(uint32_t *range, uint32_t *code, const uint8_t **in, uint16_t *p)
{
    uint32_t prob = *p;
    rc_norm(range, code, in);
    uint32_t bound = (*range >> RC_MODEL_BITS) * prob;
    if (*code < bound) {
        *range = bound;
        *p = (uint16_t)(prob + ((RC_MODEL_TOTAL - prob) >> RC_MOVE_BITS));
        return 0;
    }
    *range -= bound;
    *code -= bound;
    *p = (uint16_t)(prob - (prob >> RC_MOVE_BITS));
    return 1;
}

// A bit-tree step at base: sym becomes sym * 2 + bit, from the entry base[sym].
LZMA_STEP void tree_step_c(uint32_t *range, uint32_t *code, const uint8_t **in, uint16_t *base, uint32_t *sym)
{
    uint16_t *p = base + *sym;
    if (rc_bit_c(range, code, in, p) == 0)
        *sym <<= 1;
    else
        *sym = (*sym << 1) + 1;
}

// A reverse tree of nbits bits (1 to 5) at rev: returns its value, the
// first bit decoded lowest.
LZMA_STEP uint32_t tree_reverse_c(uint32_t *range, uint32_t *code, const uint8_t **in, uint16_t *rev,
                                  uint32_t nbits)
{
    uint32_t node = 1, value = 0, bit = 1;
    do {
        if (rc_bit_c(range, code, in, rev + node) == 0) {
            node <<= 1;
        } else {
            node = (node << 1) + 1;
            value += bit;
        }
        bit <<= 1;
    } while (--nbits != 0);
    return value;
}

// One bit of a matched literal: match is the match byte, shifted left by
// one first; the entry is lit[offs + (offs & match) + sym]; sym becomes
// sym * 2 + bit, and offs stays 0x100 while the bits agree with the match
// byte's and becomes 0 at the first that differs.
LZMA_STEP void matched_step_c(uint32_t *range, uint32_t *code, const uint8_t **in, uint16_t *lit, uint32_t *sym,
                              uint32_t *offs, uint32_t *match)
{
    *match <<= 1;
    uint32_t bit = *offs & *match;
    if (rc_bit_c(range, code, in, lit + *offs + bit + *sym) == 0) {
        *sym <<= 1;
        *offs &= ~bit;
    } else {
        *sym = (*sym << 1) + 1;
        *offs &= bit;
    }
}

// A literal's eight bits at lit after a symbol that left state (0 to 11);
// returns 0x100 + the byte and moves state on. After a match (state 7 and
// up) it is a matched literal of the byte rep0 behind out: while its bits
// agree with that byte's, the matched steps; from the first that differs
// on, the plain tree's, whose unrolled steps are entered at the bit that
// comes next. After a literal, the plain tree alone (out and rep0 unused).
LZMA_STEP uint32_t literal_c(uint32_t *range, uint32_t *code, const uint8_t **in, uint16_t *lit, uint32_t *state,
                             const uint8_t *out, uint32_t rep0)
{
    uint32_t offs = 0, match = 0;
    if (*state < 7) {
        *state = *state < 4 ? 0 : *state - 3;
    } else {
        *state = *state < 10 ? *state - 3 : *state - 6;
        match = *(out - rep0);
        offs = 0x100;
    }
    uint32_t sym = 1;
    if (offs != 0) {
        do {
            matched_step_c(range, code, in, lit, &sym, &offs, &match);
            if ((offs & ~sym) == 0)
                break;
            matched_step_c(range, code, in, lit, &sym, &offs, &match);
        } while ((offs & ~sym) != 0);  // offs is 0x100 or 0; sym reaches 0x100 after 8 bits
        switch (__builtin_clz(sym)) {
        case 31 - 1: goto bit_1;
        case 31 - 2: goto bit_2;
        case 31 - 3: goto bit_3;
        case 31 - 4: goto bit_4;
        case 31 - 5: goto bit_5;
        case 31 - 6: goto bit_6;
        case 31 - 7: goto bit_7;
        default: return sym;  // all eight bits agreed
        }
    }
    tree_step_c(range, code, in, lit, &sym);
bit_1:
    tree_step_c(range, code, in, lit, &sym);
bit_2:
    tree_step_c(range, code, in, lit, &sym);
bit_3:
    tree_step_c(range, code, in, lit, &sym);
bit_4:
    tree_step_c(range, code, in, lit, &sym);
bit_5:
    tree_step_c(range, code, in, lit, &sym);
bit_6:
    tree_step_c(range, code, in, lit, &sym);
bit_7:
    tree_step_c(range, code, in, lit, &sym);
    return sym;
}

// Direct bits (probability one half), nbits of them (1 or more) into the
// low end of *dist, most significant first, normalising before each.
LZMA_STEP void direct_bits_c(uint32_t *range_io, uint32_t *code_io, const uint8_t **in_io, uint32_t *dist_io,
                             uint32_t nbits)
{
    uint32_t range = *range_io, code = *code_io, dist = *dist_io;
    const uint8_t *in = *in_io;
    do {
        rc_norm(&range, &code, &in);
        range >>= 1;
        uint32_t one = code >= range;
        code -= range & (0u - one);
        dist = (dist << 1) + one;
    } while (--nbits != 0);
    *range_io = range;
    *code_io = code;
    *dist_io = dist;
    *in_io = in;
}

// The length state that picks a slot tree: the length (0 and up) up to 3.
LZMA_STEP uint32_t len_state_c(uint32_t len)
{
    return len < 3 ? len : 3;
}

// A match copy 8 bytes a round from from to out until out reaches end or
// passes it (by up to 7 bytes); from lies 8 bytes or more behind out.
LZMA_STEP void copy_words_c(uint8_t *out, const uint8_t *from, const uint8_t *end)
{
    do {
#if UINTPTR_MAX > 0xFFFFFFFFu
        uint64_t w;  // a 64-bit host: one load and one store
        memcpy(&w, from, 8);
        memcpy(out, &w, 8);
#else
        uint32_t w0, w1;  // two words (no ldrd, which wants alignment)
        memcpy(&w0, from, 4);
        memcpy(&w1, from + 4, 4);
        memcpy(out, &w0, 4);
        memcpy(out + 4, &w1, 4);
#endif
        out += 8;
        from += 8;
    } while (out < end);
}

#if defined(LZMA_HAVE_THUMB2)
// ---- Thumb-2 ----------------------------------------------------------------

// The bit-tree step: the range taken from operand X and the new range left
// in operand Y (the bound is computed there, so a 0 bit leaves it in place
// and a 1 bit subtracts it from the old range), which lets the registers
// alternate along unrolled steps instead of moving the bound into the
// range on every 0 bit. The probability is read and written at BASE + 2 SYM
// with no address of its own; a 1 bit enters SYM through the carry of the
// comparison (adcs, before anything else sets the flags). A 0 bit's path
// comes last and falls through to what follows; a 1 bit's branches to
// NEXT. The normalisation's byte goes through the probability's register
// and a 0 bit's temporary through X (dead by then), so that a step needs no
// scratch register beyond those. The flag-setting forms wherever the flags
// are dead, for 16-bit encodings.
#define TREE_STEP_ASM(X, Y, BASE, SYM, NEXT)                      \
    "    cmp     %[" X "], #0x1000000\n"                          \
    "    bhs     1f\n"                                            \
    "    ldrb    %[prob], [%[in]], #1\n"                          \
    "    lsls    %[" X "], %[" X "], #8\n"                         \
    "    orr     %[code], %[prob], %[code], lsl #8\n"             \
    "1:  ldrh    %[prob], [%[" BASE "], %[" SYM "], lsl #1]\n"    \
    "    lsrs    %[" Y "], %[" X "], #11\n"                        \
    "    mul     %[" Y "], %[prob], %[" Y "]\n"                    \
    "    cmp     %[code], %[" Y "]\n"                             \
    "    blo     2f\n"                                            \
    "    sub     %[prob], %[prob], %[prob], lsr #5\n"             \
    "    strh    %[prob], [%[" BASE "], %[" SYM "], lsl #1]\n"    \
    "    adcs    %[" SYM "], %[" SYM "], %[" SYM "]\n"              \
    "    subs    %[code], %[code], %[" Y "]\n"                    \
    "    subs    %[" Y "], %[" X "], %[" Y "]\n"                    \
    "    b       " NEXT "\n"                                      \
    "2:  rsb     %[" X "], %[prob], #2048\n"                       \
    "    add     %[prob], %[prob], %[" X "], lsr #5\n"             \
    "    strh    %[prob], [%[" BASE "], %[" SYM "], lsl #1]\n"    \
    "    lsls    %[" SYM "], %[" SYM "], #1\n"

LZMA_STEP void tree_step_arm(uint32_t *range_io, uint32_t *code_io, const uint8_t **in_io, uint16_t *base,
                             uint32_t *sym_io)
{
    uint32_t x = *range_io, y, prob;
    __asm__(TREE_STEP_ASM("x", "y", "base", "sym", "3f") "3:\n"
            : [x] "+r"(x), [y] "=&r"(y), [prob] "=&r"(prob), [code] "+r"(*code_io),
              [in] "+r"(*in_io), [sym] "+r"(*sym_io)
            : [base] "r"(base)
            : "cc", "memory");
    *range_io = y;
}

// The reverse tree: five tree steps unrolled, the range alternating
// between y and x and ending in x, entered at step 5 - nbits through tbh.
// An entry at a step that takes the range from y (an odd count) copies x
// there first; an even count (the four alignment bits) enters with none. The node collects the bits, the first decoded
// highest, and rbit turns them into the value (the node's top 1 falls out
// in the shift).
LZMA_STEP uint32_t tree_reverse_arm(uint32_t *range_io, uint32_t *code_io, const uint8_t **in_io, uint16_t *rev,
                                    uint32_t nbits)
{
    uint32_t x = *range_io, y, prob, node;
    __asm__("    movs    %[node], #1\n"
            "    rsb     %[prob], %[nbits], #5\n"
            "    tbh     [pc, %[prob], lsl #1]\n"
            "22: .hword  (9f - 22b) / 2, (11f - 22b) / 2, (8f - 22b) / 2, (13f - 22b) / 2, (7f - 22b) / 2\n"
            "7:  mov     %[y], %[x]\n"
            "    b       14f\n"
            "8:  mov     %[y], %[x]\n"
            "    b       12f\n"
            "9:  mov     %[y], %[x]\n"
            "10:\n" TREE_STEP_ASM("y", "x", "rev", "node", "11f")
            "11:\n" TREE_STEP_ASM("x", "y", "rev", "node", "12f")
            "12:\n" TREE_STEP_ASM("y", "x", "rev", "node", "13f")
            "13:\n" TREE_STEP_ASM("x", "y", "rev", "node", "14f")
            "14:\n" TREE_STEP_ASM("y", "x", "rev", "node", "15f")
            "15:\n"
            : [x] "+r"(x), [y] "=&r"(y), [prob] "=&r"(prob), [code] "+r"(*code_io), [in] "+r"(*in_io),
              [node] "=&r"(node)
            : [rev] "r"(rev), [nbits] "r"(nbits)
            : "cc", "memory");
    *range_io = x;
    uint32_t bits;
    __asm__("rbit    %0, %1" : "=r"(bits) : "r"(node));
    return bits >> (32 - nbits);
}

// The matched literal's step: as the tree step, the range from x into y;
// the entry is lit + offs + (offs & match) + sym after the byte's shift,
// and offs becomes offs & match (1 bit) or offs & ~match (0 bit). The
// normalisation comes first, so that its byte and the entry's index share
// a register.
LZMA_STEP void matched_step_arm(uint32_t *range_io, uint32_t *code_io, const uint8_t **in_io, uint16_t *lit,
                                uint32_t *sym_io, uint32_t *offs_io, uint32_t *match_io)
{
    uint32_t x = *range_io, y, prob, t;
    __asm__("    cmp     %[x], #0x1000000\n"
            "    bhs     1f\n"
            "    ldrb    %[t], [%[in]], #1\n"
            "    lsls    %[x], %[x], #8\n"
            "    orr     %[code], %[t], %[code], lsl #8\n"
            "1:  lsls    %[m], %[m], #1\n"
            "    and     %[t], %[offs], %[m]\n"
            "    add     %[t], %[t], %[offs]\n"
            "    add     %[t], %[t], %[sym]\n"
            "    ldrh    %[prob], [%[lit], %[t], lsl #1]\n"
            "    lsrs    %[y], %[x], #11\n"
            "    mul     %[y], %[prob], %[y]\n"
            "    cmp     %[code], %[y]\n"
            "    blo     2f\n"
            "    sub     %[prob], %[prob], %[prob], lsr #5\n"
            "    strh    %[prob], [%[lit], %[t], lsl #1]\n"
            "    adcs    %[sym], %[sym], %[sym]\n"
            "    subs    %[code], %[code], %[y]\n"
            "    subs    %[y], %[x], %[y]\n"
            "    ands    %[offs], %[offs], %[m]\n"
            "    b       3f\n"
            "2:  bics    %[offs], %[offs], %[m]\n"
            "    rsb     %[x], %[prob], #2048\n"
            "    add     %[prob], %[prob], %[x], lsr #5\n"
            "    strh    %[prob], [%[lit], %[t], lsl #1]\n"
            "    lsls    %[sym], %[sym], #1\n"
            "3:\n"
            : [x] "+r"(x), [y] "=&r"(y), [prob] "=&r"(prob), [t] "=&r"(t), [code] "+r"(*code_io),
              [in] "+r"(*in_io), [sym] "+r"(*sym_io), [offs] "+r"(*offs_io), [m] "+r"(*match_io)
            : [lit] "r"(lit)
            : "cc", "memory");
    *range_io = y;
}

// One matched step in a literal's statement: as matched_step_arm, the
// range from X into Y; a 1 bit's path branches over the 0 bit's to the
// join.
#define MATCHED_STEP_ASM(X, Y)                                   \
    "    cmp     %[" X "], #0x1000000\n"                          \
    "    bhs     1f\n"                                            \
    "    ldrb    %[t], [%[in]], #1\n"                             \
    "    lsls    %[" X "], %[" X "], #8\n"                         \
    "    orr     %[code], %[t], %[code], lsl #8\n"                \
    "1:  lsls    %[m], %[m], #1\n"                                \
    "    and     %[t], %[offs], %[m]\n"                           \
    "    add     %[t], %[t], %[offs]\n"                           \
    "    add     %[t], %[t], %[sym]\n"                            \
    "    ldrh    %[prob], [%[lit], %[t], lsl #1]\n"               \
    "    lsrs    %[" Y "], %[" X "], #11\n"                        \
    "    mul     %[" Y "], %[prob], %[" Y "]\n"                    \
    "    cmp     %[code], %[" Y "]\n"                             \
    "    blo     2f\n"                                            \
    "    sub     %[prob], %[prob], %[prob], lsr #5\n"             \
    "    strh    %[prob], [%[lit], %[t], lsl #1]\n"               \
    "    adcs    %[sym], %[sym], %[sym]\n"                        \
    "    subs    %[code], %[code], %[" Y "]\n"                    \
    "    subs    %[" Y "], %[" X "], %[" Y "]\n"                    \
    "    ands    %[offs], %[offs], %[m]\n"                        \
    "    b       3f\n"                                            \
    "2:  bics    %[offs], %[offs], %[m]\n"                        \
    "    rsb     %[" X "], %[prob], #2048\n"                       \
    "    add     %[prob], %[prob], %[" X "], lsr #5\n"             \
    "    strh    %[prob], [%[lit], %[t], lsl #1]\n"               \
    "    lsls    %[sym], %[sym], #1\n"                            \
    "3:\n"

// A whole literal in one statement, the state's step and the match byte
// included, so that the range alternates between
// x and y along all eight bits, matched or plain, and no bit moves it: bit
// k takes it from x when k is even and from y when k is odd, and the
// matched loop (two steps a round) leaves it where the plain step for the
// next bit expects it. The matched steps run while (offs & ~sym) != 0; then
// tbh (the steps' encodings vary with the registers given, and may lie
// beyond tbb's reach) on the leading bit's position (clz of sym: 23 after all eight bits,
// 30 after one) enters the plain steps at the next bit, or their end.
LZMA_STEP uint32_t literal_arm(uint32_t *range_io, uint32_t *code_io, const uint8_t **in_io, uint16_t *lit,
                               uint32_t *state_io, const uint8_t *out, uint32_t rep0)
{
    uint32_t x = *range_io, y, prob, t, sym = 1, offs, match;
    __asm__("    cmp     %[st], #7\n"
            "    blo     9f\n"
            "    cmp     %[st], #10\n"  // after a match: the literal rows of the state table
            "    ite     lo\n"
            "    sublo   %[st], %[st], #3\n"
            "    subhs   %[st], %[st], #6\n"
            "    sub     %[t], %[out], %[rep0]\n"
            "    ldrb    %[m], [%[t]]\n"
            "    mov     %[offs], #0x100\n"
            "20:\n" MATCHED_STEP_ASM("x", "y")
            "    bics    %[t], %[offs], %[sym]\n"
            "    beq     21f\n"
            MATCHED_STEP_ASM("y", "x")
            "    bics    %[t], %[offs], %[sym]\n"
            "    bne     20b\n"
            "21: clz     %[t], %[sym]\n"
            "    subs    %[t], %[t], #23\n"
            "    tbh     [pc, %[t], lsl #1]\n"
            "22: .hword  (18f - 22b) / 2, (17f - 22b) / 2, (16f - 22b) / 2, (15f - 22b) / 2\n"
            "    .hword  (14f - 22b) / 2, (13f - 22b) / 2, (12f - 22b) / 2, (11f - 22b) / 2\n"
            "9:  subs    %[t], %[st], #3\n"  // after a literal: 0 up to state 3, then state - 3
            "    usat    %[st], #4, %[t]\n"
            "10:\n" TREE_STEP_ASM("x", "y", "lit", "sym", "11f")
            "11:\n" TREE_STEP_ASM("y", "x", "lit", "sym", "12f")
            "12:\n" TREE_STEP_ASM("x", "y", "lit", "sym", "13f")
            "13:\n" TREE_STEP_ASM("y", "x", "lit", "sym", "14f")
            "14:\n" TREE_STEP_ASM("x", "y", "lit", "sym", "15f")
            "15:\n" TREE_STEP_ASM("y", "x", "lit", "sym", "16f")
            "16:\n" TREE_STEP_ASM("x", "y", "lit", "sym", "17f")
            "17:\n" TREE_STEP_ASM("y", "x", "lit", "sym", "18f")
            "18:\n"
            : [x] "+r"(x), [y] "=&r"(y), [prob] "=&r"(prob), [t] "=&r"(t), [code] "+r"(*code_io),
              [in] "+r"(*in_io), [sym] "+r"(sym), [offs] "=&r"(offs), [m] "=&r"(match), [st] "+r"(*state_io)
            : [lit] "r"(lit), [out] "r"(out), [rep0] "r"(rep0)
            : "cc", "memory");
    *range_io = x;
    return sym;
}

// The direct bits: the subtraction's carry is the bit, undoes the
// subtraction when clear and enters the distance through adcs. A range of
// 2^24 or more with its top bit at 31 - c takes 8 - c halvings before it
// falls below 2^24, so the bits come in runs with no test between them:
// after a normalisation (when the range is below 2^24), clz of the range
// gives the run's length, at most the bits left, and tbb enters a chain of
// eight at the run's first bit. A run that ends with bits left has brought
// the range below 2^24, so the next normalisation is certain and leaves it
// at 2^31 or more: every later run is eight bits long or the last, and
// goes with no clz (eight enter the chain at its first bit).
LZMA_STEP void direct_bits_arm(uint32_t *range_io, uint32_t *code_io, const uint8_t **in_io, uint32_t *dist_io,
                               uint32_t nbits)
{
    uint32_t range = *range_io, code = *code_io, dist = *dist_io, byte;
    const uint8_t *in = *in_io;
// One direct bit: the range halved, the code less it when that does not
// borrow, the carry (the bit) shifted into the distance.
#define DIRECT_BIT_ASM                                 \
    "    lsrs    %[range], %[range], #1\n"             \
    "    subs    %[code], %[code], %[range]\n"         \
    "    it      cc\n"                                 \
    "    addcc   %[code], %[code], %[range]\n"         \
    "    adcs    %[dist], %[dist], %[dist]\n"
    uint32_t n = nbits;
    __asm__("    cmp     %[range], #0x1000000\n"
            "    bhs     1f\n"
            "    ldrb    %[byte], [%[in]], #1\n"
            "    lsl     %[range], %[range], #8\n"
            "    orr     %[code], %[byte], %[code], lsl #8\n"
            "1:  clz     %[byte], %[range]\n"      // c: the run is 8 - c bits, or the bits left
            "    subs    %[n], %[n], #8\n"
            "    adds    %[n], %[n], %[byte]\n"    // the bits left after 8 - c
            "    bge     2f\n"
            "    subs    %[byte], %[byte], %[n]\n" // fewer left: enter at 8 - (bits left)
            "    movs    %[n], #0\n"
            "2:  tbb     [pc, %[byte]]\n"
            "3:  .byte   (10f - 3b) / 2, (11f - 3b) / 2, (12f - 3b) / 2, (13f - 3b) / 2\n"
            "    .byte   (14f - 3b) / 2, (15f - 3b) / 2, (16f - 3b) / 2, (17f - 3b) / 2\n"
            "10:\n" DIRECT_BIT_ASM
            "11:\n" DIRECT_BIT_ASM
            "12:\n" DIRECT_BIT_ASM
            "13:\n" DIRECT_BIT_ASM
            "14:\n" DIRECT_BIT_ASM
            "15:\n" DIRECT_BIT_ASM
            "16:\n" DIRECT_BIT_ASM
            "17:\n" DIRECT_BIT_ASM
            "    cbz     %[n], 4f\n"
            "    ldrb    %[byte], [%[in]], #1\n"  // the normalisation, certain after a run
            "    lsl     %[range], %[range], #8\n"
            "    orr     %[code], %[byte], %[code], lsl #8\n"
            "    subs    %[n], %[n], #8\n"        // a range of 2^31 or more: eight, or the rest
            "    bge     10b\n"
            "    rsb     %[byte], %[n], #0\n"
            "    movs    %[n], #0\n"
            "    b       2b\n"
            "4:\n"
            : [range] "+r"(range), [code] "+r"(code), [dist] "+r"(dist), [in] "+r"(in), [n] "+l"(n),
              [byte] "=&r"(byte)
            :
            : "cc", "memory");
#undef DIRECT_BIT_ASM
    *range_io = range;
    *code_io = code;
    *dist_io = dist;
    *in_io = in;
}

// The length state by one saturation to 0..3.
LZMA_STEP uint32_t len_state_arm(uint32_t len)
{
    uint32_t state;
    __asm__("usat    %0, #2, %1" : "=r"(state) : "r"(len));
    return state;
}

// The match copy's word loop: post-indexed loads and stores (unaligned
// words are fine for ldr and str, not for ldm or ldrd).
LZMA_STEP void copy_words_arm(uint8_t *out, const uint8_t *from, const uint8_t *end)
{
    uint32_t w0, w1;
    __asm__ volatile("1:  ldr     %[w0], [%[from]], #4\n"
                     "    ldr     %[w1], [%[from]], #4\n"
                     "    str     %[w0], [%[out]], #4\n"
                     "    str     %[w1], [%[out]], #4\n"
                     "    cmp     %[out], %[end]\n"
                     "    blo     1b\n"
                     : [from] "+r"(from), [out] "+r"(out), [w0] "=&r"(w0), [w1] "=&r"(w1)
                     : [end] "r"(end)
                     : "cc", "memory");
}
#endif
