// SPDX-License-Identifier: MIT
// The archive file behind a 16 KiB look-ahead buffer.
#include "archive/archive_stream.h"

#include <string.h>
#include <unistd.h>

// Offsets of 2^63 or more turn negative in the cast to off64_t, so lseek64 refuses them and the
// check on landed reports the failure.
ResultCode stream_seek(ArchiveStream *stream, uint64_t offset)
{
    off64_t landed = lseek64(stream->fd, (off64_t)offset, SEEK_SET);
    stream->pos = 0;
    stream->fill = 0;
    if (landed < 0 || (uint64_t)landed != offset)
        return RC_ERROR_READ;
    return RC_OK;
}

ResultCode stream_look_ahead(ArchiveStream *stream, const uint8_t **view, uint32_t *len)
{
    // With fill 16384 and pos 16353, a request for 16384 finds 31 bytes, moves them to the front
    // and reads up to 16353 more behind them.
    uint32_t available = stream->fill - stream->pos;
    // Refill only when the unread tail is short and no longer than the
    // consumed head, so that moving it to the front never overlaps.
    if (available >= *len || stream->pos < available) {
        *view = stream->buf + stream->pos;
        *len = available;
        return RC_OK;
    }
    memcpy(stream->buf, stream->buf + stream->pos, available);
    stream->pos = 0;
    stream->fill = available;
    *view = stream->buf;
    // At this point available is at most pos, so at most half the buffer, and the read has room
    // for at least 8 KiB; a result of 0 therefore means end of file.
    ssize_t got = read(stream->fd, stream->buf + available, STREAM_BUFFER_SIZE - available);
    if (got < 0) {
        *len = available;
        return RC_ERROR_READ;
    }
    stream->fill = available + (uint32_t)got;
    *len = stream->fill;
    return RC_OK;
}

void stream_skip(ArchiveStream *stream, uint32_t n)
{
    stream->pos += n;
}

ResultCode stream_read_exact(ArchiveStream *stream, uint8_t *dst, uint32_t n)
{
    while (n > 0) {
        const uint8_t *view;
        uint32_t len = n;
        ResultCode rc = stream_look_ahead(stream, &view, &len);
        if (rc != RC_OK)
            return rc;
        // An empty buffer is refilled before it is reported, so a length of 0 here means that the
        // file has ended.
        if (len == 0)
            return RC_ERROR_INPUT_EOF;
        uint32_t take = len < n ? len : n;
        memcpy(dst, view, take);
        stream->pos += take;
        dst += take;
        n -= take;
    }
    return RC_OK;
}
