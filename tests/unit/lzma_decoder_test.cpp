// SPDX-License-Identifier: MIT
// The LZMA and LZMA2 decoders on their own: properties, input cut anywhere,
// the results at the output limit, the dictionary span, matches resumed
// across calls, the LZMA2 chunk rules, and damaged streams. Real streams come
// from Python's lzma module; streams with chosen symbols from the test writer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "lzma_stream_writer.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lzma_test::LzmaWriter;

// ---- Streams from Python's lzma ------------------------------------------

// Raw stream of data through python3's lzma with the filter given as Python
// source, e.g. "{'id': lzma.FILTER_LZMA2, 'preset': 6}".
Bytes python_raw(const Bytes &data, const std::string &filter)
{
    // mkstemp rewrites the six X characters in place, so the templates have to be writable arrays
    // rather than string literals; afterwards they hold the names used in the command and in
    // unlink.
    char in_path[] = "/tmp/lzma-test-in-XXXXXX";
    char out_path[] = "/tmp/lzma-test-out-XXXXXX";
    int in_fd = mkstemp(in_path);
    int out_fd = mkstemp(out_path);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    EXPECT_EQ(write(in_fd, data.data(), data.size()), (ssize_t)data.size());
    close(in_fd);
    // A raw stream carries no header, so each test has to give the decoder properties that match
    // the filter. The filter text lands inside a double-quoted shell argument: single quotes pass
    // through, while a double quote, a dollar sign or a backtick in it would change the command.
    std::string cmd = std::string("python3 -c \"import lzma,sys; d=open(sys.argv[1],'rb').read(); ") +
                      "open(sys.argv[2],'wb').write(lzma.compress(d, format=lzma.FORMAT_RAW, filters=[" + filter +
                      "]))\" " + in_path + " " + out_path;
    // Python's exit status is the check that compression worked. EXPECT does not leave the
    // function, so after a failure the caller still gets whatever was read, possibly nothing, and
    // its own comparison fails as well.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    Bytes out;
    uint8_t buf[65536];
    ssize_t n;
    // Python opens the same file by name and truncates it, which keeps the inode. The descriptor
    // from mkstemp still stands at offset 0 and therefore reads the finished stream from its first
    // byte.
    while ((n = read(out_fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    close(out_fd);
    unlink(in_path);
    unlink(out_path);
    return out;
}

// Text-like data with long and short repeats, and a stretch of noise.
Bytes sample_data(size_t size, uint32_t seed)
{
    // The list has 11 entries, the same number as the modulus that picks a word below; both have
    // to change together.
    static const char *words[] = {"decoder ", "range ", "literal ", "match ", "distance ", "the ", "of ",
                                  "dictionary\n", "state ", "0x1F ", "{ return rc; }\n"};
    // The standard fixes the sequence of mt19937, so a given size and seed make the same data on
    // every run and platform.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        // About 70 in 100 rounds add a word, 10 repeat earlier output and 20 add one random byte.
        // Until more than 300 bytes exist, the repeat share goes to random bytes too.
        uint32_t r = rng() % 100;
        if (r < 70) {
            const char *w = words[rng() % 11];
            out.insert(out.end(), w, w + strlen(w));
        } else if (r < 80 && out.size() > 300) {
            // The start lies 1 to 300 bytes back, which the size check above keeps inside the
            // buffer, and the length is 3 to 42. The length may exceed the distance: the loop then
            // reads bytes it has just appended, so a start at the last byte repeats that byte n
            // times.
            size_t from = out.size() - 1 - rng() % 300, n = 3 + rng() % 40;
            for (size_t i = 0; i < n; i++)
                out.push_back(out[from + i]);
        } else {
            out.push_back((uint8_t)rng());
        }
    }
    // The last word or repeat can run past the wanted size, so the surplus is cut off here.
    out.resize(size);
    return out;
}

// The extra options follow a trailing comma, which Python allows in a dict, so an empty string
// works as well. Options named there take precedence over the values of preset 6.
std::string lzma1_filter(const char *extra)
{
    return std::string("{'id': lzma.FILTER_LZMA1, 'preset': 6, ") + extra + "}";
}
std::string lzma2_filter(const char *extra)
{
    return std::string("{'id': lzma.FILTER_LZMA2, 'preset': 6, ") + extra + "}";
}

// ---- Feeding a decoder -------------------------------------------------------

struct Outcome {
    ResultCode rc = RC_OK;
    LzmaStatus status = DEC_STATUS_NONE;
    Bytes out;
    size_t consumed = 0;
    // The consumed count takes part in the comparison, so two runs with the same output still
    // differ if one of them took more or less input.
    bool operator==(const Outcome &o) const
    {
        return rc == o.rc && status == o.status && out == o.out && consumed == o.consumed;
    }
};

// How the input is cut: whole, one byte per call, or random pieces.
enum Cut { CUT_WHOLE, CUT_BYTES, CUT_RANDOM };

// Offers the input piece by piece (each piece in a buffer of its own exact
// size, so that a read past it is caught) until the decoder ends, fails or
// stops making progress.
template <typename Decode>
Outcome feed(Decode decode, uint8_t *dict, size_t *dict_pos, size_t out_limit, const Bytes &in, Cut cut,
             LzmaFinishMode mode, uint32_t seed = 1)
{
    Outcome o;
    std::mt19937 rng(seed);
    size_t pos = 0;
    // The guard bounds the number of calls, so a decoder that keeps reporting progress without
    // ending cannot hang the test. Ten million is far above what one byte per call needs for the
    // streams used here.
    for (int guard = 0; guard < 10000000; guard++) {
        // This may be 0. The decoder is still called then, because it can hold output that needs
        // no further input byte.
        size_t n = in.size() - pos;
        if (cut == CUT_BYTES && n > 1)
            n = 1;
        // One draw in 64 allows a piece of up to 40000 bytes, the others give 1 to 48. Small
        // pieces cut inside symbols and headers, large ones let the decoder run for long stretches
        // between cuts.
        if (cut == CUT_RANDOM && n > 0)
            n = std::min<size_t>(n, 1 + (rng() % 64 == 0 ? rng() % 40000 : rng() % 48));
        Bytes piece(in.begin() + pos, in.begin() + pos + n);
        size_t len = n;
        size_t before = *dict_pos;
        // len goes in as the bytes offered and comes back as the bytes taken. The status of the
        // last call is the one that ends up in the outcome.
        o.rc = decode(piece.empty() ? nullptr : piece.data(), &len, out_limit, mode, &o.status);
        EXPECT_LE(len, n);
        // Only the bytes taken are skipped; the rest of the piece is offered again in the next
        // round, possibly cut differently.
        pos += len;
        // Reaching the limit or a possible end does not stop the loop. Another call follows, and
        // the loop ends only when that call changes nothing.
        if (o.rc != RC_OK || o.status == DEC_STATUS_END_MARK)
            break;
        // Both conditions are needed: a call may take input without producing a byte, as within a
        // header, and may produce bytes without taking input, as when copying the rest of a match.
        if (len == 0 && *dict_pos == before)
            break;
    }
    o.consumed = pos;
    // The output is taken from the start of the dictionary, not from where this call began. When a
    // test resumes a decoder that has already produced bytes, the outcome holds all of them, while
    // the consumed count covers only the input passed here.
    o.out.assign(dict, dict + *dict_pos);
    return o;
}

// An LZMA decoder over an output buffer of exactly out_size bytes.
struct Lzma {
    // The braces zero the decoder, so the first allocation finds no old table, and the destructor
    // has none to free when the properties were refused.
    LzmaDecoder dec{};
    Bytes buf;
    // Kept for the test to check, since gtest's ASSERT macros cannot be used in a constructor.
    ResultCode alloc_rc;
    Lzma(const Bytes &props, size_t out_size) : buf(out_size)
    {
        alloc_rc = lzma_alloc_probs(&dec, props.data(), (uint32_t)props.size());
        // The decoder writes straight into buf, so buf must keep its size and place for as long as
        // the decoder is used. With its size equal to out_size, a write beyond the end falls
        // outside the allocation, where a sanitizer can see it.
        dec.dict_buf = buf.empty() ? nullptr : buf.data();
        dec.dict_buf_size = out_size;
        lzma_init(&dec);
    }
    ~Lzma() { lzma_free_probs(&dec); }
    Outcome run(const Bytes &in, Cut cut = CUT_WHOLE, LzmaFinishMode mode = DEC_FINISH_AT_LIMIT,
                size_t limit = SIZE_MAX, uint32_t seed = 1)
    {
        // SIZE_MAX stands for the whole buffer. The decoder is not initialized again here, so a
        // second run, or a run after direct decode calls, continues where the last one stopped; a
        // test that wants a fresh start makes a new object.
        if (limit == SIZE_MAX)
            limit = buf.size();
        // Puts the arguments in the order the decoder takes them, so that feed can drive both
        // decoders without knowing their types.
        auto step = [this](const uint8_t *src, size_t *len, size_t lim, LzmaFinishMode m, LzmaStatus *st) {
            return lzma_decode_to_dict(&dec, lim, src, len, m, st);
        };
        return feed(step, dec.dict_buf, &dec.dict_pos, limit, in, cut, mode, seed);
    }
};

// The LZMA2 counterpart, set up from one dictionary size byte instead of five property bytes.
// Buffer, position and probability table all belong to the LZMA decoder inside it, which is why
// the code below goes through dec.lzma.
struct Lzma2 {
    Lzma2Decoder dec{};
    Bytes buf;
    ResultCode alloc_rc;
    Lzma2(uint8_t prop, size_t out_size) : buf(out_size)
    {
        alloc_rc = lzma2_alloc_probs(&dec, prop);
        dec.lzma.dict_buf = buf.empty() ? nullptr : buf.data();
        dec.lzma.dict_buf_size = out_size;
        lzma2_init(&dec);
    }
    // The table was allocated for the inner decoder, so freeing that one is enough.
    ~Lzma2() { lzma_free_probs(&dec.lzma); }
    Outcome run(const Bytes &in, Cut cut = CUT_WHOLE, LzmaFinishMode mode = DEC_FINISH_AT_LIMIT,
                size_t limit = SIZE_MAX, uint32_t seed = 1)
    {
        if (limit == SIZE_MAX)
            limit = buf.size();
        auto step = [this](const uint8_t *src, size_t *len, size_t lim, LzmaFinishMode m, LzmaStatus *st) {
            return lzma2_decode_to_dict(&dec, lim, src, len, m, st);
        };
        return feed(step, dec.lzma.dict_buf, &dec.lzma.dict_pos, limit, in, cut, mode, seed);
    }
};

// The outcome expected of a good run; rc keeps its default RC_OK.
Outcome ok(const Bytes &out, size_t consumed, LzmaStatus status = DEC_STATUS_END_MARK)
{
    Outcome o;
    o.status = status;
    o.out = out;
    o.consumed = consumed;
    return o;
}

// A finished LZMA stream of the writer's symbols, with or without end marker.
Bytes lzma_stream(LzmaWriter &w, bool end_marker)
{
    // The marker is coded as a symbol like any other, so it has to go in before finish ends the
    // range coder's output.
    if (end_marker)
        w.end_marker();
    return w.finish();
}

// The first byte comes out as (2 * 5 + 0) * 9 + 3 = 93. These are also the lc, lp and pb of
// Python's preset 6, so the constant serves for real streams that set only the dictionary size.
const Bytes PROPS_LC3_PB2_64K = lzma_test::lzma_props_bytes(3, 0, 2, 1 << 16);

// ---- Properties and table -------------------------------------------------

TEST(LzmaProps, DecodingTheFiveBytes)
{
    // The property byte is (pb * 5 + lp) * 9 + lc: 93 = 2 * 45 + 3, and the largest, 224 = 4 * 45
    // + 4 * 9 + 8, makes 225 the first one refused. The other four bytes are the dictionary size,
    // low byte first; sizes below 4096, such as 0 and 0xFFF, are expected to come back as 4096.
    struct Case {
        Bytes bytes;
        ResultCode rc;
        uint32_t lc, lp, pb, dict_size;
    } cases[] = {
        {{93, 0x00, 0x00, 0x01, 0x00}, RC_OK, 3, 0, 2, 65536},
        {{224, 0x00, 0x10, 0x00, 0x00}, RC_OK, 8, 4, 4, 4096},
        {{0, 0x00, 0x00, 0x00, 0x00}, RC_OK, 0, 0, 0, 4096},
        {{0, 0xFF, 0x0F, 0x00, 0x00}, RC_OK, 0, 0, 0, 4096},
        {{0, 0x00, 0x10, 0x00, 0x00}, RC_OK, 0, 0, 0, 4096},
        {{0, 0xFF, 0xFF, 0xFF, 0xFF}, RC_OK, 0, 0, 0, 0xFFFFFFFF},
        {{93, 0x00, 0x00, 0x01, 0x00, 0x77}, RC_OK, 3, 0, 2, 65536},  // a sixth byte is ignored
        {{225, 0x00, 0x00, 0x01, 0x00}, RC_ERROR_UNSUPPORTED, 0, 0, 0, 0},
        {{93, 0x00, 0x00, 0x01}, RC_ERROR_UNSUPPORTED, 0, 0, 0, 0},
        {{}, RC_ERROR_UNSUPPORTED, 0, 0, 0, 0},
    };
    for (Case &c : cases) {
        // No accepted case expects a 7, so a leftover 7 shows that a field was not written.
        LzmaProps p{7, 7, 7, 7};
        ASSERT_EQ(lzma_props_decode(&p, c.bytes.data(), (uint32_t)c.bytes.size()), c.rc) << (int)c.bytes.size();
        if (c.rc != RC_OK) {
            EXPECT_EQ(p.lc, 7u);  // untouched
            continue;
        }
        EXPECT_EQ(p.lc, c.lc);
        EXPECT_EQ(p.lp, c.lp);
        EXPECT_EQ(p.pb, c.pb);
        EXPECT_EQ(p.dict_size, c.dict_size);
    }
}

TEST(LzmaProps, TableFitsLcPlusLpAndIsReusedOrReplaced)
{
    // The count before the first allocation; comparing with it at the end shows a table that was
    // replaced but not freed, whatever else is alive in the process.
    int64_t live = alloc_live_blocks();
    LzmaDecoder dec{};
    Bytes p93 = {93, 0, 0, 1, 0};
    ASSERT_EQ(lzma_alloc_probs(&dec, p93.data(), 5), RC_OK);
    // The table has 1846 fixed entries and 768 for each literal coder, of which there are 2 to the
    // power lc + lp: 1846 + 768 * 8 = 7990 for lc 3, lp 0.
    EXPECT_EQ(dec.prob_count, 7990u);
    uint16_t *first = dec.prob_table;
    // lc 2 + lp 1 is the same sum: the same table.
    Bytes p11 = {(2 * 5 + 1) * 9 + 2, 0, 0, 1, 0};
    ASSERT_EQ(lzma_alloc_probs(&dec, p11.data(), 5), RC_OK);
    EXPECT_EQ(dec.prob_table, first);
    // The properties still have to change when the table is kept, because lc and lp choose the
    // literal coder for each byte.
    EXPECT_EQ(dec.props.lc, 2u);
    Bytes p224 = {224, 0, 0, 1, 0};
    ASSERT_EQ(lzma_alloc_probs(&dec, p224.data(), 5), RC_OK);
    // The sum is 12 now: 1846 + 768 * 4096 = 3147574. The count differs from the one held, so this
    // step takes the path that replaces the table.
    EXPECT_EQ(dec.prob_count, 3147574u);
    // A refused property byte changes nothing.
    Bytes p225 = {225, 0, 0, 1, 0};
    EXPECT_EQ(lzma_alloc_probs(&dec, p225.data(), 5), RC_ERROR_UNSUPPORTED);
    EXPECT_EQ(dec.props.lc, 8u);
    // A failed allocation leaves no table and the old properties.
    alloc_fail_after(0);
    // Going from sum 12 back to 3 needs a table of another size, so the call does reach the
    // allocator. The old table is already gone when the allocation fails, hence the null pointer
    // below.
    EXPECT_EQ(lzma_alloc_probs(&dec, p93.data(), 5), RC_ERROR_MEM);
    // The injected failure is switched off at once, so that the tests after this one can allocate.
    alloc_fail_after(-1);
    EXPECT_EQ(dec.prob_table, nullptr);
    EXPECT_EQ(dec.props.lc, 8u);
    lzma_free_probs(&dec);
    lzma_free_probs(&dec);  // harmless twice
    EXPECT_EQ(alloc_live_blocks(), live);
}

TEST(LzmaProps, ResetsAreLazyAndWriteOnlyThePartInUse)
{
    LzmaDecoder dec{};
    Bytes p0 = {0, 0, 0, 1, 0};
    // With lc + lp = 0 there is one literal coder: 1846 + 768 = 2614 entries.
    ASSERT_EQ(lzma_alloc_probs(&dec, p0.data(), 5), RC_OK);
    ASSERT_EQ(dec.prob_count, 2614u);
    Bytes big = {4, 0, 0, 1, 0};  // lc 4: room for 14134 entries
    ASSERT_EQ(lzma_alloc_probs(&dec, big.data(), 5), RC_OK);
    // Fills the table with a value that a reset never writes, so each entry shows whether it was
    // touched.
    for (uint32_t i = 0; i < dec.prob_count; i++)
        dec.prob_table[i] = 7;
    lzma_init(&dec);
    // Initializing only sets the flag; the table is written when decoding starts or, as below, by
    // a direct reset.
    EXPECT_EQ(dec.prob_table[0], 7);  // untouched until a symbol is decoded
    EXPECT_EQ(dec.need_prob_reset, 1u);
    // Lowering lc by hand leaves the table at its 14134 entries while only 2614 are in use.
    // Entries 0 to 2613 must then be reset and entry 2614 must keep its 7.
    dec.props.lc = 0;
    lzma_reset_probs(&dec);
    // 1024 is one half on LZMA's 11-bit scale of 2048: both values of a bit start equally likely.
    EXPECT_EQ(dec.prob_table[0], 1024);
    EXPECT_EQ(dec.prob_table[2613], 1024);
    EXPECT_EQ(dec.prob_table[2614], 7);
    EXPECT_EQ(dec.rep0, 1u);
    EXPECT_EQ(dec.state, 0u);
    lzma_free_probs(&dec);
}

// ---- Input cut anywhere -------------------------------------------------------

TEST(LzmaFeeding, WholeOneBytePerCallAndRandomCutsAgree)
{
    Bytes data = sample_data(60000, 3);
    // The properties in each case repeat the options in its filter; with a raw stream nothing else
    // tells the decoder about them.
    struct Case {
        const char *name;
        Bytes props;
        Bytes stream;
        LzmaStatus status;
    } cases[] = {
        {"end marker", PROPS_LC3_PB2_64K, python_raw(data, lzma1_filter("'dict_size': 65536")),
         DEC_STATUS_END_MARK},
        {"lc 0 lp 2 pb 0", lzma_test::lzma_props_bytes(0, 2, 0, 4096),
         python_raw(data, lzma1_filter("'dict_size': 4096, 'lc': 0, 'lp': 2, 'pb': 0")), DEC_STATUS_END_MARK},
    };
    for (Case &c : cases) {
        // The run in one piece is checked against the original data first and then serves as the
        // reference. The cut runs must match its output, result, status and consumed count.
        Lzma whole(c.props, data.size());
        Outcome expected = whole.run(c.stream);
        ASSERT_EQ(expected, ok(data, c.stream.size(), c.status)) << c.name;
        for (Cut cut : {CUT_BYTES, CUT_RANDOM}) {
            // The seed affects only random cuts, so one run is enough for single bytes.
            for (uint32_t seed = 1; seed <= (cut == CUT_RANDOM ? 4u : 1u); seed++) {
                Lzma d(c.props, data.size());
                EXPECT_EQ(d.run(c.stream, cut, DEC_FINISH_AT_LIMIT, SIZE_MAX, seed), expected)
                    << c.name << " cut " << cut << " seed " << seed;
            }
        }
    }
}

TEST(LzmaFeeding, StreamWithoutEndMarkerMayEndAtTheLimit)
{
    LzmaWriter w(3, 0, 2);
    Bytes text = sample_data(3000, 5);
    w.literals(Bytes(text.begin(), text.begin() + 100));
    // The writer takes distances counted from 0, so 49 means 50 bytes back, within the 100
    // literals. The short repeat below adds a single byte at the latest distance.
    w.match(49, 200);
    w.rep(0, 30);
    w.short_rep();
    w.literals(Bytes(text.begin() + 100, text.end()));
    Bytes stream = lzma_stream(w, false);
    for (Cut cut : {CUT_WHOLE, CUT_BYTES, CUT_RANDOM}) {
        // The buffer is exactly as long as the data. Without a marker the limit is all that can
        // stop the decoder, and it reports that the stream may end there, not that it has ended.
        Lzma d(PROPS_LC3_PB2_64K, w.data.size());
        EXPECT_EQ(d.run(stream, cut), ok(w.data, stream.size(), DEC_STATUS_MAY_END)) << cut;
    }
}

TEST(LzmaFeeding, RangeDecoderStartsWithTheFifthByte)
{
    LzmaWriter w(3, 0, 2);
    w.literals({'a', 'b'});
    Bytes stream = lzma_stream(w, true);
    Lzma d(PROPS_LC3_PB2_64K, 2);
    // The range decoder needs five bytes before the first bit. Three are offered: all are taken,
    // but initialization stays outstanding.
    size_t len = 3;
    LzmaStatus st;
    ASSERT_EQ(lzma_decode_to_dict(&d.dec, 2, stream.data(), &len, DEC_FINISH_AT_LIMIT, &st), RC_OK);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(st, DEC_STATUS_NEED_INPUT);
    EXPECT_EQ(d.dec.need_rc_init, 1u);
    // The rest is in a buffer of its own, so the decoder can only start correctly if it kept the
    // first three bytes itself.
    Bytes rest(stream.begin() + 3, stream.end());
    len = rest.size();
    ASSERT_EQ(lzma_decode_to_dict(&d.dec, 2, rest.data(), &len, DEC_FINISH_AT_LIMIT, &st), RC_OK);
    EXPECT_EQ(st, DEC_STATUS_END_MARK);
    EXPECT_EQ(len, rest.size());
    EXPECT_EQ(d.buf, (Bytes{'a', 'b'}));
}

// With no input at all, symbols whose bits need no new byte still come out:
// well-predicted repeats take less than a bit each.
TEST(LzmaFeeding, ZeroInputCallsDecodeWhatNeedsNoByte)
{
    // One byte followed by 41 matches of length 273 at distance 1. Each repeat makes the same
    // choices again, so their probabilities adapt until a symbol costs a fraction of a bit.
    LzmaWriter w(3, 0, 2);
    w.literal('x');
    w.match(0, 273);
    for (int i = 0; i < 40; i++)
        w.rep(0, 273);
    Bytes stream = lzma_stream(w, true);
    // Stop at symbol boundaries (nothing pending) after the whole input was
    // offered; at some of them the next symbols need no new byte.
    int progressed = 0;
    // Starting at 10 gives the probabilities time to adapt; stopping before 40 leaves repeats to
    // decode behind each limit.
    for (size_t k = 10; k < 40; k++) {
        Lzma d(PROPS_LC3_PB2_64K, w.data.size());
        // The literal plus k whole matches, so the limit falls between two symbols: 2731 bytes for
        // k = 10.
        size_t limit = 1 + 273 * k;
        size_t len = stream.size();
        LzmaStatus st;
        ASSERT_EQ(lzma_decode_to_dict(&d.dec, limit, stream.data(), &len, DEC_FINISH_NONE, &st), RC_OK);
        ASSERT_EQ(st, DEC_STATUS_AT_LIMIT);
        ASSERT_EQ(d.dec.pending_len, 0u);
        size_t none = 0;
        // The limit is raised to the whole buffer with no input at all. Anything produced now
        // comes from bits the range decoder already holds.
        ASSERT_EQ(lzma_decode_to_dict(&d.dec, d.buf.size(), nullptr, &none, DEC_FINISH_AT_LIMIT, &st), RC_OK);
        EXPECT_EQ(st, DEC_STATUS_NEED_INPUT);
        EXPECT_EQ(none, 0u);
        // How many symbols fit in the bits at hand depends on the boundary, so progress is counted
        // over the loop and not demanded at each k.
        if (d.dec.dict_pos > limit)
            progressed++;
        // The call without input took nothing, so the remainder still begins right after the bytes
        // the first call took.
        Bytes rest(stream.begin() + len, stream.end());
        EXPECT_EQ(d.run(rest).status, DEC_STATUS_END_MARK);
        EXPECT_EQ(d.buf, w.data);
    }
    EXPECT_GT(progressed, 0);
}

// ---- Results at the output limit ---------------------------------------------

struct LimitCase {
    const char *name;
    // A plain function pointer; the lambdas in the table convert to it because they capture
    // nothing.
    void (*symbols)(LzmaWriter &);  // after 40 literals
    bool end_marker;
    LzmaFinishMode mode;
    size_t limit;  // 0: the bytes the symbols make
    LzmaStatus status;
    ResultCode rc;
};

// For the cases in which the 40 literals are the whole content.
void nothing(LzmaWriter &) {}

TEST(LzmaResults, EachSituationAtTheLimitAndAfter)
{
    // The limits are chosen to fall at certain symbols. After 40 literals, match(3, 4) ends at 44,
    // so limit 44 puts the repeat just behind the limit and limit 40 puts the match itself there.
    // With match(3, 10) a limit of 45 cuts the match after 5 of its 10 bytes. In finish mode, data
    // behind the limit is an error; without it, the decoder merely stops.
    LimitCase cases[] = {
        {"no end marker, code 0", nothing, false, DEC_FINISH_AT_LIMIT, 0, DEC_STATUS_MAY_END, RC_OK},
        {"no end marker, code 0, finish none", nothing, false, DEC_FINISH_NONE, 0, DEC_STATUS_MAY_END, RC_OK},
        {"end marker after the last byte", nothing, true, DEC_FINISH_AT_LIMIT, 0, DEC_STATUS_END_MARK, RC_OK},
        {"end marker before the limit", nothing, true, DEC_FINISH_AT_LIMIT, 100, DEC_STATUS_END_MARK, RC_OK},
        {"more data, finish none", [](LzmaWriter &w) { w.literals({1, 2, 3}); }, true, DEC_FINISH_NONE, 40,
         DEC_STATUS_AT_LIMIT, RC_OK},
        {"literal after the limit", [](LzmaWriter &w) { w.literals({1, 2, 3}); }, true, DEC_FINISH_AT_LIMIT, 40,
         DEC_STATUS_AT_LIMIT, RC_ERROR_DATA},
        {"recent-distance match after the limit", [](LzmaWriter &w) { w.match(3, 4), w.rep(0, 5); }, true,
         DEC_FINISH_AT_LIMIT, 44, DEC_STATUS_AT_LIMIT, RC_ERROR_DATA},
        {"one-byte repeat after the limit", [](LzmaWriter &w) { w.match(3, 4), w.short_rep(); }, true,
         DEC_FINISH_AT_LIMIT, 44, DEC_STATUS_AT_LIMIT, RC_ERROR_DATA},
        {"new match after the limit", [](LzmaWriter &w) { w.match(3, 4); }, true, DEC_FINISH_AT_LIMIT, 40,
         DEC_STATUS_NONE, RC_ERROR_DATA},
        {"match still pending at the limit", [](LzmaWriter &w) { w.match(3, 10); }, true, DEC_FINISH_AT_LIMIT,
         45, DEC_STATUS_AT_LIMIT, RC_ERROR_DATA},
    };
    for (LimitCase &c : cases) {
        for (Cut cut : {CUT_WHOLE, CUT_BYTES}) {
            LzmaWriter w(3, 0, 2);
            Bytes head = sample_data(40, 9);
            w.literals(head);
            c.symbols(w);
            Bytes stream = lzma_stream(w, c.end_marker);
            size_t limit = c.limit ? c.limit : w.data.size();
            // The buffer has room for whatever the symbols make, so a decoder that went past the
            // limit would show in the output length.
            Lzma d(PROPS_LC3_PB2_64K, std::max(limit, w.data.size()));
            Outcome o = d.run(stream, cut, c.mode, limit);
            EXPECT_EQ(o.rc, c.rc) << c.name << " cut " << cut;
            EXPECT_EQ(o.status, c.status) << c.name << " cut " << cut;
            // With limit 100 and only 40 bytes of data, the marker ends the stream first and 40
            // bytes are expected.
            size_t made = std::min(limit, w.data.size());
            EXPECT_EQ(o.out, Bytes(w.data.begin(), w.data.begin() + made)) << c.name;
            // A possible end is reported only with the range decoder's code at 0, by which point
            // the stream's last byte has been read.
            if (c.status == DEC_STATUS_MAY_END && c.rc == RC_OK) {
                EXPECT_EQ(o.consumed, stream.size()) << c.name;
            }
        }
    }
}

TEST(LzmaResults, CorruptStreamsAndTheEndMarkersCode)
{
    // A first range-decoder byte other than 0.
    {
        Lzma d(PROPS_LC3_PB2_64K, 10);
        Outcome o = d.run({1, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(o.rc, RC_ERROR_DATA);
        EXPECT_EQ(o.status, DEC_STATUS_NONE);
    }
    // A recent distance, or any new distance, before the first byte.
    for (int first : {0, 1, 2}) {
        // The dictionary is empty here, so even distance 1 points at nothing. The writer codes the
        // symbols all the same; the decoder has to refuse them without output.
        LzmaWriter w(3, 0, 2);
        if (first == 0)
            w.rep(0, 5);
        else if (first == 1)
            w.short_rep();
        else
            w.match(0, 5);
        Bytes stream = lzma_stream(w, true);
        Lzma d(PROPS_LC3_PB2_64K, 100);
        Outcome o = d.run(stream);
        EXPECT_EQ(o.rc, RC_ERROR_DATA) << first;
        EXPECT_EQ(o.status, DEC_STATUS_NONE) << first;
        EXPECT_TRUE(o.out.empty()) << first;
    }
    // A distance beyond the bytes produced so far.
    {
        LzmaWriter w(3, 0, 2);
        w.literals({1, 2, 3});
        // 3 means four bytes back, with only three produced: the smallest distance that is too
        // large.
        w.match(3, 2);
        Lzma d(PROPS_LC3_PB2_64K, 100);
        EXPECT_EQ(d.run(lzma_stream(w, true)).rc, RC_ERROR_DATA);
    }
    // End marker with a code that is not 0: the last byte raised by one.
    {
        LzmaWriter w(3, 0, 2);
        w.literals({1, 2, 3});
        Bytes stream = lzma_stream(w, true);
        stream.back()++;
        // The buffer holds exactly the three literals, so the decoder is already at the limit when
        // it reads the marker and finds the nonzero code.
        Lzma d(PROPS_LC3_PB2_64K, 3);
        Outcome o = d.run(stream);
        EXPECT_EQ(o.rc, RC_ERROR_DATA);
        EXPECT_EQ(o.status, DEC_STATUS_NONE);
    }
}

// ---- Dictionary span, matches across calls, literal coders -----------------------

TEST(LzmaSymbols, DistancesAreBoundedByTheDictionarySpan)
{
    const uint32_t dict = 4096;
    Bytes props = lzma_test::lzma_props_bytes(3, 0, 2, dict);
    Bytes noise = sample_data(6000, 11);
    // Distances count from 0, so after 100 literals 99 reaches the very first byte and 100 the one
    // before it. Once 4096 bytes are out, the bound stays at 4095, although the buffer still holds
    // older bytes that could be copied.
    struct Case {
        uint32_t literals;
        uint32_t dist;
        bool accepted;
    } cases[] = {
        {100, 99, true},            // before the span is full: below the bytes produced
        {100, 100, false},
        {5000, dict - 1, true},     // after: below dict_size however much output exists
        {5000, dict, false},
        {dict, dict - 1, true},     // the span fills with the last literal
        {dict - 10, dict - 11, true},  // the match crosses the point where the span fills
    };
    for (Case &c : cases) {
        LzmaWriter w(3, 0, 2);
        w.literals(Bytes(noise.begin(), noise.begin() + c.literals));
        w.match(c.dist, 20);
        // 4086 literals and 20 matched bytes make 4106, which passes 4096 inside the first match.
        // A distance of 4096 bytes is valid right after it only if the decoder noticed the
        // crossing.
        if (c.literals == dict - 10)
            w.match(dict - 1, 30);  // legal only once the span is full
        w.literals({7, 8, 9});
        Bytes stream = lzma_stream(w, true);
        for (Cut cut : {CUT_WHOLE, CUT_RANDOM}) {
            Lzma d(props, w.data.size());
            Outcome o = d.run(stream, cut);
            if (c.accepted) {
                EXPECT_EQ(o, ok(w.data, stream.size())) << c.literals << " " << c.dist;
            } else {
                // Only the result is compared, since the literals before the refused match are
                // legitimately in the output.
                EXPECT_EQ(o.rc, RC_ERROR_DATA) << c.literals << " " << c.dist;
            }
        }
    }
}

TEST(LzmaSymbols, MatchCutByTheLimitIsResumedFirst)
{
    LzmaWriter w(3, 0, 2);
    w.literals({'a', 'b', 'c', 'd', 'e'});
    w.match(4, 273);  // the longest length, from the high tree
    w.literal('z');
    w.match(0, 10);   // distance 1: the previous byte ten times
    Bytes stream = lzma_stream(w, true);
    Lzma d(PROPS_LC3_PB2_64K, w.data.size());
    size_t len = stream.size();
    LzmaStatus st;
    // The limit of 10 leaves room for the 5 literals and 5 bytes of the match, so 273 - 5 = 268
    // bytes stay pending.
    ASSERT_EQ(lzma_decode_to_dict(&d.dec, 10, stream.data(), &len, DEC_FINISH_NONE, &st), RC_OK);
    EXPECT_EQ(st, DEC_STATUS_AT_LIMIT);
    EXPECT_EQ(d.dec.dict_pos, 10u);
    EXPECT_EQ(d.dec.pending_len, 268u);
    // No more input: the pending bytes are copied first, up to the new limit.
    size_t none = 0;
    // Going from 10 to 200 copies 190 of the pending bytes: 268 - 190 = 78 remain. No input is
    // required, since length and distance are already decoded.
    ASSERT_EQ(lzma_decode_to_dict(&d.dec, 200, nullptr, &none, DEC_FINISH_NONE, &st), RC_OK);
    EXPECT_EQ(d.dec.dict_pos, 200u);
    EXPECT_EQ(d.dec.pending_len, 78u);
    Bytes rest(stream.begin() + len, stream.end());
    // The last 78 bytes of the match have to come out before the literal; otherwise the output
    // would no longer equal the writer's data.
    EXPECT_EQ(d.run(rest).status, DEC_STATUS_END_MARK);
    EXPECT_EQ(d.buf, w.data);
    EXPECT_EQ(Bytes(d.buf.end() - 10, d.buf.end()), Bytes(10, 'z'));
}

// A match left pending by the limit whose rest fills the dictionary span
// exactly in the flush: the span counts as full from there on, so a match
// right after it is decoded (not refused at a zero-length pass).
TEST(LzmaSymbols, PendingMatchThatFillsTheSpanInTheFlush)
{
    const uint32_t dict = 4096;
    Bytes noise = sample_data(4000, 13);
    LzmaWriter w(3, 0, 2);
    // 4000 literals plus 96 matched bytes end exactly at the dictionary size of 4096. The
    // following match(4095, 20) reaches back 4096 bytes, which is accepted only once the span
    // counts as full.
    w.literals(noise);
    w.match(10, 96);  // ends at 4096
    w.match(4095, 20);
    w.literals({1, 2});
    Bytes stream = lzma_stream(w, true);
    Lzma d(lzma_test::lzma_props_bytes(3, 0, 2, dict), w.data.size());
    size_t len = stream.size();
    LzmaStatus st;
    // The limit of 4050 cuts the first match after 50 of its 96 bytes, which leaves 46 pending and
    // the span not yet full.
    ASSERT_EQ(lzma_decode_to_dict(&d.dec, 4050, stream.data(), &len, DEC_FINISH_NONE, &st), RC_OK);
    ASSERT_EQ(d.dec.pending_len, 46u);
    EXPECT_EQ(d.dec.full_dict_size, 0u);
    Bytes rest(stream.begin() + len, stream.end());
    // The output in the outcome starts at the beginning of the buffer, so it is compared with all
    // of the data, while the consumed count covers just the remainder.
    EXPECT_EQ(d.run(rest), ok(w.data, rest.size()));
}

TEST(LzmaSymbols, EveryKindOfSymbolAndLiteralCoderSelection)
{
    // The cases run from a single literal coder to the 4096 that lc 8 and lp 4 give, and take pb
    // from 0 to 4.
    struct Case {
        uint32_t lc, lp, pb;
    } cases[] = {{3, 0, 2}, {8, 4, 4}, {0, 4, 0}, {8, 0, 1}, {0, 0, 0}, {4, 0, 4}};
    Bytes text = sample_data(5000, 21);
    for (Case &c : cases) {
        LzmaWriter w(c.lc, c.lp, c.pb);
        w.literals(Bytes(text.begin(), text.begin() + 1000));
        w.match(999, 50);
        // Distance and length are coded in several ways by size. A stored distance of 3 is given
        // by its slot alone, 12 adds modelled bits, and 700, 999 and 4000 add direct bits. Lengths
        // 3 and 9 use the low tree, 17 the middle one, and 50 and 273 the high one.
        w.match(3, 273);
        w.literals(Bytes(text.begin() + 1000, text.begin() + 1100));  // matched literals first
        // The repeats use all four recent distances and their reordering. After the two matches
        // the list is 3, 999, 0, 0; rep(1) moves 999 to the front, and rep(2) and rep(3) then pick
        // up zeros still there from the start, which mean the previous byte.
        w.rep(1, 7);
        w.rep(2, 20);
        w.rep(3, 100);
        w.short_rep();
        w.rep(0, 2);
        w.match(700, 17);
        w.match(12, 9);
        w.literals(Bytes(text.begin() + 1100, text.end()));
        w.match(4000, 3);
        Bytes stream = lzma_stream(w, true);
        Bytes props = lzma_test::lzma_props_bytes(c.lc, c.lp, c.pb, 1 << 16);
        for (Cut cut : {CUT_WHOLE, CUT_BYTES, CUT_RANDOM}) {
            Lzma d(props, w.data.size());
            ASSERT_EQ(d.alloc_rc, RC_OK);
            EXPECT_EQ(d.run(stream, cut), ok(w.data, stream.size())) << c.lc << c.lp << c.pb << " cut " << cut;
        }
    }
}

// ---- LZMA2 --------------------------------------------------------------------

TEST(Lzma2Props, DictionarySizesAndLimits)
{
    // An even or odd byte p stands for 2 or 3 shifted left by p / 2 + 11: 0 gives 2 << 11 = 4096,
    // 1 gives 3 << 11 = 6144 and 19 gives 3 << 20 = 3145728. 40 is the special case for the
    // largest 32-bit size, and the first refused value is 41.
    struct Case {
        uint8_t prop;
        ResultCode rc;
        uint32_t dict_size;
    } cases[] = {{0, RC_OK, 4096},           {1, RC_OK, 6144},           {19, RC_OK, 3145728},
                 {38, RC_OK, 0x80000000u},   {39, RC_OK, 0xC0000000u},   {40, RC_OK, 0xFFFFFFFF},
                 {41, RC_ERROR_UNSUPPORTED, 0}, {255, RC_ERROR_UNSUPPORTED, 0}};
    for (Case &c : cases) {
        Lzma2Decoder dec{};
        ASSERT_EQ(lzma2_alloc_probs(&dec, c.prop), c.rc) << (int)c.prop;
        if (c.rc == RC_OK) {
            EXPECT_EQ(dec.lzma.props.dict_size, c.dict_size) << (int)c.prop;
            // LZMA2 limits lc + lp to 4, so one table of 1846 + 768 * 16 = 14134 entries serves
            // whatever properties later chunks bring.
            EXPECT_EQ(dec.lzma.prob_count, 14134u);
        } else {
            EXPECT_EQ(dec.lzma.prob_table, nullptr);
        }
        lzma_free_probs(&dec.lzma);
    }
}

TEST(Lzma2Feeding, RealStreamsWholeOneBytePerCallAndRandomCuts)
{
    // Noise in the middle makes liblzma write stored chunks between LZMA ones.
    Bytes data = sample_data(200000, 7);
    // A generator separate from the one in sample_data; 80000 random bytes span more than one
    // chunk and do not compress.
    std::mt19937 rng(5);
    for (size_t i = 70000; i < 150000; i++)
        data[i] = (uint8_t)rng();
    // The size byte has to cover the dictionary used by the filter. 22 gives the 8 MiB of preset 6
    // and 0 gives 4 KiB, while 16 gives 1 MiB, more than the 512 KiB the last filter uses. lc, lp
    // and pb are not passed in, since LZMA2 chunks carry them.
    struct Case {
        const char *name;
        uint8_t prop;
        std::string filter;
    } cases[] = {
        {"preset 6", 22, lzma2_filter("")},
        {"4 KiB dictionary, lc 0 lp 2 pb 0", 0, lzma2_filter("'dict_size': 4096, 'lc': 0, 'lp': 2, 'pb': 0")},
        {"lc 4", 16, lzma2_filter("'dict_size': 1 << 19, 'lc': 4, 'lp': 0, 'pb': 4")},
    };
    for (Case &c : cases) {
        Bytes stream = python_raw(data, c.filter);
        Lzma2 whole(c.prop, data.size());
        Outcome expected = whole.run(stream);
        ASSERT_EQ(expected, ok(data, stream.size())) << c.name;
        for (Cut cut : {CUT_BYTES, CUT_RANDOM}) {
            Lzma2 d(c.prop, data.size());
            EXPECT_EQ(d.run(stream, cut), expected) << c.name << " cut " << cut;
        }
    }
}

// One chunk of each kind, with the writer's model carried across chunks.
struct Chunked {
    // The writer outlives the single chunks: its data is the expected output of the whole stream,
    // and its model carries over wherever the decoder's does.
    LzmaWriter w{3, 0, 2};
    Bytes stream;
    uint8_t props_byte = 93;

    void stored(bool reset_dict, const Bytes &bytes)
    {
        if (reset_dict)
            w.reset_dict();
        // Stored bytes bypass the range coder but do enter the dictionary. Adding them to the
        // writer's data lets later matches refer to them.
        w.data.insert(w.data.end(), bytes.begin(), bytes.end());
        lzma_test::append_stored_chunk(stream, reset_dict, bytes);
    }
    // level: 0 none, 1 state, 2 state and props, 3 all; body writes symbols.
    template <typename Body>
    void lzma(uint32_t level, Body body, int props = -2)
    {
        // The writer resets exactly what the control byte will tell the decoder to reset; if the
        // two differed, they would code with different probabilities and distances.
        if (level == 3)
            w.reset_dict();
        else if (level >= 1)
            w.reset_state();
        // Each LZMA chunk starts a range coder of its own, even at level 0, where probabilities
        // and recent distances continue.
        w.new_range_coder();
        size_t before = w.data.size();
        body(w);
        Bytes packed = w.finish();
        // -2 means the usual choice: the property byte for levels 2 and 3, and -1, no property
        // byte, for the lower ones. A test passes another value to write a byte that does not fit
        // the level or the writer.
        if (props == -2)
            props = level >= 2 ? props_byte : -1;
        // The unpacked size in the header is the number of bytes the body added, not the total so
        // far.
        lzma_test::append_lzma_chunk(stream, level, (uint32_t)(w.data.size() - before), packed, props);
    }
    // Adds the closing zero control byte to a copy, so that stream itself stays open for more
    // chunks or for changes by a test.
    Bytes end() const
    {
        Bytes s = stream;
        s.push_back(0x00);
        return s;
    }
};

TEST(Lzma2Chunks, EveryControlByteClassAndCarriedState)
{
    Bytes text = sample_data(3000, 31);
    Chunked c;
    c.stored(true, Bytes(text.begin(), text.begin() + 500));              // 0x01
    // The properties have to come with this chunk because a stored chunk brings none. The distance
    // of 500 reaches the first stored byte, across the chunk boundary.
    c.lzma(2, [&](LzmaWriter &w) { w.match(499, 40), w.literals({1, 2}); });  // 0xC0: after 0x01
    // rep(0, 9) uses the distance 500 left by the chunk before, so it decodes correctly only if
    // level 0 kept the recent distances.
    c.lzma(0, [&](LzmaWriter &w) { w.rep(0, 9), w.literals({3}); });    // 0x80: reps carried over
    c.stored(false, Bytes(text.begin() + 500, text.begin() + 700));       // 0x02
    c.lzma(1, [&](LzmaWriter &w) { w.literals({4, 5}), w.match(300, 30); });  // 0xA0
    // This is control byte 0xE0, which resets everything. The distance of 300 goes back exactly to
    // the first literal after the reset.
    c.lzma(3, [&](LzmaWriter &w) { w.literals(Bytes(text.begin(), text.begin() + 300)), w.match(299, 5); });
    Bytes stream = c.end();
    for (Cut cut : {CUT_WHOLE, CUT_BYTES, CUT_RANDOM}) {
        Lzma2 d(16, c.w.data.size());
        EXPECT_EQ(d.run(stream, cut), ok(c.w.data, stream.size())) << cut;
    }
}

// An expectation of a stream that must not end well, whichever way.
constexpr ResultCode NOT_ENDED = -1;

TEST(Lzma2Chunks, StreamRulesAndBrokenHeaders)
{
    Bytes five = {'a', 'b', 'c', 'd', 'e'};
    // Literals need no dictionary, so when a chunk made with this body is refused, the cause is
    // its header or its place in the stream.
    auto lit = [](LzmaWriter &w) { w.literals({'x', 'y', 'z'}); };
    struct Case {
        const char *name;
        Bytes stream;
        ResultCode rc;
        size_t consumed;  // SIZE_MAX: not checked
        size_t out;
    };
    std::vector<Case> cases;
    cases.push_back({"end byte alone", {0x00}, RC_OK, 1, 0});
    // A stored chunk's header is the control byte and the size minus one, high byte first: 0x00
    // 0x04 means 5. Three header bytes, 5 data bytes and the end byte make the 9 consumed.
    cases.push_back({"stored chunk of five, then end", {0x01, 0x00, 0x04, 'a', 'b', 'c', 'd', 'e', 0x00}, RC_OK,
                     9, 5});
    cases.push_back({"stored without reset first", {0x02, 0x00, 0x04, 'a', 'b', 'c', 'd', 'e', 0x00},
                     RC_ERROR_DATA, SIZE_MAX, 0});
    // Control bytes from 0x03 to 0x7F have no meaning in LZMA2. They are refused on sight, so just
    // that one byte is consumed.
    cases.push_back({"control byte 3", {0x03, 0x00}, RC_ERROR_DATA, 1, 0});
    cases.push_back({"control byte 0x7F", {0x7F}, RC_ERROR_DATA, 1, 0});
    for (uint32_t level : {0u, 1u, 2u}) {
        Chunked c;
        c.lzma(level, lit, level == 2 ? 93 : -1);
        cases.push_back({"first LZMA chunk below level 3", c.end(), RC_ERROR_DATA, SIZE_MAX, 0});
    }
    {
        Chunked c;
        c.stored(true, five);
        // The stored chunk set up the dictionary but no properties, and level 1 brings none. The 5
        // stored bytes stay in the output.
        c.lzma(1, lit);
        cases.push_back({"level 1 after 0x01: properties required", c.end(), RC_ERROR_DATA, SIZE_MAX, 5});
    }
    {
        Chunked c;
        c.stored(true, five);
        c.lzma(0, lit);
        cases.push_back({"level 0 after 0x01", c.end(), RC_ERROR_DATA, SIZE_MAX, 5});
    }
    {
        Chunked c;
        c.stored(true, five);
        // The match copies the five stored bytes, which is possible only because level 2 resets
        // state and properties but not the dictionary: 5 + 5 = 10 bytes.
        c.lzma(2, [](LzmaWriter &w) { w.match(4, 5); });
        cases.push_back({"level 2 after 0x01 keeps the dictionary", c.end(), RC_OK, SIZE_MAX, 10});
    }
    // 21 is lc 3 with lp 2 and 5 is lc 5. Plain LZMA would accept both, but their sum of 5 exceeds
    // the LZMA2 limit. The refusal comes with the sixth header byte, after the control byte and
    // two sizes of two bytes each, before any packed data.
    for (int props : {225, 3 + 9 * 2, 5 + 9 * 0}) {  // 225, lc 3 + lp 2, lc 5
        Chunked c;
        c.lzma(3, lit, props);
        cases.push_back({"chunk properties out of range", c.end(), RC_ERROR_DATA, 6, 0});
    }
    {
        Chunked c;
        c.props_byte = 4 + 9 * 0 + 45 * 4;  // lc 4 lp 0 pb 4: the sum limit itself
        // The property byte only goes into the header; the writer has to be switched to the same
        // values separately, or it would code with lc 3 and pb 2.
        c.w.set_props(4, 0, 4);
        c.lzma(3, [](LzmaWriter &w) { w.literals({'x', 'y', 'z', 'y', 'x'}); });
        cases.push_back({"lc + lp = 4 accepted", c.end(), RC_OK, SIZE_MAX, 5});
    }
    {
        // A dictionary reset at a nonzero position: the next chunk's first
        // symbol cannot reach back before it.
        for (int kind = 0; kind < 2; kind++) {
            Chunked c;
            c.stored(true, five);
            // The five stored bytes are still in the buffer, so the position alone does not rule
            // these distances out. The decoder has to count from the reset, after which nothing
            // has been produced yet.
            c.lzma(3, [kind](LzmaWriter &w) {
                if (kind == 0)
                    w.rep(0, 3);
                else
                    w.match(2, 3);
            });
            cases.push_back({"reach back across a dictionary reset", c.end(), RC_ERROR_DATA, SIZE_MAX, 5});
        }
    }
    {
        Chunked c;
        c.lzma(3, lit);
        Bytes s = c.stream;
        // One packed byte more than the data needs.
        s[4]++;
        s.push_back(0x00);
        s.push_back(0x00);
        cases.push_back({"spare packed byte in a chunk", s, RC_ERROR_DATA, SIZE_MAX, 3});
    }
    {
        Chunked c;
        // LZMA2 ends chunks by their sizes and allows no end marker in them. The three literals
        // are already out when the error is found.
        c.lzma(3, [](LzmaWriter &w) { w.literals({1, 2, 3}), w.end_marker(); });
        cases.push_back({"end marker inside a chunk", c.end(), RC_ERROR_DATA, SIZE_MAX, 3});
    }
    {
        Chunked c;
        c.lzma(3, lit);
        Bytes s = c.stream;
        // Byte 2 is the low byte of the unpacked size minus one, so 2 becomes 3.
        s[2]++;  // declares 4 bytes, the data makes 3
        s.push_back(0x00);
        // The decoder may wait for more packed bytes that never come; the
        // folder decoder turns that into a data error.
        cases.push_back({"chunk data shorter than its unpacked size", s, NOT_ENDED, SIZE_MAX, SIZE_MAX});
    }
    for (Case &k : cases) {
        for (Cut cut : {CUT_WHOLE, CUT_BYTES}) {
            // 64 bytes are more than any of these streams produces, so the output limit plays no
            // part in the results.
            Lzma2 d(16, 64);
            Outcome o = d.run(k.stream, cut, DEC_FINISH_NONE);
            if (k.rc == NOT_ENDED) {
                // The cut may decide whether the decoder reports an error or keeps waiting for
                // input; what it must not do is report a proper end.
                EXPECT_TRUE(o.rc == RC_ERROR_DATA || o.status != DEC_STATUS_END_MARK) << k.name << " cut " << cut;
            } else {
                EXPECT_EQ(o.rc, k.rc) << k.name << " cut " << cut;
            }
            if (k.consumed != SIZE_MAX) {
                EXPECT_EQ(o.consumed, k.consumed) << k.name << " cut " << cut;
            }
            if (k.out != SIZE_MAX) {
                EXPECT_EQ(o.out.size(), k.out) << k.name << " cut " << cut;
            }
            if (k.rc == RC_OK) {
                EXPECT_EQ(o.status, DEC_STATUS_END_MARK) << k.name;
            }
        }
    }
}

TEST(Lzma2Chunks, StoredChunkSplitByTheOutputLimit)
{
    Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes stream;
    lzma_test::append_stored_chunk(stream, true, ten);
    stream.push_back(0x00);
    {
        Lzma2 d(0, 10);
        // Half of the chunk is still to come at limit 5. In finish mode that is a data error, yet
        // the five bytes that fit are delivered.
        Outcome o = d.run(stream, CUT_WHOLE, DEC_FINISH_AT_LIMIT, 5);
        EXPECT_EQ(o.rc, RC_ERROR_DATA);
        EXPECT_EQ(o.out, Bytes(ten.begin(), ten.begin() + 5));
    }
    Lzma2 d(0, 10);
    size_t len = stream.size();
    LzmaStatus st;
    // The same limit without the finish mode is a normal stop: the decoder remembers how much of
    // the stored chunk is left.
    ASSERT_EQ(lzma2_decode_to_dict(&d.dec, 5, stream.data(), &len, DEC_FINISH_NONE, &st), RC_OK);
    EXPECT_EQ(st, DEC_STATUS_AT_LIMIT);
    EXPECT_EQ(d.dec.lzma.dict_pos, 5u);
    Bytes rest(stream.begin() + len, stream.end());
    // The remainder begins in the middle of the chunk, with no header in front, so this succeeds
    // only if the chunk's state survived the stop.
    EXPECT_EQ(d.run(rest), ok(ten, rest.size()));
}

TEST(Lzma2Chunks, LzmaChunkSplitByTheOutputLimit)
{
    Chunked c;
    // The output is 4 + 100 + 1 = 105 bytes, nearly all of it from one match.
    c.lzma(3, [](LzmaWriter &w) { w.literals({1, 2, 3, 4}), w.match(3, 100), w.literals({9}); });
    Bytes stream = c.end();
    Lzma2 d(16, c.w.data.size());
    size_t pos = 0;
    LzmaStatus st = DEC_STATUS_NONE;
    // The last call must let the stream end at the limit.
    size_t size = c.w.data.size();
    // The limit goes 7, 20, 33 and so on to 98 and is then capped at 105. The first eight limits
    // all fall inside the match, so it is interrupted and resumed again and again. The call count
    // bounds the loop if the end is never reached.
    for (size_t limit = 7, calls = 0; st != DEC_STATUS_END_MARK && calls < 100;
         limit = std::min(limit + 13, size), calls++) {
        size_t len = stream.size() - pos;
        // The earlier limits lie in the middle of the data, where finish mode would turn the stop
        // into an error.
        LzmaFinishMode mode = limit == size ? DEC_FINISH_AT_LIMIT : DEC_FINISH_NONE;
        ASSERT_EQ(lzma2_decode_to_dict(&d.dec, limit, stream.data() + pos, &len, mode, &st), RC_OK);
        pos += len;
        ASSERT_LE(d.dec.lzma.dict_pos, limit);
    }
    EXPECT_EQ(pos, stream.size());
    EXPECT_EQ(d.buf, c.w.data);
}

// ---- Damaged streams -------------------------------------------------------------

// Every outcome is a clean one: an error, or success with some output; the
// sanitizers catch any access outside the buffers, the guard a hang.
TEST(LzmaDamage, TruncatedFlippedAndGarbageStreamsEndCleanly)
{
    Bytes data = sample_data(6000, 41);
    Bytes l1 = python_raw(data, lzma1_filter("'dict_size': 65536"));
    Bytes l2 = python_raw(data, lzma2_filter("'dict_size': 65536"));
    std::mt19937 rng(77);
    for (int lzma2 = 0; lzma2 < 2; lzma2++) {
        const Bytes &good = lzma2 ? l2 : l1;
        std::vector<Bytes> damaged;
        // Prefixes of growing length, starting with the empty one. The step is 1 at first and
        // grows with n, so cuts are dense around the headers and sparse later; the full length is
        // never reached.
        for (size_t n = 0; n < good.size(); n += 1 + n / 16)
            damaged.push_back(Bytes(good.begin(), good.begin() + n));
        // Flips one random bit in every third byte, one damaged copy for each, so the length stays
        // that of the good stream.
        for (size_t i = 0; i < good.size(); i += 3) {
            Bytes b = good;
            b[i] ^= (uint8_t)(1u << (rng() % 8));
            damaged.push_back(b);
        }
        for (int i = 0; i < 50; i++) {
            Bytes b(1 + rng() % 3000);
            for (uint8_t &x : b)
                x = (uint8_t)rng();
            // Only every other garbage stream gets the zero; the rest keep a random first byte.
            // For LZMA2 a leading zero is the end byte instead.
            if (i % 2)
                b[0] = 0;  // get past the first range-decoder byte
            damaged.push_back(b);
        }
        for (size_t k = 0; k < damaged.size(); k++) {
            Outcome o;
            if (lzma2) {
                Lzma2 d(16, data.size());
                // Even entries are fed whole and odd ones in random pieces, so both ways of
                // feeding see each kind of damage.
                o = d.run(damaged[k], k % 2 ? CUT_RANDOM : CUT_WHOLE);
            } else {
                Lzma d(PROPS_LC3_PB2_64K, data.size());
                o = d.run(damaged[k], k % 2 ? CUT_RANDOM : CUT_WHOLE);
            }
            // Damaged input may only be reported as bad data; an unsupported or out-of-memory
            // result would point to something other than the stream.
            EXPECT_TRUE(o.rc == RC_OK || o.rc == RC_ERROR_DATA) << k;
            EXPECT_LE(o.out.size(), data.size());
            // Streams with a flipped bit are as long as the good one and so exempt: the flip may
            // leave the amount of output unchanged.
            if (o.rc == RC_OK && o.status == DEC_STATUS_END_MARK && damaged[k].size() < good.size()) {
                EXPECT_LT(o.out.size(), data.size()) << "a cut stream cannot end complete " << k;
            }
        }
    }
}

}  // namespace
