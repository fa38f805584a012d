// SPDX-License-Identifier: MIT
// One listing line per entry: date and time (UTC), attribute column, size, name.
#pragma once

#include <stdint.h>

#include "archive/database.h"

constexpr uint32_t TIME_TEXT_SIZE = 21;  // the longest time text and its NUL

// Prints the line without its line feed.
void print_list_line(const FileEntry *entry, const char *name);

// "YYYY-MM-DD hh:mm:ss" of an mtime (100 ns ticks since 1601-01-01 UTC).
void format_file_time(uint64_t mtime, char *dst);
