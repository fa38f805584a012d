// The standard CRC-32 (reflected 0xEDB88320), computed without a table.
#pragma once

#include <stdint.h>

// CRC-32 of exactly size bytes from data; 0 for a count of 0 (data may be null then).
uint32_t crc32_calc(const uint8_t *data, uint32_t size);
