// SPDX-License-Identifier: MIT
// The x86 (BCJ) and ARM branch converters: relative call and jump targets in
// machine code to absolute addresses (encoding) and back (decoding), in place.
#pragma once

#include <stdint.h>

// Converts data[0..size) whose first byte sits at stream position origin.
// state: the recent-opcode mask carried between calls over one stream (only
// its low three bits are read; start it at 0). Returns the count of bytes
// done; the last four bytes are never converted, as their operand may
// continue in the next part of the stream.
uint32_t bcj_x86_convert(uint8_t *data, uint32_t size, uint32_t origin, uint32_t *state, bool encoding);

// Converts the BL instructions of the whole four-byte words of data.
// Returns size rounded down to a multiple of four (0 below four bytes).
uint32_t bcj_arm_convert(uint8_t *data, uint32_t size, uint32_t origin, bool encoding);
