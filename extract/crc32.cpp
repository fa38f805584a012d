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
// The device: the same step in ARM state, whatever the rest of the program
// is built as. A flag-setting shift puts two bits of the byte into N and C
// at once (lsls #31: bit 0 into N, bit 1 into C; then #29, #27, #25), and
// two conditional XORs apply their constants: 17 instructions per byte
// with the load and the loop, where the compiler tests one bit at a time
// (21) and Thumb-2 would need an IT before each condition. The eight
// constants (those above) live in r4-r11.
__attribute__((naked, target("arm"))) uint32_t crc32_calc([[maybe_unused]] const uint8_t *data,
                                                      [[maybe_unused]] uint32_t size)
{
    __asm__(
        "    cmp     r1, #0\n"
        "    moveq   r0, #0\n"
        "    bxeq    lr\n"
        "    push    {r4-r11, lr}\n"
        "    adr     ip, 2f\n"
        "    ldm     ip, {r4-r11}\n"
        "    add     r1, r0, r1\n"          // end of the range
        "    mvn     r2, #0\n"              // running value
        "1:  ldrb    r3, [r0], #1\n"
        "    eor     r3, r3, r2\n"          // x: the byte in the low 8 bits
        "    lsr     r2, r3, #8\n"
        "    lsls    ip, r3, #31\n"
        "    eormi   r2, r2, r4\n"
        "    eorcs   r2, r2, r5\n"
        "    lsls    ip, r3, #29\n"
        "    eormi   r2, r2, r6\n"
        "    eorcs   r2, r2, r7\n"
        "    lsls    ip, r3, #27\n"
        "    eormi   r2, r2, r8\n"
        "    eorcs   r2, r2, r9\n"
        "    lsls    ip, r3, #25\n"
        "    eormi   r2, r2, r10\n"
        "    eorcs   r2, r2, r11\n"
        "    cmp     r0, r1\n"
        "    bne     1b\n"
        "    mvn     r0, r2\n"
        "    pop     {r4-r11, pc}\n"
        "2:  .word   0x77073096, 0xEE0E612C, 0x076DC419, 0x0EDB8832\n"
        "    .word   0x1DB71064, 0x3B6E20C8, 0x76DC4190, 0xEDB88320\n");
}
#else
uint32_t crc32_calc(const uint8_t *data, uint32_t size)
{
    if (size == 0)
        return 0;
    uint32_t r = 0xFFFFFFFF;
    for (uint32_t n = 0; n < size; n++)
        r = crc32_step(r ^ data[n]);
    return r ^ 0xFFFFFFFF;
}
#endif

// Polynomials modulo the CRC's, in its reflected order: bit 31 holds the
// coefficient of x^0, bit 0 that of x^31.
static constexpr uint32_t CRC32_X8 = 0x00800000;  // x^8

// a times b modulo the polynomial: b times each power of x in a.
static uint32_t crc32_multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (; a != 0; a <<= 1) {
        product ^= b & crc32_bit_mask(a, 31);
        b = (b >> 1) ^ (crc32_bit_mask(b, 0) & CRC32_K7);
    }
    return product;
}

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
