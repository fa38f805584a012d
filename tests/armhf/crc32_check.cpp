// SPDX-License-Identifier: MIT
// Runs the device build's CRC-32 (extract/crc32.cpp) as the program does:
// the processor's features read from the auxiliary vector, then crc32_calc
// held to a bit-at-a-time CRC-32 on every length 0 to 300 at every
// alignment 0 to 15, on random slices and on buffers of MiBs, and
// crc32_update carried across random cuts of such slices. Prints the
// path it took ("CRC-32 path: NEON" or "CRC-32 path: word") and each
// difference; exits 1 on a difference, or when an argument "neon" or
// "word" names another path than the one taken. Built for armhf only.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "extract/crc32.h"

extern "C" uint32_t crc32_neon_from;

namespace {

uint32_t reference_crc(const uint8_t *data, uint32_t size)
{
    uint32_t r = 0xFFFFFFFF;
    for (uint32_t n = 0; n < size; n++) {
        r ^= data[n];
        for (int b = 0; b < 8; b++)
            r = (r >> 1) ^ (0xEDB88320 & (0u - (r & 1)));
    }
    return ~r;
}

int failures = 0;

void check(const uint8_t *data, uint32_t size, uint32_t offset)
{
    uint32_t got = crc32_calc(data, size), want = reference_crc(data, size);
    if (got != want) {
        printf("%u bytes at offset %u: %08x, expected %08x\n", size, offset, got, want);
        failures++;
    }
}

// crc32_update over a range cut into parts of 0 to about 300 bytes (both
// paths on each side of the NEON threshold, and empty parts).
void check_update(const uint8_t *data, uint32_t size, uint64_t *state)
{
    uint32_t crc = 0, done = 0;
    while (done < size) {
        *state ^= *state << 13;
        *state ^= *state >> 7;
        *state ^= *state << 17;
        uint32_t part = (uint32_t)(*state >> 40) % 300;
        if (part > size - done)
            part = size - done;
        crc = crc32_update(data + done, part, crc);
        done += part;
    }
    uint32_t want = reference_crc(data, size);
    if (crc != want) {
        printf("%u bytes in parts: %08x, expected %08x\n", size, crc, want);
        failures++;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    crc32_choose(argv + argc + 1);
    const char *path = crc32_neon_from <= CRC32_NEON_MIN ? "neon" : "word";
    printf("CRC-32 path: %s\n", crc32_neon_from <= CRC32_NEON_MIN ? "NEON" : "word");

    const uint32_t size = (5u << 20) + 3;
    uint8_t *buf = (uint8_t *)malloc(size + 16);
    uint64_t state = 0x9E3779B97F4A7C15;
    for (uint32_t n = 0; n < size + 16; n++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        buf[n] = (uint8_t)(state >> 32);
    }
    uint8_t *aligned = buf + (16 - ((uintptr_t)buf & 15));
    for (uint32_t align = 0; align < 16; align++)
        for (uint32_t length = 0; length <= 300; length++)
            check(aligned + align, length, align);
    for (int n = 0; n < 2000; n++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        uint32_t at = (uint32_t)state % (1u << 20), length = (uint32_t)(state >> 32) % 70000;
        check(buf + at, length, at);
    }
    for (int n = 0; n < 300; n++)
        check_update(buf + n, 100 * (uint32_t)n, &state);
    check(buf, 1u << 20, 0);
    check(buf + 1, size, 1);
    if (crc32_calc(nullptr, 0) != 0) {
        printf("a count of 0 gives %08x\n", crc32_calc(nullptr, 0));
        failures++;
    }
    free(buf);
    printf("%d differences\n", failures);
    if (argc > 1 && strcmp(argv[1], path) != 0) {
        printf("expected the %s path\n", argv[1]);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
