// The standard CRC-32 (reflected 0xEDB88320), computed without a table.
#pragma once

#include <stdint.h>

// CRC-32 of exactly size bytes from data; 0 for a count of 0 (data may be null then).
uint32_t crc32_calc(const uint8_t *data, uint32_t size);

// The CRC-32 of the bytes of A followed by those of B, from crc_a = CRC-32 of
// A, crc_b = CRC-32 of B and size_b = the length of B, without the bytes.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint32_t size_b);
