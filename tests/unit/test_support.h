// SPDX-License-Identifier: MIT
// Helpers shared by the unit tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The unit tests link their own mem_alloc/mem_free (test_support.cpp) in
// place of the product's, so that allocation faults can be injected and
// leaks counted.
//
// After alloc_fail_after(n) the next n non-zero allocations succeed and
// every one after them fails, until alloc_fail_after(-1).
void alloc_fail_after(int64_t n);
// Number of blocks obtained through mem_alloc and not yet released.
int64_t alloc_live_blocks();
// Number of non-zero allocations made since the last reset.
int64_t alloc_count();
void alloc_reset_count();
// The most bytes held through mem_alloc at once since the last reset (which
// starts it at what is held now).
int64_t alloc_peak_bytes();
void alloc_reset_peak();

// Redirects descriptor 1 into a pipe for the capture's lifetime.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // Everything written to descriptor 1 since the last call.
    std::string take();

private:
    int fds_[2];
    int saved_;
};

// CRC-32 in its textbook form, one polynomial step per bit: an independent
// reference for the table-free product code.
uint32_t reference_crc32(const uint8_t *data, size_t size);

// A temporary file holding bytes, opened read-only; the path is removed
// at once, so closing the descriptor removes the file.
int temp_file_with(const std::vector<uint8_t> &bytes);
