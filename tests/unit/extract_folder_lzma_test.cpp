// SPDX-License-Identifier: MIT
// decode_folder with LZMA and LZMA2 coders: property checks, the end rules of
// each method, spare and missing pack bytes, and the probability table
// released on every way out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "archive/archive_stream.h"
#include "extract/folder_decoder.h"
#include "lzma_stream_writer.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lzma_test::LzmaWriter;

// Builds one short text as LZMA and LZMA2 streams, decodes each through a folder with a single
// coder, and checks the result code, the output and that the count of live blocks returns to its
// starting value. The stream builders also hand back the plain bytes, and the tests take the
// output size from them, so the builders have to run before a OneCoder is made. decode() then puts
// the stream into a temporary file and calls decode_folder on it.
constexpr uint64_t PACK_POS = 7;

// The folder and the coder point at members of this same object, so a copy would still look at the
// original's fields. Build it in place and pass it by reference.
struct OneCoder {
    CoderInfo coder{};
    uint32_t packed = 0;
    uint64_t unpack = 0;
    Bytes props;
    Folder folder{};

    OneCoder(uint64_t method, Bytes props_, uint64_t out_size) : props(std::move(props_))
    {
        coder.method_id = method;
        coder.num_in_streams = 1;
        coder.num_out_streams = 1;
        // The initializer list has already moved the bytes into the member, so this pointer stays
        // good. An empty list becomes null with size 0, the input of the no-property cases.
        coder.props = props.empty() ? nullptr : props.data();
        coder.props_size = (uint32_t)props.size();
        unpack = out_size;
        folder.coders = &coder;
        folder.num_coders = 1;
        folder.packed_streams = &packed;
        folder.num_packed_streams = 1;
        folder.unpack_sizes = &unpack;
    }
};

// Decodes the pack stream (behind PACK_POS filler bytes, before trailing
// bytes) into an output of out_size bytes.
ResultCode decode(OneCoder &c, const Bytes &pack, uint64_t pack_size, uint32_t out_size, Bytes *out = nullptr,
                  const Bytes &trailing = Bytes(40, 0xEE))
{
    Bytes file(PACK_POS, 0x55);
    file.insert(file.end(), pack.begin(), pack.end());
    file.insert(file.end(), trailing.begin(), trailing.end());
    std::unique_ptr<ArchiveStream> stream(new ArchiveStream{});
    stream->fd = temp_file_with(file);
    Bytes buf(out_size);
    uint64_t sizes[1] = {pack_size};
    ResultCode rc = decode_folder(&c.folder, sizes, stream.get(), PACK_POS, buf.empty() ? nullptr : buf.data(),
                                  out_size, nullptr);
    close(stream->fd);
    if (out)
        *out = buf;
    return rc;
}

Bytes text(size_t n)
{
    Bytes b(n);
    // Eight characters repeat, and each block of 64 is shifted by 0, 1 or 2: byte 0 is 'a', byte
    // 64 is 'b', byte 128 is 'c', and byte 192 is 'a' again.
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)("abcabd, "[i % 8] + (i / 64) % 3);
    return b;
}

// 300 literals and a few matches, with or without the end marker.
Bytes lzma_stream(bool end_marker, Bytes *data)
{
    LzmaWriter w(3, 0, 2);
    w.literals(text(300));
    w.match(63, 100);
    w.rep(0, 40);
    if (end_marker)
        w.end_marker();
    *data = w.data;
    return w.finish();
}

// The same symbols as one LZMA2 chunk (properties 93), with the end byte.
Bytes lzma2_stream(bool end_byte, Bytes *data)
{
    LzmaWriter w(3, 0, 2);
    w.literals(text(300));
    w.match(63, 100);
    w.rep(0, 40);
    *data = w.data;
    Bytes s;
    lzma_test::append_lzma_chunk(s, 3, (uint32_t)w.data.size(), w.finish(), 93);
    if (end_byte)
        s.push_back(0x00);
    return s;
}

const Bytes LZMA_PROPS = lzma_test::lzma_props_bytes(3, 0, 2, 1 << 16);

TEST(FolderLzma, EndRulesOfEachMethod)
{
    // All four builder calls write the same symbols, so each leaves the same bytes here and one
    // buffer is the expected output for every case.
    Bytes data;
    struct Case {
        const char *name;
        uint64_t method;
        Bytes stream;
        ResultCode rc;
    } cases[] = {
        {"LZMA with end marker", METHOD_LZMA, lzma_stream(true, &data), RC_OK},
        {"LZMA without end marker", METHOD_LZMA, lzma_stream(false, &data), RC_OK},
        {"LZMA2 with end byte", METHOD_LZMA2, lzma2_stream(true, &data), RC_OK},
        {"LZMA2 without end byte", METHOD_LZMA2, lzma2_stream(false, &data), RC_ERROR_DATA},
    };
    for (Case &c : cases) {
        // LZMA2 has a single property byte that codes the dictionary size: 16 gives 2 << (16 / 2 +
        // 11), which is 1 MiB.
        OneCoder coder(c.method, c.method == METHOD_LZMA ? LZMA_PROPS : Bytes{16}, data.size());
        Bytes out;
        int64_t live = alloc_live_blocks();
        ASSERT_EQ(decode(coder, c.stream, c.stream.size(), (uint32_t)data.size(), &out), c.rc) << c.name;
        EXPECT_EQ(alloc_live_blocks(), live) << c.name;
        if (c.rc == RC_OK) {
            EXPECT_EQ(out, data) << c.name;
        }
        // A spare byte inside the pack stream (not an LZMA2 end byte), and
        // one pack byte missing.
        Bytes spare = c.stream;
        // A 0x00 here would turn the case without an end byte into a valid stream, and its
        // expected error would be wrong.
        spare.push_back(0x01);
        EXPECT_EQ(decode(coder, spare, spare.size(), (uint32_t)data.size()), RC_ERROR_DATA) << c.name;
        // Only the declared size shrinks. The last byte is still in the file just behind the
        // limit, so a decoder that read past its pack stream would wrongly succeed.
        EXPECT_EQ(decode(coder, c.stream, c.stream.size() - 1, (uint32_t)data.size()), RC_ERROR_DATA) << c.name;
        // The end comes before the output is full.
        EXPECT_EQ(decode(coder, c.stream, c.stream.size(), (uint32_t)data.size() + 1), RC_ERROR_DATA) << c.name;
        // The archive ends inside the pack stream.
        Bytes cut(c.stream.begin(), c.stream.end() - 3);
        // The full size is declared but the file stops three bytes short. The empty trailing
        // argument matters: the default filler would supply 0xEE bytes instead of an end of file.
        EXPECT_EQ(decode(coder, cut, c.stream.size(), (uint32_t)data.size(), nullptr, {}), RC_ERROR_DATA) << c.name;
        EXPECT_EQ(alloc_live_blocks(), live) << c.name;
    }
}

TEST(FolderLzma, PropertiesAndTheTable)
{
    Bytes data;
    Bytes l1 = lzma_stream(true, &data);
    Bytes l2 = lzma2_stream(true, &data);
    // The first LZMA byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is
    // the first value out of range. For LZMA2, 40 is the highest size code.
    struct Case {
        const char *name;
        uint64_t method;
        Bytes props;
        const Bytes &stream;
        ResultCode rc;
    } cases[] = {
        {"LZMA, four property bytes", METHOD_LZMA, {93, 0, 0, 1}, l1, RC_ERROR_UNSUPPORTED},
        {"LZMA, first byte 225", METHOD_LZMA, {225, 0, 0, 1, 0}, l1, RC_ERROR_UNSUPPORTED},
        {"LZMA, no properties", METHOD_LZMA, {}, l1, RC_ERROR_UNSUPPORTED},
        {"LZMA2, no property byte", METHOD_LZMA2, {}, l2, RC_ERROR_DATA},
        {"LZMA2, two property bytes", METHOD_LZMA2, {16, 0}, l2, RC_ERROR_DATA},
        {"LZMA2, property 41", METHOD_LZMA2, {41}, l2, RC_ERROR_UNSUPPORTED},
        {"LZMA2, property 40", METHOD_LZMA2, {40}, l2, RC_OK},
    };
    for (Case &c : cases) {
        OneCoder coder(c.method, c.props, data.size());
        int64_t live = alloc_live_blocks();
        ResultCode rc = decode(coder, c.stream, c.stream.size(), (uint32_t)data.size());
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(alloc_live_blocks(), live) << c.name;
    }
    // A failed table allocation is reported, nothing left behind.
    for (uint64_t method : {METHOD_LZMA, METHOD_LZMA2}) {
        OneCoder coder(method, method == METHOD_LZMA ? LZMA_PROPS : Bytes{16}, data.size());
        int64_t live = alloc_live_blocks();
        alloc_fail_after(0);
        ResultCode rc = decode(coder, method == METHOD_LZMA ? l1 : l2, (method == METHOD_LZMA ? l1 : l2).size(),
                               (uint32_t)data.size());
        // Switched back before the checks, so that the failure setting does not reach the next
        // method or a later test.
        alloc_fail_after(-1);
        EXPECT_EQ(rc, RC_ERROR_MEM);
        EXPECT_EQ(alloc_live_blocks(), live);
    }
}

}  // namespace
