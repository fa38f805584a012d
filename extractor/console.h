// SPDX-License-Identifier: MIT
// All text of the program goes to standard output through one buffered
// writer that calls write(1, ...) directly.
#pragma once

#include <stdint.h>

constexpr uint32_t CONSOLE_BUFFER_SIZE = 4096;

struct ConsoleWriter {
    char bytes[CONSOLE_BUFFER_SIZE];  // text not yet written
    uint32_t used;                    // bytes held, 0..4096
};

// Appends text; flushes when the buffer fills and after a text holding a line feed.
void console_print(const char *text);

// Control characters of a name (bytes below 0x20 and 0x7F, and the C1
// controls U+0080..U+009F, UTF-8 C2 80..C2 9F) print as one '?' each, so
// that a name from an archive can neither end a line nor send the terminal
// an escape sequence (ESC, or the C1 CSI, OSC and NEL themselves): it could
// otherwise print a fake "quelmar OK." over the real outcome. All other
// UTF-8 passes unchanged.
constexpr uint8_t CONSOLE_FIRST_PRINTABLE = 0x20;
constexpr uint8_t CONSOLE_DELETE = 0x7F;
constexpr uint8_t CONSOLE_C1_LEAD = 0xC2;
constexpr uint8_t CONSOLE_C1_FIRST = 0x80;
constexpr uint8_t CONSOLE_C1_COUNT = 0x20;
constexpr char CONSOLE_NAME_STAND_IN = '?';

// Appends an archive entry's name with its control characters shown as '?';
// flushes only when the buffer fills (a name holds no line feed then).
void console_print_name(const char *name);

// Prints "\nERROR: ", the message, "\n".
void print_error(const char *message);

// Writes value's decimal digits zero-padded to at least width characters and
// a NUL; returns the address of the NUL. dst holds max(10, width) + 1 bytes.
char *format_decimal(char *dst, uint32_t value, int32_t width);
