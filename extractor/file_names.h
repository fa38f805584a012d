// SPDX-License-Identifier: MIT
// Converting the archive's UTF-16LE names to UTF-8 and vetting them before
// anything is created.
#pragma once

#include <stdint.h>

#include "archive/database.h"
#include "archive/result_code.h"

// One reusable buffer for the current name, owned by the run driver.
struct NameBuffer {
    char *name_buf;              // NUL-terminated UTF-8 name, or null
    uint32_t name_buf_capacity;  // bytes; 0 when there is no buffer
};

// Grows the buffer (by doubling from 128 bytes, old contents dropped) to
// hold a name of unit_count UTF-16 units, the terminating 0 unit included.
[[nodiscard]] ResultCode ensure_name_capacity(NameBuffer *names, uint32_t unit_count);

// Converts unit_count little-endian units (ending with the 0 unit) into the
// buffer, which ensure_name_capacity has sized.
[[nodiscard]] ResultCode utf16_to_utf8(NameBuffer *names, const uint8_t *units, uint32_t unit_count);

// RC_UNSAFE_NAME when any "/"-separated component is empty, "." or "..".
[[nodiscard]] ResultCode check_name_safe(const char *name);

void name_buffer_release(NameBuffer *names);

// Converts file i's name into the buffer: ensure_name_capacity, then
// utf16_to_utf8; an archive without names gives every file the empty name.
[[nodiscard]] ResultCode convert_name(const ArchiveDatabase *db, uint32_t i, NameBuffer *names);
