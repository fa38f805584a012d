// SPDX-License-Identifier: MIT
// Holds each Thumb-2 step of the LZMA symbol loop (lzma/lzma_steps.h) to its
// C twin: both run from the same states (range, code, probabilities, match
// byte, input) and every output is compared: range, code, the input
// consumed, the symbol, offset, match byte or distance, and the whole
// probability table. The states are random, with ranges drawn evenly over
// every power of two from 2^16 up and, besides, every range 2^k - 1, 2^k and
// 2^k + 1, where the steps' tests (normalisation at 2^24) and the direct
// bits' runs (one bit longer at each power of two from 2^24 up) change path. Prints each
// difference found (the first few per step) and a line per step; exits 1 on
// any. Built for armhf only; run under qemu-arm.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lzma/lzma_decoder.h"
#include "lzma/lzma_steps.h"

#if !defined(LZMA_HAVE_THUMB2)
#error "the step check is built for Thumb-2"
#endif

namespace {

constexpr uint32_t CASES = 60000;     // random states per step and shape
constexpr uint32_t TABLE = 0x300;     // probabilities: a literal coder's entries
constexpr uint32_t INPUT = 64;        // more than any step here reads
constexpr int REPORT_MAX = 5;         // differences printed per step

uint64_t rng = 0x2545F4914F6CDD1D;

uint32_t next_random()
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (uint32_t)(rng >> 32);
}

uint32_t below(uint32_t n)
{
    return next_random() % n;
}

// A range the loop can hand a step: 2^16 or more (one normalisation brings
// it to 2^24). A quarter are the values around a power of two.
uint32_t random_range()
{
    uint32_t k = 16 + below(16);
    if (below(4) == 0) {
        uint32_t edge = 1u << k;
        switch (below(3)) {
        case 0: return edge - 1 < (1u << 16) ? edge : edge - 1;
        case 1: return edge;
        default: return edge + 1;
        }
    }
    if (k == 31 && below(8) == 0)
        return 0xFFFFFFFF;
    return (1u << k) | (next_random() & ((1u << k) - 1));
}

// The code is below the range; its edges 0 and range - 1 now and then.
uint32_t random_code(uint32_t range)
{
    switch (below(16)) {
    case 0: return 0;
    case 1: return range - 1;
    default: return next_random() % range;
    }
}

// A probability as the model holds them, 31 to 2017 after any update, with
// its edges and the initial 1024 often.
uint16_t random_prob()
{
    switch (below(8)) {
    case 0: return 31;
    case 1: return 2017;
    case 2: return 1024;
    default: return (uint16_t)(31 + below(2017 - 31 + 1));
    }
}

// One state both versions start from, and what a step leaves in it.
struct StepState {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
    uint32_t a, b, c;        // the step's own values: sym, offs, match; or dist
    uint16_t probs[TABLE];
};

uint8_t input[INPUT];
StepState s;  // the state the next runs start from

// The table is drawn afresh for every 16th state (each run works on
// copies, so the others start from the same table with other values).
void random_state()
{
    static uint32_t drawn;
    s.range = random_range();
    s.code = random_code(s.range);
    for (uint32_t n = 0; n < INPUT; n++)
        input[n] = (uint8_t)next_random();
    s.in = input;
    if (drawn++ % 16 == 0)
        for (uint32_t n = 0; n < TABLE; n++)
            s.probs[n] = random_prob();
}

struct StepCheck {
    const char *name;
    uint32_t cases;
    uint32_t differences;
};

void compare(StepCheck *check, const StepState *from, const StepState *arm, const StepState *c, uint32_t arg)
{
    check->cases++;
    if (arm->range == c->range && arm->code == c->code && arm->in == c->in && arm->a == c->a && arm->b == c->b &&
        arm->c == c->c && memcmp(arm->probs, c->probs, sizeof c->probs) == 0)
        return;
    if (check->differences++ >= REPORT_MAX)
        return;
    printf("%s from range %08x code %08x values %x %x %x (%u):\n", check->name, from->range, from->code, from->a,
           from->b, from->c, arg);
    printf("  Thumb-2: range %08x code %08x in +%d values %x %x %x\n", arm->range, arm->code,
           (int)(arm->in - input), arm->a, arm->b, arm->c);
    printf("  C:       range %08x code %08x in +%d values %x %x %x\n", c->range, c->code, (int)(c->in - input), c->a,
           c->b, c->c);
    for (uint32_t n = 0; n < TABLE; n++)
        if (arm->probs[n] != c->probs[n])
            printf("  probability %u: Thumb-2 %u, C %u\n", n, arm->probs[n], c->probs[n]);
}

int report(const StepCheck *check)
{
    printf("%-28s %6u states, %u differences\n", check->name, check->cases, check->differences);
    return check->differences != 0;
}

// Each step on its own, and the unrolled runs the loop makes of the tree
// step (three, six and eight in a row, the registers taking turns), each
// kept out of line so that the two versions see the same calling code.
#define STEP_PAIR(NAME, BODY_ARM, BODY_C)                           \
    __attribute__((noinline)) void NAME##_arm(StepState *s, uint32_t n) \
    {                                                               \
        (void)n;                                                    \
        BODY_ARM;                                                   \
    }                                                               \
    __attribute__((noinline)) void NAME##_c(StepState *s, uint32_t n) \
    {                                                               \
        (void)n;                                                    \
        BODY_C;                                                     \
    }

#define TREE(V) tree_step_##V(&s->range, &s->code, &s->in, s->probs, &s->a)
STEP_PAIR(tree1, TREE(arm), TREE(c))
STEP_PAIR(tree3, (TREE(arm), TREE(arm), TREE(arm)), (TREE(c), TREE(c), TREE(c)))
STEP_PAIR(tree6, (TREE(arm), TREE(arm), TREE(arm), TREE(arm), TREE(arm), TREE(arm)),
          (TREE(c), TREE(c), TREE(c), TREE(c), TREE(c), TREE(c)))
STEP_PAIR(tree8, (TREE(arm), TREE(arm), TREE(arm), TREE(arm), TREE(arm), TREE(arm), TREE(arm), TREE(arm)),
          (TREE(c), TREE(c), TREE(c), TREE(c), TREE(c), TREE(c), TREE(c), TREE(c)))
#define MATCHED(V) matched_step_##V(&s->range, &s->code, &s->in, s->probs, &s->a, &s->b, &s->c)
STEP_PAIR(matched, MATCHED(arm), MATCHED(c))
STEP_PAIR(matched2, (MATCHED(arm), MATCHED(arm)), (MATCHED(c), MATCHED(c)))
STEP_PAIR(whole_literal, s->a = literal_arm(&s->range, &s->code, &s->in, s->probs, &s->b, input + INPUT, s->c),
          s->a = literal_c(&s->range, &s->code, &s->in, s->probs, &s->b, input + INPUT, s->c))
STEP_PAIR(reverse, s->a = tree_reverse_arm(&s->range, &s->code, &s->in, s->probs, n),
          s->a = tree_reverse_c(&s->range, &s->code, &s->in, s->probs, n))
STEP_PAIR(direct, direct_bits_arm(&s->range, &s->code, &s->in, &s->a, n),
          direct_bits_c(&s->range, &s->code, &s->in, &s->a, n))

typedef void StepFn(StepState *, uint32_t);

// Runs both versions from copies of one state.
void run(StepCheck *check, const StepState *from, StepFn *arm_fn, StepFn *c_fn, uint32_t arg)
{
    static StepState arm, c;
    arm = *from;
    c = *from;
    arm_fn(&arm, arg);
    c_fn(&c, arg);
    compare(check, from, &arm, &c, arg);
}

// The tree steps from a symbol node that leaves room for the steps to come
// in the table.
void check_trees(StepCheck *check, StepFn *arm_fn, StepFn *c_fn, uint32_t steps)
{
    for (uint32_t n = 0; n < CASES; n++) {
        random_state();
        uint32_t top = (TABLE >> steps) - 1;
        s.a = 1 + below(top);
        s.b = s.c = 0;
        run(check, &s, arm_fn, c_fn, steps);
    }
}

// A matched literal's steps: the symbol so far, offs 0x100 (bits agreeing
// so far) or 0, the match byte shifted by the bits already decoded.
void check_matched(StepCheck *check, StepFn *arm_fn, StepFn *c_fn, uint32_t steps)
{
    for (uint32_t n = 0; n < CASES; n++) {
        random_state();
        uint32_t done = below(9 - steps);
        s.a = (1u << done) | (next_random() & ((1u << done) - 1));
        s.b = below(2) != 0 ? 0x100 : 0;
        s.c = (next_random() & 0xFF) << done;
        run(check, &s, arm_fn, c_fn, steps);
    }
}

// Whole literals after every state (7 and up: matched, against the byte at
// a distance of 1 to 64 behind the end of the input bytes), and the state
// each leaves.
void check_literal(StepCheck *check)
{
    for (uint32_t n = 0; n < CASES; n++) {
        random_state();
        s.a = 0;
        s.b = below(12);
        s.c = 1 + below(INPUT);
        run(check, &s, whole_literal_arm, whole_literal_c, 0);
    }
}

// The reverse trees: 1 to 5 bits (the middle distances' and the align
// tree's).
void check_reverse(StepCheck *check)
{
    for (uint32_t n = 0; n < CASES; n++) {
        random_state();
        s.a = s.b = s.c = 0;
        run(check, &s, reverse_arm, reverse_c, 1 + below(5));
    }
}

// The direct bits: 2 to 26 of them (slots 14 to 63) below the slot's top
// bits, from every range shape. The ranges 2^23 - 1 and 2^23 normalise to
// just below 2^31 and to 2^31, where the run after a normalisation is seven
// bits or eight.
void check_direct(StepCheck *check)
{
    for (uint32_t n = 0; n < 4 * CASES; n++) {
        random_state();
        if (n % 8 == 0)
            s.range = (1u << 23) - below(2);
        s.code = random_code(s.range);
        s.a = 2 + below(2);
        s.b = s.c = 0;
        run(check, &s, direct_arm, direct_c, 2 + below(25));
    }
}

// The match copy's word loop at distances of 8 and more (the loop's
// precondition), every length the loop copies.
uint32_t check_copy()
{
    static uint8_t arm_buf[1024], c_buf[1024];
    uint32_t differences = 0, cases = 0;
    for (uint32_t dist = 8; dist <= 300; dist++)
        for (uint32_t len = 1; len <= 273; len += 1 + below(7)) {
            for (uint32_t n = 0; n < sizeof arm_buf; n++)
                arm_buf[n] = c_buf[n] = (uint8_t)next_random();
            uint32_t at = 300 + below(64);
            copy_words_arm(arm_buf + at, arm_buf + at - dist, arm_buf + at + len);
            copy_words_c(c_buf + at, c_buf + at - dist, c_buf + at + len);
            cases++;
            if (memcmp(arm_buf, c_buf, sizeof arm_buf) != 0 && differences++ < REPORT_MAX)
                printf("match copy of %u bytes at distance %u differs\n", len, dist);
        }
    printf("%-28s %6u copies, %u differences\n", "match copy", cases, differences);
    return differences;
}

}  // namespace

int main()
{
    StepCheck checks[] = {
        {"tree step", 0, 0},        {"tree steps, 3 in a row", 0, 0}, {"tree steps, 6 in a row", 0, 0},
        {"tree steps, 8 in a row", 0, 0}, {"matched step", 0, 0},     {"matched steps, 2 in a row", 0, 0},
        {"reverse tree", 0, 0},     {"direct bits", 0, 0},        {"literal", 0, 0},
    };
    check_trees(&checks[0], tree1_arm, tree1_c, 1);
    check_trees(&checks[1], tree3_arm, tree3_c, 3);
    check_trees(&checks[2], tree6_arm, tree6_c, 6);
    check_trees(&checks[3], tree8_arm, tree8_c, 8);
    check_matched(&checks[4], matched_arm, matched_c, 1);
    check_matched(&checks[5], matched2_arm, matched2_c, 2);
    check_reverse(&checks[6]);
    check_direct(&checks[7]);
    check_literal(&checks[8]);
    int failed = 0;
    for (const StepCheck &check : checks)
        failed |= report(&check);
    failed |= check_copy() != 0;
    for (uint32_t len = 0; len < LZMA_MATCH_LEN_MAX - 1; len++)
        if (len_state_arm(len) != len_state_c(len)) {
            printf("length state of length %u: Thumb-2 %u, C %u\n", len, len_state_arm(len), len_state_c(len));
            failed = 1;
        }
    return failed;
}
