// SPDX-License-Identifier: MIT
// Fuzz target: bcj2_decode over four streams the fuzzer chooses, with the
// main stream in a buffer of its own and, as the folder decoder lays it
// out, in the tail of the output buffer, each held to the byte-wise model:
// the tail layout decodes what separate buffers give, and refuses only
// where a main byte would be read after an operand covered it.
//
// Input: [out size lo][hi][call size][jump size][rc size][main stream, call, jump, rc]
//   the main stream takes what is left after the other three.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "extract/bcj2.h"
#include "fuzz/fuzz_finding.h"
#include "tests/unit/bcj2_model.h"

constexpr size_t HEADER_SIZE = 5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    uint32_t out_size = data[0] | (uint32_t)data[1] << 8;
    uint32_t call_size = data[2], jump_size = data[3], rc_size = data[4];
    size_t rest = size - HEADER_SIZE;
    if (rest < (size_t)call_size + jump_size + rc_size)
        return 0;
    uint32_t main_size = (uint32_t)(rest - call_size - jump_size - rc_size);
    const uint8_t *main = data + HEADER_SIZE;
    const uint8_t *call = main + main_size;
    const uint8_t *jump = call + call_size;
    const uint8_t *rc = jump + jump_size;

    uint8_t *out_model = (uint8_t *)malloc(out_size ? out_size : 1);
    Bcj2ModelResult model = bcj2_model(main, main_size, call, call_size, jump, jump_size, rc, rc_size, out_model,
                                       out_size);

    // Exact sizes, so that the sanitizer sees any access outside them.
    uint8_t *main_copy = (uint8_t *)malloc(main_size ? main_size : 1);
    memcpy(main_copy, main, main_size);
    uint8_t *out_a = (uint8_t *)malloc(out_size ? out_size : 1);
    ResultCode a = bcj2_decode(main_copy, main_size, call, call_size, jump, jump_size, rc, rc_size, out_a, out_size);
    finding(a != model.separate, "result code differs from the byte-wise model's");
    finding(a == RC_OK && memcmp(out_a, out_model, out_size) != 0, "output differs from the byte-wise model's");

    if (main_size <= out_size) {
        uint8_t *out_b = (uint8_t *)malloc(out_size ? out_size : 1);
        memcpy(out_b + out_size - main_size, main, main_size);
        ResultCode b = bcj2_decode(out_b + out_size - main_size, main_size, call, call_size, jump, jump_size, rc,
                                   rc_size, out_b, out_size);
        finding(b != model.in_tail, "result code with the main stream in the tail differs from the model's");
        finding(b == RC_OK && memcmp(out_b, out_model, out_size) != 0,
                "output with the main stream in the tail differs from the model's");
        free(out_b);
    }
    finding(a != RC_OK && a != RC_ERROR_DATA, "result code other than RC_OK or RC_ERROR_DATA");
    free(out_a);
    free(main_copy);
    free(out_model);
    return 0;
}
