// SPDX-License-Identifier: MIT
// extract_item: the folder cache, file ranges and CRC checks over a small
// hand-built database of stored folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "archive/archive_stream.h"
#include "archive/memory.h"
#include "extract/folder_decoder.h"
#include "extract/item_extract.h"
#include "test_support.h"

namespace {

constexpr uint64_t TWO_POW_32 = 0x100000000ull;
constexpr uint64_t DATA_OFFSET = 32;


std::vector<uint8_t> bytes_of(uint8_t seed, size_t size)
{
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = (uint8_t)(seed + 31 * i);
    return b;
}

// Files, in archive order:
//   0 A (3 bytes), 1 B (5), 2 C (no data), 3 D (4)   folder 0, output A B D
//   4 E (7)                                          folder 1
//   5 G, 6 H (both empty)                            folder 2, empty output
// Every folder is one copy coder over its own pack stream; the pack streams
// start DATA_OFFSET bytes into the file.
enum : uint32_t { FILE_A, FILE_B, FILE_C, FILE_D, FILE_E, FILE_G, FILE_H };

class ExtractItem : public ::testing::Test {
public:
    std::vector<std::vector<uint8_t>> data = {bytes_of(1, 3), bytes_of(2, 5), {}, bytes_of(3, 4),
                                              bytes_of(4, 7), {},             {}};
    std::vector<uint8_t> folder_out[3];
    CoderInfo coders[3] = {};
    uint32_t packed[3] = {0, 0, 0};
    uint64_t unpack[3] = {};
    Folder folders[3] = {};
    FileEntry files[7] = {};
    uint64_t pack_sizes[3] = {};
    uint32_t first_pack[3] = {0, 1, 2};
    uint64_t pack_offsets[3] = {};
    uint8_t pack_crc_defined[3] = {};
    uint32_t pack_crcs[3] = {};
    ResultCode prepare_rc = RC_OK;
    uint32_t first_file[3] = {FILE_A, FILE_E, FILE_G};
    int32_t file_to_folder[7] = {0, 0, -1, 0, 1, 2, 2};
    ArchiveDatabase db = {};
    std::unique_ptr<ArchiveStream> stream{new ArchiveStream{}};
    int real_fd = -1;
    FolderCache cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {}, false};
    uint32_t offset = 99;
    uint32_t size = 99;
    int64_t live_at_start = 0;

    void SetUp() override
    {
        live_at_start = alloc_live_blocks();
        for (auto &out : folder_out)
            out.clear();
        std::vector<uint8_t> file = bytes_of(0xC0, DATA_OFFSET);
        for (uint32_t i = 0; i < 7; i++) {
            FileEntry &e = files[i];
            e.size = data[i].size();
            e.has_stream = file_to_folder[i] >= 0 ? 1 : 0;
            e.crc_defined = e.size != 0;
            e.crc = reference_crc32(data[i].data(), data[i].size());
            if (file_to_folder[i] >= 0)
                folder_out[file_to_folder[i]].insert(folder_out[file_to_folder[i]].end(), data[i].begin(),
                                                     data[i].end());
        }
        uint64_t offset_sum = 0;
        for (uint32_t f = 0; f < 3; f++) {
            coders[f].num_in_streams = 1;
            coders[f].num_out_streams = 1;
            coders[f].method_id = METHOD_COPY;
            unpack[f] = folder_out[f].size();
            Folder &folder = folders[f];
            folder.coders = &coders[f];
            folder.num_coders = 1;
            folder.packed_streams = &packed[f];
            folder.num_packed_streams = 1;
            folder.unpack_sizes = &unpack[f];
            folder.unpack_crc_defined = 1;
            folder.unpack_crc = reference_crc32(folder_out[f].data(), folder_out[f].size());
            folder.num_unpack_streams = 0;
            for (uint32_t i = 0; i < 7; i++)
                folder.num_unpack_streams += file_to_folder[i] == (int32_t)f;
            pack_sizes[f] = folder_out[f].size();
            pack_offsets[f] = offset_sum;
            offset_sum += pack_sizes[f];
            file.insert(file.end(), folder_out[f].begin(), folder_out[f].end());
        }
        db.tables.pack_sizes = pack_sizes;
        db.tables.folders = folders;
        db.tables.files = files;
        db.tables.num_pack_streams = 3;
        db.tables.num_folders = 3;
        db.tables.num_files = 7;
        db.data_offset = DATA_OFFSET;
        db.folder_first_pack_stream = first_pack;
        db.pack_stream_offsets = pack_offsets;
        db.folder_first_file = first_file;
        db.file_to_folder = file_to_folder;
        db.tables.pack_crcs_defined = pack_crc_defined;
        db.tables.pack_crcs = pack_crcs;
        for (uint32_t j = 0; j < 3; j++) {
            pack_crc_defined[j] = 0;
            pack_crcs[j] = reference_crc32(folder_out[j].data(), folder_out[j].size());
        }
        real_fd = temp_file_with(file);
        stream->fd = real_fd;
        prepare_rc = extract_prepare(&db, stream.get(), &cache, false);
    }

    void TearDown() override
    {
        alloc_fail_after(-1);
        mem_free(cache.out_buffer);
        mem_free(cache.table.probs);
        close(real_fd);
        EXPECT_EQ(alloc_live_blocks(), live_at_start);
    }

    ResultCode extract(uint32_t file_index)
    {
        EXPECT_EQ(prepare_rc, RC_OK);
        return extract_item(&db, stream.get(), file_index, &cache, &offset, &size);
    }

    // The file's bytes as handed out.
    std::vector<uint8_t> handed_out() const
    {
        if (size == 0)
            return {};
        return std::vector<uint8_t>(cache.out_buffer + offset, cache.out_buffer + offset + size);
    }

    // From here on any decode fails on its seek, so a success is a cache hit.
    void break_stream() { stream->fd = -1; }
};

TEST_F(ExtractItem, ConsecutiveFilesOfAFolderDecodeItOnce)
{
    alloc_reset_count();
    ASSERT_EQ(extract(FILE_A), RC_OK);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(handed_out(), data[FILE_A]);
    EXPECT_EQ(cache.block_index, 0);
    EXPECT_EQ(cache.out_buffer_size, 12u);
    uint8_t *buffer = cache.out_buffer;

    break_stream();
    ASSERT_EQ(extract(FILE_B), RC_OK);
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(handed_out(), data[FILE_B]);
    EXPECT_EQ(cache.out_buffer, buffer);
    EXPECT_EQ(alloc_count(), 0);
}

TEST_F(ExtractItem, FileWithoutDataInvalidatesButKeepsTheBuffer)
{
    ASSERT_EQ(extract(FILE_B), RC_OK);
    uint8_t *buffer = cache.out_buffer;
    offset = size = 99;
    ASSERT_EQ(extract(FILE_C), RC_OK);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(cache.block_index, -1);
    EXPECT_EQ(cache.out_buffer, buffer);
    EXPECT_EQ(cache.out_buffer_size, 12u);

    // The same folder is decoded again for the next file.
    break_stream();
    EXPECT_EQ(extract(FILE_D), RC_ERROR_READ);
    stream->fd = real_fd;
    ASSERT_EQ(extract(FILE_D), RC_OK);
    EXPECT_EQ(cache.out_buffer, buffer);
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(handed_out(), data[FILE_D]);
    EXPECT_EQ(alloc_live_blocks(), live_at_start + 1);
}

TEST_F(ExtractItem, LastFileOfAFolderEndsAtTheOutputWithASpareByte)
{
    ASSERT_EQ(extract(FILE_D), RC_OK);
    EXPECT_EQ(offset + size, cache.out_buffer_size);
    // The front end terminates link targets in place; the sanitizer catches
    // a buffer without the spare byte.
    uint8_t saved = cache.out_buffer[offset + size];
    cache.out_buffer[offset + size] = 0;
    cache.out_buffer[offset + size] = saved;
}

TEST_F(ExtractItem, AnotherFolderTakesTheSameBlock)
{
    ASSERT_EQ(extract(FILE_A), RC_OK);
    uint8_t *buffer = cache.out_buffer;
    ASSERT_EQ(extract(FILE_E), RC_OK);
    EXPECT_EQ(cache.out_buffer, buffer);
    EXPECT_EQ(cache.block_index, 1);
    EXPECT_EQ(cache.out_buffer_size, 7u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(handed_out(), data[FILE_E]);
    EXPECT_EQ(alloc_live_blocks(), live_at_start + 1);
}

TEST_F(ExtractItem, EmptyFolderHandsOutNothing)
{
    ASSERT_EQ(extract(FILE_A), RC_OK);
    ASSERT_EQ(extract(FILE_G), RC_OK);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(cache.block_index, 2);
    EXPECT_EQ(cache.out_buffer_size, 0u);
    EXPECT_EQ(alloc_live_blocks(), live_at_start + 1);
    ASSERT_EQ(extract(FILE_H), RC_OK);
    EXPECT_EQ(size, 0u);
}

TEST_F(ExtractItem, FileOutsideTheFolderOutput)
{
    struct Case {
        const char *name;
        uint32_t changed;
        uint64_t new_size;
        uint32_t requested;
    };
    Case cases[] = {
        {"last_file_one_byte_too_long", FILE_D, 5, FILE_D},
        {"middle_file_past_the_end", FILE_B, 10, FILE_B},
        {"earlier_sizes_exceed_output", FILE_B, 10, FILE_D},
        {"earlier_size_wraps_32_bits", FILE_A, TWO_POW_32 - 2, FILE_D},
        {"earlier_size_wraps_64_bits", FILE_A, ~0ull - 1, FILE_D},
        {"own_size_wraps_64_bits", FILE_D, ~0ull - 7, FILE_D},
        {"own_size_wraps_32_bits", FILE_D, TWO_POW_32 - 7, FILE_D},
    };
    for (Case &c : cases) {
        uint64_t kept = files[c.changed].size;
        files[c.changed].size = c.new_size;
        files[c.changed].crc_defined = 0;
        cache.block_index = -1;  // decoded under the changed header
        EXPECT_EQ(extract(c.requested), RC_ERROR_FILE_RANGE) << c.name;
        EXPECT_EQ(offset, 0u) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
        // The folder itself was fine and stays cached.
        EXPECT_EQ(cache.block_index, 0) << c.name;
        EXPECT_NE(cache.out_buffer, nullptr) << c.name;
        files[c.changed].size = kept;
        files[c.changed].crc_defined = 1;
    }
    cache.block_index = -1;
    ASSERT_EQ(extract(FILE_D), RC_OK);
    EXPECT_EQ(handed_out(), data[FILE_D]);
}

// The files before the one out of range are served; the folder's CRC still
// takes in every byte of the output, from that file's offset on directly.
TEST_F(ExtractItem, FilesBeforeOneOutOfRangeAreServed)
{
    files[FILE_B].size = 10;
    ASSERT_EQ(extract(FILE_A), RC_OK);
    EXPECT_EQ(handed_out(), data[FILE_A]);
    EXPECT_EQ(extract(FILE_B), RC_ERROR_FILE_RANGE);
    EXPECT_EQ(extract(FILE_D), RC_ERROR_FILE_RANGE);

    // A folder CRC of file A's bytes alone does not pass.
    folders[0].unpack_crc = files[FILE_A].crc;
    cache.block_index = -1;
    EXPECT_EQ(extract(FILE_A), RC_ERROR_CRC);
}

TEST_F(ExtractItem, FolderCrcIsCheckedBeforeTheFile)
{
    folders[0].unpack_crc ^= 1;
    files[FILE_B].size = 100;  // also out of range: the folder's error wins
    EXPECT_EQ(extract(FILE_B), RC_ERROR_CRC);
}

TEST_F(ExtractItem, FileCrcMismatchIsThatFilesAlone)
{
    files[FILE_A].crc ^= 0x80000000;
    EXPECT_EQ(extract(FILE_A), RC_ERROR_CRC);
    break_stream();
    ASSERT_EQ(extract(FILE_B), RC_OK);
    EXPECT_EQ(handed_out(), data[FILE_B]);
}

// The folder's CRC is combined from its files' CRCs and the bytes behind
// the last file; each case changes one thing that must make it differ.
TEST_F(ExtractItem, FolderCrcCoversEveryByteOfTheOutput)
{
    ASSERT_EQ(extract(FILE_E), RC_OK);

    // E is the first 4 of the folder's 7 bytes: the other 3 count as well.
    files[FILE_E].size = 4;
    files[FILE_E].crc = reference_crc32(data[FILE_E].data(), 4);
    cache.block_index = -1;
    ASSERT_EQ(extract(FILE_E), RC_OK);
    EXPECT_EQ(size, 4u);
    folders[1].unpack_crc = files[FILE_E].crc;
    cache.block_index = -1;
    EXPECT_EQ(extract(FILE_E), RC_ERROR_CRC);

    // Three files, a data-less entry between the second and the third: a
    // folder CRC of A and B alone does not pass, whichever file is asked for.
    folders[0].unpack_crc = reference_crc32(folder_out[0].data(), 8);
    EXPECT_EQ(extract(FILE_A), RC_ERROR_CRC);
    cache.block_index = -1;
    EXPECT_EQ(extract(FILE_D), RC_ERROR_CRC);
}

// Each file's stored CRC is compared with its own computed one: a wrong one
// fails that file alone, with the folder's CRC present or not.
TEST_F(ExtractItem, EachFileIsComparedWithItsOwnCrc)
{
    for (bool folder_crc : {true, false}) {
        folders[0].unpack_crc_defined = folder_crc;
        for (uint32_t wrong : {FILE_A, FILE_B, FILE_D}) {
            files[wrong].crc ^= 0x00010000;
            cache.block_index = -1;
            for (uint32_t i : {FILE_A, FILE_B, FILE_C, FILE_D}) {
                EXPECT_EQ(extract(i), i == wrong ? RC_ERROR_CRC : RC_OK)
                    << "folder CRC " << folder_crc << " wrong " << wrong << " file " << i;
            }
            files[wrong].crc ^= 0x00010000;
        }
    }
}

TEST_F(ExtractItem, FilesAskedForOutOfOrderGetTheirOwnBytes)
{
    for (uint32_t i : {FILE_D, FILE_A, FILE_D, FILE_B, FILE_A}) {
        ASSERT_EQ(extract(i), RC_OK) << i;
        EXPECT_EQ(handed_out(), data[i]) << i;
    }
}

TEST_F(ExtractItem, FileWithoutCrcIsHandedOutUnchecked)
{
    files[FILE_A].crc ^= 1;
    files[FILE_A].crc_defined = 0;
    folders[0].unpack_crc_defined = 0;
    folders[0].unpack_crc ^= 1;
    ASSERT_EQ(extract(FILE_A), RC_OK);
    EXPECT_EQ(handed_out(), data[FILE_A]);
}

// Each failure of a decode starts from a cache that holds folder 1.
TEST_F(ExtractItem, WhatEachDecodeFailureLeavesInTheCache)
{
    struct Case {
        const char *name;
        std::function<void(ExtractItem &)> change;
        ResultCode expected;
        int32_t block_index;
        bool buffer;  // out_buffer not null afterwards
        uint32_t buffer_size;
    };
    Case cases[] = {
        {"output_of_2_pow_32", [](ExtractItem &t) { t.unpack[0] = TWO_POW_32; }, RC_ERROR_MEM, 1, true, 7},
        {"output_of_2_pow_32_minus_1", [](ExtractItem &t) { t.unpack[0] = TWO_POW_32 - 1; }, RC_ERROR_MEM, 1,
         true, 7},
        // Larger than the folder was when the block was obtained.
        {"output_beyond_the_block", [](ExtractItem &t) { t.unpack[0] = 100; }, RC_ERROR_MEM, 1, true, 7},
        {"seek_fails", [](ExtractItem &t) { t.break_stream(); }, RC_ERROR_READ, 0, true, 7},
        {"decode_fails", [](ExtractItem &t) { t.pack_sizes[0] = 11; }, RC_ERROR_DATA, 0, true, 12},
        {"folder_crc_differs", [](ExtractItem &t) { t.folders[0].unpack_crc ^= 4; }, RC_ERROR_CRC, 0, true, 12},
    };
    for (Case &c : cases) {
        TearDown();
        cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {}, false};
        SetUp();
        ASSERT_EQ(extract(FILE_E), RC_OK) << c.name;
        uint8_t *held = cache.out_buffer;
        c.change(*this);
        EXPECT_EQ(extract(FILE_A), c.expected) << c.name;
        alloc_fail_after(-1);
        EXPECT_EQ(cache.block_index, c.block_index) << c.name;
        EXPECT_EQ(cache.out_buffer != nullptr, c.buffer) << c.name;
        EXPECT_EQ(cache.out_buffer_size, c.buffer_size) << c.name;
        if (c.block_index == 1) {
            EXPECT_EQ(cache.out_buffer, held) << c.name;
        }
    }
}

// The block is obtained once, for the largest folder with files, before
// any file is asked for; no decode allocates another.
TEST_F(ExtractItem, PrepareObtainsOneBlockForTheLargestFolder)
{
    EXPECT_EQ(alloc_live_blocks(), live_at_start + 1);
    // Folder 0: 12 bytes, the spare byte, 3 files' CRCs: 16 + 12.
    EXPECT_EQ(cache.capacity, 28u);
    uint8_t *block = cache.out_buffer;
    alloc_reset_count();
    for (uint32_t i : {FILE_E, FILE_A, FILE_B, FILE_C, FILE_D, FILE_G, FILE_E}) {
        ASSERT_EQ(extract(i), RC_OK) << i;
        EXPECT_EQ(handed_out(), data[i]) << i;
    }
    EXPECT_EQ(alloc_count(), 0);
    EXPECT_EQ(cache.out_buffer, block);
}

TEST_F(ExtractItem, PrepareRefusesWhatCannotBeHad)
{
    struct Case {
        const char *name;
        std::function<void(ExtractItem &)> change;
        ResultCode expected;
        uint32_t capacity;
    };
    Case cases[] = {
        {"allocation_fails", [](ExtractItem &) { alloc_fail_after(0); }, RC_ERROR_MEM, 0},
        {"folder_of_2_pow_32", [](ExtractItem &t) { t.unpack[1] = TWO_POW_32; }, RC_ERROR_MEM, 0},
        // The spare byte and the CRCs take it past 32 bits.
        {"folder_of_2_pow_32_minus_1", [](ExtractItem &t) { t.unpack[1] = TWO_POW_32 - 1; }, RC_ERROR_MEM, 0},
        // A folder that no file uses is never decoded and takes no room.
        {"unused_folder_of_2_pow_32",
         [](ExtractItem &t) {
             t.unpack[2] = TWO_POW_32;
             t.folders[2].num_unpack_streams = 0;
         },
         RC_OK, 28},
    };
    for (Case &c : cases) {
        TearDown();
        cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {}, false};
        SetUp();
        mem_free(cache.out_buffer);
        mem_free(cache.table.probs);
        cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {}, false};
        c.change(*this);
        EXPECT_EQ(extract_prepare(&db, stream.get(), &cache, false), c.expected) << c.name;
        alloc_fail_after(-1);
        EXPECT_EQ(cache.capacity, c.capacity) << c.name;
        EXPECT_EQ(cache.out_buffer != nullptr, c.capacity != 0) << c.name;
    }
}

// Only the streams with a recorded CRC are read and compared, in file
// order, for t as for x.
TEST_F(ExtractItem, PrepareChecksThePackStreamsWithACrc)
{
    struct Case {
        const char *name;
        std::function<void(ExtractItem &)> change;
        ResultCode expected;
    };
    auto defined = [](ExtractItem &t) { t.pack_crc_defined[0] = t.pack_crc_defined[1] = t.pack_crc_defined[2] = 1; };
    Case cases[] = {
        {"all_right", defined, RC_OK},
        {"none_recorded", [](ExtractItem &t) { t.pack_crcs[1] ^= 1; }, RC_OK},
        {"second_wrong",
         [&](ExtractItem &t) {
             defined(t);
             t.pack_crcs[1] ^= 1;
         },
         RC_ERROR_CRC},
        {"wrong_but_not_recorded",
         [](ExtractItem &t) {
             t.pack_crc_defined[0] = 1;
             t.pack_crcs[1] ^= 1;
         },
         RC_OK},
        // Folder 1's stream, one byte longer, ends with the file.
        {"stream_cut_by_the_end_of_the_file",
         [&](ExtractItem &t) {
             defined(t);
             t.pack_sizes[1] += 1;
         },
         RC_ERROR_DATA},
        {"unreadable", [&](ExtractItem &t) { defined(t); t.break_stream(); }, RC_ERROR_READ},
    };
    for (Case &c : cases) {
        TearDown();
        cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {}, false};
        SetUp();
        mem_free(cache.out_buffer);
        mem_free(cache.table.probs);
        cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {}, false};
        c.change(*this);
        EXPECT_EQ(extract_prepare(&db, stream.get(), &cache, false), c.expected) << c.name;
    }
}

}  // namespace
