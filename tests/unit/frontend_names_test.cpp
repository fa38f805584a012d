// SPDX-License-Identifier: MIT
// Name conversion to UTF-8 and name vetting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/file_names.h"
#include "test_support.h"

namespace {

// Tests turn names from UTF-16 units into UTF-8, size the buffer that receives them and vet path
// components. convert joins the first two steps: it appends the 0 unit, has units_le lay the units
// out low byte first, reserves room by unit count, converts, and copies the text out before the
// buffer is released. The buffer tests pass unit counts too but check the capacity in bytes, and
// live block counts show whether the buffers were freed.
std::vector<uint8_t> units_le(const std::vector<uint16_t> &units)
{
    std::vector<uint8_t> bytes;
    for (uint16_t u : units) {
        bytes.push_back((uint8_t)(u & 0xFF));
        bytes.push_back((uint8_t)(u >> 8));
    }
    return bytes;
}

// Converts units (the terminating 0 unit added); returns the code and the text.
ResultCode convert(const std::vector<uint16_t> &name, std::string *out)
{
    std::vector<uint16_t> units = name;
    units.push_back(0);
    std::vector<uint8_t> bytes = units_le(units);
    NameBuffer names = {nullptr, 0};
    ResultCode rc = ensure_name_capacity(&names, (uint32_t)units.size());
    if (rc == RC_OK)
        rc = utf16_to_utf8(&names, bytes.data(), (uint32_t)units.size());
    if (rc == RC_OK)
        *out = names.name_buf;
    // Runs after a failure as well, so the test of refused names can expect no live block at its
    // end.
    name_buffer_release(&names);
    return rc;
}

TEST(NameConversion, EncodesEachUnitRange)
{
    // Units sit at the edges where the encoded length changes, such as 0x7F and 0x80. The pair
    // 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and 0xDBFF, 0xDFFF gives the
    // highest code point, 0x10FFFF.
    struct Case {
        std::vector<uint16_t> units;
        std::string utf8;
    } cases[] = {
        {{'a', '/', 'b'}, "a/b"},
        {{0x7F}, "\x7F"},
        {{0x80}, "\xC2\x80"},
        {{0x7FF}, "\xDF\xBF"},
        {{0x800}, "\xE0\xA0\x80"},
        {{0xFFFF}, "\xEF\xBF\xBF"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {{}, ""},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(convert(c.units, &out), RC_OK);
        EXPECT_EQ(out, c.utf8);
    }
}

TEST(NameConversion, RefusesUnpairedSurrogates)
{
    const std::vector<uint16_t> bad[] = {
        {0xDC00}, {'a', 0xD800}, {0xD800, 'a'}, {0xDBFF, 0xD800}, {0xDFFF, 0xD800},
    };
    for (const auto &units : bad) {
        std::string out;
        EXPECT_EQ(convert(units, &out), RC_BAD_NAME_UTF16);
    }
    EXPECT_EQ(alloc_live_blocks(), 0);
}

TEST(NameBuffer, GrowsByDoublingFrom128AndKeepsAFittingBuffer)
{
    NameBuffer names = {nullptr, 0};
    ASSERT_EQ(ensure_name_capacity(&names, 2), RC_OK);
    EXPECT_EQ(names.name_buf_capacity, 128u);
    char *first = names.name_buf;
    ASSERT_EQ(ensure_name_capacity(&names, 42), RC_OK);  // 126 bytes still fit
    EXPECT_EQ(names.name_buf, first);
    // 100 units need 300 bytes at three per unit, so 128 doubles past 256 to 512.
    ASSERT_EQ(ensure_name_capacity(&names, 100), RC_OK);
    EXPECT_EQ(names.name_buf_capacity, 512u);
    name_buffer_release(&names);
    EXPECT_EQ(names.name_buf, nullptr);
    EXPECT_EQ(names.name_buf_capacity, 0u);
    ASSERT_EQ(ensure_name_capacity(&names, 100), RC_OK);
    EXPECT_EQ(names.name_buf_capacity, 512u);
    name_buffer_release(&names);
    EXPECT_EQ(alloc_live_blocks(), 0);
}

TEST(NameBuffer, AllocationFailureIsReportedAndLeavesNoBuffer)
{
    NameBuffer names = {nullptr, 0};
    // Makes the very next allocation fail; the -1 below lifts this again.
    alloc_fail_after(0);
    EXPECT_EQ(ensure_name_capacity(&names, 2), RC_ERROR_MEM);
    alloc_fail_after(-1);
    EXPECT_EQ(names.name_buf, nullptr);
    EXPECT_EQ(names.name_buf_capacity, 0u);
    // A unit count whose byte size passes 32 bits cannot be allocated.
    EXPECT_EQ(ensure_name_capacity(&names, 0x60000000u), RC_ERROR_MEM);
}

TEST(NameVetting, RefusesEmptyDotAndDotDotComponents)
{
    // Only / separates components, so a backslash, a colon, a control character or three dots
    // pass.
    const char *safe[] = {"a", "a/b", "a/.b", "a/...", ".profile", "..\\b", "a:b", "\x01"};
    const char *unsafe[] = {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..", ".", "/", "../a"};
    for (const char *name : safe)
        EXPECT_EQ(check_name_safe(name), RC_OK) << name;
    for (const char *name : unsafe)
        EXPECT_EQ(check_name_safe(name), RC_UNSAFE_NAME) << name;
}

}  // namespace
