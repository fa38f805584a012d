// SPDX-License-Identifier: MIT
// The standard CRC-32 (reflected 0xEDB88320), computed without a table.
#pragma once

#include <stdint.h>

// CRC-32 of exactly size bytes from data; 0 for a count of 0 (data may be null then).
uint32_t crc32_calc(const uint8_t *data, uint32_t size);

#if !defined(__arm__)
// The byte step alone, which crc32_calc uses for every range where it does
// not fold (exposed for the tests).
uint32_t crc32_calc_portable(const uint8_t *data, uint32_t size);
#endif

#if defined(__x86_64__)
// From this many bytes on, crc32_calc folds on processors that can.
constexpr uint32_t CRC32_FOLD_MIN = 128;

// Whether the processor has PCLMULQDQ (asked once).
bool crc32_fold_available();

// The carry-less-multiplication fold; size at least 64, and only where
// crc32_fold_available().
uint32_t crc32_calc_fold(const uint8_t *data, uint32_t size);
#endif

// The CRC-32 of the bytes of A followed by those of B, from crc_a = CRC-32 of
// A, crc_b = CRC-32 of B and size_b = the length of B, without the bytes.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint32_t size_b);
