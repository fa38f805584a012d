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

// Prints "\nERROR: ", the message, "\n".
void print_error(const char *message);

// Writes value's decimal digits zero-padded to at least width characters and
// a NUL; returns the address of the NUL. dst holds max(10, width) + 1 bytes.
char *format_decimal(char *dst, uint32_t value, int32_t width);
