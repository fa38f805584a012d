// SPDX-License-Identifier: MIT
// The standard CRC-32 (reflected 0xEDB88320), computed without a table.
#pragma once

#include <stdint.h>

// CRC-32 of exactly size bytes from data; 0 for a count of 0 (data may be null then).
uint32_t crc32_calc(const uint8_t *data, uint32_t size);

// The running CRC: the CRC-32 of the bytes whose CRC-32 is crc followed by the
// size bytes at data; crc itself for a count of 0. crc32_calc is this from 0.
extern "C" uint32_t crc32_update(const uint8_t *data, uint32_t size, uint32_t crc);

#if defined(__arm__)
// From this many bytes on, crc32_calc folds with NEON where the processor has it.
constexpr uint32_t CRC32_NEON_MIN = 64;

// Reads the processor's features from the auxiliary vector, which follows
// the environment's null pointer on the initial stack (the device's C
// library has no getauxval), and lets crc32_calc use NEON if it is there.
void crc32_choose(char **envp);
#endif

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
