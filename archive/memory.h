// SPDX-License-Identifier: MIT
// The extractor's only way to obtain and release memory.
#pragma once

#include <stdint.h>

// The largest size a buffer may have: every size read from an archive is
// 64-bit, and one above this is an allocation failure (RC_ERROR_MEM).
constexpr uint64_t MEM_MAX_SIZE = 0xFFFFFFFF;

// Returns null for a size of 0 without allocating, else malloc's result.
// The memory is not cleared.
void *mem_alloc(uint32_t size);

// Accepts null.
void mem_free(void *address);

// The byte size of count elements of elem_size bytes, or false when the
// product does not fit 32 bits (callers report that as RC_ERROR_MEM).
[[nodiscard]] inline bool mem_table_size(uint32_t count, uint32_t elem_size, uint32_t *bytes)
{
    uint64_t total = (uint64_t)count * elem_size;
    if (total > MEM_MAX_SIZE)
        return false;
    *bytes = (uint32_t)total;
    return true;
}
