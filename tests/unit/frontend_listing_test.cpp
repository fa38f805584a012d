// Listing: calendar arithmetic of the time field.
#include <gtest/gtest.h>

#include "extractor/listing.h"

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

}  // namespace
