// SPDX-License-Identifier: MIT
// The x86 and ARM branch converters and the BCJ2 decoder on their own.
// Bit-exactness with the standard filters on real machine code is checked
// end to end (tests/e2e/test_branch.py); here are the fixed vectors, the
// state carried between calls, damaged BCJ2 input, and BCJ2 with its main
// stream in a buffer of its own and in the output's tail against a
// byte-wise model.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bcj2_model.h"
#include "extract/bcj2.h"
#include "extract/branch_convert.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic bytes rich in what the converters look for: opcodes 0xE8,
// 0xE9 and 0x0F 0x8x, BL words, and operand high bytes 0x00 and 0xFF.
Bytes code_like(size_t size, uint32_t seed)
{
    static const uint8_t common[] = {0xE8, 0xE9, 0x00, 0xFF, 0x0F, 0x85, 0xEB, 0x01};
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        uint32_t r = x >> 16;
        out[i] = (r & 1) ? common[(r >> 1) & 7] : (uint8_t)(r >> 8);
    }
    return out;
}

// ---- x86 ----------------------------------------------------------------

struct X86Case {
    const char *name;
    Bytes in;
    uint32_t origin;
    Bytes out;
    uint32_t processed;
    uint32_t state;
};

TEST(BranchX86, DecodesTheFixedVectors)
{
    X86Case cases[] = {
        {"shorter_than_an_instruction", {0xE8, 0x0A, 0x00, 0x00}, 0, {0xE8, 0x0A, 0x00, 0x00}, 0, 0},
        {"call_at_zero", {0xE8, 0x0A, 0x00, 0x00, 0x00}, 0, {0xE8, 0x05, 0x00, 0x00, 0x00}, 5, 0},
        {"jump_at_zero_with_origin", {0xE9, 0x0A, 0x00, 0x00, 0x00, 0x90}, 0x100,
         {0xE9, 0x05, 0xFF, 0xFF, 0xFF, 0x90}, 5, 0},
        // Bit 24 of the result decides the high byte: 0xFF000010 - 5.
        {"high_byte_is_sign_of_bit_24", {0xE8, 0x10, 0x00, 0x00, 0xFF, 0, 0, 0, 0}, 0,
         {0xE8, 0x0B, 0x00, 0x00, 0xFF, 0, 0, 0, 0}, 5, 0},
        {"operand_high_byte_not_0_or_ff", {0xE8, 0x0A, 0x00, 0x00, 0x12, 0, 0, 0, 0}, 0,
         {0xE8, 0x0A, 0x00, 0x00, 0x12, 0, 0, 0, 0}, 5, 0},
        {"opcode_in_last_four_bytes", {0x90, 0x90, 0xE8, 0x0A, 0x00, 0x00}, 0, {0x90, 0x90, 0xE8, 0x0A, 0x00, 0x00},
         2, 0},
        // First opcode skipped (high byte 0x01), the second converted with
        // M = 2 and adjusted once: 0xF9 has a high byte at bit 8.
        {"mask_at_work", {0xE8, 0x00, 0xE8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0,
         {0xE8, 0x00, 0xE8, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00}, 7, 0},
        // Two unconverted opcodes just before give M = 3, which is never
        // converted, although its operand would qualify.
        {"mask_3_not_allowed", {0xE8, 0xE8, 0xE8, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, 0,
         {0xE8, 0xE8, 0xE8, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, 6, 0},
        // An unconverted opcode one byte before the scan's end stays in the
        // state word for the next call.
        {"mask_left_for_next_call", {0x90, 0x90, 0xE8, 0x01, 0x02, 0x03, 0x04}, 0,
         {0x90, 0x90, 0xE8, 0x01, 0x02, 0x03, 0x04}, 3, 1},
    };
    for (X86Case &c : cases) {
        Bytes data = c.in;
        uint32_t state = 0;
        EXPECT_EQ(bcj_x86_convert(data.data(), (uint32_t)data.size(), c.origin, &state, false), c.processed)
            << c.name;
        EXPECT_EQ(data, c.out) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
}

// Converting a stream in pieces, each call continuing at the position and
// with the state the previous one returned, gives what one call gives.
TEST(BranchX86, PiecesWithTheStateWordMatchOneCall)
{
    for (bool encoding : {false, true}) {
        for (uint32_t seed = 1; seed <= 40; seed++) {
            Bytes whole = code_like(3000, seed);
            Bytes pieces = whole;
            uint32_t state = 0;
            bcj_x86_convert(whole.data(), (uint32_t)whole.size(), 0x4000, &state, encoding);

            uint32_t state_in_pieces = 0;
            uint32_t pos = 0;
            uint32_t step = 7 + seed * 13;
            while (pos < pieces.size()) {
                uint32_t size = std::min<uint32_t>(step, (uint32_t)pieces.size() - pos);
                uint32_t done = bcj_x86_convert(pieces.data() + pos, size, 0x4000 + pos, &state_in_pieces, encoding);
                if (done == 0) {
                    // The tail shorter than an instruction is left as it is.
                    if (pos + size == pieces.size())
                        break;
                    step += 5;
                    continue;
                }
                pos += done;
            }
            EXPECT_EQ(pieces, whole) << "seed " << seed << " encoding " << encoding;
        }
    }
}

TEST(BranchX86, DecodingUndoesEncoding)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        Bytes original = code_like(4096 + seed, seed);
        Bytes data = original;
        uint32_t state = 0;
        bcj_x86_convert(data.data(), (uint32_t)data.size(), seed * 1000, &state, true);
        EXPECT_NE(data, original) << seed;
        state = 0;
        bcj_x86_convert(data.data(), (uint32_t)data.size(), seed * 1000, &state, false);
        EXPECT_EQ(data, original) << seed;
    }
}

// ---- ARM ----------------------------------------------------------------

TEST(BranchArm, DecodesBlWordsOnly)
{
    struct {
        const char *name;
        Bytes in;
        uint32_t origin;
        Bytes out;
        uint32_t processed;
    } cases[] = {
        {"shorter_than_a_word", {0x08, 0x00, 0xEB}, 0, {0x08, 0x00, 0xEB}, 0},
        {"bl_at_8_and_part_word", {1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x00, 0x00, 0xEB, 0x08, 0xEB}, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 0x04, 0x00, 0x00, 0xEB, 0x08, 0xEB}, 12},
        // (1 * 4 - (0x1000 + 8)) / 4 = -0x401, 0xFFFBFF in 24 bits.
        {"backwards_with_origin", {0x01, 0x00, 0x00, 0xEB}, 0x1000, {0xFF, 0xFB, 0xFF, 0xEB}, 4},
        {"bl_with_other_condition", {0x08, 0x00, 0x00, 0x0B, 0x08, 0x00, 0x00, 0xEA}, 0,
         {0x08, 0x00, 0x00, 0x0B, 0x08, 0x00, 0x00, 0xEA}, 8},
    };
    for (auto &c : cases) {
        Bytes data = c.in;
        EXPECT_EQ(bcj_arm_convert(data.data(), (uint32_t)data.size(), c.origin, false), c.processed) << c.name;
        EXPECT_EQ(data, c.out) << c.name;
    }
}

TEST(BranchArm, DecodingUndoesEncoding)
{
    for (uint32_t seed = 1; seed <= 20; seed++) {
        Bytes original = code_like(1024 + seed, seed);
        Bytes data = original;
        bcj_arm_convert(data.data(), (uint32_t)data.size(), seed * 4096, true);
        EXPECT_NE(data, original) << seed;
        bcj_arm_convert(data.data(), (uint32_t)data.size(), seed * 4096, false);
        EXPECT_EQ(data, original) << seed;
    }
}

// ---- BCJ2 ---------------------------------------------------------------

const Bytes RC_ONE = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};   // first bit decodes as 1
const Bytes RC_ZERO = {0x00, 0x00, 0x00, 0x00, 0x00};  // every bit decodes as 0

struct Bcj2Case {
    const char *name;
    Bytes main, call, jump, rc;
    uint32_t out_size;
    ResultCode expected;
    Bytes out;  // the output's first bytes
};

ResultCode run_bcj2(const Bcj2Case &c, Bytes &out)
{
    out.assign(c.out_size, 0xAA);
    return bcj2_decode(c.main.data(), (uint32_t)c.main.size(), c.call.data(), (uint32_t)c.call.size(),
                       c.jump.data(), (uint32_t)c.jump.size(), c.rc.data(), (uint32_t)c.rc.size(), out.data(),
                       c.out_size);
}

TEST(Bcj2Decode, FixedVectors)
{
    const Bytes target = {0x00, 0x00, 0x10, 0x00};
    Bytes twenty_e8(20, 0xE8);
    Bytes rc_zeros_long(15, 0x00);
    Bcj2Case cases[] = {
        // 0x1000 - (2 + 4) = 0xFFA, little-endian.
        {"call_converted", {0x90, 0xE8}, target, {}, RC_ONE, 6, RC_OK, {0x90, 0xE8, 0xFA, 0x0F, 0x00, 0x00}},
        {"bit_0_leaves_too_few_main_bytes", {0x90, 0xE8}, target, {}, RC_ZERO, 6, RC_ERROR_DATA, {0x90, 0xE8}},
        {"empty_output", {}, {}, {}, RC_ZERO, 0, RC_OK, {}},
        {"empty_output_rc_too_short", {}, {}, {}, {0, 0, 0, 0}, 0, RC_ERROR_DATA, {}},
        {"rc_too_short", {0x90}, {}, {}, {0, 0, 0, 0}, 1, RC_ERROR_DATA, {}},
        // No bit for a candidate that ends the output: the empty call
        // stream is never asked for.
        {"candidate_last_byte", {0x90, 0xE8}, {}, {}, RC_ONE, 2, RC_OK, {0x90, 0xE8}},
        {"output_full_inside_operand", {0x90, 0xE8}, target, {}, RC_ONE, 4, RC_OK, {0x90, 0xE8, 0xFA, 0x0F}},
        {"jcc_is_candidate", {0x0F, 0x85}, {}, target, RC_ONE, 6, RC_OK, {0x0F, 0x85, 0xFA, 0x0F, 0x00, 0x00}},
        {"0f_90_is_not", {0x0F, 0x90, 1, 2, 3, 4}, {}, target, RC_ONE, 6, RC_OK, {0x0F, 0x90, 1, 2, 3, 4}},
        {"e9_takes_the_jump_stream", {0x90, 0xE9}, target, {}, RC_ONE, 6, RC_ERROR_DATA, {0x90, 0xE9}},
        {"e9_converted", {0x90, 0xE9}, {}, target, RC_ONE, 6, RC_OK, {0x90, 0xE9, 0xFA, 0x0F, 0x00, 0x00}},
        {"call_stream_short", {0x90, 0xE8}, {0, 0, 0x10}, {}, RC_ONE, 6, RC_ERROR_DATA, {0x90, 0xE8}},
        // The operand's top byte becomes the previous byte: 0x0F then 0x85
        // from the main stream is a second candidate (jump stream).
        {"operand_top_byte_is_previous", {0xE8, 0x85}, {0x0F, 0x00, 0x00, 0x05}, {0x00, 0x00, 0x00, 0x0B},
         {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 10, RC_OK,
         {0xE8, 0x00, 0x00, 0x00, 0x0F, 0x85, 0x01, 0x00, 0x00, 0x00}},
        // Twenty candidates decoded as 0 narrow the range below 2^24: the
        // normalisation needs bytes the short stream lacks.
        {"rc_exhausted", twenty_e8, {}, {}, RC_ZERO, 20, RC_ERROR_DATA, {0xE8}},
        {"rc_long_enough", twenty_e8, {}, {}, rc_zeros_long, 20, RC_OK, twenty_e8},
        {"main_short", {0x90, 0x91}, {}, {}, RC_ZERO, 3, RC_ERROR_DATA, {0x90, 0x91}},
        {"leftovers_ignored", {0x90, 0x91, 0x92}, target, target, RC_ZERO, 2, RC_OK, {0x90, 0x91}},
    };
    for (Bcj2Case &c : cases) {
        Bytes out;
        EXPECT_EQ(run_bcj2(c, out), c.expected) << c.name;
        ASSERT_LE(c.out.size(), out.size()) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.out.size()), c.out) << c.name;
        // The model that the sweeps below hold bcj2_decode to agrees.
        Bytes model_out(c.out_size, 0xAA);
        Bcj2ModelResult model = bcj2_model(c.main.data(), (uint32_t)c.main.size(), c.call.data(),
                                           (uint32_t)c.call.size(), c.jump.data(), (uint32_t)c.jump.size(),
                                           c.rc.data(), (uint32_t)c.rc.size(), model_out.data(), c.out_size);
        EXPECT_EQ(model.separate, c.expected) << c.name;
        EXPECT_EQ(Bytes(model_out.begin(), model_out.begin() + c.out.size()), c.out) << c.name;
    }
}

// bcj2_decode with the main stream in the last main.size() bytes of out, as
// the folder decoder lays it out.
ResultCode run_bcj2_in_tail(const Bytes &main, const Bytes &call, const Bytes &jump, const Bytes &rc, Bytes &out)
{
    size_t start = out.size() - main.size();
    std::copy(main.begin(), main.end(), out.begin() + start);
    return bcj2_decode(out.data() + start, (uint32_t)main.size(), call.data(), (uint32_t)call.size(), jump.data(),
                       (uint32_t)jump.size(), rc.data(), (uint32_t)rc.size(), out.data(), (uint32_t)out.size());
}

// Main bytes left over, main stream in the output's tail. Operands that the
// output ends with may cover left-over bytes, which are never read: the
// result is what separate buffers give. Where a covered byte would be read
// next, the result would depend on the layout: a data error, although the
// main stream in a buffer of its own decodes.
TEST(Bcj2Decode, MainBytesLeftOverInTheTail)
{
    const Bytes target = {0x00, 0x00, 0x10, 0x00};
    const Bytes two_targets = {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00};
    const struct {
        const char *name;
        Bytes main, call;
        uint32_t out_size;
        ResultCode in_tail;
        Bytes out;  // what a main stream in a buffer of its own gives
    } cases[] = {
        // 0x77 lies under the operand's last byte.
        {"operand_ends_the_output", {0x90, 0xE8, 0x77}, target, 6, RC_OK, {0x90, 0xE8, 0xFA, 0x0F, 0x00, 0x00}},
        {"operand_cut_by_the_output", {0x90, 0xE8, 0x77, 0x66}, target, 5, RC_OK, {0x90, 0xE8, 0xFA, 0x0F, 0x00}},
        // 0x1000 - 6 and 0x2000 - 12; the second operand covers 55 66 77.
        {"second_operand_ends_the_output", {0x90, 0xE8, 0x90, 0xE8, 0x55, 0x66, 0x77}, two_targets, 12, RC_OK,
         {0x90, 0xE8, 0xFA, 0x0F, 0x00, 0x00, 0x90, 0xE8, 0xF4, 0x1F, 0x00, 0x00}},
        {"covered_byte_read_next", {0x90, 0xE8, 0x77, 0x66, 0x55, 0x44, 0x33}, target, 7, RC_ERROR_DATA,
         {0x90, 0xE8, 0xFA, 0x0F, 0x00, 0x00, 0x77}},
    };
    for (const auto &c : cases) {
        Bytes separate(c.out_size, 0xAA);
        ASSERT_EQ(bcj2_decode(c.main.data(), (uint32_t)c.main.size(), c.call.data(), (uint32_t)c.call.size(),
                              nullptr, 0, RC_ONE.data(), (uint32_t)RC_ONE.size(), separate.data(), c.out_size),
                  RC_OK)
            << c.name;
        EXPECT_EQ(separate, c.out) << c.name;
        Bytes tail(c.out_size, 0xAA);
        EXPECT_EQ(run_bcj2_in_tail(c.main, c.call, {}, RC_ONE, tail), c.in_tail) << c.name;
        if (c.in_tail == RC_OK) {
            EXPECT_EQ(tail, c.out) << c.name;
        }
    }
}

// The folder decoder's layout, main stream in the output's tail, when the
// last converted operand is cut by the output's end: the main stream then
// starts one to three bytes in, and what is written must never reach a
// main byte not yet read. The first 0xE8 decodes as 0, the second as 1
// (code 0x40000000 lies between the two bounds), and target 12 + 0x77
// gives the operand 0x77 0x00 0x00 0x00 after the second.
TEST(Bcj2Decode, MainStreamInTheTailWithTheLastOperandCut)
{
    const Bytes main = {0xE8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xE8};
    const Bytes call = {0x00, 0x00, 0x00, 0x83};
    const Bytes rc = {0x00, 0x40, 0x00, 0x00, 0x00};
    const Bytes operand = {0x77, 0x00, 0x00};
    for (uint32_t cut = 1; cut <= 3; cut++) {
        uint32_t out_size = (uint32_t)main.size() + cut;
        Bytes out(out_size, 0xAA);
        std::copy(main.begin(), main.end(), out.begin() + cut);
        ASSERT_EQ(bcj2_decode(out.data() + cut, (uint32_t)main.size(), call.data(), (uint32_t)call.size(), nullptr,
                              0, rc.data(), (uint32_t)rc.size(), out.data(), out_size),
                  RC_OK)
            << cut;
        Bytes expected = main;
        expected.insert(expected.end(), operand.begin(), operand.begin() + cut);
        EXPECT_EQ(out, expected) << cut;
    }
}

// Side streams with more operands than the output has room for, main stream
// in the tail: the second converted operand would land on main bytes not
// yet read (0x91..0x94), so the decode stops with a data error instead of
// reading back what it wrote. Both candidates decode as 1.
TEST(Bcj2Decode, OperandThatWouldOvertakeTheMainStreamIsADataError)
{
    const Bytes main = {0x90, 0xE8, 0x90, 0x90, 0x90, 0xE8, 0x91, 0x92, 0x93, 0x94, 0x95};
    const Bytes call = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20};
    const Bytes rc = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t out_size = (uint32_t)main.size() + 4;  // room for one operand only
    Bytes out(out_size, 0xAA);
    std::copy(main.begin(), main.end(), out.begin() + 4);
    EXPECT_EQ(bcj2_decode(out.data() + 4, (uint32_t)main.size(), call.data(), (uint32_t)call.size(), nullptr, 0,
                          rc.data(), (uint32_t)rc.size(), out.data(), out_size),
              RC_ERROR_DATA);
}

// Damaged input laid out as the folder decoder lays it out: the main stream
// in the tail of an output buffer of exactly out_size bytes, side streams in
// buffers of exactly their size, so that the sanitizers see any access
// outside them. Garbage main streams rich in candidates, range-coder streams
// that decode mostly as 1 (many conversions, so the writer runs ahead of the
// reader) and side streams from empty to long.
TEST(Bcj2Decode, DamagedStreamsStayInsideTheirBuffers)
{
    int ok = 0;
    int overtaken_ok = 0;
    for (uint32_t seed = 1; seed <= 600; seed++) {
        uint32_t out_size = 1 + seed % 97;
        uint32_t main_size = out_size - std::min<uint32_t>(out_size, 4 * (seed % 7));
        if (seed % 11 == 0)
            main_size = out_size;
        Bytes out = code_like(out_size, seed);
        Bytes call = code_like(seed % 5 == 0 ? 0 : (seed * 7) % 41, seed + 1);
        Bytes jump = code_like(seed % 3 == 0 ? 0 : (seed * 5) % 37, seed + 2);
        Bytes rc = code_like(seed % 13, seed + 3);
        for (size_t i = 1; i < rc.size(); i += 1 + seed % 2)
            rc[i] = 0xFF;
        const uint8_t *main = out.data() + (out_size - main_size);
        ResultCode result = bcj2_decode(main, main_size, call.empty() ? nullptr : call.data(),
                                        (uint32_t)call.size(), jump.empty() ? nullptr : jump.data(),
                                        (uint32_t)jump.size(), rc.empty() ? nullptr : rc.data(),
                                        (uint32_t)rc.size(), out.data(), out_size);
        ASSERT_TRUE(result == RC_OK || result == RC_ERROR_DATA) << seed;
        ok += result == RC_OK;
        overtaken_ok += result == RC_OK && main_size < out_size;
    }
    // The sweep reaches success, also with converted branches.
    EXPECT_GT(ok, 0);
    EXPECT_GT(overtaken_ok, 0);
}

// Both layouts against the byte-wise model over random streams: main
// streams from all plain bytes (whole words copied) to dense candidates,
// tails with any room in front of them, left-over main bytes, side streams
// from empty to long and range-coder streams that decode mostly as 1, so
// that operands often cover main bytes. Buffers of exactly their size.
TEST(Bcj2Decode, BothLayoutsDecodeAsTheByteWiseModel)
{
    uint32_t x = 0x9E3779B9;
    auto next = [&x](uint32_t below) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % below;
    };
    auto bytes = [&next](uint32_t size, uint32_t special_per_16) {
        static const uint8_t special[] = {0xE8, 0xE9, 0x0F, 0x85, 0x00, 0xFF};
        Bytes b(size);
        for (uint8_t &v : b)
            v = next(16) < special_per_16 ? special[next(sizeof special)] : (uint8_t)next(256);
        return b;
    };
    int left_over_covered = 0, refused = 0, both_ok = 0;
    for (int i = 0; i < 10000; i++) {
        uint32_t out_size = next(4) == 0 ? next(8) : next(120);
        uint32_t room = next(2) ? next(4) + 4 * next(5) : next(out_size + 1);
        if (room > out_size)
            room = out_size;
        Bytes main = bytes(out_size - room, next(9));
        Bytes call = bytes(next(3) ? 4 * next(8) : next(40), 8);
        Bytes jump = bytes(next(3) ? 4 * next(8) : next(40), 8);
        Bytes rc = bytes(next(8) == 0 ? next(6) : 5 + next(12), 0);
        for (size_t k = 1; k < rc.size(); k++)
            rc[k] = next(4) ? 0xFF : rc[k];

        Bytes model_out(out_size);
        Bcj2ModelResult model = bcj2_model(main.data(), (uint32_t)main.size(), call.data(), (uint32_t)call.size(),
                                           jump.data(), (uint32_t)jump.size(), rc.data(), (uint32_t)rc.size(),
                                           model_out.data(), out_size);
        Bytes separate(out_size);
        ResultCode a = bcj2_decode(main.data(), (uint32_t)main.size(), call.data(), (uint32_t)call.size(),
                                   jump.data(), (uint32_t)jump.size(), rc.data(), (uint32_t)rc.size(),
                                   separate.data(), out_size);
        Bytes tail(out_size);
        ResultCode b = run_bcj2_in_tail(main, call, jump, rc, tail);
        ASSERT_EQ(a, model.separate) << i;
        ASSERT_EQ(b, model.in_tail) << i;
        if (a == RC_OK) {
            ASSERT_EQ(separate, model_out) << i;
        }
        if (b == RC_OK) {
            ASSERT_EQ(tail, model_out) << i;
        }
        both_ok += a == RC_OK && b == RC_OK;
        refused += a == RC_OK && b != RC_OK;
        // Main bytes left over in the tail: what the output ends with was
        // written over them.
        left_over_covered += b == RC_OK && model.main_read < main.size();
    }
    // The sweep reaches each kind of outcome.
    EXPECT_GT(both_ok, 400);
    EXPECT_GT(refused, 400);
    EXPECT_GT(left_over_covered, 60);
}

}  // namespace
