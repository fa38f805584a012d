// SPDX-License-Identifier: MIT
// archive_open over whole archive files: the signature search, the checks
// of the signature header and the next header, and encoded headers.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "archive/archive_open.h"
#include "archive/header_cursor.h"
#include "archive/memory.h"
#include "extract/crc32.h"
#include "header_bytes.h"
#include "test_support.h"

namespace {

// The signature's first byte and the rest are kept apart here too, so that
// no binary of the project holds the six bytes together.
constexpr uint8_t SIG_FIRST = 0x37;
const uint8_t SIG_TAIL[5] = {0x7A, 0xBC, 0xAF, 0x27, 0x1C};

uint32_t crc_of(const Bytes &bytes) { return crc32_calc(bytes.data(), (uint32_t)bytes.size()); }

struct SignatureFields {
    uint64_t next_offset = 0;
    uint64_t next_size = 0;
    uint32_t next_crc = 0;
    uint8_t major = 0;
    uint8_t minor = 4;
    uint32_t start_crc_xor = 0;  // non-zero spoils the start header CRC
};

Bytes signature_header(const SignatureFields &f)
{
    Bytes rest = HeaderBuilder{}.le(f.next_offset, 8).le(f.next_size, 8).le(f.next_crc, 4).bytes;
    HeaderBuilder w;
    w.bytes.push_back(SIG_FIRST);
    w.bytes.insert(w.bytes.end(), SIG_TAIL, SIG_TAIL + 5);
    return w.b({f.major, f.minor}).le(crc_of(rest) ^ f.start_crc_xor, 4).raw(rest).bytes;
}

// An archive: signature header, packed data, next header.
Bytes archive_with(const Bytes &packed, const Bytes &next_header)
{
    SignatureFields f;
    f.next_offset = packed.size();
    f.next_size = next_header.size();
    f.next_crc = crc_of(next_header);
    return HeaderBuilder{}.raw(signature_header(f)).raw(packed).raw(next_header).bytes;
}

Bytes empty_archive() { return signature_header(SignatureFields{}); }

const Bytes FILE_DATA = {'h', 'e', 'l', 'l', 'o'};

// A plain header: a directory "d" and the file "d/f" whose five bytes are
// the archive's one pack stream, stored by the copy method.
Bytes plain_header()
{
    HeaderBuilder w;
    w.n(PROP_HEADER).n(PROP_MAIN_STREAMS);
    w.n(PROP_PACK_INFO).n(0).n(1).n(PROP_SIZE).n(FILE_DATA.size()).n(PROP_END);
    w.n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({0}).n(1).b({0x00});
    w.n(PROP_CODERS_UNPACK_SIZE).n(FILE_DATA.size()).n(PROP_END);
    w.n(PROP_SUBSTREAMS_INFO).n(PROP_CRC).b({0x01}).le(crc_of(FILE_DATA), 4).n(PROP_END);
    w.n(PROP_END);
    w.n(PROP_FILES_INFO).n(2);
    w.n(PROP_EMPTY_STREAM).n(1).b({0x80});
    const Bytes names = {0, 'd', 0, 0, 0, 'd', 0, '/', 0, 'f', 0, 0, 0};
    w.n(PROP_NAME).n(names.size()).raw(names);
    return w.n(PROP_END).bytes;
}

// An open of a file holding bytes; everything is released at the end.
struct OpenRun {
    std::unique_ptr<ArchiveStream> stream{new ArchiveStream{}};
    ArchiveDatabase db{};
    ResultCode rc;
    explicit OpenRun(const Bytes &file)
    {
        stream->fd = temp_file_with(file);
        rc = archive_open(&db, stream.get());
    }
    ~OpenRun()
    {
        archive_free(&db);
        close(stream->fd);
    }
};

ResultCode open_code(const Bytes &file)
{
    OpenRun r(file);
    return r.rc;
}

// Blocks are counted from the test's start, so that another suite's leak
// is not reported here.
struct ArchiveOpen : ::testing::Test {
    int64_t baseline = 0;
    void SetUp() override { baseline = alloc_live_blocks(); }
    void TearDown() override
    {
        alloc_fail_after(-1);
        EXPECT_EQ(alloc_live_blocks(), baseline);
    }

    // Fails the 1st, 2nd, ... allocation of an open until one succeeds
    // (at most limit tries): each failure must be RC_ERROR_MEM and leak nothing.
    void expect_each_allocation_failure_released(const Bytes &archive, int64_t limit)
    {
        for (int64_t n = 0;; n++) {
            ASSERT_LT(n, limit);
            alloc_fail_after(n);
            ResultCode rc = open_code(archive);
            alloc_fail_after(-1);
            ASSERT_EQ(alloc_live_blocks(), baseline) << "after failing allocation " << n + 1;
            if (rc == RC_OK)
                break;
            ASSERT_EQ(rc, RC_ERROR_MEM) << "after failing allocation " << n + 1;
        }
    }
};

TEST_F(ArchiveOpen, PlainArchiveAtTheStartOfTheFile)
{
    OpenRun r(archive_with(FILE_DATA, plain_header()));
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.db.start_pos, 32u);
    EXPECT_EQ(r.db.data_offset, 32u);
    ASSERT_EQ(r.db.tables.num_files, 2u);
    EXPECT_EQ(r.db.tables.files[0].is_dir, 1);
    EXPECT_EQ(r.db.tables.files[1].size, 5u);
    EXPECT_EQ(r.db.tables.files[1].crc, crc_of(FILE_DATA));
    EXPECT_EQ(r.db.file_to_folder[1], 0);
    ASSERT_NE(r.db.header_buffer, nullptr);
    // The names stay in the header buffer that the database now owns.
    EXPECT_GT(r.db.names_utf16, r.db.header_buffer);
    EXPECT_LT(r.db.names_utf16, r.db.header_buffer + plain_header().size());
    EXPECT_EQ(r.db.names_utf16[2 * r.db.name_offsets[1] + 2], '/');
}

TEST_F(ArchiveOpen, AppendedArchiveCountsFromItsSignature)
{
    // The executable in front holds many first bytes of the signature, and
    // one signature cut short by a single byte.
    Bytes file(100000);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = (uint8_t)(i % 3 == 0 ? SIG_FIRST : i);
    file[5000] = SIG_FIRST;
    memcpy(&file[5001], SIG_TAIL, 4);
    Bytes archive = archive_with(FILE_DATA, plain_header());
    file.insert(file.end(), archive.begin(), archive.end());
    OpenRun r(file);
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.db.start_pos, 100032u);
    EXPECT_EQ(r.db.data_offset, 100032u);
    EXPECT_EQ(r.db.tables.num_files, 2u);
}

struct PlacementCase {
    uint64_t offset;
    ResultCode expected;
};

// Full windows start 16353 bytes apart; the last one searched starts at
// 0x1FEF80, at or below 0x1FFFDF, and covers signatures up to 2109536.
TEST_F(ArchiveOpen, SearchCoversTheFirstTwoMebibytes)
{
    const PlacementCase cases[] = {
        {16352, RC_OK},  // the last position of the first window
        {16353, RC_OK},  // the first position of the second
        {0x1FFFDF, RC_OK},
        {2109536, RC_OK},
        {2109537, RC_ERROR_NO_ARCHIVE},
        {3u << 20, RC_ERROR_NO_ARCHIVE},
    };
    for (const PlacementCase &c : cases) {
        Bytes file(c.offset, 0);
        Bytes archive = empty_archive();
        file.insert(file.end(), archive.begin(), archive.end());
        OpenRun r(file);
        EXPECT_EQ(r.rc, c.expected) << c.offset;
        if (c.expected == RC_OK) {
            EXPECT_EQ(r.db.start_pos, c.offset + 32) << c.offset;
        }
    }
}

TEST_F(ArchiveOpen, ArchiveWithoutNextHeaderHasNoFiles)
{
    OpenRun r(empty_archive());
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.db.start_pos, 32u);
    EXPECT_EQ(r.db.header_buffer, nullptr);
    EXPECT_EQ(r.db.tables.num_files, 0u);
}

TEST_F(ArchiveOpen, SignatureHeaderChecks)
{
    Bytes archive = archive_with(FILE_DATA, plain_header());
    EXPECT_EQ(open_code(Bytes{}), RC_ERROR_NO_ARCHIVE);
    Bytes empty = empty_archive();
    EXPECT_EQ(open_code(Bytes(empty.begin(), empty.begin() + 31)), RC_ERROR_NO_ARCHIVE);

    SignatureFields f;
    f.minor = 0x7F;
    EXPECT_EQ(open_code(signature_header(f)), RC_OK);
    f.major = 1;
    EXPECT_EQ(open_code(signature_header(f)), RC_ERROR_UNSUPPORTED);

    // Only the first signature is looked at, even when a valid one follows.
    f = SignatureFields{};
    f.start_crc_xor = 1;
    Bytes spoiled = signature_header(f);
    spoiled.insert(spoiled.end(), archive.begin(), archive.end());
    EXPECT_EQ(open_code(spoiled), RC_ERROR_CRC);

    f = SignatureFields{};
    f.next_size = 1ull << 32;
    EXPECT_EQ(open_code(signature_header(f)), RC_ERROR_MEM);
}

TEST_F(ArchiveOpen, NextHeaderChecks)
{
    Bytes header = plain_header();
    Bytes archive = archive_with(FILE_DATA, header);
    EXPECT_EQ(open_code(Bytes(archive.begin(), archive.end() - 1)), RC_ERROR_INPUT_EOF);

    Bytes changed = archive;
    changed[changed.size() - 3] ^= 0x01;
    EXPECT_EQ(open_code(changed), RC_ERROR_ARCHIVE);

    SignatureFields f;
    f.next_size = header.size();
    f.next_crc = crc_of(header);
    f.next_offset = UINT64_MAX - 16;  // wraps past 2^64 with start_pos 32
    EXPECT_EQ(open_code(signature_header(f)), RC_ERROR_NO_ARCHIVE);
    f.next_offset = 1ull << 63;  // no file offset reaches it
    EXPECT_EQ(open_code(signature_header(f)), RC_ERROR_READ);

    Bytes other_kind = HeaderBuilder{}.n(PROP_MAIN_STREAMS).n(PROP_END).bytes;
    EXPECT_EQ(open_code(archive_with({}, other_kind)), RC_ERROR_UNSUPPORTED);
    Bytes cut_id = HeaderBuilder{}.b({0x80}).bytes;
    EXPECT_EQ(open_code(archive_with({}, cut_id)), RC_ERROR_ARCHIVE);
}

TEST_F(ArchiveOpen, FailedParseLeavesNoHeaderBuffer)
{
    Bytes header = HeaderBuilder{}.n(PROP_HEADER).n(PROP_FILES_INFO).n(1).n(PROP_END).bytes;
    OpenRun r(archive_with({}, header));
    EXPECT_EQ(r.rc, RC_ERROR_ARCHIVE);
    EXPECT_EQ(r.db.header_buffer, nullptr);
    EXPECT_NE(r.db.tables.files, nullptr);  // kept for archive_free
}

TEST_F(ArchiveOpen, EveryAllocationFailureIsReportedAndReleased)
{
    Bytes archive = archive_with(FILE_DATA, plain_header());
    expect_each_allocation_failure_released(archive, 100);
}

// ---------------------------------------------------------------------------
// Encoded headers, stored by the copy method

struct EncodedFields {
    uint64_t pack_pos;          // from start_pos
    uint64_t pack_size;
    uint64_t unpack_size;
    bool with_crc = false;
    uint32_t crc = 0;
    uint32_t num_folders = 1;
    bool with_pack_info = true;
};

Bytes encoded_header(const EncodedFields &f)
{
    HeaderBuilder w;
    w.n(PROP_ENCODED_HEADER);
    if (f.with_pack_info)
        w.n(PROP_PACK_INFO).n(f.pack_pos).n(1).n(PROP_SIZE).n(f.pack_size).n(PROP_END);
    w.n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(f.num_folders).b({0});
    for (uint32_t k = 0; k < f.num_folders; k++)
        w.n(1).b({0x00});
    w.n(PROP_CODERS_UNPACK_SIZE);
    for (uint32_t k = 0; k < f.num_folders; k++)
        w.n(f.unpack_size);
    if (f.with_crc)
        w.n(PROP_CRC).b({0x01}).le(f.crc, 4);
    return w.n(PROP_END).n(PROP_END).bytes;
}

// An encoded header over the given inner header, which is stored right
// after packed, in front of the encoded header.
Bytes wrap(const Bytes &packed, const Bytes &inner, EncodedFields *fields_out = nullptr)
{
    EncodedFields f;
    f.pack_pos = packed.size();
    f.pack_size = inner.size();
    f.unpack_size = inner.size();
    f.with_crc = true;
    f.crc = crc_of(inner);
    if (fields_out)
        *fields_out = f;
    return encoded_header(f);
}

// Signature, file data, plain header, then one encoded header per level,
// each over the one before it.
Bytes nested_archive(int levels)
{
    Bytes packed = FILE_DATA;
    Bytes header = plain_header();
    for (int k = 0; k < levels; k++) {
        Bytes outer = wrap(packed, header);
        packed.insert(packed.end(), header.begin(), header.end());
        header = outer;
    }
    return archive_with(packed, header);
}

TEST_F(ArchiveOpen, EncodedHeaderNestedTwiceIsUnpackedTwice)
{
    OpenRun r(nested_archive(2));
    ASSERT_EQ(r.rc, RC_OK);
    ASSERT_EQ(r.db.tables.num_files, 2u);
    EXPECT_EQ(r.db.tables.files[1].size, 5u);
    EXPECT_EQ(r.db.data_offset, 32u);
    // Only the last, plain header survives; the names point into it.
    Bytes plain = plain_header();
    ASSERT_NE(r.db.header_buffer, nullptr);
    EXPECT_EQ(memcmp(r.db.header_buffer, plain.data(), plain.size()), 0);
    EXPECT_GT(r.db.names_utf16, r.db.header_buffer);
    EXPECT_LT(r.db.names_utf16, r.db.header_buffer + plain.size());
}

TEST_F(ArchiveOpen, AllocationFailuresWhileUnpackingAreReleased)
{
    Bytes archive = nested_archive(2);
    expect_each_allocation_failure_released(archive, 200);
}

TEST_F(ArchiveOpen, MalformedEncodedHeaders)
{
    Bytes inner = plain_header();
    EncodedFields good;
    wrap(FILE_DATA, inner, &good);
    Bytes packed = FILE_DATA;
    packed.insert(packed.end(), inner.begin(), inner.end());

    struct Case {
        const char *what;
        EncodedFields fields;
        ResultCode expected;
    };
    std::vector<Case> cases;
    EncodedFields f = good;
    f.crc ^= 1;
    cases.push_back({"folder CRC wrong", f, RC_ERROR_CRC});
    f = good;
    f.num_folders = 2;
    cases.push_back({"two folders", f, RC_ERROR_ARCHIVE});
    f = good;
    f.num_folders = 0;
    cases.push_back({"no folder", f, RC_ERROR_ARCHIVE});
    f = good;
    f.unpack_size = 0;
    f.with_crc = false;
    cases.push_back({"empty output", f, RC_ERROR_MEM});
    f = good;
    f.unpack_size = 1ull << 32;
    cases.push_back({"output of 2^32 bytes", f, RC_ERROR_MEM});
    f = good;
    f.with_pack_info = false;
    cases.push_back({"folder without its pack stream", f, RC_ERROR_ARCHIVE});
    for (const Case &c : cases)
        EXPECT_EQ(open_code(archive_with(packed, encoded_header(c.fields))), c.expected) << c.what;

    // The unpacked header must again be one of the two kinds.
    Bytes other_kind = HeaderBuilder{}.n(PROP_FILES_INFO).bytes;
    Bytes with_other = FILE_DATA;
    with_other.insert(with_other.end(), other_kind.begin(), other_kind.end());
    EXPECT_EQ(open_code(archive_with(with_other, wrap(FILE_DATA, other_kind))), RC_ERROR_UNSUPPORTED);
}

// Nesting is bounded, so that a header unpacking to itself cannot loop.
TEST_F(ArchiveOpen, EncodedHeadersNestFourDeepAtMost)
{
    EXPECT_EQ(open_code(nested_archive(4)), RC_OK);
    EXPECT_EQ(open_code(nested_archive(5)), RC_ERROR_ARCHIVE);
}

TEST_F(ArchiveOpen, EncodedHeaderThatUnpacksToItselfEnds)
{
    // The encoded header's pack stream is the encoded header itself; its
    // length depends on the numbers in it, so settle it by repetition.
    EncodedFields f;
    f.pack_pos = FILE_DATA.size();
    f.pack_size = 0;
    Bytes header;
    for (int round = 0; round < 3; round++) {
        f.pack_size = f.unpack_size = header.size();
        header = encoded_header(f);
    }
    ASSERT_EQ(f.pack_size, header.size());
    EXPECT_EQ(open_code(archive_with(FILE_DATA, header)), RC_ERROR_ARCHIVE);
}

}  // namespace
