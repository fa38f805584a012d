// BCJ2: merges the four streams of x86 code split by the BCJ2 encoder (main
// bytes, call targets, jump targets, one range-coded bit per candidate
// branch) back into the code, in one pass and without allocation.
#pragma once

#include <stdint.h>

#include "archive/result_code.h"

// RC_OK when all out_size bytes were produced, else RC_ERROR_DATA. Bytes
// left over in any input are not an error. main may lie inside out (the
// folder decoder puts it in the tail): each main byte is read before the
// output byte at its position is written, and no write leaves out. An
// operand that would land on main bytes not yet read is RC_ERROR_DATA.
[[nodiscard]] ResultCode bcj2_decode(const uint8_t *main, uint32_t main_size, const uint8_t *call, uint32_t call_size,
                                     const uint8_t *jump, uint32_t jump_size, const uint8_t *rc, uint32_t rc_size,
                                     uint8_t *out, uint32_t out_size);
