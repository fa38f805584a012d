#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "archive/memory.h"

static int64_t fail_countdown = -1;
static int64_t live_blocks = 0;
static int64_t allocations = 0;

void *mem_alloc(uint32_t size)
{
    if (size == 0)
        return nullptr;
    if (fail_countdown == 0)
        return nullptr;
    if (fail_countdown > 0)
        fail_countdown--;
    void *p = malloc(size);
    if (p != nullptr) {
        live_blocks++;
        allocations++;
    }
    return p;
}

void mem_free(void *address)
{
    if (address == nullptr)
        return;
    live_blocks--;
    free(address);
}

void alloc_fail_after(int64_t n) { fail_countdown = n; }
int64_t alloc_live_blocks() { return live_blocks; }
int64_t alloc_count() { return allocations; }
void alloc_reset_count() { allocations = 0; }

int temp_file_with(const std::vector<uint8_t> &bytes)
{
    char path[] = "/tmp/quelmar-unit-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    unlink(path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        abort();
    return fd;
}

uint32_t reference_crc32(const uint8_t *data, size_t size)
{
    uint32_t r = 0xFFFFFFFF;
    for (size_t n = 0; n < size; n++) {
        r ^= data[n];
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320 : r >> 1;
    }
    return ~r;
}
