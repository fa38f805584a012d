// SPDX-License-Identifier: MIT
#include "extract/crc32.h"

// K[i] is the byte-table entry of the reflected CRC-32 for the byte 1 << i;
// by linearity the entry for any byte is the XOR of those of its set bits.
static constexpr uint32_t CRC32_K0 = 0x77073096;
static constexpr uint32_t CRC32_K1 = 0xEE0E612C;
static constexpr uint32_t CRC32_K2 = 0x076DC419;
static constexpr uint32_t CRC32_K3 = 0x0EDB8832;
static constexpr uint32_t CRC32_K4 = 0x1DB71064;
static constexpr uint32_t CRC32_K5 = 0x3B6E20C8;
static constexpr uint32_t CRC32_K6 = 0x76DC4190;
static constexpr uint32_t CRC32_K7 = 0xEDB88320;  // the polynomial itself

// All ones when bit i of x is set, else zero.
static inline uint32_t crc32_bit_mask(uint32_t x, uint32_t i)
{
    return 0u - ((x >> i) & 1u);
}

// One byte step: x holds the running value with the byte already XORed
// into its low 8 bits.
static inline uint32_t crc32_step(uint32_t x)
{
    return (x >> 8) ^ (crc32_bit_mask(x, 0) & CRC32_K0) ^ (crc32_bit_mask(x, 1) & CRC32_K1) ^
           (crc32_bit_mask(x, 2) & CRC32_K2) ^ (crc32_bit_mask(x, 3) & CRC32_K3) ^
           (crc32_bit_mask(x, 4) & CRC32_K4) ^ (crc32_bit_mask(x, 5) & CRC32_K5) ^
           (crc32_bit_mask(x, 6) & CRC32_K6) ^ (crc32_bit_mask(x, 7) & CRC32_K7);
}

#if defined(__arm__)
// The least range folded by NEON, or UINT32_MAX without NEON (no range the
// device can hold is that long).
extern "C" uint32_t crc32_neon_from;

// The auxiliary vector's keys and the kernel's HWCAP bit for NEON.
constexpr uint32_t CRC32_AT_NULL = 0;
constexpr uint32_t CRC32_AT_HWCAP = 16;
constexpr uint32_t CRC32_HWCAP_NEON = 1u << 12;

// The device: the same step in ARM state, whatever the rest of the program
// is built as, on an aligned 32-bit word at a time where the range has one.
//
// The running value is XORed with the word, and the word's four bytes are
// then stepped one after the other, each with the eight constants: msr puts
// four bits of the byte into N, Z, C and V at once (bit 7 of the byte into
// N, 6 into Z, 5 into C, 4 into V; then bits 3 to 0), and four conditional
// XORs apply their constants (Thumb-2 would need an IT before each
// condition).
//
// Instead of shifting the value right by 8 after each byte, the word is
// left in place and each byte's constants are rotated into it by the
// barrel shifter: byte k is bits 8k..8k+7, and its constants go in rotated
// left by 8(k + 1), so that after the fourth byte the value is back in its
// own position. For that to hold, each constant carries its own bit of the
// byte as well (K'(i) = K(i) XOR 1 << (24 + i), in r4-r11): rotated into
// place, that bit clears the byte's bit, where the shift would have dropped
// it.
//
// Bytes before the first whole word and after the last one take the same
// step alone: the byte is XORed in, the value rotated right by 8 so that the
// byte is its top one, and the word's last byte step (rotation 0) applies
// to it. lr is the end of the whole words once the pointer is aligned, and
// 0 before that, so the test at the end of the word loop sends those bytes
// back to the byte loop. A count of 0 reads nothing and gives the running
// CRC back.
//
// With NEON (the kernel says so in the auxiliary vector, crc32_choose) a
// range of CRC32_NEON_MIN bytes or more is folded 16 bytes at a time, with
// no table either: the first 16 bytes, the running value XORed into their
// first four, are the state S; S and the next block B become F(S) XOR B,
// where F(S) is 16 bytes whose CRC contribution is that of S followed by
// 16 zero bytes. F is a sum of lane-wise carry-less byte products
// (vmull.p8) of eight-byte windows of S (vext with a zero register; byte
// w + j in lane j) by lane constants, lane j's 16-bit product landing on
// bytes 2j and 2j + 1. Every byte of S meets four constants, one in each
// window that covers it, and those four bytes times its own must have the
// CRC contribution of the byte 16 bytes further on; crc32_fold.py beside
// this file solves that system over GF(2) and checks the result against a
// bit-at-a-time CRC. The last state and the tail (up to 15 bytes) are
// copied to the stack and go through the word step, from 0 since the start
// value went into S.
//
// crc32_calc enters crc32_update with a running CRC of 0; the value the
// steps run on is its complement (0xFFFFFFFF for a CRC from the start).
__attribute__((naked, target("arm"))) uint32_t crc32_calc([[maybe_unused]] const uint8_t *data,
                                                      [[maybe_unused]] uint32_t size)
{
    __asm__(
        "    mov     r2, #0\n"
        "    .global crc32_update\n"
        "    .type   crc32_update, %function\n"
        "crc32_update:\n"
        "    push    {r4-r11, lr}\n"
        "    sub     sp, sp, #32\n"         // the NEON path's last 16 bytes and tail
        "    adr     ip, 9f\n"
        "    ldm     ip!, {r4-r11}\n"
        "    ldr     r3, 0f\n"
        "    ldr     r3, [r3]\n"           // crc32_neon_from
        "    cmp     r1, r3\n"
        "    add     r1, r0, r1\n"          // end of the range
        "    mvn     r2, r2\n"              // running value
        "    mov     lr, #0\n"              // no whole words yet
        "    bhs     7f\n"
        "    b       3f\n"
        "1:  ldr     r3, [r0], #4\n"        // a whole word
        "    eor     r2, r2, r3\n"
        "    lsl     r3, r2, #24\n"         // byte 0: bits 7-4 into N Z C V, then 3-0;
        "    lsl     ip, r2, #28\n"         // its constants rotated left by 8(k + 1)
        "    msr     APSR_nzcvq, r3\n"
        "    eormi   r2, r2, r11, ror #24\n"
        "    eoreq   r2, r2, r10, ror #24\n"
        "    eorcs   r2, r2, r9, ror #24\n"
        "    eorvs   r2, r2, r8, ror #24\n"
        "    msr     APSR_nzcvq, ip\n"
        "    eormi   r2, r2, r7, ror #24\n"
        "    eoreq   r2, r2, r6, ror #24\n"
        "    eorcs   r2, r2, r5, ror #24\n"
        "    eorvs   r2, r2, r4, ror #24\n"
        "    lsl     r3, r2, #16\n"         // byte 1: bits 7-4 into N Z C V, then 3-0
        "    lsl     ip, r2, #20\n"
        "    msr     APSR_nzcvq, r3\n"
        "    eormi   r2, r2, r11, ror #16\n"
        "    eoreq   r2, r2, r10, ror #16\n"
        "    eorcs   r2, r2, r9, ror #16\n"
        "    eorvs   r2, r2, r8, ror #16\n"
        "    msr     APSR_nzcvq, ip\n"
        "    eormi   r2, r2, r7, ror #16\n"
        "    eoreq   r2, r2, r6, ror #16\n"
        "    eorcs   r2, r2, r5, ror #16\n"
        "    eorvs   r2, r2, r4, ror #16\n"
        "    lsl     r3, r2, #8\n"          // byte 2: bits 7-4 into N Z C V, then 3-0
        "    lsl     ip, r2, #12\n"
        "    msr     APSR_nzcvq, r3\n"
        "    eormi   r2, r2, r11, ror #8\n"
        "    eoreq   r2, r2, r10, ror #8\n"
        "    eorcs   r2, r2, r9, ror #8\n"
        "    eorvs   r2, r2, r8, ror #8\n"
        "    msr     APSR_nzcvq, ip\n"
        "    eormi   r2, r2, r7, ror #8\n"
        "    eoreq   r2, r2, r6, ror #8\n"
        "    eorcs   r2, r2, r5, ror #8\n"
        "    eorvs   r2, r2, r4, ror #8\n"
        "5:  lsl     ip, r2, #4\n"          // byte 3 (or a lone byte): bits 7-4 already on top
        "    msr     APSR_nzcvq, r2\n"
        "    eormi   r2, r2, r11\n"
        "    eoreq   r2, r2, r10\n"
        "    eorcs   r2, r2, r9\n"
        "    eorvs   r2, r2, r8\n"
        "    msr     APSR_nzcvq, ip\n"
        "    eormi   r2, r2, r7\n"
        "    eoreq   r2, r2, r6\n"
        "    eorcs   r2, r2, r5\n"
        "    eorvs   r2, r2, r4\n"
        "    cmp     r0, lr\n"
        "    blo     1b\n"
        "3:  cmp     r0, r1\n"
        "    beq     4f\n"
        "    tst     r0, #3\n"
        "    bne     2f\n"
        "    bic     lr, r1, #3\n"          // end of the whole words
        "    cmp     r0, lr\n"
        "    blo     1b\n"
        "2:  ldrb    r3, [r0], #1\n"        // a byte alone
        "    eor     r2, r2, r3\n"
        "    ror     r2, r2, #8\n"
        "    b       5b\n"
        "4:  mvn     r0, r2\n"
        "    add     sp, sp, #32\n"
        "    pop     {r4-r11, pc}\n"
        // NEON: q0 is the state, d2 zero, d16-d26 the lane constants of the
        // windows -7, -4, -3, 0, 1, 4, 5, 8, 9, 11 and 12 in turn; each
        // block is loaded into q14 and the eleven products XORed into it.
        "    .fpu    neon\n"
        "7:  vld1.8  {d16-d19}, [ip]!\n"
        "    vld1.8  {d20-d23}, [ip]!\n"
        "    vld1.8  {d24-d26}, [ip]\n"
        "    vld1.8  {d0-d1}, [r0]!\n"
        "    vmov    d3, r2, lr\n"          // the running value, lr being 0 here
        "    vmov.i8 d2, #0\n"
        "    veor    d0, d0, d3\n"          // into the first four bytes
        "    sub     r3, r1, #15\n"         // a whole block starts below this
        "6:  vld1.8  {d28-d29}, [r0]!\n"
        "    vmull.p8 q2, d0, d19\n"        // window 0
        "    vmull.p8 q3, d1, d23\n"        // window 8
        "    vext.8  d3, d2, d0, #1\n"
        "    veor    q14, q14, q2\n"
        "    vmull.p8 q2, d3, d16\n"        // window -7
        "    vext.8  d30, d2, d0, #4\n"
        "    veor    q14, q14, q3\n"
        "    vmull.p8 q3, d30, d17\n"       // window -4
        "    vext.8  d3, d2, d0, #5\n"
        "    veor    q14, q14, q2\n"
        "    vmull.p8 q2, d3, d18\n"        // window -3
        "    vext.8  d30, d0, d1, #1\n"
        "    veor    q14, q14, q3\n"
        "    vmull.p8 q3, d30, d20\n"       // window 1
        "    vext.8  d3, d0, d1, #4\n"
        "    veor    q14, q14, q2\n"
        "    vmull.p8 q2, d3, d21\n"        // window 4
        "    vext.8  d30, d0, d1, #5\n"
        "    veor    q14, q14, q3\n"
        "    vmull.p8 q3, d30, d22\n"       // window 5
        "    vext.8  d3, d1, d2, #1\n"
        "    veor    q14, q14, q2\n"
        "    vmull.p8 q2, d3, d24\n"        // window 9
        "    vext.8  d30, d1, d2, #3\n"
        "    veor    q14, q14, q3\n"
        "    vmull.p8 q3, d30, d25\n"       // window 11
        "    vext.8  d3, d1, d2, #4\n"
        "    veor    q14, q14, q2\n"
        "    vmull.p8 q2, d3, d26\n"        // window 12
        "    veor    q14, q14, q3\n"
        "    cmp     r0, r3\n"
        "    veor    q0, q14, q2\n"
        "    blo     6b\n"
        // The state and the tail go through the word step from 0.
        "    vst1.8  {d0-d1}, [sp]\n"
        "    add     r3, sp, #16\n"
        "8:  cmp     r0, r1\n"
        "    ldrbne  ip, [r0], #1\n"
        "    strbne  ip, [r3], #1\n"
        "    bne     8b\n"
        "    mov     r0, sp\n"
        "    mov     r1, r3\n"
        "    mov     r2, #0\n"
        "    b       3b\n"
        "    .fpu    vfpv3-d16\n"
        "0:  .word   crc32_neon_from\n"
        "9:  .word   0x76073096, 0xEC0E612C, 0x036DC419, 0x06DB8832\n"
        "    .word   0x0DB71064, 0x1B6E20C8, 0x36DC4190, 0x6DB88320\n"
        "    .byte   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x72\n"  // window -7
        "    .byte   0x00, 0x00, 0x00, 0x00, 0xbc, 0x60, 0x0a, 0x0b\n"  // window -4
        "    .byte   0x00, 0x00, 0x00, 0x51, 0xe9, 0x7c, 0xb5, 0xf1\n"  // window -3
        "    .byte   0x19, 0x3b, 0x4b, 0x19, 0x76, 0x8b, 0x59, 0xea\n"  // window 0
        "    .byte   0xf7, 0x75, 0xbc, 0xb0, 0x53, 0x94, 0x14, 0x92\n"  // window 1
        "    .byte   0x5e, 0xf0, 0x86, 0xc3, 0x07, 0x9a, 0xa8, 0x3a\n"  // window 4
        "    .byte   0x8a, 0x44, 0x5b, 0xd1, 0x97, 0x8c, 0x91, 0xb2\n"  // window 5
        "    .byte   0x7c, 0x89, 0xa3, 0x1e, 0xd0, 0x6d, 0x75, 0x23\n"  // window 8
        "    .byte   0x88, 0xad, 0x9a, 0x78, 0x1f, 0x11, 0x46, 0x00\n"  // window 9
        "    .byte   0x00, 0x33, 0xb7, 0x29, 0xe3, 0x00, 0x00, 0x00\n"  // window 11
        "    .byte   0x02, 0x52, 0x72, 0x37, 0x00, 0x00, 0x00, 0x00\n"  // window 12
        "    .pushsection .data\n"
        "    .align  2\n"
        "    .global crc32_neon_from\n"
        "    .hidden crc32_neon_from\n"
        "crc32_neon_from:\n"
        "    .word   0xFFFFFFFF\n"
        "    .popsection\n");
}

void crc32_choose(char **envp)
{
    while (*envp++ != nullptr) {
    }
    for (const uint32_t *aux = (const uint32_t *)envp; aux[0] != CRC32_AT_NULL; aux += 2)
        if (aux[0] == CRC32_AT_HWCAP && (aux[1] & CRC32_HWCAP_NEON) != 0)
            crc32_neon_from = CRC32_NEON_MIN;
}
#else
// The byte step from the running CRC crc.
static uint32_t crc32_portable_from(const uint8_t *data, uint32_t size, uint32_t crc)
{
    uint32_t r = crc ^ 0xFFFFFFFF;
    for (uint32_t n = 0; n < size; n++)
        r = crc32_step(r ^ data[n]);
    return r ^ 0xFFFFFFFF;
}

uint32_t crc32_calc_portable(const uint8_t *data, uint32_t size)
{
    return crc32_portable_from(data, size, 0);
}

#if defined(__x86_64__)
// Hosts whose processor multiplies without carries (PCLMULQDQ): long ranges
// are folded 64 bytes at a time, with constants and no table.
//
// In the CRC's reflected order a 16-byte block A that has 64 more bytes
// behind it contributes to the CRC what A times x^512 (modulo the
// polynomial) contributes in their place. A's low 8 bytes times x^544 and
// its high 8 bytes times x^480, each reduced to 33 bits (the 32 extra and
// the bit-reversed product's one place account for the offsets), give a
// 96-bit value congruent to it: two carry-less multiplications and the XOR
// with the block 64 bytes on. Four blocks are folded side by side; at the
// end they fold into one with the constants for 16 bytes (x^160, x^96), as
// do any further whole blocks. What the one 16-byte block left over
// contributes is the CRC, from 0, of its 16 bytes, which the byte step
// computes; the tail bytes follow as usual. The running value's start
// (0xFFFFFFFF from the beginning, the complement of the running CRC)
// enters by an XOR into the first 4 bytes, as in the byte step.
#include <cpuid.h>
#include <immintrin.h>

constexpr uint64_t CRC32_FOLD_64_LOW = 0x154442BD4;   // x^544, reflected, for a block's low 8 bytes
constexpr uint64_t CRC32_FOLD_64_HIGH = 0x1C6E41596;  // x^480, for its high 8 bytes
constexpr uint64_t CRC32_FOLD_16_LOW = 0x1751997D0;   // x^160
constexpr uint64_t CRC32_FOLD_16_HIGH = 0x0CCAA009E;  // x^96

__attribute__((target("pclmul,sse2"))) static inline __m128i crc32_fold(__m128i block, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11)),
                         next);
}

__attribute__((target("pclmul,sse2"))) static uint32_t crc32_fold_from(const uint8_t *data, uint32_t size,
                                                                      uint32_t crc)
{
    const __m128i k64 = _mm_set_epi64x((long long)CRC32_FOLD_64_HIGH, (long long)CRC32_FOLD_64_LOW);
    const __m128i k16 = _mm_set_epi64x((long long)CRC32_FOLD_16_HIGH, (long long)CRC32_FOLD_16_LOW);
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)data), _mm_cvtsi32_si128((int)(crc ^ 0xFFFFFFFF)));
    __m128i x1 = _mm_loadu_si128((const __m128i *)(data + 16));
    __m128i x2 = _mm_loadu_si128((const __m128i *)(data + 32));
    __m128i x3 = _mm_loadu_si128((const __m128i *)(data + 48));
    const uint8_t *p = data + 64;
    uint32_t left = size - 64;
    for (; left >= 64; left -= 64, p += 64) {
        x0 = crc32_fold(x0, k64, _mm_loadu_si128((const __m128i *)p));
        x1 = crc32_fold(x1, k64, _mm_loadu_si128((const __m128i *)(p + 16)));
        x2 = crc32_fold(x2, k64, _mm_loadu_si128((const __m128i *)(p + 32)));
        x3 = crc32_fold(x3, k64, _mm_loadu_si128((const __m128i *)(p + 48)));
    }
    __m128i x = crc32_fold(crc32_fold(crc32_fold(x0, k16, x1), k16, x2), k16, x3);
    for (; left >= 16; left -= 16, p += 16)
        x = crc32_fold(x, k16, _mm_loadu_si128((const __m128i *)p));
    uint8_t last[16];
    _mm_storeu_si128((__m128i *)last, x);
    uint32_t r = 0;
    for (uint32_t n = 0; n < 16; n++)
        r = crc32_step(r ^ last[n]);
    for (uint32_t n = 0; n < left; n++)
        r = crc32_step(r ^ p[n]);
    return r ^ 0xFFFFFFFF;
}

uint32_t crc32_calc_fold(const uint8_t *data, uint32_t size)
{
    return crc32_fold_from(data, size, 0);
}

// Asked of the processor once.
bool crc32_fold_available()
{
    static int8_t known = -1;
    if (known < 0) {
        unsigned a, b, c, d;
        known = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) != 0;
    }
    return known != 0;
}
#endif

uint32_t crc32_update(const uint8_t *data, uint32_t size, uint32_t crc)
{
#if defined(__x86_64__)
    if (size >= CRC32_FOLD_MIN && crc32_fold_available())
        return crc32_fold_from(data, size, crc);
#endif
    return crc32_portable_from(data, size, crc);
}

uint32_t crc32_calc(const uint8_t *data, uint32_t size)
{
    return crc32_update(data, size, 0);
}
#endif

// Polynomials modulo the CRC's, in its reflected order: bit 31 holds the
// coefficient of x^0, bit 0 that of x^31.
static constexpr uint32_t CRC32_X8 = 0x00800000;  // x^8

// a times b modulo the polynomial: b times each power of x in a.
#if defined(__arm__)
// The device, in ARM state: the shift of a puts its top bit in C and says
// in Z whether any is left, the shift of b its low bit; the two XORs are
// conditional, where the compiler's C takes masks.
__attribute__((naked, target("arm"), noinline)) static uint32_t crc32_multiply([[maybe_unused]] uint32_t a,
                                                                             [[maybe_unused]] uint32_t b)
{
    __asm__("    ldr     r3, 1f\n"
            "    mov     r2, #0\n"
            "0:  lsls    r0, r0, #1\n"
            "    eorcs   r2, r2, r1\n"
            "    beq     2f\n"
            "    lsrs    r1, r1, #1\n"
            "    eorcs   r1, r1, r3\n"
            "    b       0b\n"
            "2:  mov     r0, r2\n"
            "    bx      lr\n"
            "1:  .word   0xEDB88320\n");
}
#else
static uint32_t crc32_multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (; a != 0; a <<= 1) {
        product ^= b & crc32_bit_mask(a, 31);
        b = (b >> 1) ^ (crc32_bit_mask(b, 0) & CRC32_K7);
    }
    return product;
}
#endif

// The CRC is linear over GF(2), and the initial and final inversions cancel
// out in the XOR of two CRCs: the CRC of A B is that of A times x^(8
// size_b), XOR that of B. The power is built from the top bit of size_b
// down, squaring for each bit and multiplying by x^8 for each set bit: some
// sixty multiplications at most, whatever the length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint32_t size_b)
{
    if (size_b == 0)
        return crc_a ^ crc_b;
    uint32_t power = CRC32_X8;
    for (int bit = 30 - __builtin_clz(size_b); bit >= 0; bit--) {
        power = crc32_multiply(power, power);
        if ((size_b >> bit) & 1)
            power = crc32_multiply(CRC32_X8, power);
    }
    return crc32_multiply(power, crc_a) ^ crc_b;
}
