// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include "archive/memory.h"

// Negative means no faults, 0 means every non-zero request fails, and a positive value is the
// number still to succeed.
static int64_t fail_countdown = -1;
static int64_t live_blocks = 0;
static int64_t allocations = 0;
static int64_t live_bytes = 0;
static int64_t peak_bytes = 0;

void *mem_alloc(uint32_t size)
{
    // Comes before the countdown, so empty requests use up none of it.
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
        // Counts the block's usable size, which may exceed the request, because mem_free can ask
        // for the same figure again.
        live_bytes += (int64_t)malloc_usable_size(p);
        if (live_bytes > peak_bytes)
            peak_bytes = live_bytes;
    }
    return p;
}

void mem_free(void *address)
{
    if (address == nullptr)
        return;
    live_blocks--;
    live_bytes -= (int64_t)malloc_usable_size(address);
    free(address);
}

void alloc_fail_after(int64_t n) { fail_countdown = n; }
int64_t alloc_live_blocks() { return live_blocks; }
int64_t alloc_count() { return allocations; }
void alloc_reset_count() { allocations = 0; }
int64_t alloc_peak_bytes() { return peak_bytes; }
void alloc_reset_peak() { peak_bytes = live_bytes; }

StdoutCapture::StdoutCapture()
{
    // Text buffered earlier must reach the old descriptor, not the pipe.
    fflush(stdout);
    if (pipe(fds_) != 0)
        abort();
    // The write end stays open, so a blocking read in take() would hang once the pipe is empty.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // Nothing drains the pipe until take(), so a writer would block once it is full; this asks for
    // 1 MiB.
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    saved_ = dup(1);
    dup2(fds_[1], 1);
}

StdoutCapture::~StdoutCapture()
{
    dup2(saved_, 1);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
}

std::string StdoutCapture::take()
{
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

int temp_file_with(const std::vector<uint8_t> &bytes)
{
    char path[] = "/tmp/quelmar-unit-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    unlink(path);
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may be short, so the loop goes on from what was accepted.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    // Callers read from the start, but the writes left the offset at the end.
    if (lseek(fd, 0, SEEK_SET) != 0)
        abort();
    return fd;
}

uint32_t reference_crc32(const uint8_t *data, size_t size)
{
    // Starting with all ones and inverting at the end gives 0 for empty input and 0xCBF43926 for
    // "123456789".
    uint32_t r = 0xFFFFFFFF;
    for (size_t n = 0; n < size; n++) {
        r ^= data[n];
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320 : r >> 1;
    }
    return ~r;
}
