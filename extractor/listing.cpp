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

static const uint8_t MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

void format_file_time(uint64_t mtime, char *dst)
{
    // The seconds, the days and the 400-year cycles take 64-bit divisions;
    // the rest fits 32-bit arithmetic. Every division is unsigned, so the
    // program needs only the C library's unsigned division helpers.
    uint64_t s = mtime / TICKS_PER_SECOND;
    uint64_t d64 = s / SECONDS_PER_DAY;
    uint32_t second_of_day = (uint32_t)(s - d64 * SECONDS_PER_DAY);
    uint32_t minutes = second_of_day / 60;
    uint32_t second = second_of_day - 60 * minutes;
    uint32_t hour = minutes / 60;
    uint32_t minute = minutes - 60 * hour;
    uint32_t cycles = (uint32_t)(d64 / DAYS_PER_400_YEARS);
    uint32_t r = (uint32_t)(d64 - (uint64_t)cycles * DAYS_PER_400_YEARS);
    uint32_t c = r / DAYS_PER_100_YEARS;
    if (c == 4)
        c = 3;
    r -= DAYS_PER_100_YEARS * c;
    uint32_t q = r / DAYS_PER_4_YEARS;
    r -= DAYS_PER_4_YEARS * q;
    uint32_t y = r / DAYS_PER_YEAR;
    if (y == 4)
        y = 3;
    r -= DAYS_PER_YEAR * y;
    uint32_t year = FIRST_YEAR + 400 * cycles + 100 * c + 4 * q + y;

    uint8_t month_days[12];
    for (uint32_t i = 0; i < 12; i++)
        month_days[i] = MONTH_DAYS[i];
    if (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
        month_days[1] = 29;
    uint32_t month = 1;
    while (month <= 12 && month_days[month - 1] <= r) {
        r -= month_days[month - 1];
        month++;
    }

    char *p = format_decimal(dst, year, 4);
    *p++ = '-';
    p = format_decimal(p, month, 2);
    *p++ = '-';
    p = format_decimal(p, r + 1, 2);
    *p++ = ' ';
    p = format_decimal(p, hour, 2);
    *p++ = ':';
    p = format_decimal(p, minute, 2);
    *p++ = ':';
    format_decimal(p, second, 2);
}

void print_list_line(const FileEntry *entry, const char *name)
{
    char time_text[TIME_TEXT_SIZE];
    if (entry->mtime_defined) {
        format_file_time(entry->mtime, time_text);
    } else {
        for (uint32_t i = 0; i < 19; i++)
            time_text[i] = ' ';
        time_text[19] = '\0';
    }
    console_print(time_text);
    console_print(" . ");

    char digits[SIZE_TEXT_SIZE];
    uint32_t count = 0;
    uint64_t size = entry->size;
    do {
        digits[count++] = (char)('0' + size % 10);
        size /= 10;
    } while (size != 0);
    char size_text[SIZE_TEXT_SIZE];
    uint32_t n = 0;
    for (uint32_t i = count; i < SIZE_FIELD_WIDTH; i++)
        size_text[n++] = ' ';
    while (count > 0)
        size_text[n++] = digits[--count];
    size_text[n] = '\0';
    console_print(size_text);
    console_print("  ");
    console_print_name(name);
    if (entry->is_dir)
        console_print("/");
}
