// SPDX-License-Identifier: MIT
// The archive file: a descriptor with a 16 KiB look-ahead buffer.
#pragma once

#include <stdint.h>

#include "archive/result_code.h"

constexpr uint32_t STREAM_BUFFER_SIZE = 16384;

struct ArchiveStream {
    int32_t fd;                        // archive descriptor, opened read-only by the front end
    uint32_t pos;                      // index in buf of the next unread byte
    uint32_t fill;                     // number of valid bytes in buf
    alignas(8) uint8_t buf[STREAM_BUFFER_SIZE];  // look-ahead buffer, part of the record
};
// buf is aligned so that the C library's copies out of it take the same
// path whatever the program's layout: their cost depends on the alignment.

// Positions at an absolute file offset and empties the buffer whatever the
// outcome; RC_ERROR_READ unless lseek64 landed exactly on offset.
[[nodiscard]] ResultCode stream_seek(ArchiveStream *stream, uint64_t offset);

// On entry *len is the wanted count; on return the count available at *view
// (possibly more or fewer). Consumes nothing.
[[nodiscard]] ResultCode stream_look_ahead(ArchiveStream *stream, const uint8_t **view, uint32_t *len);

// Consumes n bytes; n must not exceed the last look-ahead's report.
void stream_skip(ArchiveStream *stream, uint32_t n);

// Copies exactly n bytes; RC_ERROR_READ or RC_ERROR_INPUT_EOF otherwise.
[[nodiscard]] ResultCode stream_read_exact(ArchiveStream *stream, uint8_t *dst, uint32_t n);
