// SPDX-License-Identifier: MIT
// crc32_calc, crc32_update and crc32_combine against a bit-at-a-time reference of the
// standard CRC-32.
#include <gtest/gtest.h>

#include "test_support.h"
#include <string.h>

#include <algorithm>
#include <vector>

#include "extract/crc32.h"

namespace {


TEST(Crc32, EmptyRangeIsZeroWithoutReading)
{
    EXPECT_EQ(crc32_calc(nullptr, 0), 0u);
}

TEST(Crc32, EveryOneByteInputMatchesTheStandard)
{
    for (uint32_t v = 0; v < 256; v++) {
        uint8_t byte = (uint8_t)v;
        EXPECT_EQ(crc32_calc(&byte, 1), reference_crc32(&byte, 1)) << "byte " << v;
    }
}

TEST(Crc32, PublishedCheckValues)
{
    const char *check = "123456789";
    EXPECT_EQ(crc32_calc((const uint8_t *)check, 9), 0xCBF43926u);
    const char *fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(crc32_calc((const uint8_t *)fox, (uint32_t)strlen(fox)), 0x414FA339u);
}

TEST(Crc32, LongerRangesAtAnyAlignment)
{
    std::vector<uint8_t> bytes(4096 + 8);
    uint32_t x = 12345;
    for (auto &b : bytes) {
        x = x * 1103515245 + 12345;
        b = (uint8_t)(x >> 16);
    }
    for (size_t start = 0; start < 8; start++) {
        for (size_t len : {2u, 3u, 7u, 64u, 1000u, 4096u}) {
            EXPECT_EQ(crc32_calc(bytes.data() + start, (uint32_t)len), reference_crc32(bytes.data() + start, len))
                << "start " << start << " length " << len;
        }
    }
}

std::vector<uint8_t> pseudo_random(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (auto &b : bytes) {
        seed = seed * 1103515245 + 12345;
        b = (uint8_t)(seed >> 16);
    }
    return bytes;
}

#if !defined(__arm__)
// The byte step on its own, whatever the processor: the path crc32_calc
// takes for short ranges and on processors without the fold.
TEST(Crc32, PortableStepAloneMatchesTheStandard)
{
    std::vector<uint8_t> bytes = pseudo_random(4096 + 16, 99);
    EXPECT_EQ(crc32_calc_portable(nullptr, 0), 0u);
    for (size_t start = 0; start < 16; start++) {
        for (size_t len : {1u, 15u, 16u, 63u, 64u, 127u, 128u, 129u, 1000u, 4096u})
            EXPECT_EQ(crc32_calc_portable(bytes.data() + start, (uint32_t)len),
                      reference_crc32(bytes.data() + start, len))
                << "start " << start << " length " << len;
    }
}
#endif

#if defined(__x86_64__)
// The fold: every length from its least (64) to past five 64-byte rounds,
// so that each count of 16-byte folds and of tail bytes after them occurs,
// at every start modulo 16; long ranges; and crc32_calc on both sides of
// the length where it begins to fold.
TEST(Crc32, CarryLessFoldMatchesTheStandard)
{
    if (!crc32_fold_available())
        GTEST_SKIP() << "no PCLMULQDQ on this processor";
    std::vector<uint8_t> bytes = pseudo_random((1 << 20) + 16, 2024);
    const uint8_t *p = bytes.data();
    for (size_t start = 0; start < 16; start++) {
        for (size_t len = 64; len <= 64 * 5 + 48; len++)
            ASSERT_EQ(crc32_calc_fold(p + start, (uint32_t)len), reference_crc32(p + start, len))
                << "start " << start << " length " << len;
    }
    for (size_t len : {(size_t)65536, (size_t)(1 << 20) - 1, (size_t)1 << 20})
        EXPECT_EQ(crc32_calc_fold(p + 3, (uint32_t)len), reference_crc32(p + 3, len)) << len;
    for (uint32_t len = CRC32_FOLD_MIN - 2; len <= CRC32_FOLD_MIN + 2; len++)
        EXPECT_EQ(crc32_calc(p + 1, len), reference_crc32(p + 1, len)) << len;
    // All ones and all zeros, where a wrong constant or a lost carry-less
    // product shows at once.
    std::vector<uint8_t> ones(1000, 0xFF), zeros(1000, 0);
    EXPECT_EQ(crc32_calc_fold(ones.data(), 1000), reference_crc32(ones.data(), 1000));
    EXPECT_EQ(crc32_calc_fold(zeros.data(), 1000), reference_crc32(zeros.data(), 1000));
}
#endif

// The running CRC carried over parts of every length from 0 to 300 (both
// sides of the fold's threshold) gives the whole range's; a count of 0
// gives the CRC it was handed back.
TEST(Crc32Update, CarriesTheCrcAcrossParts)
{
    std::vector<uint8_t> bytes = pseudo_random(40000, 31);
    const uint8_t *p = bytes.data();
    for (uint32_t part = 1; part <= 300; part++) {
        uint32_t crc = 0;
        for (uint32_t at = 0; at < bytes.size(); at += part)
            crc = crc32_update(p + at, std::min<uint32_t>(part, (uint32_t)bytes.size() - at), crc);
        ASSERT_EQ(crc, reference_crc32(p, bytes.size())) << "parts of " << part;
    }
    EXPECT_EQ(crc32_update(nullptr, 0, 0x12345678), 0x12345678u);
    EXPECT_EQ(crc32_update(p + 7, 5000, crc32_calc(p, 7)), reference_crc32(p, 5007));
}

// Every split of a range, at lengths on both sides of each power of two up
// to 2^20, and with empty parts.
TEST(Crc32Combine, GivesTheCrcOfTheJoinedRanges)
{
    std::vector<uint8_t> bytes = pseudo_random((1 << 20) + 3, 777);
    const uint8_t *p = bytes.data();
    uint32_t whole = reference_crc32(p, bytes.size());
    std::vector<uint32_t> splits = {0, 1, 2, 3, (uint32_t)bytes.size() - 1, (uint32_t)bytes.size()};
    for (uint32_t k = 2; k <= 20; k++) {
        for (uint32_t rest : {(1u << k) - 1, 1u << k, (1u << k) + 1})
            splits.push_back((uint32_t)bytes.size() - rest);
    }
    for (uint32_t a : splits) {
        uint32_t b = (uint32_t)bytes.size() - a;
        EXPECT_EQ(crc32_combine(reference_crc32(p, a), reference_crc32(p + a, b), b), whole) << "split at " << a;
    }
    EXPECT_EQ(crc32_combine(0, 0, 0), 0u);
}

TEST(Crc32Combine, ChainsOverManySmallPieces)
{
    std::vector<uint8_t> bytes = pseudo_random(5000, 4242);
    uint32_t crc = 0;
    size_t at = 0;
    for (size_t piece = 0; at < bytes.size(); piece = (piece * 7 + 3) % 41) {
        size_t n = piece < bytes.size() - at ? piece : bytes.size() - at;
        crc = crc32_combine(crc, crc32_calc(bytes.data() + at, (uint32_t)n), (uint32_t)n);
        at += n;
        ASSERT_EQ(crc, reference_crc32(bytes.data(), at)) << "after " << at << " bytes";
    }
}

// Lengths near 2^32 cannot be held in memory; the combination of three
// parts must not depend on how they are grouped, which holds only when the
// power for each length is right.
TEST(Crc32Combine, LongLengthsAgreeWhateverTheGrouping)
{
    const uint32_t a = 0x1A2B3C4D, b = 0x99887766, c = 0x01020304;
    const uint32_t lengths[][2] = {{0x80000000u, 0x7FFFFFFFu}, {0xFFFFFFF0u, 0xFu}, {12345u, 0xFFFF0000u}, {1, 1}};
    for (const auto &l : lengths) {
        EXPECT_EQ(crc32_combine(crc32_combine(a, b, l[0]), c, l[1]), crc32_combine(a, crc32_combine(b, c, l[1]), l[0] + l[1]))
            << l[0] << " + " << l[1];
    }
}

}  // namespace
