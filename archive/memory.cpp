#include "archive/memory.h"

#include <stdlib.h>

void *mem_alloc(uint32_t size)
{
    if (size == 0)
        return nullptr;
    return malloc(size);
}

void mem_free(void *address)
{
    free(address);
}
