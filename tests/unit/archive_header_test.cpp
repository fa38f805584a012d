// SPDX-License-Identifier: MIT
// The header primitives, the archive records, the streams-info reader and
// the plain-header parse, over headers built byte by byte in the tests.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/database.h"
#include "archive/header_cursor.h"
#include "archive/header_parse.h"
#include "archive/memory.h"
#include "archive/streams_info.h"
#include "header_bytes.h"
#include "test_support.h"

namespace {


HeaderBuilder hb() { return HeaderBuilder{}; }

// Header bytes in a heap block of exactly their size, so that the sanitizer
// reports any read beyond them.
struct ExactBytes {
    // A zero-size block is still a valid pointer, but it has no readable byte, so a cut at 0
    // checks the reader's first access too.
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
    // Copies the first size_used bytes, which may be a strict prefix for truncation tests.
    // size_used must not exceed bytes.size(), or the memcpy reads past the source vector.
    ExactBytes(const Bytes &bytes, size_t size_used) : data(new uint8_t[size_used]), size((uint32_t)size_used)
    {
        memcpy(data.get(), bytes.data(), size_used);
    }
    explicit ExactBytes(const Bytes &bytes) : ExactBytes(bytes, bytes.size()) {}
    // Returns a new cursor at the first byte on each call, which is how tests read the same bytes
    // twice. The cursor only borrows the block, so this object must outlive it and whatever a
    // reader points into the bytes.
    HeaderCursor cursor() const { return HeaderCursor{data.get(), size}; }
};

// Runs an operation that allocates and releases everything it allocated,
// failing its first, second, ... allocation until it succeeds. Every failure
// must come back as RC_ERROR_MEM with nothing left allocated.
void expect_clean_allocation_failures(const std::function<ResultCode()> &run)
{
    // Blocks the caller already holds are part of the baseline, so only what run leaves behind
    // shows up as a difference.
    const int64_t baseline = alloc_live_blocks();
    // n is the number of allocations let through before one fails, hence the n + 1 in the
    // messages. An operation that makes two allocations fails at n = 0 and n = 1, and its run at n
    // = 2 succeeds and ends the loop.
    for (int64_t n = 0;; n++) {
        // Bounds the loop for an operation that keeps failing even with no allocation refused.
        // ASSERT macros return from this function only, so the calling test goes on after a
        // failure here.
        ASSERT_LT(n, 1000) << "the operation never succeeds";
        alloc_fail_after(n);
        ResultCode rc = run();
        // The failure is disarmed before the checks, because an ASSERT that returns from here
        // would otherwise leave it armed for the code that runs next.
        alloc_fail_after(-1);
        // Checked before the result is looked at, so the final successful run is held to the same
        // rule as the failing ones.
        ASSERT_EQ(alloc_live_blocks(), baseline) << "after failing allocation " << n + 1;
        if (rc == RC_OK)
            break;
        ASSERT_EQ(rc, RC_ERROR_MEM) << "after failing allocation " << n + 1;
    }
}

// Suites whose every test must leave nothing allocated; blocks are counted
// from the test's start, so that another suite's leak is not reported here.
struct NoLeaks : ::testing::Test {
    // A fixture object is made anew for each test and SetUp overwrites this value, so counts do
    // not carry over from one test to the next.
    int64_t baseline = 0;
    void SetUp() override { baseline = alloc_live_blocks(); }
    void TearDown() override
    {
        // A test that left early through an ASSERT may still have a failure armed; it is cleared
        // here so that the next test starts without one.
        alloc_fail_after(-1);
        // Tests free their raw tables by hand, so one that stops at an ASSERT before its mem_free
        // calls may report a second failure here. The first failure is then the one to look at.
        EXPECT_EQ(live(), 0);
    }
    // Blocks allocated since SetUp and not yet freed. ExactBytes takes its memory with new[],
    // which is not counted, so a test can expect exact numbers while its header bytes exist.
    int64_t live() const { return alloc_live_blocks() - baseline; }
};

// ---------------------------------------------------------------------------
// Header primitives

using HeaderPrimitives = NoLeaks;

// bytes is one complete encoding with nothing after it, so the test can expect avail 0 after
// reading and can treat each strict prefix as truncated.
struct NumberCase {
    Bytes bytes;
    uint64_t value;
};

TEST_F(HeaderPrimitives, NumbersOfEveryLength)
{
    // The leading one bits of the first byte tell how many bytes follow, low byte first, and its
    // remaining bits go on top. 0xE1 is 1110 0001: three bytes follow, giving 0x040302, and the
    // last bit becomes bit 24, so the value is 0x01040302. 0xF7 has four leading ones and the low
    // bits 111, which gives 7 above the four bytes 0x04030201.
    const NumberCase cases[] = {
        {{0x7F}, 127},
        {{0x80, 0x01}, 1},  // longer than needed
        {{0xBF, 0xFF}, 0x3FFF},
        {{0xC0, 0x34, 0x12}, 0x1234},
        {{0xE1, 0x02, 0x03, 0x04}, 0x01040302},
        {{0xF7, 1, 2, 3, 4}, 0x0704030201},
        {{0xFB, 1, 2, 3, 4, 5}, 0x030504030201},
        {{0xFD, 1, 2, 3, 4, 5, 6}, 0x01060504030201},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0x07060504030201},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 0x80}, 0x8007060504030201},
    };
    for (const NumberCase &c : cases) {
        ExactBytes header(c.bytes);
        HeaderCursor cursor = header.cursor();
        uint64_t value = 0;
        ASSERT_EQ(read_number(&cursor, &value), RC_OK) << c.value;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(cursor.avail, 0u);
        // cur and avail are separate fields that have to move together; checking both catches a
        // reader that advances only one of them.
        EXPECT_EQ(cursor.cur, header.data.get() + header.size);
        // Cuts run from 0, an empty header, to one byte short of the whole. The first byte already
        // says how many must follow, so no prefix may be accepted as a shorter number.
        for (size_t cut = 0; cut < c.bytes.size(); cut++) {
            ExactBytes short_header(c.bytes, cut);
            HeaderCursor short_cursor = short_header.cursor();
            EXPECT_EQ(read_number(&short_cursor, &value), RC_ERROR_ARCHIVE) << c.value << " cut at " << cut;
        }
    }
}

TEST_F(HeaderPrimitives, BuilderWritesWhatTheReaderReads)
{
    // The values sit at length boundaries: 0x7F is the largest that fits one byte and 0x80 the
    // first that needs two, 0x3FFF and 0x4000 do the same for two and three, 2^49 is the first to
    // need eight and 2^56 the first to need nine. The list's type is spelled out because the ull
    // literals and UINT64_MAX can differ in type, and a plain braced list needs a single one.
    for (uint64_t value : std::initializer_list<uint64_t>{0ull, 0x7Full, 0x80ull, 0x3FFFull, 0x4000ull, 0xFFFFFFFFull, 1ull << 49, 1ull << 56,
                           UINT64_MAX}) {
        ExactBytes header(hb().n(value).bytes);
        HeaderCursor cursor = header.cursor();
        uint64_t got = 0;
        ASSERT_EQ(read_number(&cursor, &got), RC_OK);
        EXPECT_EQ(got, value);
        EXPECT_EQ(cursor.avail, 0u);
    }
}

TEST_F(HeaderPrimitives, Number32LimitsCounts)
{
    ExactBytes largest(hb().n(MAX_COUNT32).bytes);
    HeaderCursor cursor = largest.cursor();
    // 7 is a marker. Below it is set again before each refused number, to show that a refusal
    // leaves the output as it was.
    uint32_t value = 7;
    EXPECT_EQ(read_number32(&cursor, &value), RC_OK);
    EXPECT_EQ(value, MAX_COUNT32);

    // 0x100000000 and 0x100000001 have the low 32 bits 0 and 1, which would pass as small counts
    // if the number were narrowed before the comparison. The code is RC_ERROR_UNSUPPORTED, since
    // the number itself is well formed.
    for (uint64_t refused : std::initializer_list<uint64_t>{(uint64_t)MAX_COUNT32 + 1, 0x100000000ull, 0x100000001ull}) {
        ExactBytes header(hb().n(refused).bytes);
        cursor = header.cursor();
        value = 7;
        EXPECT_EQ(read_number32(&cursor, &value), RC_ERROR_UNSUPPORTED) << refused;
        EXPECT_EQ(value, 7u);
    }
}

TEST_F(HeaderPrimitives, U32IsLittleEndian)
{
    ExactBytes header(Bytes{0x78, 0x56, 0x34, 0x12});
    HeaderCursor cursor = header.cursor();
    uint32_t value = 0;
    EXPECT_EQ(read_u32(&cursor, &value), RC_OK);
    EXPECT_EQ(value, 0x12345678u);
    ExactBytes short_header(Bytes{0x78, 0x56, 0x34}, 3);
    cursor = short_header.cursor();
    // Three bytes are one too few, and the missing high byte is not taken as zero.
    EXPECT_EQ(read_u32(&cursor, &value), RC_ERROR_ARCHIVE);
}

TEST_F(HeaderPrimitives, SkipDataPassesOverExactlyTheBody)
{
    // The first byte is the body's size, 3, and the body fills the rest, so a correct skip ends
    // with nothing left.
    ExactBytes whole(hb().n(3).b({1, 2, 3}).bytes);
    HeaderCursor cursor = whole.cursor();
    EXPECT_EQ(skip_data(&cursor), RC_OK);
    EXPECT_EQ(cursor.avail, 0u);

    // Too long a body leaves the cursor just behind the size.
    for (uint64_t size : std::initializer_list<uint64_t>{4ull, 0x100000003ull}) {
        ExactBytes header(hb().n(size).b({1, 2, 3}).bytes);
        cursor = header.cursor();
        EXPECT_EQ(skip_data(&cursor), RC_ERROR_ARCHIVE) << size;
        // Only the size was consumed. 0x100000003 has 3 as its low 32 bits, exactly the bytes
        // present, so a size cut to 32 bits would be skipped with RC_OK instead.
        EXPECT_EQ(cursor.avail, 3u);
    }
}

TEST_F(HeaderPrimitives, WaitAttributeSkipsOtherProperties)
{
    // Property 0x0A has a one-byte body, 0xAA, and is skipped; 0x09 is the wanted id. The cursor
    // stops right behind the id, so the property's own data, here 0x55, is the next byte for the
    // caller.
    ExactBytes found(Bytes{0x0A, 0x01, 0xAA, 0x09, 0x55});
    HeaderCursor cursor = found.cursor();
    EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_OK);
    EXPECT_EQ(cursor.avail, 1u);
    EXPECT_EQ(*cursor.cur, 0x55);

    ExactBytes ended(Bytes{0x0A, 0x01, 0xAA, 0x00, 0x09});
    cursor = ended.cursor();
    // The end id 0x00 comes before 0x09, so the search stops there and fails, although the wanted
    // id follows it in the bytes.
    EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_ERROR_ARCHIVE);

    // The wanted id is compared before the end id.
    cursor = ended.cursor();
    EXPECT_EQ(wait_attribute(&cursor, PROP_END), RC_OK);
    EXPECT_EQ(cursor.avail, 1u);

    ExactBytes truncated(Bytes{0x0A, 0x05, 0xAA});
    cursor = truncated.cursor();
    // The body claims five bytes and one is left, so the skip itself fails before another id is
    // read.
    EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_ERROR_ARCHIVE);

    // Ids beyond 32 bits are unknown ones, whatever their low bits: 2^32 + 9
    // is skipped, not taken for PROP_SIZE, and 2^32 is no end.
    for (uint64_t id : std::initializer_list<uint64_t>{0x100000009ull, 0x100000000ull}) {
        ExactBytes wide(hb().n(id).b({0x01, 0xAA, 0x09, 0x55}).bytes);
        cursor = wide.cursor();
        // The wide id is followed by a one-byte body and then the real 0x09. Taking the wide id
        // for PROP_SIZE would leave four bytes instead of one, and taking 2^32 for the end would
        // fail.
        EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_OK) << id;
        EXPECT_EQ(cursor.avail, 1u) << id;
    }
}

TEST_F(HeaderPrimitives, NextPropertyStopsAtAWantedIdOrTheEnd)
{
    // Ids outside the set are passed over with their data, whatever their
    // size (a wide id among them); 0x09 and 0x0D are wanted, 0x0A is not.
    uint32_t wanted = prop_bit(PROP_SIZE) | prop_bit(PROP_NUM_UNPACK_STREAM);
    // In order: 0x0A with one byte, skipped; the id 2^32 + 0x0D with an empty body, skipped
    // although its low bits equal a wanted id; 0x0D, returned; its data 0x77; the end id.
    ExactBytes header(hb().b({0x0A, 0x01, 0xAA}).n(0x10000000Dull).b({0x00, 0x0D, 0x77, 0x00}).bytes);
    HeaderCursor cursor = header.cursor();
    uint32_t id = 0;
    ASSERT_EQ(next_property(&cursor, wanted, &id), RC_OK);
    EXPECT_EQ(id, PROP_NUM_UNPACK_STREAM);
    EXPECT_EQ(*cursor.cur, 0x77);
    // next_property leaves the data of a wanted property unread, so the caller has to consume it.
    // Without this step the next call would take 0x77 for an id.
    cursor.cur++;
    cursor.avail--;
    ASSERT_EQ(next_property(&cursor, wanted, &id), RC_OK);
    // The end is returned through id with RC_OK even though wanted has no bit for it, so callers
    // tell the two outcomes apart by the id and not by the result code.
    EXPECT_EQ(id, PROP_END);
    EXPECT_EQ(cursor.avail, 0u);

    // With no id wanted only the end stops it; data past the header fails.
    ExactBytes skipped(Bytes{0x09, 0x00, 0x0D, 0x01, 0x55, 0x00});
    cursor = skipped.cursor();
    // With an empty set both 0x09 (no data) and 0x0D (one byte) are skipped like unknown ids, up
    // to the final 0x00.
    ASSERT_EQ(next_property(&cursor, 0, &id), RC_OK);
    EXPECT_EQ(id, PROP_END);
    EXPECT_EQ(cursor.avail, 0u);
    ExactBytes truncated(Bytes{0x0A, 0x05, 0xAA});
    cursor = truncated.cursor();
    EXPECT_EQ(next_property(&cursor, wanted, &id), RC_ERROR_ARCHIVE);
}

TEST_F(HeaderPrimitives, BitVectorTakesTheHighBitFirst)
{
    ExactBytes header(Bytes{0xA5, 0xFF, 0x33});
    HeaderCursor cursor = header.cursor();
    uint8_t *vector = nullptr;
    ASSERT_EQ(read_bit_vector(&cursor, 9, &vector), RC_OK);
    // Nine bits take two bytes. 0xA5 is 1010 0101 and gives the first eight elements, the top bit
    // of 0xFF gives the ninth, and the seven bits left over are ignored although they are set.
    // Each element becomes a byte of 0 or 1, and 0x33 stays unread.
    EXPECT_EQ(Bytes(vector, vector + 9), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(cursor.avail, 1u);
    mem_free(vector);

    vector = nullptr;
    cursor = header.cursor();
    // Zero elements take no byte from the header and allocate nothing, and the slot stays null
    // with RC_OK.
    EXPECT_EQ(read_bit_vector(&cursor, 0, &vector), RC_OK);
    EXPECT_EQ(vector, nullptr);
    EXPECT_EQ(cursor.avail, 3u);
    EXPECT_EQ(live(), 0);
}

TEST_F(HeaderPrimitives, TruncatedVectorStaysInItsSlot)
{
    ExactBytes header(Bytes{0xFF});
    HeaderCursor cursor = header.cursor();
    uint8_t *vector = nullptr;
    // Nine elements need two bytes and only one is present.
    EXPECT_EQ(read_bit_vector(&cursor, 9, &vector), RC_ERROR_ARCHIVE);
    // The table is already in the caller's slot when reading its bits fails, so the caller has to
    // free the slot after a failure just as after a success.
    EXPECT_NE(vector, nullptr);
    mem_free(vector);
    EXPECT_EQ(live(), 0);
}

TEST_F(HeaderPrimitives, NewVectorReplacesTheSlotsTable)
{
    ExactBytes header(Bytes{0x80, 0x40});
    HeaderCursor cursor = header.cursor();
    uint8_t *vector = nullptr;
    ASSERT_EQ(read_bit_vector(&cursor, 2, &vector), RC_OK);
    ASSERT_EQ(read_bit_vector(&cursor, 2, &vector), RC_OK);
    // The second read released the table of the first. A slot must therefore hold null or a table
    // from this allocator before the call, never an unset pointer.
    EXPECT_EQ(live(), 1);
    EXPECT_EQ(Bytes(vector, vector + 2), (Bytes{0, 1}));
    mem_free(vector);
}

TEST_F(HeaderPrimitives, DefinedVectorShortcutForAllDefined)
{
    for (uint8_t all : {0x01, 0x02, 0xFF}) {
        ExactBytes header(Bytes{all, 0x00});
        HeaderCursor cursor = header.cursor();
        uint8_t *vector = nullptr;
        // Any nonzero first byte means that all are defined, not just 0x01. No bit vector follows
        // in that case, so the trailing 0x00 is left for the next read.
        ASSERT_EQ(read_defined_vector(&cursor, 10, &vector), RC_OK);
        EXPECT_EQ(Bytes(vector, vector + 10), Bytes(10, 1));
        EXPECT_EQ(cursor.avail, 1u);
        mem_free(vector);
    }
    ExactBytes bits(Bytes{0x00, 0x40});
    HeaderCursor cursor = bits.cursor();
    uint8_t *vector = nullptr;
    // A first byte of 0x00 says that a bit vector follows: 0x40 is 0100 0000, so of the three
    // elements only the second is defined.
    ASSERT_EQ(read_defined_vector(&cursor, 3, &vector), RC_OK);
    EXPECT_EQ(Bytes(vector, vector + 3), (Bytes{0, 1, 0}));
    EXPECT_EQ(cursor.avail, 0u);
    mem_free(vector);

    // No elements: only the all-defined byte is taken.
    for (uint8_t all : {0x00, 0x01}) {
        ExactBytes header(Bytes{all, 0x80});
        cursor = header.cursor();
        vector = nullptr;
        // With no elements a first byte of 0x00 is not followed by vector bytes either, so 0x80 is
        // left in both cases.
        ASSERT_EQ(read_defined_vector(&cursor, 0, &vector), RC_OK);
        EXPECT_EQ(vector, nullptr);
        EXPECT_EQ(cursor.avail, 1u);
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(HeaderPrimitives, DigestsOnlyForDefinedElements)
{
    // 0x00 announces a bit vector and 0xA0 is 1010 0000, so elements 0 and 2 are defined. Only two
    // digests follow for three elements, and 0x77 is a byte behind them that must stay unread.
    Bytes bytes = hb().b({0x00, 0xA0}).u32(0x11111111).u32(0x33333333).b({0x77}).bytes;
    ExactBytes header(bytes);
    HeaderCursor cursor = header.cursor();
    uint8_t *defined = nullptr;
    uint32_t *digests = nullptr;
    // The digests are stored by element and not by their place in the list: the second one listed
    // lands at index 2.
    ASSERT_EQ(read_digests(&cursor, 3, &defined, &digests), RC_OK);
    EXPECT_EQ(cursor.avail, 1u);
    EXPECT_EQ(Bytes(defined, defined + 3), (Bytes{1, 0, 1}));
    EXPECT_EQ(digests[0], 0x11111111u);
    EXPECT_EQ(digests[1], 0u);  // unwritten entries are cleared
    EXPECT_EQ(digests[2], 0x33333333u);
    mem_free(defined);
    mem_free(digests);

    // The last byte, 0x77, is not part of the digests. Ten bytes are needed, so the cuts run from
    // 0 to 9; a cut at 10 would succeed.
    for (size_t cut = 0; cut < header.size - 1; cut++) {
        ExactBytes short_header(bytes, cut);
        cursor = short_header.cursor();
        defined = nullptr;
        digests = nullptr;
        EXPECT_EQ(read_digests(&cursor, 3, &defined, &digests), RC_ERROR_ARCHIVE) << cut;
        // Both slots are freed after a failed read too, because whatever was allocated before the
        // missing byte now belongs to the caller.
        mem_free(defined);
        mem_free(digests);
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(HeaderPrimitives, AllocationFailuresOfVectors)
{
    ExactBytes header(hb().b({0x01}).u32(1).u32(2).bytes);
    // The slots are declared inside the lambda, so each attempt starts from null, and they are
    // freed before the result is returned, whatever it is. Otherwise a failure between the two
    // tables would count as a leak.
    expect_clean_allocation_failures([&] {
        HeaderCursor cursor = header.cursor();
        uint8_t *defined = nullptr;
        uint32_t *digests = nullptr;
        ResultCode rc = read_digests(&cursor, 2, &defined, &digests);
        mem_free(defined);
        mem_free(digests);
        return rc;
    });
}

TEST_F(HeaderPrimitives, TableSizeBeyond32BitsIsAnAllocationFailure)
{
    uint64_t *table = nullptr;
    alloc_reset_count();
    // 0x20000000 elements of eight bytes are exactly 2^32 bytes, which wraps to 0 in 32 bits and
    // would look like an empty table. The refusal comes before the allocator is called, as the
    // count of 0 below shows.
    EXPECT_EQ(alloc_table(&table, 0x20000000, false), RC_ERROR_MEM);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(alloc_count(), 0);
    // An empty table is no error: the result is RC_OK and the pointer is null, so callers must go
    // by the count and not by the pointer.
    EXPECT_EQ(alloc_table(&table, 0, false), RC_OK);
    EXPECT_EQ(table, nullptr);
}

// ---------------------------------------------------------------------------
// Archive records

using ArchiveDatabaseRecords = NoLeaks;

struct UnpackSizeCase {
    const char *what;
    uint32_t num_coders;
    uint32_t outs_per_coder;
    // Each pair is input index first, output index second. Only the second matters here: an output
    // named in a pair feeds another coder and is not the folder's result.
    std::vector<BindPair> pairs;
    // Output i is given the size 100 * (i + 1), so the expected value names the stream. With
    // outputs 0, 1 and 2 bound among four, output 3 remains and gives 400. When no output is left
    // unbound the result is 0.
    uint64_t expected;
};

TEST_F(ArchiveDatabaseRecords, FinalOutputIsTheHighestUnboundStream)
{
    const UnpackSizeCase cases[] = {
        {"one coder", 1, 1, {}, 100},
        {"four coders, three bound", 4, 1, {{5, 0}, {4, 1}, {3, 2}}, 400},
        {"filter after main coder", 2, 1, {{1, 0}}, 200},
        {"two unbound outputs", 1, 2, {}, 200},
        {"lower output unbound", 2, 1, {{0, 1}}, 100},
        {"every output bound", 2, 1, {{0, 1}, {1, 0}}, 0},
        {"no coders", 0, 1, {}, 0},
    };
    for (const UnpackSizeCase &c : cases) {
        // Coders start cleared and only their output counts are set, which is all the size
        // calculation needs here.
        std::vector<CoderInfo> coders(c.num_coders, CoderInfo{});
        for (CoderInfo &coder : coders)
            coder.num_out_streams = c.outs_per_coder;
        std::vector<uint64_t> sizes;
        for (uint32_t i = 0; i < c.num_coders * c.outs_per_coder; i++)
            sizes.push_back(100 * (i + 1));
        std::vector<BindPair> pairs = c.pairs;
        // The folder only borrows the vectors' storage, so it must not be handed to the release
        // functions, which would free memory that the vectors own.
        Folder folder{};
        folder.coders = coders.data();
        folder.num_coders = c.num_coders;
        folder.bind_pairs = pairs.data();
        folder.num_bind_pairs = (uint32_t)pairs.size();
        folder.unpack_sizes = sizes.data();
        EXPECT_EQ(folder_unpack_size(&folder), c.expected) << c.what;
    }
}

TEST_F(ArchiveDatabaseRecords, ReleaseClearsAndMayBeRepeated)
{
    ArchiveDatabase db{};
    // A cleared database that was never filled can be released too, so cleanup code need not know
    // how far a parse got.
    archive_free(&db);

    ArchiveTables *t = &db.tables;
    // The folders, like the coders and files below, are asked for with true, because release
    // follows pointers inside them that this test never sets and that therefore have to be null.
    ASSERT_EQ(alloc_table(&t->folders, 2, true), RC_OK);
    // The counts are set along with the tables, since release has to know how many folders and
    // coders to walk for the tables they own.
    t->num_folders = 2;
    ASSERT_EQ(alloc_table(&t->folders[0].coders, 2, true), RC_OK);
    t->folders[0].num_coders = 2;
    // Only the second coder gets properties, and each folder gets a different part of its tables,
    // so release meets null members between filled ones.
    ASSERT_EQ(alloc_table(&t->folders[0].coders[1].props, 5, false), RC_OK);
    t->folders[0].coders[1].props_size = 5;
    ASSERT_EQ(alloc_table(&t->folders[0].bind_pairs, 1, false), RC_OK);
    ASSERT_EQ(alloc_table(&t->folders[1].unpack_sizes, 1, false), RC_OK);
    ASSERT_EQ(alloc_table(&t->folders[1].packed_streams, 1, false), RC_OK);
    ASSERT_EQ(alloc_table(&t->pack_sizes, 3, false), RC_OK);
    ASSERT_EQ(alloc_table(&t->pack_crcs_defined, 3, false), RC_OK);
    ASSERT_EQ(alloc_table(&t->pack_crcs, 3, false), RC_OK);
    t->num_pack_streams = 3;
    ASSERT_EQ(alloc_table(&t->files, 4, true), RC_OK);
    t->num_files = 4;
    ASSERT_EQ(alloc_table(&db.folder_first_pack_stream, 2, false), RC_OK);
    ASSERT_EQ(alloc_table(&db.pack_stream_offsets, 3, false), RC_OK);
    ASSERT_EQ(alloc_table(&db.folder_first_file, 2, false), RC_OK);
    ASSERT_EQ(alloc_table(&db.file_to_folder, 4, false), RC_OK);
    ASSERT_EQ(alloc_table(&db.name_offsets, 5, false), RC_OK);
    ASSERT_EQ(alloc_table(&db.header_buffer, 16, false), RC_OK);
    // The names point into header_buffer and are not a block of their own. Freeing both would free
    // memory inside another block; release has to drop this pointer only.
    db.names_utf16 = db.header_buffer + 2;
    db.start_pos = 32;
    db.data_offset = 64;

    archive_free(&db);
    EXPECT_EQ(live(), 0);
    ArchiveDatabase cleared{};
    cleared.start_pos = 32;
    cleared.data_offset = 64;
    // Compares the whole object: release must null each pointer and zero each count, while
    // start_pos and data_offset keep their values. A field that is added to the database and
    // forgotten in the release shows up here once this test sets it.
    EXPECT_EQ(memcmp(&db, &cleared, sizeof db), 0);
    archive_free(&db);
}

// ---------------------------------------------------------------------------
// Streams info

// The outputs of one read_streams_info call, released at the end.
struct StreamsInfoRun {
    ResultCode rc = RC_OK;
    uint64_t pack_pos = 0;
    // The tables and the three substream pointers below start cleared, because the reader stores
    // into them as it goes and release later frees whatever they hold.
    ArchiveTables tables{};
    uint32_t num_substreams = 0;
    uint64_t *sizes = nullptr;
    // The sizes, defined flags and digests run in parallel, one element for each unpack stream
    // over all folders, and they are not part of tables.
    uint8_t *crc_defined = nullptr;
    uint32_t *crcs = nullptr;
    uint32_t avail_left = 0;

    // The cursor is local, so the bytes left over are copied out for the tests to check. The
    // caller keeps the header bytes alive.
    void run(const uint8_t *bytes, uint32_t size)
    {
        HeaderCursor cursor = {bytes, size};
        rc = read_streams_info(&cursor, &pack_pos, &tables, &num_substreams, &sizes, &crc_defined, &crcs);
        avail_left = cursor.avail;
    }
    void release()
    {
        // Frees the tables and then the three substream arrays, which archive_tables_free does not
        // receive. The pointers are nulled afterwards so that a later call, such as the
        // destructor's, does not free them twice.
        archive_tables_free(&tables);
        mem_free(sizes);
        mem_free(crc_defined);
        mem_free(crcs);
        sizes = nullptr;
        crc_defined = nullptr;
        crcs = nullptr;
    }
    // Runs after a failed read as well, so tables filled before the error are released and the
    // leak checks hold for malformed headers too.
    ~StreamsInfoRun() { release(); }
};

ResultCode streams_info_code(const Bytes &bytes)
{
    ExactBytes header(bytes);
    StreamsInfoRun run;
    run.run(header.data.get(), header.size);
    // The code is copied out before run and header are destroyed, so the tables are gone when the
    // caller sees it.
    return run.rc;
}

// A copy folder: one coder, flags 0 (no id bytes, one input, one output).
HeaderBuilder &copy_folder(HeaderBuilder &h) { return h.n(1).b({0x00}); }

// A complete pack info section: position 0, one stream of 10 bytes. The end id closes this section
// only, so the caller still has to close the streams info.
HeaderBuilder one_pack_stream() { return hb().n(PROP_PACK_INFO).n(0).n(1).n(PROP_SIZE).n(10).n(PROP_END); }

HeaderBuilder one_copy_folder()
{
    // The zero byte after the folder count says that the folders are stored inline. The folder
    // unpacks to 10 bytes, the same size as the stream of one_pack_stream, so the two can be
    // combined.
    HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({0});
    copy_folder(h);
    return h.n(PROP_CODERS_UNPACK_SIZE).n(10).n(PROP_END);
}

// Pack info, coders info and substreams info as an archive writes them:
// folder 0 an LZMA coder whose output holds three files, folder 1 LZMA2
// followed by an x86 filter, with a folder CRC and one file.
Bytes typical_streams_info()
{
    // Flag byte 0x23 means three id bytes and properties, 0x21 one id byte and properties, 0x04
    // four id bytes and none. Folder 1 has two outputs, so one bind pair (input 1, output 0); the
    // one input left over is implied and not listed. Unpack sizes are per output: 100, then 300
    // and 300. The CRC bits 0x40 mark folder 1 only. The substream sizes list 10 and 20 and omit
    // the third, and the digests cover only folder 0's three files, as folder 1's single file uses
    // the folder CRC.
    return hb()
        .n(PROP_PACK_INFO).n(0x20).n(2).n(PROP_SIZE).n(100).n(50)
        .n(PROP_CRC).b({0x01}).u32(0xAAAA0000).u32(0xAAAA0001)
        .n(PROP_END)
        .n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(2).b({0x00})
        .n(1).b({0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x10, 0x00})
        .n(2).b({0x21, 0x21, 0x01, 0x18}).b({0x04, 0x03, 0x03, 0x01, 0x03}).n(1).n(0)
        .n(PROP_CODERS_UNPACK_SIZE).n(100).n(300).n(300)
        .n(PROP_CRC).b({0x00, 0x40}).u32(0xF0F0F0F1)
        .n(PROP_END)
        .n(PROP_SUBSTREAMS_INFO)
        .n(PROP_NUM_UNPACK_STREAM).n(3).n(1)
        .n(PROP_SIZE).n(10).n(20)
        .n(PROP_CRC).b({0x01}).u32(0xC0C0C0C0).u32(0xC1C1C1C1).u32(0xC2C2C2C2)
        .n(PROP_END)
        .n(PROP_END)
        .bytes;
}

using StreamsInfo = NoLeaks;

TEST_F(StreamsInfo, TypicalSectionsFillEveryTable)
{
    ExactBytes header(typical_streams_info());
    StreamsInfoRun r;
    r.run(header.data.get(), header.size);
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.avail_left, 0u);
    EXPECT_EQ(r.pack_pos, 0x20u);

    const ArchiveTables &t = r.tables;
    ASSERT_EQ(t.num_pack_streams, 2u);
    EXPECT_EQ(t.pack_sizes[0], 100u);
    EXPECT_EQ(t.pack_sizes[1], 50u);
    EXPECT_EQ(t.pack_crcs_defined[0], 1);
    EXPECT_EQ(t.pack_crcs[1], 0xAAAA0001u);

    ASSERT_EQ(t.num_folders, 2u);
    const Folder &lzma = t.folders[0];
    ASSERT_EQ(lzma.num_coders, 1u);
    EXPECT_EQ(lzma.coders[0].method_id, 0x030101u);
    EXPECT_EQ(lzma.coders[0].num_in_streams, 1u);
    // The flag byte 0x23 states no stream counts, and one input and one output are assumed.
    EXPECT_EQ(lzma.coders[0].num_out_streams, 1u);
    ASSERT_EQ(lzma.coders[0].props_size, 5u);
    EXPECT_EQ(Bytes(lzma.coders[0].props, lzma.coders[0].props + 5), (Bytes{0x5D, 0, 0, 0x10, 0}));
    EXPECT_EQ(lzma.num_bind_pairs, 0u);
    EXPECT_EQ(lzma.bind_pairs, nullptr);
    // Nothing in the bytes lists this stream: with one input left unbound the reader fills in its
    // index itself.
    ASSERT_EQ(lzma.num_packed_streams, 1u);
    EXPECT_EQ(lzma.packed_streams[0], 0u);
    EXPECT_EQ(lzma.unpack_crc_defined, 0u);
    EXPECT_EQ(lzma.num_unpack_streams, 3u);

    const Folder &filtered = t.folders[1];
    ASSERT_EQ(filtered.num_coders, 2u);
    EXPECT_EQ(filtered.coders[0].method_id, 0x21u);
    EXPECT_EQ(filtered.coders[0].props_size, 1u);
    EXPECT_EQ(filtered.coders[1].method_id, 0x03030103u);
    EXPECT_EQ(filtered.coders[1].props, nullptr);
    ASSERT_EQ(filtered.num_bind_pairs, 1u);
    // The pair joins output 0 of the first coder to input 1 of the second, which leaves input 0 as
    // the one fed from the pack stream.
    EXPECT_EQ(filtered.bind_pairs[0].in_index, 1u);
    EXPECT_EQ(filtered.bind_pairs[0].out_index, 0u);
    ASSERT_EQ(filtered.num_packed_streams, 1u);
    EXPECT_EQ(filtered.packed_streams[0], 0u);
    EXPECT_EQ(filtered.unpack_crc_defined, 1u);
    EXPECT_EQ(filtered.unpack_crc, 0xF0F0F0F1u);
    // Output 0 is bound, so the folder's size is that of output 1.
    EXPECT_EQ(folder_unpack_size(&filtered), 300u);
    EXPECT_EQ(filtered.num_unpack_streams, 1u);

    ASSERT_EQ(r.num_substreams, 4u);
    EXPECT_EQ(Bytes(r.crc_defined, r.crc_defined + 4), (Bytes{1, 1, 1, 1}));
    // The third size is derived: 100 - 10 - 20 = 70. The fourth is the whole output of folder 1,
    // whose CRC is also used as the digest of its only stream.
    const uint64_t sizes[] = {10, 20, 70, 300};
    const uint32_t crcs[] = {0xC0C0C0C0, 0xC1C1C1C1, 0xC2C2C2C2, 0xF0F0F0F1};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r.sizes[i], sizes[i]) << i;
        EXPECT_EQ(r.crcs[i], crcs[i]) << i;
    }
}

TEST_F(StreamsInfo, TruncationAtEveryByteIsAMalformedHeader)
{
    Bytes bytes = typical_streams_info();
    // The last cut removes just the closing end id. That must fail as well: a header whose data is
    // complete but which is not closed is not accepted.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        ExactBytes header(bytes, cut);
        StreamsInfoRun r;
        r.run(header.data.get(), header.size);
        EXPECT_EQ(r.rc, RC_ERROR_ARCHIVE) << "cut at " << cut;
    }
}

TEST_F(StreamsInfo, EveryAllocationFailureIsReportedAndReleased)
{
    ExactBytes header(typical_streams_info());
    // The run is local to the lambda, so its destructor releases the tables before the leak check
    // that follows each attempt.
    expect_clean_allocation_failures([&] {
        StreamsInfoRun r;
        r.run(header.data.get(), header.size);
        return r.rc;
    });
}

TEST_F(StreamsInfo, OnlyEndLeavesEverythingEmpty)
{
    StreamsInfoRun r;
    const uint8_t end = 0;
    // The single byte is the end id. It comes from the stack, as nothing that is read here keeps a
    // pointer into the header.
    r.run(&end, 1);
    EXPECT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.tables.num_folders, 0u);
    EXPECT_EQ(r.tables.num_pack_streams, 0u);
    EXPECT_EQ(r.num_substreams, 0u);
    EXPECT_EQ(r.sizes, nullptr);
    // Checked while r still exists, so this shows that no table was allocated at all and not
    // merely that the tables were released.
    EXPECT_EQ(live(), 0);
}

TEST_F(StreamsInfo, PackInfoWithoutCrcsHasClearedCrcTables)
{
    // An unknown property between the sizes and the end is passed over.
    ExactBytes header(
        hb().n(PROP_PACK_INFO).n(0).n(3).n(PROP_DUMMY).n(1).b({9}).n(PROP_SIZE).n(1).n(2).n(3)
            .n(PROP_DUMMY).n(2).b({9, 9}).n(PROP_END).n(PROP_END).bytes);
    StreamsInfoRun r;
    r.run(header.data.get(), header.size);
    ASSERT_EQ(r.rc, RC_OK);
    ASSERT_EQ(r.tables.num_pack_streams, 3u);
    EXPECT_EQ(r.tables.pack_sizes[2], 3u);
    // Both CRC tables exist and are zeroed even though the header has no PROP_CRC, so they can be
    // indexed for any pack stream without a null check.
    ASSERT_NE(r.tables.pack_crcs_defined, nullptr);
    ASSERT_NE(r.tables.pack_crcs, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r.tables.pack_crcs_defined[i], 0);
        EXPECT_EQ(r.tables.pack_crcs[i], 0u);
    }
    // Without substreams info no folder holds unpack streams.
    EXPECT_EQ(r.num_substreams, 0u);
}

struct CoderCase {
    const char *what;
    // One coder record from its flag byte on; the test puts the folder around it.
    Bytes coder;
    uint64_t method_id;
    uint32_t num_in;
    uint32_t num_out;
    uint32_t props_size;
};

TEST_F(StreamsInfo, CoderRecords)
{
    // In the flag byte the low four bits are the id's length, 0x10 announces stream counts, 0x20
    // properties and 0x80 a further alternative. In the last case 0x81 takes id 0x21 and goes on;
    // 0x92 carries two id bytes, the counts 1 and 1 and another 0x80; 0x20 ends the chain with two
    // bytes of properties. Only the first record is kept, so the coder has id 0x21 and no
    // properties.
    const CoderCase cases[] = {
        {"LZMA", {0x23, 0x03, 0x01, 0x01, 0x05, 1, 2, 3, 4, 5}, 0x030101, 1, 1, 5},
        {"LZMA, bit 0x40 not examined", {0x63, 0x03, 0x01, 0x01, 0x05, 1, 2, 3, 4, 5}, 0x030101, 1, 1, 5},
        {"LZMA2", {0x21, 0x21, 0x01, 0x18}, 0x21, 1, 1, 1},
        {"copy", {0x00}, 0, 1, 1, 0},
        {"empty properties", {0x21, 0x21, 0x00}, 0x21, 1, 1, 0},
        {"eight id bytes", {0x08, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708, 1, 1, 0},
        {"stated counts", {0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01}, 0x0303011B, 4, 1, 0},
        {"alternatives skipped",
         {0x81, 0x21, 0x90 | 0x02, 0xAA, 0xBB, 0x01, 0x01, 0x20, 0x02, 0x07, 0x07},
         0x21, 1, 1, 0},
    };
    for (const CoderCase &c : cases) {
        HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({0}).n(1).raw(c.coder);
        // A four-input coder needs its three other inputs listed as pack streams.
        uint32_t outs = c.num_out;
        // One output needs no bind pair, so with several inputs each of them is a pack stream and
        // all their indexes are written: 0, 1, 2, 3 for the four-input coder. A single input is
        // implied, and writing its index would shift the bytes that follow.
        if (c.num_in > 1)
            for (uint32_t k = 0; k < c.num_in; k++)
                h.n(k);
        h.n(PROP_CODERS_UNPACK_SIZE);
        // The folder holds just this coder, and unpack sizes are listed one for each output.
        for (uint32_t k = 0; k < outs; k++)
            h.n(10);
        ExactBytes header(h.n(PROP_END).n(PROP_END).bytes);
        StreamsInfoRun r;
        r.run(header.data.get(), header.size);
        ASSERT_EQ(r.rc, RC_OK) << c.what;
        EXPECT_EQ(r.avail_left, 0u) << c.what;
        const CoderInfo &coder = r.tables.folders[0].coders[0];
        EXPECT_EQ(coder.method_id, c.method_id) << c.what;
        EXPECT_EQ(coder.num_in_streams, c.num_in) << c.what;
        EXPECT_EQ(coder.num_out_streams, c.num_out) << c.what;
        EXPECT_EQ(coder.props_size, c.props_size) << c.what;
        // An empty property body leaves props null, the same as a record without properties.
        EXPECT_EQ(coder.props == nullptr, c.props_size == 0) << c.what;
        EXPECT_EQ(r.tables.folders[0].num_packed_streams, c.num_in) << c.what;
    }
}

TEST_F(StreamsInfo, LongCoderIdIsTakenWholeBeforeItIsRefused)
{
    Bytes bytes = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({0}).n(1).b({0x0C}).raw(Bytes(12, 0x11)).b({0x42})
                      .bytes;
    ExactBytes header(bytes);
    StreamsInfoRun r;
    // The flag byte 0x0C announces twelve id bytes, more than the eight that fit the 64-bit method
    // id. The id is read to its end before the refusal, so only 0x42 is left.
    r.run(header.data.get(), header.size);
    EXPECT_EQ(r.rc, RC_ERROR_UNSUPPORTED);
    EXPECT_EQ(r.avail_left, 1u);
}

TEST_F(StreamsInfo, StreamsOfEachFolderWithoutCountsOrCrcs)
{
    // No PROP_NUM_UNPACK_STREAM: one stream per folder, of the folder's size;
    // without PROP_CRC even a folder CRC gives its stream no CRC.
    HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(2).b({0});
    copy_folder(h);
    copy_folder(h);
    h.n(PROP_CODERS_UNPACK_SIZE).n(11).n(22).n(PROP_CRC).b({0x01}).u32(1).u32(2).n(PROP_END);
    // The substreams section is opened and closed at once. Its presence is enough to give each
    // folder its one stream.
    ExactBytes header(h.n(PROP_SUBSTREAMS_INFO).n(PROP_END).n(PROP_END).bytes);
    StreamsInfoRun r;
    r.run(header.data.get(), header.size);
    ASSERT_EQ(r.rc, RC_OK);
    ASSERT_EQ(r.num_substreams, 2u);
    EXPECT_EQ(r.tables.folders[0].num_unpack_streams, 1u);
    EXPECT_EQ(r.sizes[0], 11u);
    EXPECT_EQ(r.sizes[1], 22u);
    // The flags are zero although both folders have a CRC: the folder CRCs are handed on to the
    // streams only while a digest property is being read.
    EXPECT_EQ(r.crc_defined[0], 0);
    EXPECT_EQ(r.crc_defined[1], 0);
}

TEST_F(StreamsInfo, DigestsListOnlyStreamsWithoutAFolderCrc)
{
    // Folder 0 has no stream, folder 1 two, folder 2 one with a folder CRC,
    // folder 3 one without: the list holds the digests of folders 1 and 3.
    HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(4).b({0});
    for (int f = 0; f < 4; f++)
        copy_folder(h);
    // The CRC bits 0x20 are 0010 0000, so only folder 2 has a CRC, 0x77. Folder 0 has a size of 5
    // but no stream, so the 5 must not appear among the stream sizes.
    h.n(PROP_CODERS_UNPACK_SIZE).n(5).n(30).n(7).n(8).n(PROP_CRC).b({0x00, 0x20}).u32(0x77).n(PROP_END);
    // The counts are 0, 2, 1 and 1. One size is enough: folder 1 lists 12 and its second stream
    // gets 30 - 12 = 18, while folders 2 and 3 give their single streams their whole sizes, 7 and
    // 8.
    h.n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM).n(0).n(2).n(1).n(1).n(PROP_SIZE).n(12);
    // The digest list has three elements, two for folder 1 and one for folder 3. 0xA0 is 1010
    // 0000, so the first and third have digests. Placed by stream, 0x11 goes to stream 0, stream 1
    // has none, stream 2 takes 0x77 from its folder and 0x33 goes to stream 3.
    h.n(PROP_CRC).b({0x00, 0xA0}).u32(0x11).u32(0x33).n(PROP_END).n(PROP_END);
    ExactBytes header(h.bytes);
    StreamsInfoRun r;
    r.run(header.data.get(), header.size);
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.avail_left, 0u);
    ASSERT_EQ(r.num_substreams, 4u);
    const uint64_t sizes[] = {12, 18, 7, 8};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(r.sizes[i], sizes[i]) << i;
    EXPECT_EQ(Bytes(r.crc_defined, r.crc_defined + 4), (Bytes{1, 0, 1, 1}));
    EXPECT_EQ(r.crcs[0], 0x11u);
    EXPECT_EQ(r.crcs[2], 0x77u);
    EXPECT_EQ(r.crcs[3], 0x33u);
}

TEST_F(StreamsInfo, StreamsWithoutSizesReadAsCleared)
{
    HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({0});
    copy_folder(h);
    h.n(PROP_CODERS_UNPACK_SIZE).n(40).n(PROP_END);
    // The digests that follow leave room for the two streams past the first.
    h.n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM).n(3);
    ExactBytes header(h.n(PROP_CRC).b({0x01}).u32(1).u32(2).u32(3).n(PROP_END).n(PROP_END).bytes);
    StreamsInfoRun r;
    r.run(header.data.get(), header.size);
    ASSERT_EQ(r.rc, RC_OK);
    // Three streams share a folder of 40 bytes and no PROP_SIZE is given: the 40 goes to the first
    // stream and the others read 0, not whatever the memory held before. The digests still line up
    // with their streams.
    ASSERT_EQ(r.num_substreams, 3u);
    EXPECT_EQ(r.sizes[0], 40u);
    EXPECT_EQ(r.sizes[1], 0u);
    EXPECT_EQ(r.sizes[2], 0u);
    EXPECT_EQ(r.crcs[2], 3u);
}

TEST_F(StreamsInfo, StreamTotalsBeyond32BitsAreAllocationFailures)
{
    // 65 folders of 0x3FFFFFF streams pass 2^32 streams; 9 folders pass
    // 2^32 bytes of sizes. Neither may allocate the substream tables.
    for (uint32_t folders : {65u, 9u}) {
        // Both counts are the smallest that cross their limit. 64 * 0x3FFFFFF is 4294967232, just
        // under 2^32, so 65 folders are needed to pass it. Eight folders' sizes at eight bytes
        // each come to the same number, so nine are needed there.
        HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(folders).b({0});
        for (uint32_t f = 0; f < folders; f++)
            copy_folder(h);
        h.n(PROP_CODERS_UNPACK_SIZE);
        for (uint32_t f = 0; f < folders; f++)
            h.n(1);
        h.n(PROP_END).n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM);
        for (uint32_t f = 0; f < folders; f++)
            h.n(MAX_COUNT32);
        ExactBytes header(h.n(PROP_END).n(PROP_END).bytes);
        StreamsInfoRun r;
        alloc_reset_count();
        r.run(header.data.get(), header.size);
        EXPECT_EQ(r.rc, RC_ERROR_MEM) << folders;
        EXPECT_EQ(r.sizes, nullptr);
        // Small tables for each folder are still expected, and 300 leaves room for about four
        // blocks for each of the 65 folders.
        EXPECT_LT(alloc_count(), 300);
    }
}

// Used for streams-info sections here and for whole header bodies in the parse tests, so what
// bytes has to start with depends on the test that runs the case.
struct MalformedCase {
    const char *what;
    Bytes bytes;
    // RC_ERROR_ARCHIVE stands for bytes that contradict themselves or run out,
    // RC_ERROR_UNSUPPORTED for a form or count this reader does not take, and RC_ERROR_MEM for a
    // size that can not be allocated.
    ResultCode expected;
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes folder_list(const Bytes &folder)
{
    // The section is left open after the folder. A case either fails inside the folder or appends
    // what comes next, such as a PROP_END where the unpack sizes should be.
    return hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({0}).raw(folder).bytes;
}

TEST_F(StreamsInfo, MalformedSectionsEndWithTheirCodes)
{
    // Both sections are valid and closed by themselves, so in the combined cases the refusal comes
    // from what is put after them.
    const Bytes pack = one_pack_stream().bytes;
    const Bytes coders = one_copy_folder().bytes;
    // The final {0} in the repeated-section cases closes the streams info. Without it the header
    // would merely run out, which gives the same RC_ERROR_ARCHIVE and would hide whether the
    // repetition was noticed. In the bind pair case two outputs call for one pair, but the coder
    // has no input to bind.
    const MalformedCase cases[] = {
        {"section id 0x05", hb().n(PROP_FILES_INFO).bytes, RC_ERROR_UNSUPPORTED},
        {"section id 0x01", hb().n(PROP_HEADER).bytes, RC_ERROR_UNSUPPORTED},
        {"section id 0x09", hb().n(PROP_SIZE).bytes, RC_ERROR_UNSUPPORTED},
        {"long section id", hb().n(0x106).bytes, RC_ERROR_UNSUPPORTED},
        {"pack info ends before sizes", hb().n(PROP_PACK_INFO).n(0).n(1).n(PROP_END).bytes, RC_ERROR_ARCHIVE},
        {"pack count too large", hb().n(PROP_PACK_INFO).n(0).n(0x4000000).bytes, RC_ERROR_UNSUPPORTED},
        {"pack property past the header",
         hb().n(PROP_PACK_INFO).n(0).n(1).n(PROP_SIZE).n(10).n(PROP_DUMMY).n(5).b({1}).bytes, RC_ERROR_ARCHIVE},
        {"pack info twice", cat({pack, pack, {0}}), RC_ERROR_ARCHIVE},
        {"coders info ends before folders", hb().n(PROP_UNPACK_INFO).n(PROP_END).bytes, RC_ERROR_ARCHIVE},
        {"folder count too large", hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(0x4000000).bytes,
         RC_ERROR_UNSUPPORTED},
        {"folders stored outside", hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(1).b({1}).bytes,
         RC_ERROR_UNSUPPORTED},
        {"33 coders", folder_list(hb().n(33).bytes), RC_ERROR_UNSUPPORTED},
        {"coder id of 9 bytes", folder_list(hb().n(1).b({0x09}).raw(Bytes(9, 1)).bytes), RC_ERROR_UNSUPPORTED},
        {"33 inputs", folder_list(hb().n(1).b({0x10}).n(33).n(1).bytes), RC_ERROR_UNSUPPORTED},
        {"33 outputs", folder_list(hb().n(1).b({0x10}).n(1).n(33).bytes), RC_ERROR_UNSUPPORTED},
        {"no outputs", folder_list(hb().n(1).b({0x10}).n(1).n(0).bytes), RC_ERROR_UNSUPPORTED},
        {"no coders", folder_list(hb().n(0).bytes), RC_ERROR_UNSUPPORTED},
        {"fewer inputs than bind pairs", folder_list(hb().n(1).b({0x10}).n(0).n(2).n(0).n(1).bytes),
         RC_ERROR_UNSUPPORTED},
        {"property size of 2^32", folder_list(hb().n(1).b({0x20}).n(1ull << 32).bytes), RC_ERROR_MEM},
        {"properties past the header", folder_list(hb().n(1).b({0x20}).n(5).b({1, 2}).bytes), RC_ERROR_ARCHIVE},
        {"alternative id past the header", folder_list(hb().n(1).b({0x80, 0x05, 1, 2}).bytes), RC_ERROR_ARCHIVE},
        {"alternative properties past the header", folder_list(hb().n(1).b({0x80, 0x20}).n(9).b({1}).bytes),
         RC_ERROR_ARCHIVE},
        {"alternative stream count too large", folder_list(hb().n(1).b({0x80, 0x10}).n(0x4000000).bytes),
         RC_ERROR_UNSUPPORTED},
        {"coders info ends before unpack sizes", folder_list(hb().n(1).b({0}).n(PROP_END).bytes),
         RC_ERROR_ARCHIVE},
        {"coders info twice", cat({coders, coders, {0}}), RC_ERROR_ARCHIVE},
        {"substreams info twice",
         cat({coders, hb().n(PROP_SUBSTREAMS_INFO).n(PROP_END).n(PROP_SUBSTREAMS_INFO).n(PROP_END).n(PROP_END).bytes}),
         RC_ERROR_ARCHIVE},
        {"stream count too large", cat({coders, hb().n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM).n(0x4000000)
                                                    .bytes}),
         RC_ERROR_UNSUPPORTED},
        {"substream property past the header", cat({coders, hb().n(PROP_SUBSTREAMS_INFO).n(PROP_DUMMY).n(3).bytes}),
         RC_ERROR_ARCHIVE},
        {"substream digest property past the header",
         cat({coders, hb().n(PROP_SUBSTREAMS_INFO).n(PROP_SIZE).n(PROP_DUMMY).n(3).bytes}), RC_ERROR_ARCHIVE},
        {"sizes cut short", cat({coders, hb().n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM).n(3).n(PROP_SIZE)
                                              .n(4).bytes}),
         RC_ERROR_ARCHIVE},
    };
    for (const MalformedCase &c : cases)
        EXPECT_EQ(streams_info_code(c.bytes), c.expected) << c.what;
}

// ---------------------------------------------------------------------------
// Header parse

// A plain header's body (what follows PROP_HEADER) parsed into a database
// with start_pos 32; the database is released at the end.
struct ParseRun {
    // Kept as a member and not as a local of the constructor, because db.names_utf16 points into
    // these bytes after the parse.
    ExactBytes header;
    ArchiveDatabase db{};
    ResultCode rc;
    uint32_t avail_left = 0;
    explicit ParseRun(const Bytes &bytes, size_t size_used) : header(bytes, size_used)
    {
        // Has to be set before the parse, which adds the pack position to it to get data_offset.
        db.start_pos = 32;
        HeaderCursor cursor = header.cursor();
        rc = parse_header(&db, &cursor);
        avail_left = cursor.avail;
    }
    explicit ParseRun(const Bytes &bytes) : ParseRun(bytes, bytes.size()) {}
    // Frees the database's own tables. The header bytes belong to header, which is destroyed after
    // this body has run.
    ~ParseRun() { archive_free(&db); }
    // Returns the name with its closing zero unit, so expected names are written with u'\0' added.
    // It may be called only when the header had a names property, since name_offsets is null
    // otherwise.
    std::u16string name(uint32_t i) const
    {
        std::u16string out;
        // The offsets count 16-bit units and not bytes, so unit k lies at the bytes 2k and 2k + 1,
        // low byte first. The entry after a name's own marks its end, so the table has one entry
        // more than there are files.
        for (uint32_t k = db.name_offsets[i]; k < db.name_offsets[i + 1]; k++)
            out.push_back((char16_t)(db.names_utf16[2 * k] | db.names_utf16[2 * k + 1] << 8));
        return out;
    }
};

Bytes utf16_names(std::initializer_list<const char *> names)
{
    // Takes plain ASCII only, as each character becomes one unit with a zero high byte. "ab" gives
    // 61 00 62 00 00 00.
    Bytes out;
    for (const char *name : names) {
        for (const char *p = name; *p; p++)
            out.insert(out.end(), {(uint8_t)*p, 0});
        out.insert(out.end(), {0, 0});
    }
    return out;
}

// All eight bytes differ, so a swapped or shifted byte changes the value.
constexpr uint64_t SAMPLE_MTIME_A = 0x01D9A1B2C3D4E5F6;
constexpr uint64_t SAMPLE_MTIME_B = 0x01DA000000000001;

// Three copy folders over three pack streams: folder 0 holds the files a, b
// and c, folder 1 holds no file, folder 2 holds g and has a folder CRC.
// Between them the data-less entries d (directory, before any data),
// e (empty file inside folder 0) and x (directory right after folder 0).
Bytes sample_header()
{
    // The streams: substream counts 3, 0 and 1, with 3 and 4 listed for folder 0, so its third
    // file has 12 - 3 - 4 = 5 bytes. Folder 2's file gets its size 6 and its digest 0x66666666
    // from the folder, which leaves three digests to list.
    HeaderBuilder h = hb().n(PROP_MAIN_STREAMS);
    h.n(PROP_PACK_INFO).n(0x100).n(3).n(PROP_SIZE).n(12).n(7).n(6).n(PROP_END);
    h.n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(3).b({0});
    copy_folder(h);
    copy_folder(h);
    copy_folder(h);
    h.n(PROP_CODERS_UNPACK_SIZE).n(12).n(7).n(6).n(PROP_CRC).b({0x00, 0x20}).u32(0x66666666).n(PROP_END);
    h.n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM).n(3).n(0).n(1).n(PROP_SIZE).n(3).n(4);
    h.n(PROP_CRC).b({0x01}).u32(0xA0A0A0A0).u32(0xB0B0B0B0).u32(0xC0C0C0C0).n(PROP_END);
    h.n(PROP_END);
    h.n(PROP_FILES_INFO).n(7);
    // 0xA4 is 1010 0100: the entries 0, 2 and 5 (d, e and x) have no data. This property has to
    // come before PROP_EMPTY_FILE, whose vector has one bit for each of these three and not one
    // for each of the seven.
    h.prop(PROP_EMPTY_STREAM, hb().b({0xA4}));
    // 0x40 is 010 for d, e and x, which makes e an empty file and leaves the other two
    // directories.
    h.prop(PROP_EMPTY_FILE, hb().b({0x40}));
    h.prop(PROP_NAME, hb().b({0}).raw(utf16_names({"d", "a", "e", "b", "c", "x", "g"})));
    // 0x01 says that all times are defined and 0 that they are stored inline; seven entries of
    // eight bytes make the 56.
    h.prop(PROP_CTIME, hb().b({0x01, 0}).raw(Bytes(56, 0x33)));
    // 0x50 is 0101 0000, so only the entries 1 and 3 (a and b) have a time, and just two values
    // follow.
    h.prop(PROP_MTIME, hb().b({0x00, 0x50, 0}).u64(SAMPLE_MTIME_A).u64(SAMPLE_MTIME_B));
    // 0xC0 marks the entries 0 and 1, so d gets 0x10 and a gets 0x81A40020.
    h.prop(PROP_ATTRIBUTES, hb().b({0x00, 0xC0, 0}).u32(0x10).u32(0x81A40020));
    h.prop(PROP_DUMMY, hb().b({0, 0, 0}));
    return h.n(PROP_END).bytes;
}

using HeaderParse = NoLeaks;

TEST_F(HeaderParse, SampleFillsFilesAndDerivedTables)
{
    ParseRun r(sample_header());
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.avail_left, 0u);
    const ArchiveDatabase &db = r.db;
    // The start position 32 plus the pack position 0x100, which is 288.
    EXPECT_EQ(db.data_offset, 32u + 0x100);
    ASSERT_EQ(db.tables.num_files, 7u);
    ASSERT_EQ(db.tables.num_folders, 3u);

    struct Expected {
        const char16_t *name;
        uint8_t has_stream, is_dir, crc_defined;
        uint64_t size;
        uint32_t crc;
        // The folder whose data the entry lies in, or -1 for none.
        int32_t folder;
    };
    // An entry without data belongs to a folder only while that folder still has files to come. e
    // lies between a and b and gets folder 0; d comes before any data, and x follows c, the last
    // file of folder 0, so both get -1.
    const Expected expected[] = {
        {u"d", 0, 1, 0, 0, 0, -1},          {u"a", 1, 0, 1, 3, 0xA0A0A0A0, 0},
        {u"e", 0, 0, 0, 0, 0, 0},           {u"b", 1, 0, 1, 4, 0xB0B0B0B0, 0},
        {u"c", 1, 0, 1, 5, 0xC0C0C0C0, 0},  {u"x", 0, 1, 0, 0, 0, -1},
        {u"g", 1, 0, 1, 6, 0x66666666, 2},
    };
    for (uint32_t i = 0; i < 7; i++) {
        const FileEntry &f = db.tables.files[i];
        const Expected &e = expected[i];
        EXPECT_EQ(r.name(i), std::u16string(e.name) + u'\0') << i;
        EXPECT_EQ(f.has_stream, e.has_stream) << i;
        EXPECT_EQ(f.is_dir, e.is_dir) << i;
        EXPECT_EQ(f.size, e.size) << i;
        EXPECT_EQ(f.crc_defined, e.crc_defined) << i;
        // crc is compared only where it is defined; for other entries nothing is promised about
        // its value.
        if (e.crc_defined) {
            EXPECT_EQ(f.crc, e.crc) << i;
        }
        EXPECT_EQ(db.file_to_folder[i], e.folder) << i;
    }
    // Seven names of one letter, each with its zero unit, make 14 units. The last entry of the
    // table is this total.
    EXPECT_EQ(db.name_offsets[7], 14u);
    // The names are not copied: the pointer has to lie inside the header bytes. Whoever keeps the
    // database therefore has to keep those bytes.
    EXPECT_GE(db.names_utf16, r.header.data.get());
    EXPECT_LT(db.names_utf16, r.header.data.get() + r.header.size);

    EXPECT_EQ(db.tables.files[1].mtime_defined, 1);
    EXPECT_EQ(db.tables.files[1].mtime, SAMPLE_MTIME_A);
    EXPECT_EQ(db.tables.files[3].mtime_defined, 1);
    EXPECT_EQ(db.tables.files[3].mtime, SAMPLE_MTIME_B);
    EXPECT_EQ(db.tables.files[0].mtime_defined, 0);
    EXPECT_EQ(db.tables.files[6].mtime_defined, 0);
    EXPECT_EQ(db.tables.files[0].attrib, 0x10u);
    EXPECT_EQ(db.tables.files[1].attrib, 0x81A40020u);
    // Entries without an attribute value hold ATTRIB_NONE and not 0, so a missing value stays
    // distinct from attributes that are stored as 0.
    for (uint32_t i = 2; i < 7; i++)
        EXPECT_EQ(db.tables.files[i].attrib, ATTRIB_NONE) << i;

    // Folder 1 holds no file: the walk passes over it and records g there too.
    EXPECT_EQ(db.folder_first_file[0], 1u);
    // Folder 1 gets the same first file as folder 2, so an entry in this table does not prove that
    // the folder has a file; its unpack stream count tells that.
    EXPECT_EQ(db.folder_first_file[1], 6u);
    EXPECT_EQ(db.folder_first_file[2], 6u);
    // Each copy folder takes one pack stream, so the first stream's index equals the folder's.
    EXPECT_EQ(db.folder_first_pack_stream[0], 0u);
    EXPECT_EQ(db.folder_first_pack_stream[1], 1u);
    EXPECT_EQ(db.folder_first_pack_stream[2], 2u);
    // Running sums of the pack sizes 12, 7 and 6, relative to data_offset: 0, 12 and 12 + 7 = 19.
    EXPECT_EQ(db.pack_stream_offsets[0], 0u);
    EXPECT_EQ(db.pack_stream_offsets[1], 12u);
    EXPECT_EQ(db.pack_stream_offsets[2], 19u);
}

TEST_F(HeaderParse, TruncationAtEveryByteIsAMalformedHeader)
{
    Bytes bytes = sample_header();
    // The cuts fall inside numbers, vectors, names and values as well as between sections, and
    // each must give the same code. The ParseRun destructor also releases the partly filled
    // database each time.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        ParseRun r(bytes, cut);
        EXPECT_EQ(r.rc, RC_ERROR_ARCHIVE) << "cut at " << cut;
    }
}

TEST_F(HeaderParse, EveryAllocationFailureIsReportedAndReleased)
{
    Bytes bytes = sample_header();
    // A new ParseRun is built for each attempt, and its destructor frees the database before the
    // leak check. Its copy of the header comes from new[] and so is neither counted nor made to
    // fail.
    expect_clean_allocation_failures([&] {
        ParseRun r(bytes);
        return r.rc;
    });
}

TEST_F(HeaderParse, EmptyHeaderHasNoFiles)
{
    ParseRun r(hb().n(PROP_END).bytes);
    ASSERT_EQ(r.rc, RC_OK);
    ArchiveDatabase cleared{};
    cleared.start_pos = 32;
    // Apart from start_pos the database stays cleared, data_offset included: without pack info it
    // is not computed, so it may be used only when there are streams.
    EXPECT_EQ(memcmp(&r.db, &cleared, sizeof cleared), 0);
}

TEST_F(HeaderParse, ArchivePropertiesArePassedOver)
{
    // Two properties, one with two bytes of data and one with none, then an end id for their
    // section and one for the header.
    ParseRun r(hb().n(PROP_ARCHIVE_PROPERTIES).n(0x30).n(2).b({7, 7}).n(0x31).n(0).n(PROP_END).n(PROP_END).bytes);
    EXPECT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.avail_left, 0u);
}

// One data-less entry per file, so that no streams info is needed.
HeaderBuilder dataless_files(uint32_t count)
{
    // Appends no end id, so callers can add further properties before they close the section and
    // the header.
    HeaderBuilder h = hb().n(PROP_FILES_INFO).n(count);
    // One byte more than count / 8 is made and the result is cut to (count + 7) / 8 bytes, so two
    // entries take one byte and eight take one as well. The unused bits of the last byte are left
    // set, and the reader has to ignore them.
    Bytes all(count / 8 + 1, 0xFF);
    return h.prop(PROP_EMPTY_STREAM, hb().raw(Bytes(all.begin(), all.begin() + (count + 7) / 8)));
}

TEST_F(HeaderParse, DataLessEntriesAreDirectoriesUnlessMarkedFiles)
{
    ParseRun dirs(dataless_files(2).n(PROP_END).bytes);
    ASSERT_EQ(dirs.rc, RC_OK);
    // Without PROP_EMPTY_FILE nothing tells an empty file from a directory, and entries without
    // data count as directories.
    EXPECT_EQ(dirs.db.tables.files[0].is_dir, 1);
    EXPECT_EQ(dirs.db.tables.files[1].is_dir, 1);
    // Names are optional to the parser. Code that uses them has to check for null.
    EXPECT_EQ(dirs.db.name_offsets, nullptr);
    EXPECT_EQ(dirs.db.names_utf16, nullptr);

    ParseRun marked(dataless_files(2).prop(PROP_EMPTY_FILE, hb().b({0x40})).n(PROP_END).bytes);
    ASSERT_EQ(marked.rc, RC_OK);
    EXPECT_EQ(marked.db.tables.files[0].is_dir, 1);
    EXPECT_EQ(marked.db.tables.files[1].is_dir, 0);
    EXPECT_EQ(marked.db.tables.files[1].size, 0u);
    EXPECT_EQ(marked.db.tables.files[1].has_stream, 0);
    // An empty file has no folder here, as no folder is open. Compare e in the sample, which gets
    // the folder it lies in.
    EXPECT_EQ(marked.db.file_to_folder[1], -1);
}

TEST_F(HeaderParse, RepeatedAndMisorderedVectorsStayInBounds)
{
    // PROP_EMPTY_FILE before PROP_EMPTY_STREAM has no elements; the entries
    // it cannot describe are directories. A repeated vector replaces the
    // earlier one.
    HeaderBuilder h = hb().n(PROP_FILES_INFO).n(3).prop(PROP_EMPTY_FILE, hb());
    // The first vector says that all three entries have data and the second that none has. If the
    // first stayed in force the parse would fail, since there are no streams for them.
    h.prop(PROP_EMPTY_STREAM, hb().b({0x00})).prop(PROP_EMPTY_STREAM, hb().b({0xE0}));
    ParseRun r(h.n(PROP_END).bytes);
    ASSERT_EQ(r.rc, RC_OK);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(r.db.tables.files[i].has_stream, 0) << i;
        EXPECT_EQ(r.db.tables.files[i].is_dir, 1) << i;
    }

    // A second names property replaces the first name table.
    HeaderBuilder names = dataless_files(1);
    // Both name tables are allocated, so the leak check at the end of the test also covers the
    // release of the first.
    names.prop(PROP_NAME, hb().b({0}).raw(utf16_names({"old"})));
    names.prop(PROP_NAME, hb().b({0}).raw(utf16_names({"new"})));
    ParseRun renamed(names.n(PROP_END).bytes);
    ASSERT_EQ(renamed.rc, RC_OK);
    EXPECT_EQ(renamed.name(0), std::u16string(u"new") + u'\0');
}

TEST_F(HeaderParse, NamesFillTheirBodyExactly)
{
    // With no files the names body is just the inline byte. The offsets table still has its
    // closing entry, 0.
    ParseRun none(hb().n(PROP_FILES_INFO).n(0).prop(PROP_NAME, hb().b({0})).n(PROP_END).bytes);
    ASSERT_EQ(none.rc, RC_OK);
    ASSERT_NE(none.db.name_offsets, nullptr);
    EXPECT_EQ(none.db.name_offsets[0], 0u);

    // An empty name takes one unit, its zero, and "ab" takes three, so the offsets are 0, 1 and 4.
    // The parser accepts the empty name.
    ParseRun two(dataless_files(2).prop(PROP_NAME, hb().b({0}).raw(utf16_names({"", "ab"}))).n(PROP_END).bytes);
    ASSERT_EQ(two.rc, RC_OK);
    EXPECT_EQ(two.db.name_offsets[1], 1u);
    EXPECT_EQ(two.db.name_offsets[2], 4u);
    EXPECT_EQ(two.name(1), std::u16string(u"ab") + u'\0');
}

TEST_F(HeaderParse, MissingValuesKeepTheirDefaults)
{
    // Attribute and time vectors with element 0 clear leave entry 0 as it was.
    HeaderBuilder h = dataless_files(2);
    // 0x40 defines entry 1 alone, so the single value that follows must go to entry 1 and not to
    // the first place in the table.
    h.prop(PROP_ATTRIBUTES, hb().b({0x00, 0x40, 0}).u32(0x20));
    h.prop(PROP_MTIME, hb().b({0x00, 0x40, 0}).u64(5));
    ParseRun r(h.n(PROP_END).bytes);
    ASSERT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.db.tables.files[0].attrib, ATTRIB_NONE);
    EXPECT_EQ(r.db.tables.files[0].mtime_defined, 0);
    EXPECT_EQ(r.db.tables.files[1].attrib, 0x20u);
    EXPECT_EQ(r.db.tables.files[1].mtime_defined, 1);
    EXPECT_EQ(r.db.tables.files[1].mtime, 5u);
}

ResultCode parse_code(const Bytes &bytes)
{
    // The run is released before the caller compares the code, which also lets the memory tests
    // measure one complete parse.
    ParseRun r(bytes);
    return r.rc;
}

// A main streams info of one copy folder of 10 bytes, with the given
// number of unpack streams (or none without substreams info).
Bytes main_streams(int unpack_streams)
{
    // A negative count leaves the substreams section out, which is a different case from a section
    // that states 0 streams.
    HeaderBuilder h = hb().n(PROP_MAIN_STREAMS).raw(one_pack_stream().bytes).raw(one_copy_folder().bytes);
    if (unpack_streams >= 0) {
        h.n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM).n(unpack_streams);
        // The last stream's size is not listed but derived, so n streams list n - 1 sizes, and a
        // single stream needs no PROP_SIZE at all. For 2 streams the sizes are 1 and 10 - 1 = 9.
        if (unpack_streams > 1) {
            h.n(PROP_SIZE);
            for (int k = 1; k < unpack_streams; k++)
                h.n(1);
        }
        h.n(PROP_END);
    }
    return h.n(PROP_END).bytes;
}

TEST_F(HeaderParse, MalformedHeadersEndWithTheirCodes)
{
    // Both files need data, as nothing marks them as empty. The section is left open, so each case
    // adds its own end, or a wrong continuation.
    const Bytes two_files = hb().n(PROP_FILES_INFO).n(2).bytes;
    // Several cases differ from a valid header in one detail: "names of odd length" has three
    // bytes after the inline byte, "times without external byte" a body of one byte where two are
    // needed, and "handled property past the header" a size of 5 with four bytes left. "streams
    // info error passed on" shows that the code from the streams reader is returned unchanged and
    // not turned into RC_ERROR_ARCHIVE.
    const MalformedCase cases[] = {
        {"additional streams", hb().n(PROP_ADDITIONAL_STREAMS).bytes, RC_ERROR_ARCHIVE},
        {"unknown section", hb().n(0x30).bytes, RC_ERROR_ARCHIVE},
        {"archive properties twice",
         hb().n(PROP_ARCHIVE_PROPERTIES).n(PROP_END).n(PROP_ARCHIVE_PROPERTIES).n(PROP_END).bytes, RC_ERROR_ARCHIVE},
        {"main streams after files", cat({two_files, {0}, main_streams(1)}), RC_ERROR_ARCHIVE},
        {"main streams twice", cat({main_streams(1), main_streams(1)}), RC_ERROR_ARCHIVE},
        {"archive property past the header", hb().n(PROP_ARCHIVE_PROPERTIES).n(0x30).n(4).b({1}).bytes,
         RC_ERROR_ARCHIVE},
        {"streams info error passed on", hb().n(PROP_MAIN_STREAMS).n(PROP_FILES_INFO).bytes, RC_ERROR_UNSUPPORTED},
        {"file count too large", hb().n(PROP_FILES_INFO).n(0x4000000).bytes, RC_ERROR_UNSUPPORTED},
        {"files property past the header", cat({dataless_files(1).bytes, hb().n(PROP_DUMMY).n(2).b({0}).bytes}),
         RC_ERROR_ARCHIVE},
        {"handled property past the header", cat({dataless_files(1).bytes, hb().n(PROP_NAME).n(5).b({0, 'a', 0, 0})
                                                                                .bytes}),
         RC_ERROR_ARCHIVE},
        {"names stored outside", dataless_files(1).prop(PROP_NAME, hb().b({1, 'a', 0, 0, 0})).n(PROP_END).bytes,
         RC_ERROR_UNSUPPORTED},
        {"names of odd length", dataless_files(1).prop(PROP_NAME, hb().b({0, 'a', 0, 0})).n(PROP_END).bytes,
         RC_ERROR_ARCHIVE},
        {"names body of size 0", dataless_files(1).prop(PROP_NAME, hb()).n(PROP_END).bytes, RC_ERROR_ARCHIVE},
        {"no name for the one file", dataless_files(1).prop(PROP_NAME, hb().b({0})).n(PROP_END).bytes,
         RC_ERROR_ARCHIVE},
        {"name without its zero unit", dataless_files(1).prop(PROP_NAME, hb().b({0, 'a', 0})).n(PROP_END).bytes,
         RC_ERROR_ARCHIVE},
        {"second name missing", dataless_files(2).prop(PROP_NAME, hb().b({0}).raw(utf16_names({"a"}))).n(PROP_END)
                                    .bytes,
         RC_ERROR_ARCHIVE},
        {"units after the last name",
         dataless_files(1).prop(PROP_NAME, hb().b({0}).raw(utf16_names({"a", "b"}))).n(PROP_END).bytes,
         RC_ERROR_ARCHIVE},
        {"names for no files", hb().n(PROP_FILES_INFO).n(0).prop(PROP_NAME, hb().b({0, 'a', 0, 0, 0})).n(PROP_END)
                                   .bytes,
         RC_ERROR_ARCHIVE},
        {"times stored outside", dataless_files(1).prop(PROP_MTIME, hb().b({1, 1}).u64(0)).n(PROP_END).bytes,
         RC_ERROR_UNSUPPORTED},
        {"attributes stored outside", dataless_files(1).prop(PROP_ATTRIBUTES, hb().b({1, 1}).u32(0)).n(PROP_END)
                                          .bytes,
         RC_ERROR_UNSUPPORTED},
        {"times without external byte", cat({dataless_files(1).bytes, hb().n(PROP_MTIME).n(1).b({1}).bytes}),
         RC_ERROR_ARCHIVE},
        {"files with data, no streams info", cat({two_files, {0}}), RC_ERROR_ARCHIVE},
        {"files with data, no substreams", cat({main_streams(-1), two_files, {0}}), RC_ERROR_ARCHIVE},
        {"more files with data than streams", cat({main_streams(1), two_files, {0}}), RC_ERROR_ARCHIVE},
    };
    // EXPECT lets the remaining cases run after a failure, and the text names the case that
    // failed.
    for (const MalformedCase &c : cases)
        EXPECT_EQ(parse_code(c.bytes), c.expected) << c.what;
    // The control: the same pieces in a valid arrangement.
    EXPECT_EQ(parse_code(cat({main_streams(2), two_files, {0}})), RC_OK);
}

TEST_F(HeaderParse, FoldersNeedingMorePackStreamsThanListedAreRefused)
{
    // Two copy folders, one pack stream.
    HeaderBuilder h = hb().n(PROP_MAIN_STREAMS).raw(one_pack_stream().bytes);
    // Each copy folder has one input and so needs one pack stream, two in all where one is listed.
    // Each section is valid alone; only the parse of the whole header compares them.
    h.n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(2).b({0});
    copy_folder(h);
    copy_folder(h);
    h.n(PROP_CODERS_UNPACK_SIZE).n(10).n(10).n(PROP_END).n(PROP_END);
    EXPECT_EQ(parse_code(h.n(PROP_END).bytes), RC_ERROR_ARCHIVE);
}

}  // namespace

// ---------------------------------------------------------------------------
// Counts against the bytes left

namespace {

using HeaderCounts = NoLeaks;

// One MiB. For comparison, eight-byte sizes for MAX_COUNT32 streams would take about 512 MiB.
constexpr int64_t SMALL_HEADER_MEMORY = 1 << 20;

// Each header is a few dozen bytes whose one count claims the largest table
// it may: refused as malformed, with no more than a little memory taken.
TEST_F(HeaderCounts, SmallHeadersCannotClaimLargeTables)
{
    // Closes the streams info but not the header, so these bytes would end too early even if the
    // count were accepted.
    auto main_streams_with = [](const Bytes &sections) {
        return cat({hb().n(PROP_MAIN_STREAMS).bytes, sections, {PROP_END}});
    };
    // The count claims the maximum, while only one folder record follows.
    HeaderBuilder many_folders = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(MAX_COUNT32).b({0});
    copy_folder(many_folders);
    auto streams_of_folders = [](uint32_t folders, bool with_sizes) {
        HeaderBuilder h = hb().n(PROP_UNPACK_INFO).n(PROP_FOLDER).n(folders).b({0});
        for (uint32_t f = 0; f < folders; f++)
            copy_folder(h);
        h.n(PROP_CODERS_UNPACK_SIZE);
        for (uint32_t f = 0; f < folders; f++)
            h.n(100);
        h.n(PROP_END).n(PROP_SUBSTREAMS_INFO).n(PROP_NUM_UNPACK_STREAM);
        // The total stays at or below MAX_COUNT32: six folders of 11184810 streams make 67108860.
        // The sizes then stay under 2^32 bytes, so this is not the overflow that gives
        // RC_ERROR_MEM but a table that could really be requested.
        for (uint32_t f = 0; f < folders; f++)
            h.n(MAX_COUNT32 / folders);
        if (with_sizes)
            h.n(PROP_SIZE).n(1).n(2);
        return h.n(PROP_END).bytes;
    };
    // The "names" case has a true count, 200 entries backed by their bits, but a names body with
    // room for only two names. The file cases claim entries with data while no unpack stream
    // exists for them.
    const MalformedCase cases[] = {
        {"pack streams", main_streams_with(hb().n(PROP_PACK_INFO).n(0).n(MAX_COUNT32).n(PROP_SIZE).n(7).n(PROP_END)
                                               .bytes),
         RC_ERROR_ARCHIVE},
        {"folders", main_streams_with(many_folders.n(PROP_CODERS_UNPACK_SIZE).n(1).n(PROP_END).bytes),
         RC_ERROR_ARCHIVE},
        {"streams of one folder, sizes listed", main_streams_with(streams_of_folders(1, true)), RC_ERROR_ARCHIVE},
        {"streams of one folder, no sizes", main_streams_with(streams_of_folders(1, false)), RC_ERROR_ARCHIVE},
        {"streams of six folders", main_streams_with(streams_of_folders(6, false)), RC_ERROR_ARCHIVE},
        {"files", hb().n(PROP_FILES_INFO).n(MAX_COUNT32).n(PROP_END).bytes, RC_ERROR_ARCHIVE},
        {"files with names", hb().n(PROP_FILES_INFO).n(MAX_COUNT32).prop(PROP_NAME, hb().b({0, 'a', 0, 0, 0}))
                                 .n(PROP_END).bytes,
         RC_ERROR_ARCHIVE},
        {"names", dataless_files(200).prop(PROP_NAME, hb().b({0}).raw(utf16_names({"a", "b"}))).n(PROP_END).bytes,
         RC_ERROR_ARCHIVE},
    };
    for (const MalformedCase &c : cases) {
        // Guards the premise of the test: a case that grew long enough could back its count with
        // real bytes.
        ASSERT_LT(c.bytes.size(), 200u) << c.what;
        // The peak is reset for each case, and it is the peak that is measured because parse_code
        // has released the database by the time it returns.
        alloc_reset_peak();
        EXPECT_EQ(parse_code(c.bytes), c.expected) << c.what;
        // The check that matters here. A parser that first took the large table and then ran out
        // of bytes would return the same RC_ERROR_ARCHIVE.
        EXPECT_LT(alloc_peak_bytes(), SMALL_HEADER_MEMORY) << c.what;
    }
}

// The bounds never refuse what a header can describe: entries without data
// cost a bit each, entries with data an unpack stream each.
TEST_F(HeaderCounts, EntriesCheaperThanAByteStillOpen)
{
    // The entries take 12500 bytes of bits, an eighth of a byte each, so a limit of one entry for
    // each byte left would refuse this valid header.
    constexpr uint32_t DIRECTORIES = 100000;
    ParseRun dirs(dataless_files(DIRECTORIES).n(PROP_END).bytes);
    ASSERT_EQ(dirs.rc, RC_OK);
    ASSERT_EQ(dirs.db.tables.num_files, DIRECTORIES);
    EXPECT_TRUE(dirs.db.tables.files[DIRECTORIES - 1].is_dir);
    EXPECT_EQ(dirs.db.name_offsets, nullptr);

    constexpr uint32_t FILES = 1000;
    // The files section takes only a few bytes for 1000 entries. What backs its count are the
    // unpack streams already read from the main streams, so the bytes left can not be the only
    // measure.
    ParseRun files(cat({main_streams(FILES), hb().n(PROP_FILES_INFO).n(FILES).n(PROP_END).bytes}));
    ASSERT_EQ(files.rc, RC_OK);
    ASSERT_EQ(files.db.tables.num_files, FILES);
    EXPECT_EQ(files.db.file_to_folder[FILES - 1], 0);
    // The last file whose size is listed. The size of the final one is derived from the folder and
    // is not checked here.
    EXPECT_EQ(files.db.tables.files[FILES - 2].size, 1u);
}

}  // namespace
