// SPDX-License-Identifier: MIT
#include "archive/memory.h"

#include <stdlib.h>
#include <sys/mman.h>

#if !defined(__SANITIZE_ADDRESS__)
// One block of 1 MiB to 64 MiB at a time (the first such is a folder's
// output, the largest) is mapped with its pages populated: the kernel
// supplies them all in one call, where the first touch of each page would
// take a fault. Such a block is written whole, so it holds no memory that
// the first touches would not. Above 64 MiB the pages come on first touch,
// as from malloc, so that a damaged header claiming a huge folder costs only
// what its data fills. Under the address sanitizer every block comes from
// malloc, whose checks a mapped block would escape.
constexpr uint32_t MEM_POPULATE_MIN = 1u << 20;
constexpr uint32_t MEM_POPULATE_MAX = 64u << 20;

static void *mapped_address;  // the mapped block, or null
static uint32_t mapped_size;
#endif

void *mem_alloc(uint32_t size)
{
    if (size == 0)
        return nullptr;
#if !defined(__SANITIZE_ADDRESS__)
    if (mapped_address == nullptr && size - MEM_POPULATE_MIN <= MEM_POPULATE_MAX - MEM_POPULATE_MIN) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        mapped_address = p;
        mapped_size = size;
        return p;
    }
#endif
    return malloc(size);
}

void mem_free(void *address)
{
#if !defined(__SANITIZE_ADDRESS__)
    if (address != nullptr && address == mapped_address) {
        munmap(address, mapped_size);
        mapped_address = nullptr;
        return;
    }
#endif
    free(address);
}
