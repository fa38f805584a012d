// SPDX-License-Identifier: MIT
// Fuzz target: lzma_decode_to_dict and lzma2_decode_to_dict over input cut
// at points the fuzzer chooses, against the same input decoded in one call.
// Built twice: with FUZZ_LZMA2 for the LZMA2 decoder.
//
// Input: [properties][size lo][size hi][flags][cut count][cuts, 2 bytes each][stream]
//   properties: LZMA's lc/lp/pb byte (the dictionary is the output size),
//               or the LZMA2 property byte
//   size:       output size, 1..65536
//   flags:      bit 0 finish at the limit, bit 1 decode up to a limit below
//               the size first and then on to the size
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_finding.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"

constexpr size_t HEADER_SIZE = 5;
constexpr uint32_t MAX_CUTS = 16;

#ifdef FUZZ_LZMA2
using Decoder = Lzma2Decoder;
static LzmaDecoder *inner(Decoder *dec) { return &dec->lzma; }
static ResultCode setup(Decoder *dec, uint8_t prop, uint32_t)
{
    ResultCode rc = lzma2_alloc_probs(dec, prop);
    if (rc == RC_OK)
        lzma2_init(dec);
    return rc;
}
static ResultCode decode(Decoder *dec, size_t limit, const uint8_t *src, size_t *len, LzmaFinishMode mode,
                         LzmaStatus *status)
{
    return lzma2_decode_to_dict(dec, limit, src, len, mode, status);
}
#else
using Decoder = LzmaDecoder;
static LzmaDecoder *inner(Decoder *dec) { return dec; }
static ResultCode setup(Decoder *dec, uint8_t prop, uint32_t dict_size)
{
    uint8_t props[LZMA_PROPS_SIZE] = {prop, (uint8_t)dict_size, (uint8_t)(dict_size >> 8),
                                      (uint8_t)(dict_size >> 16), (uint8_t)(dict_size >> 24)};
    ResultCode rc = lzma_alloc_probs(dec, props, sizeof props);
    if (rc == RC_OK)
        lzma_init(dec);
    return rc;
}
static ResultCode decode(Decoder *dec, size_t limit, const uint8_t *src, size_t *len, LzmaFinishMode mode,
                         LzmaStatus *status)
{
    return lzma_decode_to_dict(dec, limit, src, len, mode, status);
}
#endif

struct Outcome {
    ResultCode rc;
    LzmaStatus status;
    size_t consumed;
    size_t produced;
};

// Feeds src[0..size) in the pieces that cuts (ascending) mark, first up to
// first_limit and then up to out_size, stopping where one call did.
static Outcome run(uint8_t prop, uint8_t *out, uint32_t out_size, size_t first_limit, LzmaFinishMode mode,
                   const uint8_t *src, size_t size, const size_t *cuts, uint32_t cut_count)
{
    Decoder dec = {};
    Outcome o = {setup(&dec, prop, out_size), DEC_STATUS_NONE, 0, 0};
    if (o.rc == RC_OK) {
        LzmaDecoder *lz = inner(&dec);
        lz->dict_buf = out;
        lz->dict_buf_size = out_size;
        size_t limits[2] = {first_limit, out_size};
        uint32_t piece = 0;
        for (uint32_t l = 0; l < 2 && o.rc == RC_OK; l++) {
            LzmaFinishMode m = l == 0 && first_limit < out_size ? DEC_FINISH_NONE : mode;
            for (;;) {
                size_t end = piece < cut_count ? cuts[piece] : size;
                size_t len = end - o.consumed;
                o.rc = decode(&dec, limits[l], src + o.consumed, &len, m, &o.status);
                o.consumed += len;
                if (o.rc != RC_OK || o.consumed < end || o.status != DEC_STATUS_NEED_INPUT)
                    break;
                if (piece == cut_count)
                    break;
                piece++;
            }
            if (o.status == DEC_STATUS_END_MARK)
                break;
        }
        o.produced = lz->dict_pos;
    }
    LzmaDecoder *lz = inner(&dec);
    lzma_free_probs(lz);
    return o;
}

static int compare_size(const void *a, const void *b)
{
    size_t x = *(const size_t *)a, y = *(const size_t *)b;
    return x < y ? -1 : x > y;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    uint8_t prop = data[0];
    uint32_t out_size = 1 + (data[1] | (uint32_t)data[2] << 8);
    uint8_t flags = data[3];
    uint32_t cut_count = data[4] % (MAX_CUTS + 1);
    if (size < HEADER_SIZE + 2 * cut_count)
        return 0;
    const uint8_t *src = data + HEADER_SIZE + 2 * cut_count;
    size_t src_size = size - HEADER_SIZE - 2 * cut_count;
    size_t cuts[MAX_CUTS];
    for (uint32_t i = 0; i < cut_count; i++) {
        size_t c = data[HEADER_SIZE + 2 * i] | (size_t)data[HEADER_SIZE + 2 * i + 1] << 8;
        cuts[i] = src_size == 0 ? 0 : c % (src_size + 1);
    }
    qsort(cuts, cut_count, sizeof cuts[0], compare_size);
    LzmaFinishMode mode = (flags & 1) ? DEC_FINISH_AT_LIMIT : DEC_FINISH_NONE;
    size_t first_limit = (flags & 2) ? (size_t)out_size * (flags >> 2) / 64 : out_size;

    uint8_t *whole = (uint8_t *)malloc(out_size);
    uint8_t *pieces = (uint8_t *)malloc(out_size);
    Outcome a = run(prop, whole, out_size, first_limit, mode, src, src_size, cuts, 0);
    Outcome b = run(prop, pieces, out_size, first_limit, mode, src, src_size, cuts, cut_count);
    // Where the input is cut must not change what is decoded.
    finding(a.produced > out_size, "wrote beyond the output limit");
    // Without finishing at the limit, a call that fills the output may stop
    // there before it looks at the input behind it (the end of an LZMA2
    // chunk that ends at the limit, say), so damage there may or may not be
    // reported.
    bool stopped_short = mode == DEC_FINISH_NONE && a.produced == out_size && b.produced == out_size &&
                         ((a.rc == RC_OK && a.status == DEC_STATUS_AT_LIMIT) ||
                          (b.rc == RC_OK && b.status == DEC_STATUS_AT_LIMIT));
    if (stopped_short)
        a.rc = b.rc = RC_ERROR_DATA;
    finding(a.rc != b.rc, "result code depends on the cuts");
    // After an error the decoder's position is not kept up to date (it is
    // only released then); the bytes both runs made must still agree.
    size_t common = a.produced < b.produced ? a.produced : b.produced;
    finding(a.rc == RC_OK && a.produced != b.produced, "output length depends on the cuts");
    finding(memcmp(whole, pieces, common) != 0, "output bytes depend on the cuts");
    finding(a.rc == RC_OK && a.status != b.status, "status depends on the cuts");
    finding(a.rc == RC_OK && a.consumed != b.consumed, "input consumed depends on the cuts");
    free(whole);
    free(pieces);
    return 0;
}
