// SPDX-License-Identifier: MIT
// The folder decoder: the accepted coder graphs, the copy coder, the loop
// that feeds a pack stream to a streaming coder, and the BCJ2 side buffers.
#include "extract/folder_decoder.h"

#include "archive/memory.h"
#include "extract/bcj2.h"
#include "extract/branch_convert.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"

// The three coder graphs this decoder accepts.
enum FolderGraph : uint32_t {
    GRAPH_NONE = 0,    // anything else
    GRAPH_SINGLE = 1,  // one main coder
    GRAPH_FILTER = 2,  // main coder, then a branch filter over its output
    GRAPH_BCJ2 = 3,    // three main coders feeding BCJ2, plus a stored pack stream
};

constexpr uint32_t BCJ2_NUM_CODERS = 4;
constexpr uint32_t BCJ2_NUM_INPUTS = 4;
constexpr uint32_t BCJ2_NUM_PACK_STREAMS = 4;
constexpr uint32_t BCJ2_NUM_BIND_PAIRS = 3;
constexpr uint32_t BCJ2_MAIN_CODER = 2;  // its output is BCJ2's main stream

// Input stream fed by each pack stream, and the bind pairs in their order.
static constexpr uint32_t BCJ2_PACKED_STREAMS[BCJ2_NUM_PACK_STREAMS] = {2, 6, 1, 0};
static constexpr BindPair BCJ2_BIND_PAIRS[BCJ2_NUM_BIND_PAIRS] = {{5, 0}, {4, 1}, {3, 2}};
// Pack stream read by main coder k: jump (3), call (2), main (0).
static constexpr uint32_t BCJ2_CODER_PACK_STREAM[3] = {3, 2, 0};
// Pack stream 1 is the range-coder stream, used as stored.
constexpr uint32_t BCJ2_RC_PACK_STREAM = 1;

bool is_main_coder(const CoderInfo *coder)
{
    if (coder->num_in_streams != 1 || coder->num_out_streams != 1)
        return false;
    return coder->method_id == METHOD_COPY || coder->method_id == METHOD_LZMA || coder->method_id == METHOD_LZMA2;
}

static bool is_branch_filter(const CoderInfo *coder)
{
    return coder->num_in_streams == 1 && coder->num_out_streams == 1 &&
           (coder->method_id == METHOD_BCJ_X86 || coder->method_id == METHOD_BCJ_ARM);
}

static bool is_bind_pair(const BindPair *pair, uint32_t in_index, uint32_t out_index)
{
    return pair->in_index == in_index && pair->out_index == out_index;
}

// Matches the folder against the accepted graphs field by field; reads
// nothing but the folder record.
static FolderGraph classify_graph(const Folder *folder)
{
    const CoderInfo *coders = folder->coders;
    if (folder->num_coders == 1) {
        if (is_main_coder(&coders[0]) && folder->num_packed_streams == 1 && folder->packed_streams[0] == 0 &&
            folder->num_bind_pairs == 0)
            return GRAPH_SINGLE;
        return GRAPH_NONE;
    }
    if (folder->num_coders == 2) {
        if (is_main_coder(&coders[0]) && is_branch_filter(&coders[1]) && folder->num_packed_streams == 1 &&
            folder->packed_streams[0] == 0 && folder->num_bind_pairs == 1 &&
            is_bind_pair(&folder->bind_pairs[0], 1, 0))
            return GRAPH_FILTER;
        return GRAPH_NONE;
    }
    if (folder->num_coders != BCJ2_NUM_CODERS)
        return GRAPH_NONE;
    for (uint32_t k = 0; k < BCJ2_NUM_CODERS - 1; k++) {
        if (!is_main_coder(&coders[k]))
            return GRAPH_NONE;
    }
    const CoderInfo *bcj2 = &coders[BCJ2_NUM_CODERS - 1];
    if (bcj2->method_id != METHOD_BCJ2 || bcj2->num_in_streams != BCJ2_NUM_INPUTS || bcj2->num_out_streams != 1)
        return GRAPH_NONE;
    if (folder->num_packed_streams != BCJ2_NUM_PACK_STREAMS || folder->num_bind_pairs != BCJ2_NUM_BIND_PAIRS)
        return GRAPH_NONE;
    for (uint32_t j = 0; j < BCJ2_NUM_PACK_STREAMS; j++) {
        if (folder->packed_streams[j] != BCJ2_PACKED_STREAMS[j])
            return GRAPH_NONE;
    }
    for (uint32_t p = 0; p < BCJ2_NUM_BIND_PAIRS; p++) {
        if (!is_bind_pair(&folder->bind_pairs[p], BCJ2_BIND_PAIRS[p].in_index, BCJ2_BIND_PAIRS[p].out_index))
            return GRAPH_NONE;
    }
    return GRAPH_BCJ2;
}

// Pack streams lie back to back from pack_pos.
static uint64_t pack_stream_pos(const uint64_t *pack_sizes, uint64_t pack_pos, uint32_t index)
{
    for (uint32_t j = 0; j < index; j++)
        pack_pos += pack_sizes[j];
    return pack_pos;
}

ResultCode decode_pack_stream(ArchiveStream *stream, uint64_t pack_size, uint32_t region_size, PackStepFn step,
                              void *decoder)
{
    uint64_t remaining = pack_size;
    uint32_t dict_pos = 0;
    PackStepStatus status = STEP_RUNNING;
    for (;;) {
        uint32_t len = remaining < STREAM_BUFFER_SIZE ? (uint32_t)remaining : STREAM_BUFFER_SIZE;
        const uint8_t *view;
        ResultCode rc = stream_look_ahead(stream, &view, &len);
        if (rc != RC_OK)
            return rc;
        // The look-ahead may report bytes of whatever follows the pack
        // stream; the decoder never sees them.
        if (len > remaining)
            len = (uint32_t)remaining;
        uint32_t pos_before = dict_pos;
        rc = step(decoder, view, &len, &dict_pos, &status);
        if (rc != RC_OK)
            return rc;
        remaining -= len;
        stream_skip(stream, len);
        if (len == 0 && dict_pos == pos_before)
            break;
        // A full region may still lack its end (an LZMA2 end byte or an LZMA
        // end marker that begins the next window): keep offering the rest
        // of the pack stream while the decoder asks for it.
        if (dict_pos == region_size && status != STEP_NEED_INPUT)
            break;
    }
    if (dict_pos != region_size || remaining != 0 || status != STEP_ENDED)
        return RC_ERROR_DATA;
    return RC_OK;
}

// Copy coder: the pack stream is the region's bytes as they are.
static ResultCode decode_copy(ArchiveStream *stream, uint64_t pack_size, uint8_t *region, uint32_t region_size)
{
    if (pack_size != region_size)
        return RC_ERROR_DATA;
    return stream_read_exact(stream, region, region_size);
}

// The pack-stream loop's steps: the whole region is the output limit and
// the stream must end exactly there. LZMA may end without its end marker
// when the region is full; LZMA2 only with its end byte.
static PackStepStatus step_status(LzmaStatus status, bool end_mark_only)
{
    if (status == DEC_STATUS_END_MARK || (status == DEC_STATUS_MAY_END && !end_mark_only))
        return STEP_ENDED;
    return status == DEC_STATUS_NEED_INPUT ? STEP_NEED_INPUT : STEP_RUNNING;
}

static ResultCode lzma_step(void *decoder, const uint8_t *src, uint32_t *src_len, uint32_t *dict_pos,
                            PackStepStatus *status)
{
    LzmaDecoder *dec = &((Lzma2Decoder *)decoder)->lzma;
    size_t len = *src_len;
    LzmaStatus st;
    ResultCode rc = lzma_decode_to_dict(dec, dec->dict_buf_size, src, &len, DEC_FINISH_AT_LIMIT, &st);
    *src_len = (uint32_t)len;
    *dict_pos = (uint32_t)dec->dict_pos;
    *status = step_status(st, false);
    return rc;
}

static ResultCode lzma2_step(void *decoder, const uint8_t *src, uint32_t *src_len, uint32_t *dict_pos,
                             PackStepStatus *status)
{
    Lzma2Decoder *dec = (Lzma2Decoder *)decoder;
    size_t len = *src_len;
    LzmaStatus st;
    ResultCode rc = lzma2_decode_to_dict(dec, dec->lzma.dict_buf_size, src, &len, DEC_FINISH_AT_LIMIT, &st);
    *src_len = (uint32_t)len;
    *dict_pos = (uint32_t)dec->lzma.dict_pos;
    *status = step_status(st, true);
    return rc;
}

// LZMA2 chunks take at most lc + lp = 4.
constexpr uint32_t LZMA2_LC_LP_MAX = 4;

// The entries of a main coder's probability table (0 for copy), or the
// code its properties are refused with.
static ResultCode coder_prob_count(const CoderInfo *coder, uint32_t *count)
{
    *count = 0;
    uint32_t lc_lp = LZMA2_LC_LP_MAX;
    if (coder->method_id == METHOD_COPY)
        return RC_OK;
    if (coder->method_id == METHOD_LZMA2) {
        if (coder->props_size != 1)
            return RC_ERROR_DATA;
        if (coder->props[0] > LZMA2_PROP_MAX)
            return RC_ERROR_UNSUPPORTED;
    } else {
        // The first property byte as lzma_props_decode reads it.
        uint32_t d = coder->props[0];
        if (coder->props_size < LZMA_PROPS_SIZE || d >= LZMA_PROPS_LIMIT)
            return RC_ERROR_UNSUPPORTED;
        lc_lp = d % 9 + d / 9 % 5;
    }
    *count = LZMA_PROB_LITERAL + (LZMA_LITERAL_CODER_SIZE << lc_lp);
    return RC_OK;
}

ResultCode folder_check_coders(const Folder *folder, uint32_t *prob_count)
{
    *prob_count = 0;
    FolderGraph graph = classify_graph(folder);
    if (graph == GRAPH_NONE)
        return RC_ERROR_UNSUPPORTED;
    uint32_t mains = graph == GRAPH_BCJ2 ? BCJ2_NUM_CODERS - 1 : 1;
    for (uint32_t k = 0; k < mains; k++) {
        uint32_t count;
        ResultCode rc = coder_prob_count(&folder->coders[k], &count);
        if (rc != RC_OK)
            return rc;
        if (count > *prob_count)
            *prob_count = count;
    }
    return RC_OK;
}

// The decoders use the region itself as their dictionary and own only their
// probability table, which is released on every way out, unless it is the
// run's table: handed in with the count these properties take, the
// allocation keeps it. LZMA decodes in the LZMA2 decoder's embedded one, so
// that both share this set-up.
static ResultCode decode_lzma(const CoderInfo *coder, ArchiveStream *stream, uint64_t pack_size, uint8_t *region,
                              uint32_t region_size, const ProbTable *table)
{
    bool lzma2 = coder->method_id == METHOD_LZMA2;
    if (lzma2 && coder->props_size != 1)
        return RC_ERROR_DATA;
    Lzma2Decoder dec = {};
    uint32_t count;
    uint16_t *lent = nullptr;
    if (table != nullptr && coder_prob_count(coder, &count) == RC_OK && count <= table->count) {
        lent = table->probs;
        dec.lzma.prob_table = lent;
        dec.lzma.prob_count = count;
    }
    ResultCode rc = lzma2 ? lzma2_alloc_probs(&dec, coder->props[0])
                          : lzma_alloc_probs(&dec.lzma, coder->props, coder->props_size);
    if (rc == RC_OK) {
        dec.lzma.dict_buf = region;
        dec.lzma.dict_buf_size = region_size;
        if (lzma2)
            lzma2_init(&dec);
        else
            lzma_init(&dec.lzma);
        rc = decode_pack_stream(stream, pack_size, region_size, lzma2 ? lzma2_step : lzma_step, &dec);
    }
    if (dec.lzma.prob_table != lent)
        lzma_free_probs(&dec.lzma);
    return rc;
}

// Decodes main coder coder into the region from the pack stream that the
// caller has seeked to.
static ResultCode decode_main_coder(const CoderInfo *coder, ArchiveStream *stream, uint64_t pack_size,
                                    uint8_t *region, uint32_t region_size, const ProbTable *table)
{
    if (coder->method_id == METHOD_COPY)
        return decode_copy(stream, pack_size, region, region_size);
    return decode_lzma(coder, stream, pack_size, region, region_size, table);
}

static ResultCode decode_coder_at(const Folder *folder, uint32_t k, const uint64_t *pack_sizes,
                                  ArchiveStream *stream, uint64_t pack_pos, uint32_t pack_index, uint8_t *region,
                                  uint32_t region_size, const ProbTable *table)
{
    ResultCode rc = stream_seek(stream, pack_stream_pos(pack_sizes, pack_pos, pack_index));
    if (rc != RC_OK)
        return rc;
    return decode_main_coder(&folder->coders[k], stream, pack_sizes[pack_index], region, region_size, table);
}

// Side buffers of a BCJ2 folder, in the caller's space for one decode_folder
// call.
struct Bcj2Buffers {
    uint8_t *jump;  // output of main coder 0
    uint32_t jump_size;
    uint8_t *call;  // output of main coder 1
    uint32_t call_size;
    uint8_t *rc;    // range-coder stream, stored in pack stream 1
    uint32_t rc_size;
};

// A side buffer of a 64-bit size, the next bytes of the caller's space; a
// size of 0 leaves it null.
static ResultCode take_side_buffer(uint64_t size, uint8_t **space, uint8_t **buffer, uint32_t *buffer_size)
{
    if (size > MEM_MAX_SIZE)
        return RC_ERROR_MEM;
    *buffer_size = (uint32_t)size;
    if (size == 0)
        return RC_OK;
    *buffer = *space;
    *space += size;
    return RC_OK;
}

uint64_t folder_side_size(const Folder *folder, const uint64_t *pack_sizes)
{
    if (classify_graph(folder) != GRAPH_BCJ2)
        return 0;
    uint64_t jump = folder->unpack_sizes[0];
    uint64_t call = folder->unpack_sizes[1];
    uint64_t rc = pack_sizes[BCJ2_RC_PACK_STREAM];
    // Each below 2^32, the sum cannot wrap.
    if ((jump | call | rc) > MEM_MAX_SIZE)
        return ~(uint64_t)0;
    return jump + call + rc;
}

// The BCJ2 graph: jump and call streams into side buffers, the main stream
// into the tail of the output, the range-coder stream read as stored, then
// BCJ2 merges them into the output from its front.
static ResultCode decode_bcj2_folder(const Folder *folder, const uint64_t *pack_sizes, ArchiveStream *stream,
                                     uint64_t pack_pos, uint8_t *out_buffer, uint32_t out_size,
                                     Bcj2Buffers *side, uint8_t *space, const ProbTable *table)
{
    ResultCode rc = take_side_buffer(folder->unpack_sizes[0], &space, &side->jump, &side->jump_size);
    if (rc == RC_OK)
        rc = decode_coder_at(folder, 0, pack_sizes, stream, pack_pos, BCJ2_CODER_PACK_STREAM[0], side->jump,
                             side->jump_size, table);
    if (rc == RC_OK)
        rc = take_side_buffer(folder->unpack_sizes[1], &space, &side->call, &side->call_size);
    if (rc == RC_OK)
        rc = decode_coder_at(folder, 1, pack_sizes, stream, pack_pos, BCJ2_CODER_PACK_STREAM[1], side->call,
                             side->call_size, table);
    if (rc != RC_OK)
        return rc;

    uint64_t main_size = folder->unpack_sizes[BCJ2_MAIN_CODER];
    if (main_size > out_size)
        return RC_ERROR_OUTPUT_SIZE;
    // BCJ2 writes from the front and never overtakes its read position in
    // the main stream while it has main bytes still to read, so the main
    // stream can share the output buffer.
    uint8_t *main_stream = out_buffer + (out_size - (uint32_t)main_size);
    rc = decode_coder_at(folder, BCJ2_MAIN_CODER, pack_sizes, stream, pack_pos,
                         BCJ2_CODER_PACK_STREAM[BCJ2_MAIN_CODER], main_stream, (uint32_t)main_size, table);
    if (rc != RC_OK)
        return rc;

    rc = stream_seek(stream, pack_stream_pos(pack_sizes, pack_pos, BCJ2_RC_PACK_STREAM));
    if (rc == RC_OK)
        rc = take_side_buffer(pack_sizes[BCJ2_RC_PACK_STREAM], &space, &side->rc, &side->rc_size);
    if (rc == RC_OK)
        rc = stream_read_exact(stream, side->rc, side->rc_size);
    if (rc != RC_OK)
        return rc;
    return bcj2_decode(main_stream, (uint32_t)main_size, side->call, side->call_size, side->jump, side->jump_size,
                       side->rc, side->rc_size, out_buffer, out_size);
}

ResultCode decode_folder(const Folder *folder, const uint64_t *pack_sizes, ArchiveStream *stream, uint64_t pack_pos,
                         uint8_t *out_buffer, uint32_t out_size, uint8_t *side_space, const ProbTable *table)
{
    FolderGraph graph = classify_graph(folder);
    if (graph == GRAPH_NONE)
        return RC_ERROR_UNSUPPORTED;
    if (graph == GRAPH_BCJ2) {
        Bcj2Buffers side = {};
        ResultCode rc =
            decode_bcj2_folder(folder, pack_sizes, stream, pack_pos, out_buffer, out_size, &side, side_space, table);
        return rc;
    }
    ResultCode rc = decode_coder_at(folder, 0, pack_sizes, stream, pack_pos, 0, out_buffer, out_size, table);
    if (rc != RC_OK || graph == GRAPH_SINGLE)
        return rc;
    // One pass over the whole output from stream position 0; what either
    // converter leaves at the end (an opcode in the last four bytes, a part
    // word) is as the encoder left it too.
    if (folder->coders[1].method_id == METHOD_BCJ_X86) {
        uint32_t state = 0;
        (void)bcj_x86_convert(out_buffer, out_size, 0, &state, false);
    } else {
        (void)bcj_arm_convert(out_buffer, out_size, 0, false);
    }
    return RC_OK;
}
