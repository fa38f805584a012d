// SPDX-License-Identifier: MIT
// Result codes shared by every fallible operation of the extractor.
#pragma once

#include <stdint.h>

typedef int32_t ResultCode;

constexpr ResultCode RC_OK = 0;
constexpr ResultCode RC_ERROR_DATA = 1;         // corrupt compressed data
constexpr ResultCode RC_ERROR_MEM = 2;          // allocation failure, or a size of 2^32 or more
constexpr ResultCode RC_ERROR_CRC = 3;
constexpr ResultCode RC_ERROR_UNSUPPORTED = 4;
constexpr ResultCode RC_ERROR_OUTPUT_SIZE = 5;  // BCJ2 main stream larger than its folder's output
constexpr ResultCode RC_ERROR_INPUT_EOF = 6;
constexpr ResultCode RC_ERROR_READ = 8;
constexpr ResultCode RC_ERROR_WRITE = 9;
constexpr ResultCode RC_ERROR_FILE_RANGE = 11;  // a file's bytes outside its folder's output
constexpr ResultCode RC_BAD_NAME_UTF16 = 13;
constexpr ResultCode RC_UNSAFE_NAME = 14;
constexpr ResultCode RC_ERROR_ARCHIVE = 16;     // malformed header
constexpr ResultCode RC_ERROR_NO_ARCHIVE = 17;
constexpr ResultCode RC_OUTPUT_EXISTS = 21;
constexpr ResultCode RC_OPEN_OUTPUT = 22;
constexpr ResultCode RC_CHMOD_FILE = 23;
constexpr ResultCode RC_MKDIR = 24;
constexpr ResultCode RC_CHMOD_DIR = 25;
constexpr ResultCode RC_SYMLINK = 26;
