// SPDX-License-Identifier: MIT
// Fuzz target: the x86 and ARM branch converters. Decoding what encoding
// made restores the buffer, also when the stream is converted in pieces
// (the x86 state carried between them) from any start position.
//
// Input: [which][origin, 4 bytes][piece][data]
//   which: bit 0 picks ARM; piece: the first call's size (0 = one call)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "extract/branch_convert.h"
#include "fuzz/fuzz_finding.h"

constexpr size_t HEADER_SIZE = 6;
constexpr uint32_t X86_TAIL = 4;  // bytes a call may leave for the next part

// Converts data in two calls when split is within it, as a streaming caller
// would: the undone tail of the first call opens the second.
static void convert(bool arm, uint8_t *data, uint32_t size, uint32_t origin, uint32_t split, bool encoding)
{
    uint32_t state = 0;
    uint32_t done = 0;
    if (split != 0 && split < size) {
        done = arm ? bcj_arm_convert(data, split, origin, encoding)
                   : bcj_x86_convert(data, split, origin, &state, encoding);
        finding(done > split, "converted more than it was given");
        finding(!arm && split >= X86_TAIL && done + X86_TAIL < split, "left more than four bytes undone");
    }
    uint32_t last = arm ? bcj_arm_convert(data + done, size - done, origin + done, encoding)
                        : bcj_x86_convert(data + done, size - done, origin + done, &state, encoding);
    finding(last > size - done, "converted more than it was given");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    bool arm = data[0] & 1;
    uint32_t origin = data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 | (uint32_t)data[4] << 24;
    uint32_t split = data[5];
    // ARM positions are those of four-byte words: the target's low two bits
    // do not survive the conversion from an unaligned origin.
    if (arm)
        origin &= ~3u;
    uint32_t n = (uint32_t)(size - HEADER_SIZE);
    const uint8_t *original = data + HEADER_SIZE;

    uint8_t *buf = (uint8_t *)malloc(n ? n : 1);
    memcpy(buf, original, n);
    convert(arm, buf, n, origin, 0, true);
    uint8_t *encoded = (uint8_t *)malloc(n ? n : 1);
    memcpy(encoded, buf, n);
    convert(arm, buf, n, origin, split, false);
    finding(memcmp(buf, original, n) != 0, "decoding does not restore what encoding changed");
    // Pieces or one call, the encoding is the same.
    memcpy(buf, original, n);
    convert(arm, buf, n, origin, split, true);
    finding(memcmp(buf, encoded, n) != 0, "encoding in pieces differs from one call");
    free(encoded);
    free(buf);
    return 0;
}
