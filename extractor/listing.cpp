// SPDX-License-Identifier: MIT
#include "extractor/listing.h"

#include "extractor/console.h"

constexpr uint64_t SECONDS_PER_DAY = 86400;
constexpr uint32_t DAYS_PER_400_YEARS = 146097;
constexpr uint32_t DAYS_PER_100_YEARS = 36524;
constexpr uint32_t DAYS_PER_4_YEARS = 1461;
constexpr uint32_t DAYS_PER_YEAR = 365;
constexpr uint32_t FIRST_YEAR = 1601;
constexpr uint32_t SIZE_FIELD_WIDTH = 10;
constexpr uint32_t SIZE_TEXT_SIZE = 21;  // 20 digits and a NUL

// 19 blanks: an undefined time's field; its tail pads the size field.
static const char BLANKS[] = "                   ";
static_assert(sizeof BLANKS - 1 == 19 && SIZE_FIELD_WIDTH <= 19, "the blank fields");

static const char TIME_SEPARATORS[] = "-- ::";
static const uint8_t MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr uint64_t TICKS_PER_DAY = SECONDS_PER_DAY * TICKS_PER_SECOND;

// floor(x / d) as (x * m) >> k, with m = ceil(2^k / d): exact for every x
// below the bound each caller names ((m * d - 2^k) * bound < 2^k). The
// device has no divide instruction, and this costs one multiplication where
// a division takes a call and a loop.
static inline uint32_t divide_by_reciprocal(uint32_t x, uint32_t m, uint32_t k)
{
    return (uint32_t)(((uint64_t)x * m) >> k);
}

// Not inlined into the listing loop, whose registers it would crowd: out
// of line the two take fewer bytes.
__attribute__((noinline)) void format_file_time(uint64_t mtime, char *dst)
{
    // The days first: from the top 32 bits of mtime times 2^64 / ticks per
    // day (rounded down), an estimate at most 2 below the true count
    // (below 2^25), then corrected against the remaining ticks. From there
    // every quotient is a multiplication by the divisor's reciprocal.
    uint32_t d = (uint32_t)(((uint64_t)(uint32_t)(mtime >> 32) * 21350398u) >> 32);
    uint64_t ticks = mtime - (uint64_t)d * TICKS_PER_DAY;
    while (ticks >= TICKS_PER_DAY) {
        ticks -= TICKS_PER_DAY;
        d++;
    }
    // ticks / 10^7 = (ticks >> 7) / 78125, the quotient of a 33-bit number
    // by the reciprocal: the product stays below 2^64.
    uint32_t second_of_day = (uint32_t)(((ticks >> 7) * 1801439851u) >> 47);
    uint32_t minutes = divide_by_reciprocal(second_of_day, 139811, 23);  // / 60, below 86400
    uint32_t second = second_of_day - 60 * minutes;
    uint32_t hour = divide_by_reciprocal(minutes, 139811, 23);
    uint32_t minute = minutes - 60 * hour;
    uint32_t cycles = divide_by_reciprocal(d, 15051803, 41);  // / 146097, below 2^25
    uint32_t r = d - cycles * DAYS_PER_400_YEARS;
    uint32_t c = divide_by_reciprocal(r, 235187, 33);  // / 36524, below 146097
    if (c == 4)
        c = 3;
    r -= DAYS_PER_100_YEARS * c;
    uint32_t q = divide_by_reciprocal(r, 22967, 25);  // / 1461, below 36525
    r -= DAYS_PER_4_YEARS * q;
    uint32_t y = divide_by_reciprocal(r, 1437, 19);  // / 365, below 1461
    if (y == 4)
        y = 3;
    r -= DAYS_PER_YEAR * y;
    uint32_t year = FIRST_YEAR + 400 * cycles + 100 * c + 4 * q + y;

    // A leap year is the fourth of its group of four (year divisible by 4),
    // except the last group of a century that is not the fourth of its 400
    // years (divisible by 100, not by 400), whose fourth year is common.
    bool leap = y == 3 && (q != 24 || c == 3);
    // February of a leap year has a day more. r is below the year's length
    // (below 365, or 366 where y is 3 and the group of four has its leap
    // year), the twelve months' sum, so the walk stops in December at the
    // latest for any time: no test of the month's count is needed.
    uint32_t month = 1;
    for (;; month++) {
        uint32_t days = MONTH_DAYS[month - 1] + (uint32_t)(leap && month == 2);
        if (days > r)
            break;
        r -= days;
    }

    // "YYYY-MM-DD hh:mm:ss": the fields in turn, each but the last followed
    // by its separator.
    const uint32_t fields[6] = {year, month, r + 1, hour, minute, second};
    char *p = dst;
    for (uint32_t i = 0;; i++) {
        p = format_decimal(p, fields[i], i == 0 ? 4 : 2);
        if (i == 5)
            break;
        *p++ = TIME_SEPARATORS[i];
    }
}

void print_list_line(const FileEntry *entry, const char *name)
{
    char time_text[TIME_TEXT_SIZE];
    if (entry->mtime_defined) {
        format_file_time(entry->mtime, time_text);
        console_print(time_text);
    } else {
        console_print(BLANKS);  // as wide as a time of a four-digit year
    }
    console_print(" . ");

    // The size's digits, right-aligned in SIZE_FIELD_WIDTH; above 2^32 in
    // groups of nine digits from divisions by 10^9 (one or two).
    char digits[SIZE_TEXT_SIZE];
    uint32_t groups[2];
    uint32_t n = 0;
    uint64_t size = entry->size;
    while (size >> 32) {
        groups[n++] = (uint32_t)(size % 1000000000u);
        size /= 1000000000u;
    }
    char *end = format_decimal(digits, (uint32_t)size, 1);
    while (n > 0)
        end = format_decimal(end, groups[--n], 9);
    uint32_t count = (uint32_t)(end - digits);
    if (count < SIZE_FIELD_WIDTH)
        console_print(BLANKS + (sizeof BLANKS - 1 - SIZE_FIELD_WIDTH) + count);
    console_print(digits);
    console_print("  ");
    console_print_name(name);
    if (entry->is_dir)
        console_print("/");
}
