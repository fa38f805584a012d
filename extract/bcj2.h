// SPDX-License-Identifier: MIT
// BCJ2: merges the four streams of x86 code split by the BCJ2 encoder (main
// bytes, call targets, jump targets, one range-coded bit per candidate
// branch) back into the code, in one pass and without allocation.
#pragma once

#include <stdint.h>

#include "archive/result_code.h"

// RC_OK when all out_size bytes were produced, else RC_ERROR_DATA. Bytes
// left over in any input are not an error. main may lie in the tail of out,
// as the folder decoder puts it: each main byte is read before the output
// byte at its position is written, no write leaves out, and what comes out
// is what a main stream in a buffer of its own gives. Where that cannot
// hold, an operand covering main bytes that would be read after it, the
// result is RC_ERROR_DATA.
[[nodiscard]] ResultCode bcj2_decode(const uint8_t *main, uint32_t main_size, const uint8_t *call, uint32_t call_size,
                                     const uint8_t *jump, uint32_t jump_size, const uint8_t *rc, uint32_t rc_size,
                                     uint8_t *out, uint32_t out_size);
