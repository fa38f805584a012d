// SPDX-License-Identifier: MIT
// Listing: calendar arithmetic of the time field.
#include <gtest/gtest.h>

#include "extractor/listing.h"

#include <stdio.h>

namespace {

constexpr uint64_t TICKS = 10000000;
constexpr uint64_t UNIX_EPOCH_TICKS = 116444736000000000ull;

TEST(FileTime, ConvertsTicksSince1601ToUtcText)
{
    struct Case {
        uint64_t mtime;
        const char *text;
    } cases[] = {
        {0, "1601-01-01 00:00:00"},
        {UNIX_EPOCH_TICKS, "1970-01-01 00:00:00"},
        {126227807990000000ull, "2000-12-31 23:59:59"},
        {UNIX_EPOCH_TICKS + 951782400ull * TICKS, "2000-02-29 00:00:00"},
        {UNIX_EPOCH_TICKS - 2203891200ull * TICKS, "1900-03-01 00:00:00"},
        {UNIX_EPOCH_TICKS - 2203891201ull * TICKS, "1900-02-28 23:59:59"},
        {UNIX_EPOCH_TICKS + 1 * TICKS + 9999999, "1970-01-01 00:00:01"},
        {UNIX_EPOCH_TICKS + 1709210096ull * TICKS, "2024-02-29 12:34:56"},
        {0xFFFFFFFFFFFFFFFFull, "60056-05-28 05:36:10"},
    };
    for (const auto &c : cases) {
        char text[TIME_TEXT_SIZE];
        format_file_time(c.mtime, text);
        EXPECT_STREQ(text, c.text) << c.mtime;
    }
}

// The date of a day count since 1601-01-01 by a different route: whole
// years of 365 or 366 days, then whole months.
void reference_date(uint64_t day, uint64_t *year, uint32_t *month, uint32_t *mday)
{
    static const uint32_t LENGTHS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint64_t y = 1601;
    // Whole 400-year cycles first, as a cycle always has 146097 days.
    y += 400 * (day / 146097);
    day %= 146097;
    for (;;) {
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        uint32_t length = leap ? 366 : 365;
        if (day < length) {
            uint32_t m = 0;
            for (;; m++) {
                uint32_t ml = LENGTHS[m] + (m == 1 && leap ? 1 : 0);
                if (day < ml)
                    break;
                day -= ml;
            }
            *year = y;
            *month = m + 1;
            *mday = (uint32_t)day + 1;
            return;
        }
        day -= length;
        y++;
    }
}

void expect_like_reference(uint64_t mtime)
{
    uint64_t s = mtime / TICKS, year;
    uint32_t month, mday;
    reference_date(s / 86400, &year, &month, &mday);
    uint32_t sod = (uint32_t)(s % 86400);
    char expected[40];
    snprintf(expected, sizeof expected, "%04llu-%02u-%02u %02u:%02u:%02u", (unsigned long long)year, month, mday,
             sod / 3600, sod / 60 % 60, sod % 60);
    char text[TIME_TEXT_SIZE];
    format_file_time(mtime, text);
    ASSERT_STREQ(text, expected) << mtime;
}

// Every day of a 400-year cycle (its first and last tick, and one within),
// the ticks around day and second boundaries, and spread-out times over the
// whole 64-bit range, where the divisions are done by estimate and
// correction.
TEST(FileTime, AgreesWithDayByDayCountingEverywhere)
{
    constexpr uint64_t DAY = 86400 * TICKS;
    for (uint64_t day = 0; day < 146097 + 366; day++) {
        expect_like_reference(day * DAY);
        expect_like_reference(day * DAY + DAY - 1);
        expect_like_reference(day * DAY + (day * 7919 % 86400) * TICKS + day % TICKS);
    }
    const uint64_t days[] = {1u << 20, 21350397, 21350398, 0xFFFFFFFFFFFFFFFFull / DAY};
    for (uint64_t day : days) {
        for (uint64_t at : {day * DAY - 1, day * DAY, day * DAY + 1, day * DAY + TICKS - 1, day * DAY + TICKS})
            expect_like_reference(at);
    }
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        expect_like_reference(x);
    }
}

}  // namespace
