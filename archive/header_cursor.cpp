// SPDX-License-Identifier: MIT
// The primitives of an in-memory 7z header. Each checks the bytes left
// before it takes one, so a malformed header is never read past its end.
#include "archive/header_cursor.h"

#include <string.h>

#include "archive/memory.h"

ResultCode table_alloc(void *slot, uint32_t count, uint32_t entry_size, bool clear)
{
    void *table;
    memcpy(&table, slot, sizeof table);
    mem_free(table);
    table = nullptr;
    memcpy(slot, &table, sizeof table);
    uint32_t bytes;
    if (!mem_table_size(count, entry_size, &bytes))
        return RC_ERROR_MEM;
    if (bytes == 0)
        return RC_OK;
    table = mem_alloc(bytes);
    if (table == nullptr)
        return RC_ERROR_MEM;
    if (clear)
        memset(table, 0, bytes);
    memcpy(slot, &table, sizeof table);
    return RC_OK;
}

ResultCode read_byte(HeaderCursor *cursor, uint8_t *value)
{
    if (cursor->avail == 0)
        return RC_ERROR_ARCHIVE;
    *value = *cursor->cur++;
    cursor->avail--;
    return RC_OK;
}

// Little-endian whatever the host order: the bytes 78 56 34 12 give 0x12345678. Bytes taken before
// a failure stay consumed.
ResultCode read_u32(HeaderCursor *cursor, uint32_t *value)
{
    *value = 0;
    for (unsigned k = 0; k < 4; k++) {
        uint8_t b;
        ResultCode rc = read_byte(cursor, &b);
        if (rc != RC_OK)
            return rc;
        *value |= (uint32_t)b << (8 * k);
    }
    return RC_OK;
}

// The first byte's leading one bits count the extra bytes that follow; its
// remaining bits are the number's top bits.
ResultCode read_number(HeaderCursor *cursor, uint64_t *value)
{
    uint8_t first;
    ResultCode rc = read_byte(cursor, &first);
    if (rc != RC_OK)
        return rc;
    uint64_t extra = 0;
    // Each leading one bit fetches the next higher byte, and the first zero bit ends the number.
    // For 0x81 0x02, the top bit fetches 0x02, then the mask 0x40 finds a zero; the low six bits
    // give 1, shifted by 8, so the value is 2 + 256 = 258.
    for (unsigned i = 0; i < 8; i++) {
        uint8_t mask = (uint8_t)(0x80 >> i);
        if ((first & mask) == 0) {
            *value = extra + ((uint64_t)(first & (mask - 1)) << (8 * i));
            return RC_OK;
        }
        uint8_t b;
        rc = read_byte(cursor, &b);
        if (rc != RC_OK)
            return rc;
        extra |= (uint64_t)b << (8 * i);
    }
    *value = extra;
    // Reached when the first byte is 0xFF: the eight bytes after it are the whole 64-bit value.
    return RC_OK;
}

ResultCode read_number32(HeaderCursor *cursor, uint32_t *value)
{
    uint64_t number;
    ResultCode rc = read_number(cursor, &number);
    if (rc != RC_OK)
        return rc;
    // The limit also leaves room for count + 1, which read_names computes for its offsets table,
    // without wrapping 32 bits.
    if (number > MAX_COUNT32)
        return RC_ERROR_UNSUPPORTED;
    *value = (uint32_t)number;
    return RC_OK;
}

// Only small property ids mean anything: one beyond 32 bits reads as
// UINT32_MAX, which no property has, so it is treated as any unknown id.
ResultCode read_id(HeaderCursor *cursor, uint32_t *id)
{
    uint64_t number;
    ResultCode rc = read_number(cursor, &number);
    if (rc == RC_OK)
        *id = number > UINT32_MAX ? UINT32_MAX : (uint32_t)number;
    return rc;
}

ResultCode skip_data(HeaderCursor *cursor)
{
    uint64_t size;
    ResultCode rc = read_number(cursor, &size);
    if (rc != RC_OK)
        return rc;
    // Compared in 64 bits before any narrowing, so the cast below loses nothing and avail cannot
    // wrap.
    if (size > cursor->avail)
        return RC_ERROR_ARCHIVE;
    cursor->cur += size;
    cursor->avail -= (uint32_t)size;
    return RC_OK;
}

ResultCode next_property(HeaderCursor *cursor, uint32_t wanted, uint32_t *id)
{
    for (;;) {
        ResultCode rc = read_id(cursor, id);
        if (rc != RC_OK)
            return rc;
        if (*id == PROP_END || (*id < 32 && (wanted >> *id & 1) != 0))
            return RC_OK;
        rc = skip_data(cursor);
        if (rc != RC_OK)
            return rc;
    }
}

// The wanted id is compared before the end id: waiting for the end itself
// stops there with RC_OK.
ResultCode wait_attribute(HeaderCursor *cursor, uint32_t wanted_id)
{
    uint32_t id;
    ResultCode rc = next_property(cursor, prop_bit(wanted_id), &id);
    if (rc == RC_OK && id != wanted_id)
        rc = RC_ERROR_ARCHIVE;
    return rc;
}

// Elements are packed 8 to a byte, the first in the most significant bit.
ResultCode read_bit_vector(HeaderCursor *cursor, uint32_t count, uint8_t **slot)
{
    ResultCode rc = alloc_table(slot, count, false);
    if (rc != RC_OK)
        return rc;
    // A zero mask makes the first element load a byte, and does so again after eight shifts. Ten
    // elements thus take two bytes, with the low six bits of the second ignored, and a count of 0
    // takes none.
    uint8_t bits = 0;
    uint8_t mask = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (mask == 0) {
            rc = read_byte(cursor, &bits);
            if (rc != RC_OK)
                return rc;
            mask = 0x80;
        }
        (*slot)[i] = (bits & mask) != 0;
        mask >>= 1;
    }
    return RC_OK;
}

// A non-zero first byte stands for "all defined" and replaces the bits.
ResultCode read_defined_vector(HeaderCursor *cursor, uint32_t count, uint8_t **slot)
{
    uint8_t all_defined;
    ResultCode rc = read_byte(cursor, &all_defined);
    if (rc != RC_OK)
        return rc;
    if (all_defined == 0)
        return read_bit_vector(cursor, count, slot);
    rc = alloc_table(slot, count, false);
    // A count of 0 leaves the slot null, and memset must not be given a null pointer.
    if (rc == RC_OK && count != 0)
        memset(*slot, 1, count);
    return rc;
}

ResultCode read_digests(HeaderCursor *cursor, uint32_t count, uint8_t **defined_slot, uint32_t **digest_slot)
{
    ResultCode rc = read_defined_vector(cursor, count, defined_slot);
    if (rc != RC_OK)
        return rc;
    rc = alloc_table(digest_slot, count, true);
    if (rc != RC_OK)
        return rc;
    // Only defined entries occupy header bytes: flags 1, 0, 1 take eight bytes, and the second
    // value goes to index 2.
    for (uint32_t i = 0; i < count; i++) {
        if ((*defined_slot)[i]) {
            rc = read_u32(cursor, &(*digest_slot)[i]);
            if (rc != RC_OK)
                return rc;
        }
    }
    return RC_OK;
}
