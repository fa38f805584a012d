// SPDX-License-Identifier: MIT
#include "extractor/console.h"

#include <unistd.h>

static ConsoleWriter console;

static void console_flush()
{
    // A failed or short write loses the text; nothing is retried.
    ssize_t ignored = write(1, console.bytes, console.used);
    (void)ignored;
    console.used = 0;
}

static inline void console_put(char c)
{
    if (console.used == CONSOLE_BUFFER_SIZE)
        console_flush();
    console.bytes[console.used++] = c;
}

void console_print(const char *text)
{
    bool line_feed = false;
    for (const char *p = text; *p != '\0'; p++) {
        console_put(*p);
        if (*p == '\n')
            line_feed = true;
    }
    if (line_feed)
        console_flush();
}

void console_print_name(const char *name)
{
    for (const char *p = name; *p != '\0'; p++) {
        uint8_t c = (uint8_t)*p;
        // A C1 control is the two bytes C2 80..9F. A NUL after C2 fails the
        // range test, so the end of the name is never passed.
        bool c1 = c == CONSOLE_C1_LEAD && (uint8_t)(p[1] - CONSOLE_C1_FIRST) < CONSOLE_C1_COUNT;
        if (c1)
            p++;
        console_put(c1 || c < CONSOLE_FIRST_PRINTABLE || c == CONSOLE_DELETE ? CONSOLE_NAME_STAND_IN : (char)c);
    }
}

void print_error(const char *message)
{
    console_print("\nERROR: ");
    console_print(message);
    console_print("\n");
}

char *format_decimal(char *dst, uint32_t value, int32_t width)
{
    char digits[16];
    int32_t count = 0;
    do {
        // value / 10 as a multiplication by 2^35 / 10, rounded up: exact
        // for every 32-bit value, and no division call.
        uint32_t rest = (uint32_t)(((uint64_t)value * 0xCCCCCCCDu) >> 35);
        digits[count++] = (char)('0' + (value - 10 * rest));
        value = rest;
    } while (value != 0);
    for (int32_t i = count; i < width; i++)
        *dst++ = '0';
    while (count > 0)
        *dst++ = digits[--count];
    *dst = '\0';
    return dst;
}
