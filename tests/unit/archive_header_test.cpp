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
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header bytes in the order they are appended.
struct HeaderBuilder {
    Bytes bytes;
    // A 7z number in its shortest form.
    HeaderBuilder &n(uint64_t value)
    {
        for (unsigned extra = 0; extra < 8; extra++) {
            unsigned bits = extra == 7 ? 56 : 8 * extra + 7 - extra;
            if (value >> bits == 0) {
                uint8_t prefix = (uint8_t)(0xFF00 >> extra);
                bytes.push_back((uint8_t)(prefix | (extra == 7 ? 0 : value >> (8 * extra))));
                for (unsigned k = 0; k < extra; k++)
                    bytes.push_back((uint8_t)(value >> (8 * k)));
                return *this;
            }
        }
        bytes.push_back(0xFF);
        for (unsigned k = 0; k < 8; k++)
            bytes.push_back((uint8_t)(value >> (8 * k)));
        return *this;
    }
    HeaderBuilder &b(std::initializer_list<uint8_t> raw)
    {
        bytes.insert(bytes.end(), raw);
        return *this;
    }
    HeaderBuilder &raw(const Bytes &raw)
    {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    HeaderBuilder &u32(uint32_t value)
    {
        for (unsigned k = 0; k < 4; k++)
            bytes.push_back((uint8_t)(value >> (8 * k)));
        return *this;
    }
    HeaderBuilder &u64(uint64_t value)
    {
        u32((uint32_t)value);
        return u32((uint32_t)(value >> 32));
    }
    // A property with its body size in front.
    HeaderBuilder &prop(uint64_t id, const HeaderBuilder &body)
    {
        n(id).n(body.bytes.size());
        return raw(body.bytes);
    }
};

HeaderBuilder hb() { return HeaderBuilder{}; }

// Header bytes in a heap block of exactly their size, so that the sanitizer
// reports any read beyond them.
struct ExactBytes {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
    ExactBytes(const Bytes &bytes, size_t size_used) : data(new uint8_t[size_used]), size((uint32_t)size_used)
    {
        memcpy(data.get(), bytes.data(), size_used);
    }
    explicit ExactBytes(const Bytes &bytes) : ExactBytes(bytes, bytes.size()) {}
    HeaderCursor cursor() const { return HeaderCursor{data.get(), size}; }
};

// Runs an operation that allocates and releases everything it allocated,
// failing its first, second, ... allocation until it succeeds. Every failure
// must come back as RC_ERROR_MEM with nothing left allocated.
void expect_clean_allocation_failures(const std::function<ResultCode()> &run)
{
    for (int64_t n = 0;; n++) {
        ASSERT_LT(n, 1000) << "the operation never succeeds";
        alloc_fail_after(n);
        ResultCode rc = run();
        alloc_fail_after(-1);
        ASSERT_EQ(alloc_live_blocks(), 0) << "after failing allocation " << n + 1;
        if (rc == RC_OK)
            break;
        ASSERT_EQ(rc, RC_ERROR_MEM) << "after failing allocation " << n + 1;
    }
}

// ---------------------------------------------------------------------------
// Header primitives

struct NumberCase {
    Bytes bytes;
    uint64_t value;
};

TEST(HeaderPrimitives, NumbersOfEveryLength)
{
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
        EXPECT_EQ(cursor.cur, header.data.get() + header.size);
        for (size_t cut = 0; cut < c.bytes.size(); cut++) {
            ExactBytes short_header(c.bytes, cut);
            HeaderCursor short_cursor = short_header.cursor();
            EXPECT_EQ(read_number(&short_cursor, &value), RC_ERROR_ARCHIVE) << c.value << " cut at " << cut;
        }
    }
}

TEST(HeaderPrimitives, BuilderWritesWhatTheReaderReads)
{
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

TEST(HeaderPrimitives, Number32LimitsCounts)
{
    ExactBytes largest(hb().n(MAX_COUNT32).bytes);
    HeaderCursor cursor = largest.cursor();
    uint32_t value = 7;
    EXPECT_EQ(read_number32(&cursor, &value), RC_OK);
    EXPECT_EQ(value, MAX_COUNT32);

    for (uint64_t refused : std::initializer_list<uint64_t>{(uint64_t)MAX_COUNT32 + 1, 0x100000000ull, 0x100000001ull}) {
        ExactBytes header(hb().n(refused).bytes);
        cursor = header.cursor();
        value = 7;
        EXPECT_EQ(read_number32(&cursor, &value), RC_ERROR_UNSUPPORTED) << refused;
        EXPECT_EQ(value, 7u);
    }
}

TEST(HeaderPrimitives, U32IsLittleEndian)
{
    ExactBytes header(Bytes{0x78, 0x56, 0x34, 0x12});
    HeaderCursor cursor = header.cursor();
    uint32_t value = 0;
    EXPECT_EQ(read_u32(&cursor, &value), RC_OK);
    EXPECT_EQ(value, 0x12345678u);
    ExactBytes short_header(Bytes{0x78, 0x56, 0x34}, 3);
    cursor = short_header.cursor();
    EXPECT_EQ(read_u32(&cursor, &value), RC_ERROR_ARCHIVE);
}

TEST(HeaderPrimitives, SkipDataPassesOverExactlyTheBody)
{
    ExactBytes whole(hb().n(3).b({1, 2, 3}).bytes);
    HeaderCursor cursor = whole.cursor();
    EXPECT_EQ(skip_data(&cursor), RC_OK);
    EXPECT_EQ(cursor.avail, 0u);

    // Too long a body leaves the cursor just behind the size.
    for (uint64_t size : std::initializer_list<uint64_t>{4ull, 0x100000003ull}) {
        ExactBytes header(hb().n(size).b({1, 2, 3}).bytes);
        cursor = header.cursor();
        EXPECT_EQ(skip_data(&cursor), RC_ERROR_ARCHIVE) << size;
        EXPECT_EQ(cursor.avail, 3u);
    }
}

TEST(HeaderPrimitives, WaitAttributeSkipsOtherProperties)
{
    ExactBytes found(Bytes{0x0A, 0x01, 0xAA, 0x09, 0x55});
    HeaderCursor cursor = found.cursor();
    EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_OK);
    EXPECT_EQ(cursor.avail, 1u);
    EXPECT_EQ(*cursor.cur, 0x55);

    ExactBytes ended(Bytes{0x0A, 0x01, 0xAA, 0x00, 0x09});
    cursor = ended.cursor();
    EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_ERROR_ARCHIVE);

    // The wanted id is compared before the end id.
    cursor = ended.cursor();
    EXPECT_EQ(wait_attribute(&cursor, PROP_END), RC_OK);
    EXPECT_EQ(cursor.avail, 1u);

    ExactBytes truncated(Bytes{0x0A, 0x05, 0xAA});
    cursor = truncated.cursor();
    EXPECT_EQ(wait_attribute(&cursor, PROP_SIZE), RC_ERROR_ARCHIVE);
}

TEST(HeaderPrimitives, BitVectorTakesTheHighBitFirst)
{
    ExactBytes header(Bytes{0xA5, 0xFF, 0x33});
    HeaderCursor cursor = header.cursor();
    uint8_t *vector = nullptr;
    ASSERT_EQ(read_bit_vector(&cursor, 9, &vector), RC_OK);
    EXPECT_EQ(Bytes(vector, vector + 9), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(cursor.avail, 1u);
    mem_free(vector);

    vector = nullptr;
    cursor = header.cursor();
    EXPECT_EQ(read_bit_vector(&cursor, 0, &vector), RC_OK);
    EXPECT_EQ(vector, nullptr);
    EXPECT_EQ(cursor.avail, 3u);
    EXPECT_EQ(alloc_live_blocks(), 0);
}

TEST(HeaderPrimitives, TruncatedVectorStaysInItsSlot)
{
    ExactBytes header(Bytes{0xFF});
    HeaderCursor cursor = header.cursor();
    uint8_t *vector = nullptr;
    EXPECT_EQ(read_bit_vector(&cursor, 9, &vector), RC_ERROR_ARCHIVE);
    EXPECT_NE(vector, nullptr);
    mem_free(vector);
    EXPECT_EQ(alloc_live_blocks(), 0);
}

TEST(HeaderPrimitives, NewVectorReplacesTheSlotsTable)
{
    ExactBytes header(Bytes{0x80, 0x40});
    HeaderCursor cursor = header.cursor();
    uint8_t *vector = nullptr;
    ASSERT_EQ(read_bit_vector(&cursor, 2, &vector), RC_OK);
    ASSERT_EQ(read_bit_vector(&cursor, 2, &vector), RC_OK);
    EXPECT_EQ(alloc_live_blocks(), 1);
    EXPECT_EQ(Bytes(vector, vector + 2), (Bytes{0, 1}));
    mem_free(vector);
}

TEST(HeaderPrimitives, DefinedVectorShortcutForAllDefined)
{
    for (uint8_t all : {0x01, 0x02, 0xFF}) {
        ExactBytes header(Bytes{all, 0x00});
        HeaderCursor cursor = header.cursor();
        uint8_t *vector = nullptr;
        ASSERT_EQ(read_defined_vector(&cursor, 10, &vector), RC_OK);
        EXPECT_EQ(Bytes(vector, vector + 10), Bytes(10, 1));
        EXPECT_EQ(cursor.avail, 1u);
        mem_free(vector);
    }
    ExactBytes bits(Bytes{0x00, 0x40});
    HeaderCursor cursor = bits.cursor();
    uint8_t *vector = nullptr;
    ASSERT_EQ(read_defined_vector(&cursor, 3, &vector), RC_OK);
    EXPECT_EQ(Bytes(vector, vector + 3), (Bytes{0, 1, 0}));
    EXPECT_EQ(cursor.avail, 0u);
    mem_free(vector);

    // No elements: only the all-defined byte is taken.
    for (uint8_t all : {0x00, 0x01}) {
        ExactBytes header(Bytes{all, 0x80});
        cursor = header.cursor();
        vector = nullptr;
        ASSERT_EQ(read_defined_vector(&cursor, 0, &vector), RC_OK);
        EXPECT_EQ(vector, nullptr);
        EXPECT_EQ(cursor.avail, 1u);
    }
    EXPECT_EQ(alloc_live_blocks(), 0);
}

TEST(HeaderPrimitives, DigestsOnlyForDefinedElements)
{
    Bytes bytes = hb().b({0x00, 0xA0}).u32(0x11111111).u32(0x33333333).b({0x77}).bytes;
    ExactBytes header(bytes);
    HeaderCursor cursor = header.cursor();
    uint8_t *defined = nullptr;
    uint32_t *digests = nullptr;
    ASSERT_EQ(read_digests(&cursor, 3, &defined, &digests), RC_OK);
    EXPECT_EQ(cursor.avail, 1u);
    EXPECT_EQ(Bytes(defined, defined + 3), (Bytes{1, 0, 1}));
    EXPECT_EQ(digests[0], 0x11111111u);
    EXPECT_EQ(digests[1], 0u);  // unwritten entries are cleared
    EXPECT_EQ(digests[2], 0x33333333u);
    mem_free(defined);
    mem_free(digests);

    for (size_t cut = 0; cut < header.size - 1; cut++) {
        ExactBytes short_header(bytes, cut);
        cursor = short_header.cursor();
        defined = nullptr;
        digests = nullptr;
        EXPECT_EQ(read_digests(&cursor, 3, &defined, &digests), RC_ERROR_ARCHIVE) << cut;
        mem_free(defined);
        mem_free(digests);
    }
    EXPECT_EQ(alloc_live_blocks(), 0);
}

TEST(HeaderPrimitives, AllocationFailuresOfVectors)
{
    ExactBytes header(hb().b({0x01}).u32(1).u32(2).bytes);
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

TEST(HeaderPrimitives, TableSizeBeyond32BitsIsAnAllocationFailure)
{
    uint64_t *table = nullptr;
    alloc_reset_count();
    EXPECT_EQ(alloc_table(&table, 0x20000000, false), RC_ERROR_MEM);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(alloc_count(), 0);
    EXPECT_EQ(alloc_table(&table, 0, false), RC_OK);
    EXPECT_EQ(table, nullptr);
}

}  // namespace
