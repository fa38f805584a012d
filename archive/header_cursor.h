// SPDX-License-Identifier: MIT
// Reading an in-memory 7z header: the cursor, property ids and primitives.
// Every primitive checks the bytes left before each byte it takes.
#pragma once

#include <stdint.h>

#include "archive/result_code.h"

struct HeaderCursor {
    const uint8_t *cur;  // next unread header byte
    uint32_t avail;      // header bytes left from cur
};

// Property ids of the 7z header (read as 7z numbers).
constexpr uint64_t PROP_END = 0x00;
constexpr uint64_t PROP_HEADER = 0x01;
constexpr uint64_t PROP_ARCHIVE_PROPERTIES = 0x02;
constexpr uint64_t PROP_ADDITIONAL_STREAMS = 0x03;
constexpr uint64_t PROP_MAIN_STREAMS = 0x04;
constexpr uint64_t PROP_FILES_INFO = 0x05;
constexpr uint64_t PROP_PACK_INFO = 0x06;
constexpr uint64_t PROP_UNPACK_INFO = 0x07;
constexpr uint64_t PROP_SUBSTREAMS_INFO = 0x08;
constexpr uint64_t PROP_SIZE = 0x09;
constexpr uint64_t PROP_CRC = 0x0A;
constexpr uint64_t PROP_FOLDER = 0x0B;
constexpr uint64_t PROP_CODERS_UNPACK_SIZE = 0x0C;
constexpr uint64_t PROP_NUM_UNPACK_STREAM = 0x0D;
constexpr uint64_t PROP_EMPTY_STREAM = 0x0E;
constexpr uint64_t PROP_EMPTY_FILE = 0x0F;
constexpr uint64_t PROP_ANTI = 0x10;
constexpr uint64_t PROP_NAME = 0x11;
constexpr uint64_t PROP_CTIME = 0x12;
constexpr uint64_t PROP_ATIME = 0x13;
constexpr uint64_t PROP_MTIME = 0x14;
constexpr uint64_t PROP_ATTRIBUTES = 0x15;
constexpr uint64_t PROP_COMMENT = 0x16;
constexpr uint64_t PROP_ENCODED_HEADER = 0x17;
constexpr uint64_t PROP_START_POS = 0x18;
constexpr uint64_t PROP_DUMMY = 0x19;

// The largest count read_number32 lets through.
constexpr uint32_t MAX_COUNT32 = 0x3FFFFFF;

// Stores a table of count entries of entry_size bytes into *slot, after
// releasing the table the slot held (so a repeated property replaces its
// table without a leak). A count of 0 stores null; a byte size of 2^32 or
// more, or a failed allocation, is RC_ERROR_MEM. With clear, every byte is 0.
// The slot is the address of a pointer of any object type (all have one
// representation here), read and written through memcpy, so that every
// table type shares this one function with no wrapper of its own.
[[nodiscard]] ResultCode table_alloc(void *slot, uint32_t count, uint32_t entry_size, bool clear);

template <typename T>
[[nodiscard]] inline ResultCode alloc_table(T **slot, uint32_t count, bool clear)
{
    return table_alloc(slot, count, sizeof(T), clear);
}

[[nodiscard]] ResultCode read_byte(HeaderCursor *cursor, uint8_t *value);
[[nodiscard]] ResultCode read_u32(HeaderCursor *cursor, uint32_t *value);
[[nodiscard]] ResultCode read_number(HeaderCursor *cursor, uint64_t *value);
[[nodiscard]] ResultCode read_number32(HeaderCursor *cursor, uint32_t *value);
// A property id, beyond 32 bits as UINT32_MAX (no property's).
[[nodiscard]] ResultCode read_id(HeaderCursor *cursor, uint32_t *id);
[[nodiscard]] ResultCode skip_data(HeaderCursor *cursor);
// The bit of property id in a set of ids (all below 32) for next_property.
constexpr uint32_t prop_bit(uint64_t id) { return 1u << id; }
// Reads property ids, passing over the data of every one outside the set
// wanted, up to the first one in it or the end, and stores that id.
[[nodiscard]] ResultCode next_property(HeaderCursor *cursor, uint32_t wanted, uint32_t *id);
[[nodiscard]] ResultCode wait_attribute(HeaderCursor *cursor, uint32_t wanted_id);

// Vectors hold one byte (0 or 1) per element and are stored into *slot as
// soon as they are allocated, also when the read then fails. A slot holds
// null or a table it owns, which the new one replaces. Digest entries whose
// flag is 0 read as 0.
[[nodiscard]] ResultCode read_bit_vector(HeaderCursor *cursor, uint32_t count, uint8_t **slot);
[[nodiscard]] ResultCode read_defined_vector(HeaderCursor *cursor, uint32_t count, uint8_t **slot);
[[nodiscard]] ResultCode read_digests(HeaderCursor *cursor, uint32_t count, uint8_t **defined_slot,
                                      uint32_t **digest_slot);
