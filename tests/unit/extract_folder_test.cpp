// SPDX-License-Identifier: MIT
// decode_folder: the accepted graphs, the copy coder, the BCJ2 side buffers
// and main-stream region, and the loop that feeds streaming coders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_stream.h"
#include "archive/memory.h"
#include "extract/folder_decoder.h"
#include "test_support.h"

namespace {

// Runs decode_folder and decode_pack_stream over hand-built folders and compares result codes,
// output bytes and allocation counts. A FolderPlan holds the tables of one graph, with() changes
// one detail of it, and folder() gives the pointer view that the decoder reads; StreamOver
// supplies the archive bytes from a temporary file. Most decoding tests use stored streams, so the
// expected output can be worked out by hand. The last tests replace the decoder with a scripted
// one that records what the loop offers it. A plan has to outlive the views taken from it.
constexpr uint64_t TWO_POW_32 = 0x100000000ull;

// No properties are set, not even for LZMA. The shape test can still use these coders because an
// accepted graph fails on its seek first.
CoderInfo coder(uint64_t method, uint32_t num_in = 1, uint32_t num_out = 1)
{
    CoderInfo c{};
    c.method_id = method;
    c.num_in_streams = num_in;
    c.num_out_streams = num_out;
    return c;
}

// A folder's tables held in vectors; folder() views them (nothing owned).
struct FolderPlan {
    std::vector<CoderInfo> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<uint32_t> packed;
    std::vector<uint64_t> unpack;

    // The view stays good only while the plan lives and its vectors are not reallocated. After
    // adding or removing entries, take a new view, since the counts are copied here.
    Folder folder()
    {
        Folder f{};
        f.coders = coders.data();
        f.num_coders = (uint32_t)coders.size();
        f.bind_pairs = bind_pairs.empty() ? nullptr : bind_pairs.data();
        f.num_bind_pairs = (uint32_t)bind_pairs.size();
        f.packed_streams = packed.empty() ? nullptr : packed.data();
        f.num_packed_streams = (uint32_t)packed.size();
        f.unpack_sizes = unpack.data();
        return f;
    }
};

FolderPlan single(uint64_t method)
{
    return {{coder(method)}, {}, {0}, {0, 0, 0, 0, 0}};
}

// A bind pair is {input, output}, numbered across all coders. {1, 0} feeds the filter's input 1
// from the main coder's output 0, and pack stream 0 goes to input 0.
FolderPlan filtered(uint64_t main, uint64_t filter)
{
    return {{coder(main), coder(filter)}, {{1, 0}}, {0}, {0, 0, 0, 0, 0}};
}

// Coders 0 to 2 own inputs 0 to 2, and the BCJ2 coder owns inputs 3 to 6. Outputs 2, 1 and 0 feed
// inputs 3, 4 and 5, while input 6 takes a pack stream directly. The packed list {2, 6, 1, 0}
// therefore sends pack stream 0 to coder 2, 1 straight to BCJ2, 2 to coder 1 and 3 to coder 0. The
// fifth unpack size is there for the case that adds a fifth coder.
FolderPlan bcj2(uint64_t m0 = METHOD_LZMA, uint64_t m1 = METHOD_LZMA, uint64_t m2 = METHOD_LZMA)
{
    return {{coder(m0), coder(m1), coder(m2), coder(METHOD_BCJ2, 4, 1)},
            {{5, 0}, {4, 1}, {3, 2}},
            {2, 6, 1, 0},
            {0, 0, 0, 0, 0}};
}

// The plan is taken by value, so the change touches a copy and each case starts from an intact
// graph.
template <typename F>
FolderPlan with(FolderPlan plan, F change)
{
    change(plan);
    return plan;
}

struct StreamOver {
    std::unique_ptr<ArchiveStream> stream{new ArchiveStream{}};
    explicit StreamOver(const std::vector<uint8_t> &bytes) { stream->fd = temp_file_with(bytes); }
    StreamOver() { stream->fd = -1; }  // every seek and read fails
    // Closes the descriptor the stream holds at that moment; -1 marks a stream that never had a
    // file.
    ~StreamOver()
    {
        if (stream->fd >= 0)
            close(stream->fd);
    }
    ArchiveStream *get() { return stream.get(); }
};

// The i / 256 term keeps 256-byte blocks from repeating, so data copied from the wrong block shows
// up. With seed 7, byte 0 is 7 and byte 256 is 7 + 3328 + 1, which is 8 after the cast.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (uint8_t)(seed + i * 13 + i / 256);
    return bytes;
}

// The two vectors must be different objects, because inserting a vector's own range into itself is
// undefined.
void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// ---- Shape check -------------------------------------------------------

struct ShapeCase {
    const char *name;
    FolderPlan plan;
    bool accepted;
};

// Most refused entries are an accepted graph with one thing changed. The reordered BCJ2 cases keep
// the same connections and are still refused, so the order of the tables is part of the accepted
// shape. The id 0x100000021 has the low 32 bits of LZMA2 and would pass if the id were cut to 32
// bits.
std::vector<ShapeCase> shape_cases()
{
    return {
        {"copy", single(METHOD_COPY), true},
        {"lzma", single(METHOD_LZMA), true},
        {"lzma2", single(METHOD_LZMA2), true},
        {"no_coders", {{}, {}, {0}, {0}}, false},
        {"filter_alone", single(METHOD_BCJ_X86), false},
        {"bcj2_alone", single(METHOD_BCJ2), false},
        {"id_above_32_bits", single(0x100000021ull), false},
        {"main_with_two_inputs", with(single(METHOD_COPY), [](FolderPlan &s) { s.coders[0].num_in_streams = 2; }),
         false},
        {"main_without_output", with(single(METHOD_LZMA), [](FolderPlan &s) { s.coders[0].num_out_streams = 0; }),
         false},
        {"single_pack_feeds_input_1", with(single(METHOD_COPY), [](FolderPlan &s) { s.packed = {1}; }), false},
        {"single_two_pack_streams", with(single(METHOD_COPY), [](FolderPlan &s) { s.packed = {0, 0}; }), false},
        {"single_with_bind_pair", with(single(METHOD_COPY), [](FolderPlan &s) { s.bind_pairs = {{0, 0}}; }),
         false},

        {"lzma_x86", filtered(METHOD_LZMA, METHOD_BCJ_X86), true},
        {"copy_arm", filtered(METHOD_COPY, METHOD_BCJ_ARM), true},
        {"lzma2_arm", filtered(METHOD_LZMA2, METHOD_BCJ_ARM), true},
        {"second_coder_lzma", filtered(METHOD_LZMA, METHOD_LZMA), false},
        {"second_coder_copy", filtered(METHOD_COPY, METHOD_COPY), false},
        {"filter_first", filtered(METHOD_BCJ_X86, METHOD_COPY), false},
        {"second_coder_bcj2", filtered(METHOD_LZMA, METHOD_BCJ2), false},
        {"filter_two_inputs",
         with(filtered(METHOD_LZMA, METHOD_BCJ_X86), [](FolderPlan &s) { s.coders[1].num_in_streams = 2; }), false},
        {"filter_bind_reversed",
         with(filtered(METHOD_LZMA, METHOD_BCJ_X86), [](FolderPlan &s) { s.bind_pairs = {{0, 1}}; }), false},
        {"filter_without_bind_pair",
         with(filtered(METHOD_LZMA, METHOD_BCJ_X86), [](FolderPlan &s) { s.bind_pairs = {}; }), false},
        {"filter_pack_feeds_input_1",
         with(filtered(METHOD_LZMA, METHOD_BCJ_X86), [](FolderPlan &s) { s.packed = {1}; }), false},

        {"three_coders", {{coder(METHOD_COPY), coder(METHOD_COPY), coder(METHOD_BCJ_X86)}, {{1, 0}, {2, 1}}, {0},
                          {0, 0, 0}}, false},
        {"bcj2", bcj2(), true},
        {"bcj2_mixed_main_coders", bcj2(METHOD_COPY, METHOD_LZMA2, METHOD_LZMA), true},
        {"five_coders", with(bcj2(), [](FolderPlan &s) { s.coders.push_back(coder(METHOD_COPY)); }), false},
        {"bcj2_bind_pairs_reordered",
         with(bcj2(), [](FolderPlan &s) { s.bind_pairs = {{4, 1}, {5, 0}, {3, 2}}; }), false},
        {"bcj2_packed_reordered", with(bcj2(), [](FolderPlan &s) { s.packed = {0, 1, 2, 6}; }), false},
        {"bcj2_three_pack_streams", with(bcj2(), [](FolderPlan &s) { s.packed = {2, 6, 1}; }), false},
        {"bcj2_three_inputs", with(bcj2(), [](FolderPlan &s) { s.coders[3].num_in_streams = 3; }), false},
        {"bcj2_two_outputs", with(bcj2(), [](FolderPlan &s) { s.coders[3].num_out_streams = 2; }), false},
        {"bcj2_method_x86", with(bcj2(), [](FolderPlan &s) { s.coders[3].method_id = METHOD_BCJ_X86; }), false},
        {"bcj2_coder_2_filter", with(bcj2(), [](FolderPlan &s) { s.coders[2].method_id = METHOD_BCJ_X86; }), false},
        {"bcj2_coder_0_bcj2", with(bcj2(), [](FolderPlan &s) { s.coders[0] = coder(METHOD_BCJ2, 4, 1); }), false},
    };
}

// A stream whose every seek and read fails tells the two outcomes apart: an
// accepted graph gets as far as its first seek (RC_ERROR_READ), a refused
// one is answered before any stream operation or allocation.
TEST(FolderShape, OnlyTheThreeGraphsGetPastTheCheck)
{
    for (ShapeCase &c : shape_cases()) {
        StreamOver stream;
        Folder folder = c.plan.folder();
        // Pack sizes, unpack sizes and output size are all zero and agree, so no size mismatch can
        // answer in place of the failing seek.
        uint64_t pack_sizes[4] = {0, 0, 0, 0};
        alloc_reset_count();
        ResultCode rc = decode_folder(&folder, pack_sizes, stream.get(), 0, nullptr, 0, nullptr);
        EXPECT_EQ(rc, c.accepted ? RC_ERROR_READ : RC_ERROR_UNSUPPORTED) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(alloc_count(), 0) << c.name;
        }
    }
}

TEST(FolderShape, MainCoderIsOneInOneOutCopyOrLzma)
{
    // The last two ids check that all 64 bits count: their low halves are 0 and 0x30101, the ids
    // of copy and LZMA.
    struct {
        CoderInfo coder;
        bool main;
    } cases[] = {
        {coder(METHOD_COPY), true},           {coder(METHOD_LZMA), true},
        {coder(METHOD_LZMA2), true},          {coder(METHOD_BCJ_X86), false},
        {coder(METHOD_BCJ2, 4, 1), false},    {coder(METHOD_LZMA, 1, 2), false},
        {coder(METHOD_COPY, 0, 1), false},    {coder(0x100000000ull), false},
        {coder(0xFF00000000030101ull), false},
    };
    for (auto &c : cases)
        EXPECT_EQ(is_main_coder(&c.coder), c.main) << std::hex << c.coder.method_id;
}

// ---- Copy coder ---------------------------------------------------------

TEST(FolderCopy, StoredBytesLandInTheBuffer)
{
    // The data sits between 100 leading and 50 trailing bytes made from other seeds, so a wrong
    // start or length changes the result. At 40000 bytes it is longer than two 16 KiB windows.
    std::vector<uint8_t> file = pattern(100, 1);
    std::vector<uint8_t> data = pattern(40000, 7);
    append(file, data);
    append(file, pattern(50, 3));
    StreamOver stream(file);
    FolderPlan plan = single(METHOD_COPY);
    Folder folder = plan.folder();
    uint64_t pack_sizes[1] = {data.size()};
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(decode_folder(&folder, pack_sizes, stream.get(), 100, out.data(), (uint32_t)out.size(), nullptr), RC_OK);
    EXPECT_EQ(out, data);
}

TEST(FolderCopy, EmptyFolderSucceedsWithoutReading)
{
    StreamOver stream(pattern(10, 0));
    FolderPlan plan = single(METHOD_COPY);
    Folder folder = plan.folder();
    uint64_t pack_sizes[1] = {0};
    ASSERT_EQ(decode_folder(&folder, pack_sizes, stream.get(), 4, nullptr, 0, nullptr), RC_OK);
    EXPECT_EQ(stream.get()->fill, 0u);
    // Asking for the current position moves nothing. The 4 shows that the seek to the pack stream
    // took place, while the zero fill above shows that no bytes were buffered.
    EXPECT_EQ(lseek(stream.get()->fd, 0, SEEK_CUR), 4);
}

TEST(FolderCopy, PackSizeOtherThanOutputIsDataErrorBeforeReading)
{
    StreamOver stream(pattern(100, 0));
    FolderPlan plan = single(METHOD_COPY);
    Folder folder = plan.folder();
    // One below, one above, and a size whose low 32 bits are exactly 50, which a comparison after
    // narrowing would accept.
    for (uint64_t pack_size : {uint64_t(49), uint64_t(51), TWO_POW_32 + 50}) {
        uint64_t pack_sizes[1] = {pack_size};
        std::vector<uint8_t> out(50, 0xAA);
        EXPECT_EQ(decode_folder(&folder, pack_sizes, stream.get(), 0, out.data(), 50, nullptr), RC_ERROR_DATA) << pack_size;
        EXPECT_EQ(stream.get()->fill, 0u);
        EXPECT_EQ(out, std::vector<uint8_t>(50, 0xAA));
    }
}

TEST(FolderCopy, ArchiveEndingInsideThePackStream)
{
    StreamOver stream(pattern(100, 0));
    FolderPlan plan = single(METHOD_COPY);
    Folder folder = plan.folder();
    // From offset 50 the file has 50 bytes left, 10 fewer than declared. The copy coder reports
    // this as RC_ERROR_INPUT_EOF, whereas the streaming loop further down answers RC_ERROR_DATA to
    // the same kind of cut.
    uint64_t pack_sizes[1] = {60};
    std::vector<uint8_t> out(60);
    EXPECT_EQ(decode_folder(&folder, pack_sizes, stream.get(), 50, out.data(), 60, nullptr), RC_ERROR_INPUT_EOF);
}

// ---- Main coder plus branch filter ----------------------------------------

// The filter runs once over the whole output from position 0 (0xE8 at 16:
// 0x20 - 21 = 0x0B), and the method picks the converter.
TEST(FolderFilter, ConvertsTheWholeOutputFromPositionZero)
{
    // Both instructions are in the one buffer, so each run also shows that a converter leaves the
    // other's instruction alone. The call at 16 is not an ARM BL, as the top byte of its word is
    // 0x00 and not 0xEB.
    std::vector<uint8_t> code(32, 0x90);
    const uint8_t call[] = {0xE8, 0x20, 0x00, 0x00, 0x00};
    const uint8_t bl[] = {0x08, 0x00, 0x00, 0xEB};
    std::copy(call, call + 5, code.begin() + 16);
    std::copy(bl, bl + 4, code.begin() + 8);
    // An opcode in the last four bytes stays.
    code[29] = 0xE8;
    std::vector<uint8_t> as_x86 = code;
    as_x86[17] = 0x0B;
    std::vector<uint8_t> as_arm = code;
    as_arm[8] = 0x04;  // 32 - (8 + 8), in words
    struct {
        uint64_t method;
        const std::vector<uint8_t> &expected;
    } cases[] = {{METHOD_BCJ_X86, as_x86}, {METHOD_BCJ_ARM, as_arm}};
    for (auto &c : cases) {
        // The seven leading bytes keep the archive offset apart from the filter position. Counting
        // from the file's start would subtract 7 more from the x86 operand and give 0x04 instead
        // of 0x0B.
        std::vector<uint8_t> file = pattern(7, 1);
        append(file, code);
        StreamOver stream(file);
        FolderPlan plan = filtered(METHOD_COPY, c.method);
        Folder folder = plan.folder();
        uint64_t pack_sizes[1] = {code.size()};
        std::vector<uint8_t> out(code.size());
        ASSERT_EQ(decode_folder(&folder, pack_sizes, stream.get(), 7, out.data(), (uint32_t)out.size(), nullptr), RC_OK);
        EXPECT_EQ(out, c.expected) << std::hex << c.method;
    }
}

// ---- BCJ2 graph with stored main coders -----------------------------------

// Pack streams in archive order: 0 main, 1 range coder, 2 call, 3 jump.
// The main stream's one candidate, the 0xE8 at 10, decodes as converted
// (the range coder's code 0xFFFFFFFF is above the first bound) and takes
// the call target 0x20; the rest of each side stream is left over.
struct Bcj2Layout {
    static constexpr uint32_t CALL_AT = 10;
    std::vector<uint8_t> main = with_byte(pattern(40, 0x10), CALL_AT, 0xE8);
    std::vector<uint8_t> rc = joined({0x00, 0xFF, 0xFF, 0xFF, 0xFF}, pattern(4, 0x20));
    // Targets in this stream are big-endian, so the first four bytes read as 0x20. The operand
    // written to the output is little-endian.
    std::vector<uint8_t> call = joined({0x00, 0x00, 0x00, 0x20}, pattern(4, 0x30));
    std::vector<uint8_t> jump = pattern(12, 0x40);
    // The 40 main bytes plus the 4 operand bytes taken from the call stream.
    uint32_t out_size = 44;

    static std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, size_t at, uint8_t value)
    {
        bytes[at] = value;
        return bytes;
    }
    static std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
    {
        append(a, b);
        return a;
    }
    // The call's operand relative to its end: 0x20 - (11 + 4).
    std::vector<uint8_t> decoded() const
    {
        // Eleven main bytes up to and including the opcode, the four operand bytes, then the other
        // 29 main bytes: 44 in all.
        std::vector<uint8_t> out(main.begin(), main.begin() + CALL_AT + 1);
        append(out, {0x11, 0x00, 0x00, 0x00});
        out.insert(out.end(), main.begin() + CALL_AT + 1, main.end());
        return out;
    }
    static constexpr uint64_t PACK_POS = 16;

    // The order has to match pack_sizes(), because only sizes tell the decoder where a stream
    // starts. With the default sizes main begins at 16, the range coder at 56, call at 65 and jump
    // at 73, and the file ends at 85.
    std::vector<uint8_t> file() const
    {
        std::vector<uint8_t> bytes = pattern(PACK_POS, 0x77);
        append(bytes, main);
        append(bytes, rc);
        append(bytes, call);
        append(bytes, jump);
        return bytes;
    }
    FolderPlan plan() const
    {
        FolderPlan s = bcj2(METHOD_COPY, METHOD_COPY, METHOD_COPY);
        // Unpack sizes follow the coders: jump, call, main, then the BCJ2 output. Pack sizes
        // follow the archive order instead, so the same stream has a different index in each list.
        // The range-coder stream has no entry here because no coder unpacks it.
        s.unpack = {jump.size(), call.size(), main.size(), out_size};
        return s;
    }
    std::vector<uint64_t> pack_sizes() const { return {main.size(), rc.size(), call.size(), jump.size()}; }
};

ResultCode decode_bcj2(const Bcj2Layout &layout, FolderPlan plan, std::vector<uint64_t> pack_sizes,
                       std::vector<uint8_t> &out, const std::vector<uint8_t> &file)
{
    StreamOver stream(file);
    Folder folder = plan.folder();
    // The fill value lets a test see whether a refused folder wrote anything to the output.
    out.assign(layout.out_size, 0xAA);
    // A size of 2^32 or more is refused when its buffer's turn comes: the
    // buffers before it take their bytes (the layout's are all smaller).
    uint64_t side = folder_side_size(&folder, pack_sizes.data());
    // The 4096 bytes are more than the layout's real side streams take, 12 + 8 + 9 = 29. They are
    // used when a declared size is too large to allocate.
    std::vector<uint8_t> space(side <= MEM_MAX_SIZE ? side : 4096);
    return decode_folder(&folder, pack_sizes.data(), stream.get(), Bcj2Layout::PACK_POS, out.data(),
                         layout.out_size, space.data());
}

// The main stream is decoded into the output's last 40 bytes and BCJ2 then
// writes the 44 bytes from the front, four bytes ahead of its reads.
TEST(FolderBcj2, StoredStreamsMergeIntoTheOutput)
{
    Bcj2Layout layout;
    int64_t live = alloc_live_blocks();
    std::vector<uint8_t> out;
    EXPECT_EQ(decode_bcj2(layout, layout.plan(), layout.pack_sizes(), out, layout.file()), RC_OK);
    EXPECT_EQ(out, layout.decoded());
    EXPECT_EQ(alloc_live_blocks(), live);
}

// The side buffers are the caller's space, back to back, and nothing is
// allocated: folder_side_size bytes are enough.
TEST(FolderBcj2, SideBuffersFromTheCallersSpace)
{
    Bcj2Layout layout;
    FolderPlan plan = layout.plan();
    Folder folder = plan.folder();
    std::vector<uint64_t> pack_sizes = layout.pack_sizes();
    uint64_t side = folder_side_size(&folder, pack_sizes.data());
    // 12 + 8 + 9 = 29 bytes. The main stream is not counted, since it is decoded into the output
    // buffer itself.
    EXPECT_EQ(side, layout.jump.size() + layout.call.size() + layout.rc.size());
    // Eight marked bytes behind the reported size. They are compared at the end, so writing past
    // the side buffers is noticed.
    std::vector<uint8_t> space(side + 8, 0x5C);
    std::vector<uint8_t> file = layout.file();
    StreamOver stream(file);
    std::vector<uint8_t> out(layout.out_size, 0xAA);
    alloc_reset_count();
    EXPECT_EQ(decode_folder(&folder, pack_sizes.data(), stream.get(), Bcj2Layout::PACK_POS, out.data(),
                            layout.out_size, space.data()),
              RC_OK);
    EXPECT_EQ(out, layout.decoded());
    EXPECT_EQ(alloc_count(), 0);
    EXPECT_EQ(std::vector<uint8_t>(space.begin() + side, space.end()), std::vector<uint8_t>(8, 0x5C));

    // A side stream of 2^32 bytes or more cannot be had; other graphs need none.
    plan.unpack[1] = TWO_POW_32;
    Folder huge = plan.folder();
    // A result above MEM_MAX_SIZE is how the caller learns that the space cannot be obtained.
    EXPECT_GT(folder_side_size(&huge, pack_sizes.data()), MEM_MAX_SIZE);
    FolderPlan one_coder = single(METHOD_COPY);
    Folder one = one_coder.folder();
    EXPECT_EQ(folder_side_size(&one, pack_sizes.data()), 0u);
}

TEST(FolderBcj2, DecoderFailureHoldsNothing)
{
    Bcj2Layout layout;
    // Shortened before plan() and pack_sizes() are called, so the declared sizes agree with the
    // three bytes. The error then comes from the BCJ2 step, which needs four bytes for the target,
    // and not from a size check.
    layout.call.resize(3);  // the converted call lacks its target
    int64_t live = alloc_live_blocks();
    std::vector<uint8_t> out;
    EXPECT_EQ(decode_bcj2(layout, layout.plan(), layout.pack_sizes(), out, layout.file()), RC_ERROR_DATA);
    EXPECT_EQ(alloc_live_blocks(), live);
}

TEST(FolderBcj2, MainStreamLargerThanTheOutput)
{
    Bcj2Layout layout;
    // One byte less than the 40-byte main stream, which would have to start before the output
    // buffer to end with it. The untouched 0xAA bytes below show that the refusal comes before any
    // write.
    layout.out_size = 39;
    int64_t live = alloc_live_blocks();
    std::vector<uint8_t> out;
    EXPECT_EQ(decode_bcj2(layout, layout.plan(), layout.pack_sizes(), out, layout.file()), RC_ERROR_OUTPUT_SIZE);
    EXPECT_EQ(out, std::vector<uint8_t>(39, 0xAA));
    EXPECT_EQ(alloc_live_blocks(), live);
}

TEST(FolderBcj2, StreamFaultsAndSizes)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture and receive all
        // they change as arguments.
        void (*change)(Bcj2Layout &, FolderPlan &, std::vector<uint64_t> &);
        ResultCode expected;
    };
    Case cases[] = {
        {"jump_size_2_pow_32", [](Bcj2Layout &, FolderPlan &s, std::vector<uint64_t> &) { s.unpack[0] = TWO_POW_32; },
         RC_ERROR_MEM},
        {"call_size_2_pow_32", [](Bcj2Layout &, FolderPlan &s, std::vector<uint64_t> &) { s.unpack[1] = TWO_POW_32; },
         RC_ERROR_MEM},
        // Empty call and jump streams, so that the range-coder stream's size
        // decides alone.
        {"rc_size_2_pow_32",
         [](Bcj2Layout &l, FolderPlan &s, std::vector<uint64_t> &p) {
             l.call.clear();
             l.jump.clear();
             // The plan and the sizes were computed before the two streams were emptied, so both
             // are rebuilt before the one size is changed.
             s = l.plan();
             p = l.pack_sizes();
             p[1] = TWO_POW_32;
         },
         RC_ERROR_MEM},
        {"rc_stream_cut_by_end_of_archive",
         [](Bcj2Layout &l, FolderPlan &s, std::vector<uint64_t> &p) {
             l.call.clear();
             l.jump.clear();
             s = l.plan();
             p = l.pack_sizes();
             // With call and jump empty, this stream is the last in the file. It declares 10 bytes
             // where 9 remain, so the read runs into the end of the archive.
             p[1] += 1;
         },
         RC_ERROR_INPUT_EOF},
        {"jump_pack_size_differs", [](Bcj2Layout &, FolderPlan &s, std::vector<uint64_t> &) { s.unpack[0] += 1; },
         RC_ERROR_DATA},
        {"call_pack_size_differs", [](Bcj2Layout &, FolderPlan &s, std::vector<uint64_t> &) { s.unpack[1] -= 1; },
         RC_ERROR_DATA},
        {"main_pack_size_differs", [](Bcj2Layout &, FolderPlan &s, std::vector<uint64_t> &) { s.unpack[2] -= 1; },
         RC_ERROR_DATA},
    };
    for (Case &c : cases) {
        Bcj2Layout layout;
        FolderPlan plan = layout.plan();
        std::vector<uint64_t> pack_sizes = layout.pack_sizes();
        // Has to come before layout.file() below, so that the file is built from the changed
        // layout.
        c.change(layout, plan, pack_sizes);
        int64_t live = alloc_live_blocks();
        std::vector<uint8_t> out;
        EXPECT_EQ(decode_bcj2(layout, plan, pack_sizes, out, layout.file()), c.expected) << c.name;
        EXPECT_EQ(alloc_live_blocks(), live) << c.name;
    }
}

// With stored streams nothing is allocated at all: every allocation failing
// changes nothing.
TEST(FolderBcj2, NeedsNoAllocationOfItsOwn)
{
    Bcj2Layout layout;
    std::vector<uint8_t> out;
    alloc_fail_after(0);
    ResultCode rc = decode_bcj2(layout, layout.plan(), layout.pack_sizes(), out, layout.file());
    // Switched back before the checks, so a failed one cannot leave allocation failing for later
    // tests.
    alloc_fail_after(-1);
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(out, layout.decoded());
}

// ---- Pack-stream loop with a scripted decoder --------------------------------

// Stands in for a streaming decoder: it copies content bytes into its region
// until the region is full, then wants end_bytes more bytes as its end of
// stream (an LZMA2 end byte, say).
struct ScriptedCoder {
    // The tests fill the first four fields by position, so their order must stay. The counters
    // further down start at zero and record what the loop did.
    uint8_t *region;
    uint32_t region_size;
    uint32_t content;          // data bytes before the end of stream
    uint32_t end_bytes;        // bytes of the end itself
    bool end_accepted = true;  // false: the end is not one the method accepts
    ResultCode fail = RC_OK;   // returned by the first call when set

    uint32_t pos = 0;
    uint32_t end_seen = 0;
    uint64_t consumed = 0;
    uint64_t furthest_offered = 0;
    uint32_t largest_offer = 0;
    uint32_t calls = 0;
};

// On entry *src_len is the number of bytes offered, and on return the number used; *dict_pos
// receives the amount written to the region. When fail is set, the call returns before it changes
// any of them.
ResultCode scripted_step(void *decoder, const uint8_t *src, uint32_t *src_len, uint32_t *dict_pos,
                         PackStepStatus *status)
{
    ScriptedCoder *c = (ScriptedCoder *)decoder;
    c->calls++;
    if (c->fail != RC_OK)
        return c->fail;
    c->largest_offer = std::max(c->largest_offer, *src_len);
    // The position in the pack stream just behind the last byte offered, whether it was used or
    // not. The test compares it with pack_size to catch a loop that hands out bytes of whatever
    // follows.
    c->furthest_offered = std::max(c->furthest_offered, c->consumed + *src_len);
    uint32_t used = 0;
    // Content bytes go first and end bytes only after all of them. The loop stops early when the
    // end is complete or the region is full with content left, so unused bytes stay with the
    // caller.
    while (used < *src_len) {
        if (c->pos < c->content && c->pos < c->region_size)
            c->region[c->pos++] = src[used++];
        else if (c->pos == c->content && c->end_seen < c->end_bytes)
            c->end_seen++, used++;
        else
            break;
    }
    c->consumed += used;
    *src_len = used;
    *dict_pos = c->pos;
    // With end_bytes 0 the stream ends on its last content byte. An end that is not accepted
    // reports STEP_RUNNING although every byte was used, so a full region and an empty pack stream
    // are not enough for success.
    if (c->pos == c->content && c->end_seen == c->end_bytes)
        *status = c->end_accepted ? STEP_ENDED : STEP_RUNNING;
    else
        *status = STEP_NEED_INPUT;
    return RC_OK;
}

struct LoopCase {
    const char *name;
    uint32_t file_behind;  // bytes of the file from the pack stream's start
    uint64_t pack_size;
    uint32_t region_size;
    uint32_t content;
    uint32_t end_bytes;
    bool end_accepted;
    ResultCode expected;
};

TEST(FolderPackLoop, StopsAndChecksAsTheStreamEnds)
{
    // Success needs three things together: the whole pack stream used, the region full and the end
    // reported. In end_before_region_full, 60 data bytes and the end use up all 61 pack bytes, but
    // the region of 100 is not full. In spare_bytes_in_pack_stream the end comes after 100 of 120
    // bytes. The case with the end byte in the next window fails if the loop stops as soon as the
    // region is full.
    LoopCase cases[] = {
        {"whole_region_and_end", 50000, 40001, 40000, 40000, 1, true, RC_OK},
        // The region fills with the first 16 KiB window, the end byte alone
        // comes in the next one.
        {"end_byte_alone_in_next_window", 20000, 16385, 16384, 16384, 1, true, RC_OK},
        {"no_end_needed", 100, 64, 64, 64, 0, true, RC_OK},
        {"empty_region", 10, 1, 0, 0, 1, true, RC_OK},
        {"pack_stream_lacks_the_end", 200, 100, 100, 100, 1, true, RC_ERROR_DATA},
        {"spare_bytes_in_pack_stream", 200, 120, 100, 100, 0, true, RC_ERROR_DATA},
        {"end_before_region_full", 200, 61, 100, 60, 1, true, RC_ERROR_DATA},
        {"end_not_accepted", 200, 101, 100, 100, 1, false, RC_ERROR_DATA},
        {"archive_ends_in_pack_stream", 500, 1001, 1000, 1000, 1, true, RC_ERROR_DATA},
    };
    for (LoopCase &c : cases) {
        std::vector<uint8_t> file = pattern(c.file_behind, 9);
        StreamOver stream(file);
        std::vector<uint8_t> region(c.region_size);
        ScriptedCoder coder{region.data(), c.region_size, c.content, c.end_bytes};
        coder.end_accepted = c.end_accepted;
        EXPECT_EQ(decode_pack_stream(stream.get(), c.pack_size, c.region_size, scripted_step, &coder), c.expected)
            << c.name;
        EXPECT_LE(coder.largest_offer, STREAM_BUFFER_SIZE) << c.name;
        EXPECT_LE(coder.furthest_offered, c.pack_size) << c.name;
        // The prefix is compared in the failing cases too: what was copied before an error must
        // still be the file's first bytes in order.
        size_t copied = std::min<size_t>(coder.pos, file.size());
        EXPECT_TRUE(std::equal(region.begin(), region.begin() + copied, file.begin())) << c.name;
    }
}

TEST(FolderPackLoop, StepAndStreamFailuresArePassedUp)
{
    StreamOver stream(pattern(100, 0));
    std::vector<uint8_t> region(50);
    ScriptedCoder coder{region.data(), 50, 50, 0};
    coder.fail = RC_ERROR_UNSUPPORTED;
    EXPECT_EQ(decode_pack_stream(stream.get(), 50, 50, scripted_step, &coder), RC_ERROR_UNSUPPORTED);
    EXPECT_EQ(coder.calls, 1u);
    // The failed step used nothing, so the stream's position has not moved past any byte.
    EXPECT_EQ(stream.get()->pos, 0u);

    StreamOver broken;
    ScriptedCoder unused{region.data(), 50, 50, 0};
    EXPECT_EQ(decode_pack_stream(broken.get(), 50, 50, scripted_step, &unused), RC_ERROR_READ);
    // The read error comes before the decoder is first called, so it never sees an empty or
    // unfilled window.
    EXPECT_EQ(unused.calls, 0u);
}

}  // namespace
