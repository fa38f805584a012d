// SPDX-License-Identifier: MIT
// ArchiveStream: positioning, look-ahead, refill and exact reads.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "archive/archive_stream.h"
#include "test_support.h"

namespace {

// Checks the buffered reader against files whose bytes are known from their offsets. The stream
// keeps unread bytes in buf between pos and fill: a look-ahead hands out a view of them, a skip
// moves pos on, and an exact read copies them out, refilling as it goes. A seek empties the
// buffer, so the next look-ahead has to read. Several tests set fd to -1, so that an attempted
// read fails instead of passing unnoticed. The i / 251 term keeps the pattern from repeating every
// 256 bytes: byte 0 is 0 but byte 256 is 1, so data from a wrong offset shows up.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (uint8_t)(i * 7 + i / 251);
    return bytes;
}

// A stream over a temporary file; the descriptor is closed at the end.
struct StreamFixture {
    std::vector<uint8_t> data;
    std::unique_ptr<ArchiveStream> stream{new ArchiveStream{}};
    explicit StreamFixture(size_t size) : data(pattern(size))
    {
        stream->fd = temp_file_with(data);
    }
    ~StreamFixture()
    {
        // A test that sets fd to -1 must put the real descriptor back before it ends, or this
        // check skips the close and the descriptor leaks.
        if (stream->fd >= 0)
            close(stream->fd);
    }
    ArchiveStream *operator->() { return stream.get(); }
    ArchiveStream *get() { return stream.get(); }
};

TEST(ArchiveStream, FirstLookAheadAfterSeekReads)
{
    StreamFixture s(40000);
    ASSERT_EQ(stream_seek(s.get(), 1000), RC_OK);
    EXPECT_EQ(s->pos, 0u);
    EXPECT_EQ(s->fill, 0u);
    const uint8_t *view = nullptr;
    // len goes in as the number of bytes wanted and comes back as the number in view; asking for
    // one byte still fills the whole buffer.
    uint32_t len = 1;
    ASSERT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    EXPECT_EQ(len, STREAM_BUFFER_SIZE);
    EXPECT_EQ(view, s->buf);
    EXPECT_EQ(memcmp(view, s.data.data() + 1000, len), 0);
}

TEST(ArchiveStream, LookAheadForZeroBytesNeverReads)
{
    StreamFixture s(100);
    const uint8_t *view = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(s->fill, 0u);
}

// When the unread tail is longer than the consumed head, the tail is handed
// out as it is: a descriptor that can no longer be read proves no read came.
TEST(ArchiveStream, LongUnreadTailIsReturnedWithoutReading)
{
    StreamFixture s(40000);
    const uint8_t *view;
    uint32_t len = STREAM_BUFFER_SIZE;
    ASSERT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    stream_skip(s.get(), 100);
    int fd = s->fd;
    s->fd = -1;
    len = 20000;
    EXPECT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    // The whole unread tail comes back, whatever length was asked for, so callers must use the
    // returned len.
    EXPECT_EQ(len, STREAM_BUFFER_SIZE - 100);
    EXPECT_EQ(view, s->buf + 100);
    s->fd = fd;
}

// A refill moves the unread tail to the front and reads behind it, so the
// bytes in view stay in file order.
TEST(ArchiveStream, RefillKeepsTheUnreadTailInFront)
{
    StreamFixture s(40000);
    const uint8_t *view;
    uint32_t len = STREAM_BUFFER_SIZE;
    ASSERT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    // Leaves 31 unread bytes, far fewer than were consumed, so the next look-ahead moves them to
    // the front and reads after them.
    stream_skip(s.get(), STREAM_BUFFER_SIZE - 31);
    len = STREAM_BUFFER_SIZE;
    ASSERT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    EXPECT_EQ(len, STREAM_BUFFER_SIZE);
    EXPECT_EQ(view, s->buf);
    EXPECT_EQ(memcmp(view, s.data.data() + STREAM_BUFFER_SIZE - 31, len), 0);
}

TEST(ArchiveStream, ReadErrorKeepsTheBufferedBytes)
{
    std::unique_ptr<ArchiveStream> s(new ArchiveStream{});
    s->fd = -1;
    memcpy(s->buf, "abcdefgh", 8);
    // Five bytes consumed and three unread ("fgh"): the tail is shorter than the head, so it is
    // moved before the read is tried.
    s->pos = 5;
    s->fill = 8;
    const uint8_t *view = nullptr;
    uint32_t len = 10;
    EXPECT_EQ(stream_look_ahead(s.get(), &view, &len), RC_ERROR_READ);
    // view and len are set even when the read fails, so the three bytes already buffered stay
    // usable.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(view, s->buf);
    EXPECT_EQ(s->pos, 0u);
    EXPECT_EQ(s->fill, 3u);
    EXPECT_EQ(memcmp(view, "fgh", 3), 0);

    uint8_t out[8] = {};
    // Copies the three buffered bytes, then fails on the refill needed for the other two.
    EXPECT_EQ(stream_read_exact(s.get(), out, 5), RC_ERROR_READ);
    EXPECT_EQ(memcmp(out, "fgh", 3), 0);
}

TEST(ArchiveStream, ExactReadOfZeroBytesTouchesNothing)
{
    std::unique_ptr<ArchiveStream> s(new ArchiveStream{});
    s->fd = -1;
    // With no descriptor and a null destination, success shows that a zero-length read returns
    // before using either.
    EXPECT_EQ(stream_read_exact(s.get(), nullptr, 0), RC_OK);
    EXPECT_EQ(s->fill, 0u);
}

TEST(ArchiveStream, ExactReadsContinueWhereTheLastOneStopped)
{
    StreamFixture s(40000);
    std::vector<uint8_t> out(100);
    ASSERT_EQ(stream_read_exact(s.get(), out.data(), 100), RC_OK);
    EXPECT_EQ(memcmp(out.data(), s.data.data(), 100), 0);
    EXPECT_EQ(s->pos, 100u);
    EXPECT_EQ(s->fill, STREAM_BUFFER_SIZE);

    // Across two refills, one of them short of a full buffer.
    out.resize(39900);
    // 100 + 39900 is exactly the file size, so this read succeeds and the end is reported by the
    // next one.
    ASSERT_EQ(stream_read_exact(s.get(), out.data(), 39900), RC_OK);
    EXPECT_EQ(memcmp(out.data(), s.data.data() + 100, 39900), 0);
    uint8_t one;
    EXPECT_EQ(stream_read_exact(s.get(), &one, 1), RC_ERROR_INPUT_EOF);
}

TEST(ArchiveStream, ExactReadPastTheEndCopiesWhatExists)
{
    StreamFixture s(50);
    ASSERT_EQ(stream_seek(s.get(), 20), RC_OK);
    // From offset 20 the file has 30 bytes left; the 0xEE filler shows that out[30] onwards is not
    // written.
    std::vector<uint8_t> out(40, 0xEE);
    EXPECT_EQ(stream_read_exact(s.get(), out.data(), 40), RC_ERROR_INPUT_EOF);
    EXPECT_EQ(memcmp(out.data(), s.data.data() + 20, 30), 0);
    EXPECT_EQ(out[30], 0xEE);
}

TEST(ArchiveStream, SeekBeyondTheEndSucceedsAndFindsNothing)
{
    StreamFixture s(50);
    ASSERT_EQ(stream_seek(s.get(), 1000), RC_OK);
    const uint8_t *view;
    uint32_t len = 10;
    EXPECT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    // For a look-ahead the end of the file is success with len 0; an exact read reports it as
    // RC_ERROR_INPUT_EOF.
    EXPECT_EQ(len, 0u);
}

TEST(ArchiveStream, FailedSeekEmptiesTheBuffer)
{
    StreamFixture s(50);
    const uint8_t *view;
    uint32_t len = 10;
    ASSERT_EQ(stream_look_ahead(s.get(), &view, &len), RC_OK);
    stream_skip(s.get(), 3);
    // An offset that is negative as a signed file offset cannot be reached.
    EXPECT_EQ(stream_seek(s.get(), 0x8000000000000000ull), RC_ERROR_READ);
    EXPECT_EQ(s->pos, 0u);
    EXPECT_EQ(s->fill, 0u);

    int fd = s->fd;
    s->fd = -1;
    // The failed seek above left both at 0, so they are set to non-zero values again to make the
    // second reset visible.
    s->pos = 2;
    s->fill = 4;
    EXPECT_EQ(stream_seek(s.get(), 0), RC_ERROR_READ);
    EXPECT_EQ(s->pos, 0u);
    EXPECT_EQ(s->fill, 0u);
    s->fd = fd;
}

}  // namespace
