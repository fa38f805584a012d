// SPDX-License-Identifier: MIT
// LZMA decoding: properties, model resets, the symbol loop that decodes in
// place from the caller's input, and the driver that lets that input be cut
// anywhere (the range decoder's start, a 20-byte margin, a trial decode and
// the stash).
#include "lzma/lzma_decoder.h"

#include <string.h>

#include "archive/memory.h"
#include "lzma/lzma_steps.h"

namespace {

// Range decoder.
constexpr uint16_t RC_PROB_INIT = RC_MODEL_TOTAL / 2;
constexpr uint32_t RC_INIT_BYTES = 5;

// State machine: states below LZMA_LIT_STATES follow a literal.
constexpr uint32_t LZMA_LIT_STATES = 7;
constexpr uint32_t LZMA_DIST_FOLLOWS = 12;  // added to state while a new distance is decoded
constexpr uint32_t LZMA_POS_STATES_MAX = 16;
// States after a match: in the first column the symbol before it was a
// literal, in the second a match or repeat.
constexpr uint32_t LZMA_STATE_MATCH = 7, LZMA_STATE_MATCH_AFTER_MATCH = 10;
constexpr uint32_t LZMA_STATE_REP = 8, LZMA_STATE_REP_AFTER_MATCH = 11;
constexpr uint32_t LZMA_STATE_SHORT_REP = 9, LZMA_STATE_SHORT_REP_AFTER_MATCH = 11;

// Length coder, relative to its base.
constexpr uint32_t LEN_CHOICE = 0;
constexpr uint32_t LEN_CHOICE2 = 1;
constexpr uint32_t LEN_LOW = 2;
constexpr uint32_t LEN_MID = 130;
constexpr uint32_t LEN_HIGH = 258;
constexpr uint32_t LEN_LOW_BITS = 3;  // also the middle trees' bits
constexpr uint32_t LEN_LOW_SYMBOLS = 1u << LEN_LOW_BITS;
constexpr uint32_t LEN_HIGH_BITS = 8;

// Distances.
constexpr uint32_t DIST_SLOT_BITS = 6;
constexpr uint32_t DIST_LEN_STATES = 4;
constexpr uint32_t DIST_MODEL_START = 4;  // first slot with extra bits
constexpr uint32_t DIST_MODEL_END = 14;   // first slot with direct bits
constexpr uint32_t DIST_ALIGN_BITS = 4;
constexpr uint32_t DIST_END_MARK = 0xFFFFFFFF;
constexpr uint32_t MATCH_LEN_MIN = 2;

enum TrialResult : uint32_t {
    TRIAL_SHORT = 0,    // the bytes do not hold the whole next symbol
    TRIAL_LITERAL = 1,  // a literal
    TRIAL_MATCH = 2,    // a match with a new distance, the end marker included
    TRIAL_REP = 3,      // a match with a recent distance, or a one-byte repeat
};

uint32_t prob_count_for(const LzmaProps *props)
{
    return LZMA_PROB_LITERAL + (LZMA_LITERAL_CODER_SIZE << (props->lc + props->lp));
}

// Copies n match bytes to pos, front to back, so that an overlapping source
// re-reads bytes of the same copy. The source lies rep bytes behind pos,
// inside the dictionary span: rep is a distance the symbol loop accepted,
// and why that keeps it within the span (never before the buffer's start)
// is written beside copy_match_fast; the pending copy and the trial decode
// read with the same rep0 at a later position of the same span.
inline void copy_match(uint8_t *dict, size_t pos, uint32_t rep, uint32_t n)
{
    uint8_t *dst = dict + pos;
    const uint8_t *from = dst - rep;
    uint8_t *end = dst + n;
    do
        *dst++ = *from++;
    while (dst != end);
}

// Completes, up to limit, a match that an earlier output limit cut short.
void lzma_flush_pending(LzmaDecoder *dec, size_t limit)
{
    uint32_t len = dec->pending_len;
    if (len == 0 || len >= LZMA_PENDING_END)
        return;
    size_t room = limit - dec->dict_pos;
    uint32_t n = len < room ? len : (uint32_t)room;
    if (n == 0)
        return;
    if (dec->full_dict_size == 0 && dec->props.dict_size - dec->stream_pos <= n)
        dec->full_dict_size = dec->props.dict_size;
    dec->stream_pos += n;
    dec->pending_len = len - n;
    copy_match(dec->dict_buf, dec->dict_pos, dec->rep0, n);
    dec->dict_pos += n;
}

__attribute__((always_inline)) inline void rc_load(uint32_t *prob, const uint16_t *p)
{
    *prob = *p;
}

// ---- Symbol loop --------------------------------------------------------

// The loop works on locals; every bit is preceded by a normalisation, and
// the caller's margin guarantees the input bytes, so nothing here tests for
// the end of the input.
//
// Bit decoding in three steps, so that the two outcomes are plain branches:
// if (RC_IS_0(p)) { RC_UPDATE_0(p); ... } else { RC_UPDATE_1(p); ... }
// prob and bound are locals of the loop. The normalisation is rare and kept
// a branch rather than predicated, so that the common path is short.
#define RC_IS_0(p) (rc_load(&prob, (p)), rc_norm(&range, &code, &in), bound = (range >> RC_MODEL_BITS) * prob, code < bound)
#define RC_NORMALIZE_EXPR() rc_norm(&range, &code, &in)
#define RC_UPDATE_0(p) (range = bound, *(p) = (uint16_t)(prob + ((RC_MODEL_TOTAL - prob) >> RC_MOVE_BITS)))
#define RC_UPDATE_1(p) (range -= bound, code -= bound, *(p) = (uint16_t)(prob - (prob >> RC_MOVE_BITS)))

// The bit steps (lzma_steps.h) on the loop's locals: in Thumb-2 on the
// device, in C elsewhere and in a device build without the assembly.
#if defined(LZMA_ASM)
#define RC_TREE_STEP(base, sym) tree_step_arm(&range, &code, &in, (base), &(sym))
#define LITERAL(lit, state, out, rep0) literal_arm(&range, &code, &in, (lit), (state), (out), (rep0))
#define TREE_REVERSE(rev, nbits) tree_reverse_arm(&range, &code, &in, (rev), (nbits))
#define DIRECT_BITS(dist, nbits) direct_bits_arm(&range, &code, &in, &(dist), (nbits))
#define COPY_WORDS(out, from, end) copy_words_arm((out), (from), (end))
#define LEN_STATE(len) len_state_arm(len)
#else
#define RC_TREE_STEP(base, sym) tree_step_c(&range, &code, &in, (base), &(sym))
#define LITERAL(lit, state, out, rep0) literal_c(&range, &code, &in, (lit), (state), (out), (rep0))
#define TREE_REVERSE(rev, nbits) tree_reverse_c(&range, &code, &in, (rev), (nbits))
#define DIRECT_BITS(dist, nbits) direct_bits_c(&range, &code, &in, &(dist), (nbits))
#define COPY_WORDS(out, from, end) copy_words_c((out), (from), (end))
#define LEN_STATE(len) len_state_c(len)
#endif

// Length 0..271 with the length coder at lenc into len. The three trees
// end in the same three steps (the low and middle trees are those three
// alone, the high tree five before them), so that one copy of them serves
// all; off_ takes each tree's symbol to its lengths.
#define DECODE_LEN(lenc, len)                                               \
    do {                                                                    \
        uint16_t *lc_ = (lenc);                                             \
        uint16_t *t_;                                                       \
        uint32_t s_ = 1, off_;                                              \
        if (RC_IS_0(lc_ + LEN_CHOICE)) {                                    \
            RC_UPDATE_0(lc_ + LEN_CHOICE);                                  \
            t_ = lc_ + LEN_LOW + pos_state * LEN_LOW_SYMBOLS;               \
            off_ = 0u - LEN_LOW_SYMBOLS;                                    \
        } else {                                                            \
            RC_UPDATE_1(lc_ + LEN_CHOICE);                                  \
            if (RC_IS_0(lc_ + LEN_CHOICE2)) {                               \
                RC_UPDATE_0(lc_ + LEN_CHOICE2);                             \
                t_ = lc_ + LEN_MID + pos_state * LEN_LOW_SYMBOLS;           \
                off_ = 0;                                                   \
            } else {                                                        \
                RC_UPDATE_1(lc_ + LEN_CHOICE2);                             \
                t_ = lc_ + LEN_HIGH;                                        \
                RC_TREE_STEP(t_, s_);                                       \
                RC_TREE_STEP(t_, s_);                                       \
                RC_TREE_STEP(t_, s_);                                       \
                RC_TREE_STEP(t_, s_);                                       \
                RC_TREE_STEP(t_, s_);                                       \
                off_ = 2 * LEN_LOW_SYMBOLS - (1u << LEN_HIGH_BITS);         \
            }                                                               \
        }                                                                   \
        RC_TREE_STEP(t_, s_);                                               \
        RC_TREE_STEP(t_, s_);                                               \
        RC_TREE_STEP(t_, s_);                                               \
        len = s_ + off_;                                                    \
    } while (0)

// The symbol loop reads a match's source as out - rep0, with no test for a
// source before the buffer's start, since none can be: rep0 (and every
// other rep) is at most stream_pos, the bytes of the span behind out, and
// the span lies inside the buffer (the whole folder is the dictionary, so
// dict_pos >= stream_pos). A new distance is refused unless it is below
// stream_pos (or below dict_size once the span is full, and then
// stream_pos >= dict_size); a model reset, which comes with every
// dictionary reset, sets all four reps to 1, and a repeat or a matched
// literal needs stream_pos >= 1 (repeats are refused at stream_pos 0, and a
// matched literal follows a match). The reps only trade places and
// stream_pos only grows until the next reset, so each stays within the
// span. The fuzzers (ASan, on the host) read out of bounds if this ever
// fails. The pending copy (lzma_flush_pending) and the trial decode read
// the same way.
//
// Copies a match of n bytes at distance rep to out, front to back (an
// overlapping source re-reads bytes of the same copy). Where the source lies
// wholly behind out at a distance of 8 or more in a pass that ends at
// words_end (dict_end less 7) or before, or at a distance of 4 or more with
// out below fast_end (dict_end less the longest match and 7), the copy moves
// 8 (or 4) bytes at a time and may write up to 7 bytes past the match: those
// lie below dict_end, ahead of the write position, and are written again
// before anything reads them.
constexpr uint32_t COPY_SLACK = 7;

__attribute__((always_inline)) inline void copy_match_fast(uint8_t *out, uint8_t *fast_end, uint32_t rep,
                                                           uint32_t n, uint32_t words_min)
{
    const uint8_t *from = out - rep;  // inside the span, as above
    uint8_t *end = out + n;
    // The likeliest case first, with one test: a distance of words_min (8,
    // in a pass that ends COPY_SLACK bytes or more before the buffer's end)
    // or more.
    if (rep >= words_min) {
        COPY_WORDS(out, from, end);
        return;
    }
    if (rep >= 4 && out < fast_end) {
        do {
            uint32_t w;
            memcpy(&w, from, 4);
            memcpy(out, &w, 4);
            out += 4;
            from += 4;
        } while (out < end);
        return;
    }
    do
        *out++ = *from++;
    while (out != end);
}

// reps[2] = reps[1], reps[1] = reps[0]: on the device one ldrd and one
// strd, which also keep the three in memory (on the stack) rather than in
// registers the loop needs.
__attribute__((always_inline)) inline void shift_reps(uint32_t reps[3])
{
#if defined(LZMA_ASM)
    uint32_t r1, r2;
    __asm__("ldrd    %0, %1, %2" : "=r"(r1), "=r"(r2) : "m"(*(const uint64_t *)reps));
    __asm__("strd    %1, %2, %0" : "=m"(*(uint64_t *)(reps + 1)) : "r"(r1), "r"(r2));
#else
    uint32_t r1 = reps[0], r2 = reps[1];
    reps[1] = r1;
    reps[2] = r2;
#endif
}

// Values the symbol loop reads in pairs from the stack, where register
// pressure leaves them: the device reads each pair with one ldrd (the
// compiler would keep them apart, in two loads).
struct WordPair {
    uintptr_t first, second;
};

__attribute__((always_inline)) inline void load_pair(const WordPair *pair, uintptr_t *first, uintptr_t *second)
{
#if defined(LZMA_ASM)
    __asm__("ldrd    %0, %1, %2" : "=r"(*first), "=r"(*second) : "m"(*pair));
#else
    *first = pair->first;
    *second = pair->second;
#endif
}

// The two limits the symbol loop tests after every symbol: the pass's end
// (first) and the input byte at or past which no symbol starts (second).
__attribute__((always_inline)) inline bool limits_allow(const WordPair *limits, const uint8_t *out,
                                                        const uint8_t *in)
{
    uintptr_t out_end, in_end;
    load_pair(limits, &out_end, &in_end);
    return (uintptr_t)out < out_end && (uintptr_t)in < in_end;
}

// Decodes symbols from in_cursor until out_limit or in_limit, in passes
// that never cross the point where the dictionary span fills. Returns false
// on corrupt data.
//
// The write position is a pointer, and the span's start another one, so that
// stream_pos (out - span) needs no counter of its own. The code generation
// is steered for the device's compiler, as measured in ARM instructions
// executed: no if-conversion (it would predicate the rare normalisation,
// which costs more than the branch around it); the stores of a bit's two
// outcomes not sunk into one behind them (tree-sink and cselim both do it:
// the value stored then passes the join as a 16-bit value, which takes a
// uxth on either path, where each strh alone takes its value as it is);
// register allocation over all regions with loop pressure taken into
// account (else state and the reps live on the stack); and no loop
// optimisation at the tree level (the symbol loop and its copy loops come
// out smaller and execute fewer instructions without it). Register renaming
// is left off: it executes the same instructions in more wide encodings.
#if defined(__arm__)
#define LZMA_HOT_LOOP                                                                         \
    __attribute__((optimize("ira-region=all", "ira-loop-pressure", "no-if-conversion", "no-if-conversion2", \
                            "no-tree-sink", "no-tree-cselim", "no-tree-loop-optimize")))
#else
#define LZMA_HOT_LOOP
#endif
LZMA_HOT_LOOP bool lzma_decode_run(LzmaDecoder *dec,
                                                                                       size_t out_limit,
                                                                                       const uint8_t *in_limit)
{
    uint16_t *const probs = dec->prob_table;
    uint8_t *const dict = dec->dict_buf;
    const size_t buf_size = dec->dict_buf_size;
    // Up to words_end a copy may write COPY_SLACK bytes past its end; below
    // fast_end every match may be copied in whole words.
    uint8_t *const words_end = buf_size > COPY_SLACK ? dict + buf_size - COPY_SLACK : dict;
    uint8_t *const fast_end = buf_size > LZMA_MATCH_LEN_MAX + COPY_SLACK
                                  ? dict + buf_size - (LZMA_MATCH_LEN_MAX + COPY_SLACK)
                                  : dict;
    uint8_t *const out_end = dict + out_limit;
    const uint32_t dict_size = dec->props.dict_size;
    const uint32_t lc = dec->props.lc;
    // Of (stream_pos << 8) + the previous byte, the bits that select the
    // literal coder: the low lp bits of the position and the high lc bits
    // of the byte. Shifted left by lc, they are the coder's number times
    // 256; times lit_scale, the byte offset of its entries (3 * 256 of 2
    // bytes each), in one multiply-add.
    const uint32_t lit_mask = (0x100u << dec->props.lp) - (0x100u >> lc);
    const uint32_t lit_scale = (3 * sizeof(uint16_t)) << lc;
    static_assert(LZMA_LITERAL_CODER_SIZE == 3 * 256, "a literal coder's entries, as the loop counts them");
    const uint32_t pb_mask = (1u << dec->props.pb) - 1;

    const uint8_t *in = dec->in_cursor;
    uint32_t range = dec->range;
    uint32_t code = dec->code;
    uint32_t bound;
    uint32_t prob;
    uint8_t *out = dict + dec->dict_pos;
    uint8_t *const span = out - dec->stream_pos;  // where the dictionary span began
    uint32_t full = dec->full_dict_size;
    uint32_t state = dec->state;
    // The latest distance stays in a register; the other three are
    // shifted where they are (rep1, rep2, rep3 are adjacent words), which
    // moves two of them with one ldrd and one strd.
    uint32_t rep0 = dec->rep0;
    uint32_t reps[3] = {dec->rep1, dec->rep2, dec->rep3};
    uint32_t pending;
    WordPair limits;
    limits.second = (uintptr_t)in_limit;
    // The span's start and pb_mask, read at every symbol; lit_mask and
    // lit_scale, at every literal.
    const WordPair position = {(uintptr_t)span, pb_mask};
    const WordPair literal = {lit_mask, lit_scale};

    for (;;) {
        uint8_t *pass_end = out_end;
        if (full == 0 && dict_size - (uint32_t)(out - span) < (size_t)(out_end - out))
            pass_end = span + dict_size;
        // A pass that starts below words_end ends there at the latest, so
        // that in each pass either every copy of distance 8 or more goes
        // in whole words, or none does.
        if (out < words_end && pass_end > words_end)
            pass_end = words_end;
        const uint32_t words_min = pass_end <= words_end ? 8 : UINT32_MAX;
        limits.first = (uintptr_t)pass_end;
        pending = 0;
        do {
            uintptr_t span_start, pos_mask;
            load_pair(&position, &span_start, &pos_mask);
            uint32_t stream_pos = (uint32_t)((uintptr_t)out - span_start);
            uint32_t pos_state = stream_pos & pos_mask;
            uint32_t len;
            uint16_t *const match_p = probs + LZMA_PROB_MATCH + state * LZMA_POS_STATES_MAX + pos_state;
            uint16_t *p = match_p;
            if (RC_IS_0(p)) {
                RC_UPDATE_0(p);
                // Literal. Its coder comes from the previous byte and the
                // position; the first byte of a span uses coder 0 (out may
                // be the buffer's start then, so out[-1] is read only
                // otherwise). full is set only once stream_pos has reached
                // dict_size, so stream_pos alone tells the first byte.
                uint16_t *lit = probs + LZMA_PROB_LITERAL;
                if (stream_pos != 0) {
                    uintptr_t mask, scale;
                    load_pair(&literal, &mask, &scale);
#if defined(__arm__)
                    lit = (uint16_t *)((uint8_t *)lit + (((stream_pos << 8) + out[-1]) & mask) * scale);
#else
                    (void)scale;
                    lit += 3 * ((((stream_pos << 8) + out[-1]) & mask) << lc);
#endif
                }
                // After a match, a matched literal: its bits against the
                // byte at rep0 (the state is 7 or more only then, when
                // stream_pos is 1 or more).
                uint32_t sym = LITERAL(lit, &state, out, rep0);
                *out++ = (uint8_t)sym;
                continue;
            }
            RC_UPDATE_1(p);
            // A match: a new distance after its length, or a recent one
            // before it. One length decoder serves both, with their own
            // model; the state tells afterwards which one it was.
            uint16_t *lenc;
            // The rep bits' entries at fixed offsets from one address.
            uint16_t *const state_p = probs + state;
            p = state_p + LZMA_PROB_REP;
            if (RC_IS_0(p)) {
                RC_UPDATE_0(p);
                state += LZMA_DIST_FOLLOWS;
                lenc = probs + LZMA_PROB_MATCH_LEN;
            } else {
                RC_UPDATE_1(p);
                // A recent distance, which needs a byte of the span.
                if (stream_pos == 0)
                    return false;
                p = state_p + LZMA_PROB_REP0;
                if (RC_IS_0(p)) {
                    RC_UPDATE_0(p);
                    static_assert(LZMA_PROB_REP0_LONG - LZMA_PROB_MATCH == 240, "the two tables of state * 16 + pos_state");
                    p = match_p + (LZMA_PROB_REP0_LONG - LZMA_PROB_MATCH);  // state is unchanged since
                    if (RC_IS_0(p)) {
                        RC_UPDATE_0(p);
                        // One-byte repeat.
                        *out = *(out - rep0);
                        out++;
                        state = state < LZMA_LIT_STATES ? LZMA_STATE_SHORT_REP : LZMA_STATE_SHORT_REP_AFTER_MATCH;
                        continue;
                    }
                    RC_UPDATE_1(p);
                } else {
                    RC_UPDATE_1(p);
                    uint32_t dist;
                    p = state_p + LZMA_PROB_REP1;
                    if (RC_IS_0(p)) {
                        RC_UPDATE_0(p);
                        dist = reps[0];
                    } else {
                        RC_UPDATE_1(p);
                        p = state_p + LZMA_PROB_REP2;
                        if (RC_IS_0(p)) {
                            RC_UPDATE_0(p);
                            dist = reps[1];
                            reps[1] = reps[0];
                        } else {
                            RC_UPDATE_1(p);
                            dist = reps[2];
                            shift_reps(reps);
                        }
                    }
                    reps[0] = rep0;
                    rep0 = dist;
                }
                state = state < LZMA_LIT_STATES ? LZMA_STATE_REP : LZMA_STATE_REP_AFTER_MATCH;
                lenc = probs + LZMA_PROB_REP_LEN;
            }
            DECODE_LEN(lenc, len);
            if (state >= LZMA_DIST_FOLLOWS) {
                static_assert(DIST_LEN_STATES == 4, "the length states, as LEN_STATE saturates");
                uint32_t len_state = LEN_STATE(len);
                uint16_t *slot_tree = probs + LZMA_PROB_DIST_SLOT + (len_state << DIST_SLOT_BITS);
                uint32_t slot = 1;
                RC_TREE_STEP(slot_tree, slot);
                RC_TREE_STEP(slot_tree, slot);
                RC_TREE_STEP(slot_tree, slot);
                RC_TREE_STEP(slot_tree, slot);
                RC_TREE_STEP(slot_tree, slot);
                RC_TREE_STEP(slot_tree, slot);
                slot -= 1u << DIST_SLOT_BITS;
                uint32_t dist;
                if (slot < DIST_MODEL_START) {
                    dist = slot;
                } else {
                    uint32_t nbits = (slot >> 1) - 1;
                    dist = (2 | (slot & 1)) << nbits;
                    uint16_t *rev;
                    if (slot < DIST_MODEL_END) {
                        rev = probs + LZMA_PROB_DIST_MID + dist - slot - 1;
                    } else {
                        nbits -= DIST_ALIGN_BITS;
                        dist = 2 | (slot & 1);
                        DIRECT_BITS(dist, nbits);
                        dist <<= DIST_ALIGN_BITS;
                        rev = probs + LZMA_PROB_ALIGN;
                        nbits = DIST_ALIGN_BITS;
                    }
                    dist += TREE_REVERSE(rev, nbits);
                }
                // The distance + 1, as rep0 holds it: 0 for the end marker.
                uint32_t next = dist + 1;
                static_assert(DIST_END_MARK + 1 == 0, "the end marker's distance + 1");
                if (next == 0) {
                    state -= LZMA_DIST_FOLLOWS;
                    pending = LZMA_PENDING_END;
                    goto pass_end;
                }
                if (next > (full != 0 ? full : stream_pos))
                    return false;
                shift_reps(reps);
                reps[0] = rep0;
                rep0 = next;
                state = state < LZMA_DIST_FOLLOWS + LZMA_LIT_STATES ? LZMA_STATE_MATCH : LZMA_STATE_MATCH_AFTER_MATCH;
            }
            // Copy the match, as much of it as the pass allows.
            {
                uint32_t length = len + MATCH_LEN_MIN;
                // One test of the match's end against the pass's end; the
                // room, and its test for none, only where it is cut.
                if ((uintptr_t)out + length > (uintptr_t)pass_end) {
                    size_t room = (size_t)(pass_end - out);
                    if (room == 0)
                        return false;
                    // Cut by the pass's end: the rest waits in pending_len
                    // (the pass ends here, as out reaches pass_end).
                    pending = length - (uint32_t)room;
                    length = (uint32_t)room;
                }
                copy_match_fast(out, fast_end, rep0, length, words_min);
                out += length;
            }
        } while (limits_allow(&limits, out, in));
    pass_end:
        RC_NORMALIZE_EXPR();
        uint32_t stream_pos = (uint32_t)(out - span);
        dec->in_cursor = in;
        dec->range = range;
        dec->code = code;
        dec->dict_pos = (size_t)(out - dict);
        dec->stream_pos = stream_pos;
        dec->state = state;
        dec->rep0 = rep0;
        dec->rep1 = reps[0];
        dec->rep2 = reps[1];
        dec->rep3 = reps[2];
        dec->pending_len = pending;
        if (stream_pos >= dict_size)
            dec->full_dict_size = dict_size;
        lzma_flush_pending(dec, out_limit);
        out = dict + dec->dict_pos;
        full = dec->full_dict_size;
        if (!(out < out_end && in < in_limit && dec->pending_len < LZMA_PENDING_END))
            break;
    }
    return true;
}

// ---- Trial decode ------------------------------------------------------------

// The symbol parse of the loop above on copies of range and code, with no
// change to the model or the dictionary and never reading past end. A
// normalisation that needs a byte that is not there sets short_of_input
// and reads nothing; the walk then goes on to the symbol's end with values
// that no longer matter (every loop in it has a fixed bound), and the
// symbol is reported short. So no step needs a test of its own.
struct TrialCoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
    const uint8_t *end;
    uint32_t short_of_input;
};

void trial_normalize(TrialCoder *t)
{
    if (t->range < RC_TOP) {
        if (t->in == t->end) {
            t->short_of_input = 1;
            return;
        }
        t->range <<= 8;
        t->code = (t->code << 8) | *t->in++;
    }
}

// One bit with probability p.
uint32_t trial_bit(TrialCoder *t, uint32_t p)
{
    trial_normalize(t);
    uint32_t bound = (t->range >> RC_MODEL_BITS) * p;
    if (t->code < bound) {
        t->range = bound;
        return 0;
    }
    t->range -= bound;
    t->code -= bound;
    return 1;
}

// Walks an n-bit tree at base (either order) to its value.
uint32_t trial_tree(TrialCoder *t, const uint16_t *base, uint32_t nbits)
{
    uint32_t node = 1;
    do
        node = (node << 1) + trial_bit(t, base[node]);
    while ((node >> nbits) == 0);
    return node - (1u << nbits);
}

uint32_t trial_len(TrialCoder *t, const uint16_t *lenc, uint32_t pos_state)
{
    if (trial_bit(t, lenc[LEN_CHOICE]) == 0)
        return trial_tree(t, lenc + LEN_LOW + pos_state * LEN_LOW_SYMBOLS, LEN_LOW_BITS);
    if (trial_bit(t, lenc[LEN_CHOICE2]) == 0)
        return LEN_LOW_SYMBOLS + trial_tree(t, lenc + LEN_MID + pos_state * LEN_LOW_SYMBOLS, LEN_LOW_BITS);
    return 2 * LEN_LOW_SYMBOLS + trial_tree(t, lenc + LEN_HIGH, LEN_HIGH_BITS);
}

TrialResult trial_symbol(const LzmaDecoder *dec, TrialCoder *t)
{
    const uint16_t *probs = dec->prob_table;
    uint32_t state = dec->state;
    uint32_t pos_state = dec->stream_pos & ((1u << dec->props.pb) - 1);
    TrialResult kind;
    if (trial_bit(t, probs[LZMA_PROB_MATCH + state * LZMA_POS_STATES_MAX + pos_state]) == 0) {
        const uint16_t *lit = probs + LZMA_PROB_LITERAL;
        if ((dec->stream_pos | dec->full_dict_size) != 0) {
            uint32_t prev = dec->dict_buf[dec->dict_pos - 1];
            uint32_t ctx = ((dec->stream_pos & ((1u << dec->props.lp) - 1)) << dec->props.lc) +
                           (prev >> (8 - dec->props.lc));
            lit += ctx * LZMA_LITERAL_CODER_SIZE;
        }
        uint32_t sym = 1;
        if (state < LZMA_LIT_STATES) {
            while (sym < 0x100)
                sym = (sym << 1) + trial_bit(t, lit[sym]);
        } else {
            uint32_t match_byte = dec->dict_buf[dec->dict_pos - dec->rep0];  // as in copy_match
            uint32_t offs = 0x100;
            while (sym < 0x100) {
                match_byte <<= 1;
                uint32_t bit = offs & match_byte;
                uint32_t b = trial_bit(t, lit[offs + bit + sym]);
                sym = (sym << 1) + b;
                offs &= b ? bit : ~bit;
            }
        }
        kind = TRIAL_LITERAL;
    } else if (trial_bit(t, probs[LZMA_PROB_REP + state]) == 0) {
        uint32_t len = trial_len(t, probs + LZMA_PROB_MATCH_LEN, pos_state);
        uint32_t len_state = len < DIST_LEN_STATES ? len : DIST_LEN_STATES - 1;
        uint32_t slot = trial_tree(t, probs + LZMA_PROB_DIST_SLOT + (len_state << DIST_SLOT_BITS), DIST_SLOT_BITS);
        if (slot >= DIST_MODEL_START) {
            uint32_t nbits = (slot >> 1) - 1;
            uint32_t dist = (2 | (slot & 1)) << nbits;
            const uint16_t *rev;
            if (slot < DIST_MODEL_END) {
                rev = probs + LZMA_PROB_DIST_MID + dist - slot - 1;
            } else {
                for (uint32_t i = 0; i < nbits - DIST_ALIGN_BITS; i++) {
                    trial_normalize(t);
                    t->range >>= 1;
                    if (t->code >= t->range)
                        t->code -= t->range;
                }
                rev = probs + LZMA_PROB_ALIGN;
                nbits = DIST_ALIGN_BITS;
            }
            // The reverse tree visits the same nodes as a plain walk.
            trial_tree(t, rev, nbits);
        }
        kind = TRIAL_MATCH;
    } else {
        // A one-byte repeat (rep0, short) has no length.
        if (trial_bit(t, probs[LZMA_PROB_REP0 + state]) != 0) {
            if (trial_bit(t, probs[LZMA_PROB_REP1 + state]) != 0)
                trial_bit(t, probs[LZMA_PROB_REP2 + state]);
            trial_len(t, probs + LZMA_PROB_REP_LEN, pos_state);
        } else if (trial_bit(t, probs[LZMA_PROB_REP0_LONG + state * LZMA_POS_STATES_MAX + pos_state]) != 0) {
            trial_len(t, probs + LZMA_PROB_REP_LEN, pos_state);
        }
        kind = TRIAL_REP;
    }
    trial_normalize(t);
    return t->short_of_input != 0 ? TRIAL_SHORT : kind;
}

TrialResult lzma_trial_decode(const LzmaDecoder *dec, const uint8_t *src, size_t size)
{
    TrialCoder t = {dec->range, dec->code, src, src + size, 0};
    return trial_symbol(dec, &t);
}

}  // namespace

// ---- Properties and resets -----------------------------------------------

ResultCode lzma_props_decode(LzmaProps *props, const uint8_t *data, uint32_t size)
{
    if (size < LZMA_PROPS_SIZE)
        return RC_ERROR_UNSUPPORTED;
    uint32_t dict_size = (uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 |
                         (uint32_t)data[4] << 24;
    if (dict_size < LZMA_DICT_MIN)
        dict_size = LZMA_DICT_MIN;
    uint32_t d = data[0];
    if (d >= LZMA_PROPS_LIMIT)
        return RC_ERROR_UNSUPPORTED;
    props->lc = d % 9;
    props->lp = (d / 9) % 5;
    props->pb = d / 45;
    props->dict_size = dict_size;
    return RC_OK;
}

ResultCode lzma_alloc_probs(LzmaDecoder *dec, const uint8_t *props, uint32_t size)
{
    LzmaProps p;
    ResultCode rc = lzma_props_decode(&p, props, size);
    if (rc != RC_OK)
        return rc;
    return lzma_alloc_table(dec, &p);
}

ResultCode lzma_alloc_table(LzmaDecoder *dec, const LzmaProps *props)
{
    uint32_t count = prob_count_for(props);
    if (dec->prob_table == nullptr || count != dec->prob_count) {
        mem_free(dec->prob_table);
        dec->prob_table = nullptr;
        dec->prob_count = count;
        dec->prob_table = (uint16_t *)mem_alloc(count * (uint32_t)sizeof(uint16_t));
        if (dec->prob_table == nullptr)
            return RC_ERROR_MEM;
    }
    dec->props = *props;
    return RC_OK;
}

void lzma_free_probs(LzmaDecoder *dec)
{
    mem_free(dec->prob_table);
    dec->prob_table = nullptr;
}

void lzma_init(LzmaDecoder *dec)
{
    dec->dict_pos = 0;
    lzma_restart(dec, true, true);
}

void lzma_restart(LzmaDecoder *dec, bool reset_dict, bool reset_state)
{
    dec->pending_len = 0;
    dec->stash_len = 0;
    dec->need_rc_init = 1;
    if (reset_dict) {
        dec->stream_pos = 0;
        dec->full_dict_size = 0;
    }
    if (reset_dict || reset_state)
        dec->need_prob_reset = 1;
}

void lzma_reset_probs(LzmaDecoder *dec)
{
    uint32_t count = prob_count_for(&dec->props);
    uint16_t *probs = dec->prob_table;
    for (uint32_t i = 0; i < count; i++)
        probs[i] = RC_PROB_INIT;
    dec->rep0 = dec->rep1 = dec->rep2 = dec->rep3 = 1;
    dec->state = 0;
    dec->need_prob_reset = 0;
}

// ---- Driver --------------------------------------------------------------------

ResultCode lzma_decode_to_dict(LzmaDecoder *dec, size_t out_limit, const uint8_t *src, size_t *src_len,
                               LzmaFinishMode finish_mode, LzmaStatus *status)
{
    size_t in_left = *src_len;
    size_t consumed = 0;
    ResultCode rc = RC_OK;
    lzma_flush_pending(dec, out_limit);
    *status = DEC_STATUS_NONE;
    while (dec->pending_len != LZMA_PENDING_END) {
        if (dec->need_rc_init) {
            while (dec->stash_len < RC_INIT_BYTES && in_left > 0) {
                dec->stash[dec->stash_len++] = *src++;
                in_left--;
                consumed++;
            }
            if (dec->stash_len < RC_INIT_BYTES) {
                *status = DEC_STATUS_NEED_INPUT;
                goto done;
            }
            if (dec->stash[0] != 0) {
                rc = RC_ERROR_DATA;
                goto done;
            }
            dec->range = 0xFFFFFFFF;
            dec->code = (uint32_t)dec->stash[1] << 24 | (uint32_t)dec->stash[2] << 16 |
                        (uint32_t)dec->stash[3] << 8 | dec->stash[4];
            dec->need_rc_init = 0;
            dec->stash_len = 0;
        }

        // At the limit only the end marker may still come, and only when
        // the stream is to end here.
        bool end_check = false;
        if (dec->dict_pos >= out_limit) {
            if (dec->pending_len == 0 && dec->code == 0) {
                *status = DEC_STATUS_MAY_END;
                goto done;
            }
            if (finish_mode == DEC_FINISH_NONE) {
                *status = DEC_STATUS_AT_LIMIT;
                goto done;
            }
            if (dec->pending_len != 0) {
                *status = DEC_STATUS_AT_LIMIT;
                rc = RC_ERROR_DATA;
                goto done;
            }
            end_check = true;
        }
        if (dec->need_prob_reset)
            lzma_reset_probs(dec);

        // In place, whole symbols while 20 bytes are left; with fewer, or
        // at the limit, one trial-checked symbol. A symbol's beginning that
        // waits in the stash is topped up there and decoded from there, one
        // symbol alone (20 bytes hold one).
        uint32_t rem = dec->stash_len;
        size_t k = 0;
        const uint8_t *from = src;
        size_t have = in_left;
        if (rem != 0) {
            while (rem < LZMA_STASH_SIZE && k < in_left)
                dec->stash[rem++] = src[k++];
            dec->stash_len = rem;
            from = dec->stash;
            have = rem;
        }
        const uint8_t *in_limit = from;
        if (have < LZMA_STASH_SIZE || end_check) {
            TrialResult r = lzma_trial_decode(dec, from, have);
            if (r == TRIAL_SHORT) {
                // Short of 20 bytes: what is there waits in the stash.
                if (rem == 0) {
                    if (in_left != 0)
                        memcpy(dec->stash, src, in_left);
                    dec->stash_len = (uint32_t)in_left;
                    k = in_left;
                }
                consumed += k;
                *status = DEC_STATUS_NEED_INPUT;
                goto done;
            }
            if (end_check && r != TRIAL_MATCH) {
                *status = DEC_STATUS_AT_LIMIT;
                rc = RC_ERROR_DATA;
                goto done;
            }
        } else {
            in_limit = from + have - LZMA_STASH_SIZE;
        }
        dec->in_cursor = from;
        if (!lzma_decode_run(dec, out_limit, in_limit)) {
            rc = RC_ERROR_DATA;
            goto done;
        }
        // From the stash, the symbol took every byte that waited and at
        // least one new one.
        size_t used = (size_t)(dec->in_cursor - from);
        if (used + k < rem) {
            rc = RC_ERROR_DATA;
            goto done;
        }
        size_t n = k + used - rem;
        consumed += n;
        src += n;
        in_left -= n;
        dec->stash_len = 0;
    }
    if (dec->code == 0)
        *status = DEC_STATUS_END_MARK;
    else
        rc = RC_ERROR_DATA;
done:
    *src_len = consumed;
    return rc;
}
