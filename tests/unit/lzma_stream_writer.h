// SPDX-License-Identifier: MIT
// Test-only writers of LZMA and LZMA2 streams, symbol by symbol, so that a
// test can say exactly which symbols a stream holds: recent distances before
// any byte, a distance at the dictionary's edge, an lc of 8 with an lp of 4,
// chunks of each control-byte class. Python's lzma cannot be told to write
// these; its streams serve the tests of real data.
#pragma once

#include <stdint.h>

#include <vector>

namespace lzma_test {

// Range encoder: the inverse of the decoder's arithmetic.
struct RangeEncoder {
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFF;
    // Held back because a later carry can still raise it by one.
    uint8_t cache = 0;
    // Counts cache plus the 0xFF bytes waiting behind it.
    uint64_t cache_size = 1;
    std::vector<uint8_t> out;

    void shift_low()
    {
        // A top byte of 0xFF without a carry is only counted, since a later carry could turn it to
        // 0x00. Otherwise the held bytes go out: cache 0x12, one waiting 0xFF and a carry give
        // 0x13 0x00.
        if ((uint32_t)low < 0xFF000000u || (low >> 32) != 0) {
            uint8_t carry = (uint8_t)(low >> 32);
            uint8_t temp = cache;
            do {
                out.push_back((uint8_t)(temp + carry));
                temp = 0xFF;
            } while (--cache_size != 0);
            cache = (uint8_t)(low >> 24);
        }
        cache_size++;
        low = (low & 0x00FFFFFF) << 8;
    }
    void normalize()
    {
        while (range < (1u << 24)) {
            range <<= 8;
            shift_low();
        }
    }
    void bit(uint16_t &p, uint32_t b)
    {
        // p is the chance of a 0 in 2048ths. Each bit moves it 1/32 of the way towards what was
        // coded, 1024 to 1056 or 992; rounding keeps it within 31..2017, so neither part of the
        // range is ever empty.
        uint32_t bound = (range >> 11) * p;
        if (b == 0) {
            range = bound;
            p = (uint16_t)(p + ((2048 - p) >> 5));
        } else {
            low += bound;
            range -= bound;
            p = (uint16_t)(p - (p >> 5));
        }
        normalize();
    }
    void direct(uint32_t value, int nbits)
    {
        for (int i = nbits - 1; i >= 0; i--) {
            range >>= 1;
            if ((value >> i) & 1)
                low += range;
            normalize();
        }
    }
    std::vector<uint8_t> finish()
    {
        // Four shifts empty low; the fifth, with low at 0, releases cache and any counted 0xFF
        // bytes.
        for (int i = 0; i < 5; i++)
            shift_low();
        return out;
    }
};

// The LZMA model and the output it describes. Distances are 0-based here
// (the distance 0 names the byte just before the write position).
struct LzmaWriter {
    uint32_t lc, lp, pb;
    std::vector<uint16_t> probs;
    RangeEncoder rc;
    std::vector<uint8_t> data;   // everything the symbols produce
    size_t span_start = 0;       // data index of the last dictionary reset
    uint32_t state = 0;
    uint32_t reps[4] = {0, 0, 0, 0};

    LzmaWriter(uint32_t lc_, uint32_t lp_, uint32_t pb_) : lc(lc_), lp(lp_), pb(pb_) { reset_state(); }

    void reset_state()
    {
        // 768 probabilities per literal context follow the 1846 of the other symbols: lc 3 with lp
        // 0 makes 7990. 1024 is an even chance.
        probs.assign(1846 + (768u << (lc + lp)), 1024);
        state = 0;
        reps[0] = reps[1] = reps[2] = reps[3] = 0;
    }
    // A new properties set (LZMA2 chunks), with a state reset.
    void set_props(uint32_t lc_, uint32_t lp_, uint32_t pb_)
    {
        lc = lc_, lp = lp_, pb = pb_;
        reset_state();
    }
    void reset_dict()
    {
        // Earlier output stays in data; only positions start again from 0.
        span_start = data.size();
        reset_state();
    }
    // Every LZMA2 chunk starts a range coder of its own.
    void new_range_coder() { rc = RangeEncoder(); }
    std::vector<uint8_t> finish() { return rc.finish(); }

    uint32_t span_pos() const { return (uint32_t)(data.size() - span_start); }
    uint32_t pos_state() const { return span_pos() & ((1u << pb) - 1); }
    uint8_t byte_at(uint32_t dist) const
    {
        // A distance reaching before the first byte reads as 0.
        return dist < data.size() ? data[data.size() - 1 - dist] : 0;
    }

    void tree(uint32_t base, int nbits, uint32_t value)
    {
        // m is the path so far behind a leading 1: the value 5 in three bits uses base + 1, + 3
        // and + 6.
        uint32_t m = 1;
        for (int i = nbits - 1; i >= 0; i--) {
            uint32_t b = (value >> i) & 1;
            rc.bit(probs[base + m], b);
            m = (m << 1) + b;
        }
    }
    void reverse_tree(uint32_t base, int nbits, uint32_t value)
    {
        // Lowest bit first: the value 6 in three bits uses base + 1, + 2 and + 5.
        uint32_t m = 1;
        for (int i = 0; i < nbits; i++) {
            uint32_t b = (value >> i) & 1;
            rc.bit(probs[base + m], b);
            m = (m << 1) + b;
        }
    }
    void length(uint32_t base, uint32_t len)
    {
        // len must be 2..273; a smaller one wraps. The last tree starts at 18, so 20 is coded
        // there as 2. Runs before copy(), which would change pos_state.
        uint32_t l = len - 2;
        if (l < 8) {
            rc.bit(probs[base], 0);
            tree(base + 2 + pos_state() * 8, 3, l);
        } else if (l < 16) {
            rc.bit(probs[base], 1);
            rc.bit(probs[base + 1], 0);
            tree(base + 130 + pos_state() * 8, 3, l - 8);
        } else {
            rc.bit(probs[base], 1);
            rc.bit(probs[base + 1], 1);
            tree(base + 258, 8, l - 16);
        }
    }
    void copy(uint32_t dist, uint32_t len)
    {
        // data grows with each byte, so a fixed dist may overlap its own output: "ab" with dist 1
        // and len 4 gains "abab".
        for (uint32_t i = 0; i < len; i++)
            data.push_back(byte_at(dist));
    }

    void literal(uint8_t b)
    {
        rc.bit(probs[state * 16 + pos_state()], 0);
        uint32_t coder = 0;
        // The context joins low position bits and the top lc bits of the previous byte: lc 3, lp 0
        // and 0x61 give 3. A span's first byte has no previous byte and takes context 0.
        if (span_pos() != 0)
            coder = ((span_pos() & ((1u << lp) - 1)) << lc) + (data.back() >> (8 - lc));
        uint32_t base = 1846 + 768 * coder;
        if (state < 7) {
            tree(base, 8, b);
        } else {
            // After a match the byte at the latest distance guides the coding. offs stays 0x100
            // while its bits agree with b; the first difference makes it 0, and the rest uses the
            // plain tree in entries 1..255.
            uint32_t match_byte = byte_at(reps[0]);
            uint32_t sym = 1, offs = 0x100;
            for (int i = 7; i >= 0; i--) {
                uint32_t bit = (b >> i) & 1;
                match_byte <<= 1;
                uint32_t mbit = offs & match_byte;
                rc.bit(probs[base + offs + mbit + sym], bit);
                sym = (sym << 1) + bit;
                offs &= bit ? mbit : ~mbit;
            }
        }
        // Literals lead back to state 0 in steps, such as 7, 4, 1, 0; states from 7 up mean the
        // last symbol was a match or repeat.
        state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
        data.push_back(b);
    }
    void literals(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes)
            literal(b);
    }
    void distance(uint32_t len, uint32_t dist)
    {
        uint32_t len_state = len - 2 < 4 ? len - 2 : 3;
        uint32_t slot;
        if (dist < 4) {
            slot = dist;
        } else {
            // The slot holds the top bit's index and the bit below it. For dist 100, top is 6 and
            // the next bit is 1, so slot 13, base 96 and a remainder of 4.
            int top = 31 - __builtin_clz(dist);
            slot = (uint32_t)(2 * top) + ((dist >> (top - 1)) & 1);
        }
        tree(432 + len_state * 64, 6, slot);
        if (slot >= 4) {
            uint32_t footer = (slot >> 1) - 1;
            uint32_t base = (2 | (slot & 1)) << footer;
            uint32_t reduced = dist - base;
            if (slot < 14) {
                // m starts at 1, so slot 4 begins at exactly 688 and slot 13 ends at 801, just
                // below the tree at 802.
                reverse_tree(688 + base - slot - 1, (int)footer, reduced);
            } else {
                // Only the lowest four bits are modelled; those above go out at even odds.
                rc.direct(reduced >> 4, (int)footer - 4);
                reverse_tree(802, 4, reduced & 15);
            }
        }
    }
    // A match with a new distance (len 2..273).
    void match(uint32_t dist, uint32_t len)
    {
        rc.bit(probs[state * 16 + pos_state()], 1);
        rc.bit(probs[192 + state], 0);
        length(818, len);
        distance(len, dist);
        reps[3] = reps[2], reps[2] = reps[1], reps[1] = reps[0], reps[0] = dist;
        state = state < 7 ? 7 : 10;
        copy(dist, len);
    }
    // A match with recent distance k (0..3).
    void rep(int k, uint32_t len)
    {
        rc.bit(probs[state * 16 + pos_state()], 1);
        rc.bit(probs[192 + state], 1);
        if (k == 0) {
            rc.bit(probs[204 + state], 0);
            rc.bit(probs[240 + state * 16 + pos_state()], 1);
        } else {
            rc.bit(probs[204 + state], 1);
            if (k == 1) {
                rc.bit(probs[216 + state], 0);
            } else {
                rc.bit(probs[216 + state], 1);
                rc.bit(probs[228 + state], k == 3);
            }
            uint32_t d = reps[k];
            // Moves the chosen distance to the front: {1, 2, 3, 4} with k 2 becomes {3, 1, 2, 4}.
            for (int i = k; i > 0; i--)
                reps[i] = reps[i - 1];
            reps[0] = d;
        }
        length(1332, len);
        state = state < 7 ? 8 : 11;
        copy(reps[0], len);
    }
    void short_rep()
    {
        rc.bit(probs[state * 16 + pos_state()], 1);
        rc.bit(probs[192 + state], 1);
        rc.bit(probs[204 + state], 0);
        // This 0 is what tells a one-byte repeat from rep(0, len), which codes a 1 here and then a
        // length.
        rc.bit(probs[240 + state * 16 + pos_state()], 0);
        state = state < 7 ? 9 : 11;
        copy(reps[0], 1);
    }
    void end_marker()
    {
        rc.bit(probs[state * 16 + pos_state()], 1);
        rc.bit(probs[192 + state], 0);
        length(818, 2);
        // The largest distance serves as the marker, so nothing is copied and reps and state stay
        // unchanged.
        distance(2, 0xFFFFFFFF);
    }
};

inline std::vector<uint8_t> lzma_props_bytes(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dict_size)
{
    // lc 3, lp 0 and pb 2 give 93; the dictionary size follows lowest byte first.
    return {(uint8_t)((pb * 5 + lp) * 9 + lc), (uint8_t)dict_size, (uint8_t)(dict_size >> 8),
            (uint8_t)(dict_size >> 16), (uint8_t)(dict_size >> 24)};
}

// LZMA2 chunk headers and bodies.
inline void append_stored_chunk(std::vector<uint8_t> &s, bool reset_dict, const std::vector<uint8_t> &bytes)
{
    // Sizes are stored less one in 16 bits, so bytes must hold 1 to 65536; empty input would wrap.
    uint32_t n = (uint32_t)bytes.size() - 1;
    s.push_back(reset_dict ? 0x01 : 0x02);
    s.push_back((uint8_t)(n >> 8));
    s.push_back((uint8_t)n);
    s.insert(s.end(), bytes.begin(), bytes.end());
}

// level 0..3; props_byte is written for levels 2 and 3 (or when forced >= 0).
inline void append_lzma_chunk(std::vector<uint8_t> &s, uint32_t level, uint32_t unpacked,
                              const std::vector<uint8_t> &packed, int props_byte)
{
    uint32_t u = unpacked - 1, p = (uint32_t)packed.size() - 1;
    // The low five bits carry bits 16 to 20 of the unpacked size less one: level 3 with 65537
    // bytes gives 0xE1.
    s.push_back((uint8_t)(0x80 | (level << 5) | (u >> 16)));
    s.push_back((uint8_t)(u >> 8));
    s.push_back((uint8_t)u);
    s.push_back((uint8_t)(p >> 8));
    s.push_back((uint8_t)p);
    if (props_byte >= 0)
        s.push_back((uint8_t)props_byte);
    s.insert(s.end(), packed.begin(), packed.end());
}

}  // namespace lzma_test
