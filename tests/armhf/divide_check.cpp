// SPDX-License-Identifier: MIT
// Holds the device build's division helpers (extractor/divide_armhf.S),
// which every `/` and `%` of the program calls, to the C runtime's own
// 64-bit division on edge values and on numbers of every bit length. Built
// for armhf only and run under qemu-arm; prints each difference and exits 1
// when there was one.

#include <stdint.h>
#include <stdio.h>

// The C runtime's division (libgcc), which the program no longer links.
extern "C" uint64_t __udivmoddi4(uint64_t numerator, uint64_t denominator, uint64_t *remainder);

namespace {

int failures = 0;

// Out of line, so that each operator becomes a helper call.
[[gnu::noinline]] uint64_t quotient64(uint64_t n, uint64_t d) { return n / d; }
[[gnu::noinline]] uint64_t remainder64(uint64_t n, uint64_t d) { return n % d; }
[[gnu::noinline]] uint32_t quotient32(uint32_t n, uint32_t d) { return n / d; }
[[gnu::noinline]] uint32_t remainder32(uint32_t n, uint32_t d) { return n % d; }

void check(uint64_t n, uint64_t d)
{
    uint64_t want_r;
    uint64_t want_q = __udivmoddi4(n, d, &want_r);
    uint64_t q = quotient64(n, d), r = remainder64(n, d);
    if (q != want_q || r != want_r) {
        printf("64-bit %llu / %llu: %llu rem %llu, expected %llu rem %llu\n", (unsigned long long)n,
               (unsigned long long)d, (unsigned long long)q, (unsigned long long)r,
               (unsigned long long)want_q, (unsigned long long)want_r);
        failures++;
    }
    if (n > UINT32_MAX || d > UINT32_MAX)
        return;
    uint32_t q32 = quotient32((uint32_t)n, (uint32_t)d), r32 = remainder32((uint32_t)n, (uint32_t)d);
    if (q32 != want_q || r32 != want_r) {
        printf("32-bit %u / %u: %u rem %u, expected %llu rem %llu\n", (uint32_t)n, (uint32_t)d, q32, r32,
               (unsigned long long)want_q, (unsigned long long)want_r);
        failures++;
    }
}

// The divisors the program uses and the edges of the word sizes.
const uint64_t EDGES[] = {
    0, 1, 2, 3, 5, 9, 10, 45, 60, 365, 1461, 36524, 86400, 146097, 10000000, 0x7FFFFFFF, 0x80000000,
    0xFFFFFFFE, 0xFFFFFFFF, 0x100000000, 0x100000001, 0x1FFFFFFFF, 0x123456789ABCDEF0, 0x7FFFFFFFFFFFFFFF,
    0x8000000000000000, 0x8000000000000001, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF,
};

uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

}  // namespace

int main()
{
    for (uint64_t n : EDGES)
        for (uint64_t d : EDGES)
            if (d != 0)
                check(n, d);
    // Numerators and denominators of every length from 1 to 64 bits.
    uint64_t state = 0x9E3779B97F4A7C15;
    for (int i = 0; i < 200000; i++) {
        uint64_t n = next_random(&state) >> (next_random(&state) & 63);
        uint64_t d = next_random(&state) >> (next_random(&state) & 63);
        if (d != 0)
            check(n, d);
    }
    printf("%d differences\n", failures);
    return failures == 0 ? 0 : 1;
}
