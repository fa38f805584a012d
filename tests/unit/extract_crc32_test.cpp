// crc32_calc against a bit-at-a-time reference of the standard CRC-32.
#include <gtest/gtest.h>

#include "test_support.h"
#include <string.h>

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

}  // namespace
