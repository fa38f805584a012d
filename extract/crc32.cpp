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
static constexpr uint32_t CRC32_K7 = 0xEDB88320;

// All ones when bit i of x is set, else zero.
static inline uint32_t crc32_bit_mask(uint32_t x, uint32_t i)
{
    return 0u - ((x >> i) & 1u);
}

uint32_t crc32_calc(const uint8_t *data, uint32_t size)
{
    if (size == 0)
        return 0;
    uint32_t r = 0xFFFFFFFF;
    for (uint32_t n = 0; n < size; n++) {
        uint32_t x = r ^ data[n];
        r = (x >> 8) ^ (crc32_bit_mask(x, 0) & CRC32_K0) ^ (crc32_bit_mask(x, 1) & CRC32_K1) ^
            (crc32_bit_mask(x, 2) & CRC32_K2) ^ (crc32_bit_mask(x, 3) & CRC32_K3) ^
            (crc32_bit_mask(x, 4) & CRC32_K4) ^ (crc32_bit_mask(x, 5) & CRC32_K5) ^
            (crc32_bit_mask(x, 6) & CRC32_K6) ^ (crc32_bit_mask(x, 7) & CRC32_K7);
    }
    return r ^ 0xFFFFFFFF;
}
